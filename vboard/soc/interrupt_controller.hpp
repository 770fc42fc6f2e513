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

#include "soc/register_bits.hpp"
#include "soc/signals.hpp"

namespace vboard {

class InterruptController : public WordRegisterDevice, public InterruptRequests {
 public:
  enum Offset : std::uint32_t {
    SRCPND = 0x00, INTMOD = 0x04, INTMSK = 0x08, PRIORITY = 0x0C, INTPND = 0x10, INTOFFSET = 0x14,
    SUBSRCPND = 0x18, INTSUBMSK = 0x1C,
  };

  explicit InterruptController(Diagnostics& diagnostics);

  void request(int source) override;
  void request_sub(int subsource) override;
  bool irq_asserted() const { return intpnd_ != 0; }
  bool fiq_asserted() const { return (srcpnd_ & intmod_ & ~intmsk_) != 0; }
  // Called whenever irq_asserted() or fiq_asserted() changes.
  std::function<void()> on_change;

  void reset() override;

 protected:
  const char* register_name(std::uint32_t offset) const override;
  std::uint32_t read_register(std::uint32_t offset) override;
  void write_register(std::uint32_t offset, std::uint32_t value) override;

 private:
  // Brings SRCPND up to date with the sub-sources, arbitrates when INTPND is free and reports a
  // change of the core's interrupt lines.
  void update();
  void arbitrate();

  std::uint32_t srcpnd_ = 0;
  std::uint32_t intmod_ = 0;
  std::uint32_t intmsk_ = 0;
  std::uint32_t priority_ = 0;
  std::uint32_t intpnd_ = 0;
  std::uint32_t intoffset_ = 0;
  std::uint32_t subsrcpnd_ = 0;
  std::uint32_t intsubmsk_ = 0;
  bool irq_line_ = false;
  bool fiq_line_ = false;
};

}  // namespace vboard
