// The S3C2440 interrupt controller (0x4A000000): 32 interrupt sources, 15 sub-sources that reach
// their parent source, masks, the IRQ/FIQ mode of each source and the priority arbiters that pick
// the one IRQ source the core is told about.
// Modelled: SRCPND set by a request edge regardless of the mask and cleared by writing 1; the
// sub-sources (SUBSRCPND, INTSUBMSK), whose parent's SRCPND bit is set again for as long as one of
// its sub-sources is pending and unmasked; INTMOD (an FIQ source bypasses the arbiters; more than
// one FIQ source is reported as a guest mistake, as the chip serves only one); the six first-level
// arbiters and the second-level arbiter with their ARB_SEL orders and ARB_MODE rotation (a
// rotating arbiter moves the request it just granted to the lowest of its rotating places, and
// PRIORITY reads the rotated ARB_SEL values back); INTPND and INTOFFSET, which latch the granted
// source until the guest clears its INTPND bit, and only then is the next source arbitrated (so
// INTPND has at most one bit set and nIRQ stays asserted until it is cleared, even if the source
// is masked meanwhile).
// Not modelled: interrupt latency (requests reach nIRQ/nFIQ at once) and the level-sensitive
// inputs of the external sources, which arrive here as request edges (see the GPIO block).
#pragma once
#include <cstdint>
#include <functional>

#include "soc/register_block.hpp"
#include "soc/signals.hpp"

namespace vboard {

namespace priority {
// ARB_MODEn (rotate after a grant) for arbiters 0-6, then ARB_SELn (the request order) for 0-6.
inline constexpr Field kFields[] = {
    {"ARB_MODE0", 0, 1}, {"ARB_MODE1", 1, 1}, {"ARB_MODE2", 2, 1}, {"ARB_MODE3", 3, 1}, {"ARB_MODE4", 4, 1},
    {"ARB_MODE5", 5, 1}, {"ARB_MODE6", 6, 1}, {"ARB_SEL0", 7, 2},  {"ARB_SEL1", 9, 2},  {"ARB_SEL2", 11, 2},
    {"ARB_SEL3", 13, 2}, {"ARB_SEL4", 15, 2}, {"ARB_SEL5", 17, 2}, {"ARB_SEL6", 19, 2},
};
constexpr const Field& arb_mode(int arbiter) { return kFields[arbiter]; }
constexpr const Field& arb_sel(int arbiter) { return kFields[7 + arbiter]; }
}  // namespace priority

class InterruptController : public RegisterBlock, public InterruptRequests {
 public:
  enum Offset : std::uint32_t {
    SRCPND = 0x00,
    INTMOD = 0x04,
    INTMSK = 0x08,
    PRIORITY = 0x0C,
    INTPND = 0x10,
    INTOFFSET = 0x14,
    SUBSRCPND = 0x18,
    INTSUBMSK = 0x1C,
  };
  static constexpr std::uint32_t kSubSources = 0x7FFF;  // SUB_RXD0 .. SUB_AC97
  static constexpr Register kRegisters[] = {
      {.offset = SRCPND, .name = "SRCPND", .access = AccessKind::WriteOneToClear},
      {.offset = INTMOD, .name = "INTMOD"},
      {.offset = INTMSK, .name = "INTMSK", .reset = 0xFFFFFFFF},
      // Every arbiter rotating, ARB_SEL 0.
      {.offset = PRIORITY, .name = "PRIORITY", .reset = 0x7F, .writable = 0x1FFFFF, .fields = priority::kFields},
      {.offset = INTPND, .name = "INTPND", .access = AccessKind::WriteOneToClear},
      {.offset = INTOFFSET, .name = "INTOFFSET", .access = AccessKind::ReadOnly},
      {.offset = SUBSRCPND, .name = "SUBSRCPND", .access = AccessKind::WriteOneToClear},
      {.offset = INTSUBMSK, .name = "INTSUBMSK", .reset = kSubSources, .writable = kSubSources},
  };

  explicit InterruptController(Diagnostics& diagnostics);

  void request(int source) override;
  void request_sub(int subsource) override;
  bool pending(int source) const override { return source >= 0 && source < 32 && (value(SRCPND) >> source & 1u); }
  bool masked(int source) const override { return source >= 0 && source < 32 && (value(INTMSK) >> source & 1u); }
  // Called before SRCPND is read or written and around a write of INTMSK: the blocks that left
  // the requests of masked sources for later make them now (and start again, on time, for a
  // source that is no longer masked). Until then SRCPND holds, for a polling loop, until the time
  // next_waiting_request() gives.
  std::function<void()> on_look;
  std::function<Picos()> next_waiting_request;
  // Called after a write cleared SRCPND bits, with those bits (a block that stopped requesting
  // while its bit was set starts again).
  std::function<void(std::uint32_t sources)> on_sources_cleared;
  bool irq_asserted() const { return value(INTPND) != 0; }
  bool fiq_asserted() const { return (value(SRCPND) & value(INTMOD) & ~value(INTMSK)) != 0; }
  // Called whenever irq_asserted() or fiq_asserted() changes.
  std::function<void()> on_change;

  void reset() override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;
  // SRCPND and INTPND change only by a request (an event) or a write.
  std::optional<SteadyRead> steady_read(std::uint32_t offset, unsigned size, Picos at) const override;

 protected:
  std::uint32_t read_register(std::uint32_t offset) override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  // Brings SRCPND up to date with the sub-sources, arbitrates when INTPND is free and reports a
  // change of the core's interrupt lines.
  void update();
  void arbitrate();

  bool irq_line_ = false;
  bool fiq_line_ = false;
};

}  // namespace vboard
