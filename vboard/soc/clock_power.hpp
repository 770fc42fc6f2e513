// The S3C2440 clock and power management block (0x4C000000): the MPLL and UPLL, the FCLK:HCLK:PCLK
// dividers, slow mode, the peripheral clock gates and the IDLE and SLEEP power modes.
// Modelled: MPLL = 2 (MDIV+8) Fin / ((PDIV+2) 2^SDIV) and UPLL = (MDIV+8) Fin / ((PDIV+2) 2^SDIV),
// integer Hz rounded down. As on the chip, a PLL's output is not used until software first writes
// its control register: until then FCLK (and UCLK) is the crystal, Fin. Every MPLLCON write starts
// the PLL locking: the core clock stops for the lock time (LOCKTIME M_LTIME cycles of Fin,
// reported through on_core_stall) and the new FCLK takes effect when the lock time is over; an
// UPLLCON write changes UCLK after U_LTIME cycles of Fin and does not stop the core. During a lock
// the other clocks keep their previous frequencies. HCLK = FCLK / 1, 2, 4 (8 with HCLK4_HALF),
// 3 (6 with HCLK3_HALF) by HDIVN; PCLK = HCLK or HCLK / 2 (PDIVN); UCLK = UPLL or UPLL / 2
// (DIVN_UPLL); the core runs at FCLK in asynchronous bus mode and at HCLK in fast bus mode or with
// CAMDIVN DVS_EN set. Slow mode (CLKSLOW SLOW_BIT): FCLK = Fin / (2 SLOW_VAL), or Fin when SLOW_VAL
// is 0, divided down to HCLK and PCLK as above; an MPLLCON write in slow mode does not stop the core.
// CLKCON IDLE (bit 2) and SLEEP (bit 3) written 1 signal on_idle / on_sleep; the chip does not
// clear the IDLE bit when an interrupt ends idle mode, so it reads back as written.
// Not modelled: the peripheral clock gates of CLKCON (stored; every block keeps its clock), the
// clocks stopping for the peripherals during a PLL lock, MPLL_OFF and UCLK_ON of CLKSLOW (stored;
// the PLLs keep running — turning the MPLL off while FCLK comes from it is reported as a mistake),
// the camera clock divider, and the PLLs' valid operating ranges.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/scheduler.hpp"
#include "soc/register_block.hpp"
#include "soc/signals.hpp"

namespace vboard {

namespace locktime {
VBOARD_FIELD(M_LTIME, 0, 16);
VBOARD_FIELD(U_LTIME, 16, 16);
inline constexpr Field kFields[] = {M_LTIME, U_LTIME};
}  // namespace locktime
namespace pllcon {  // MPLLCON and UPLLCON
VBOARD_FIELD(SDIV, 0, 2);
VBOARD_FIELD(PDIV, 4, 6);
VBOARD_FIELD(MDIV, 12, 8);
inline constexpr Field kFields[] = {SDIV, PDIV, MDIV};
}  // namespace pllcon
namespace clkcon {
VBOARD_FIELD(IDLE, 2, 1);
VBOARD_FIELD(SLEEP, 3, 1);
inline constexpr Field kFields[] = {IDLE, SLEEP};
}  // namespace clkcon
namespace clkslow {
VBOARD_FIELD(SLOW_VAL, 0, 3);
VBOARD_FIELD(SLOW_BIT, 4, 1);
VBOARD_FIELD(MPLL_OFF, 5, 1);
VBOARD_FIELD(UCLK_ON, 7, 1);
inline constexpr Field kFields[] = {SLOW_VAL, SLOW_BIT, MPLL_OFF, UCLK_ON};
}  // namespace clkslow
namespace clkdivn {
VBOARD_FIELD(PDIVN, 0, 1);
VBOARD_FIELD(HDIVN, 1, 2);
VBOARD_FIELD(DIVN_UPLL, 3, 1);
inline constexpr Field kFields[] = {PDIVN, HDIVN, DIVN_UPLL};
}  // namespace clkdivn
namespace camdivn {
VBOARD_FIELD(CAMCLK_DIV, 0, 4);
VBOARD_FIELD(CAMCLK_SEL, 4, 1);
VBOARD_FIELD(HCLK3_HALF, 8, 1);
VBOARD_FIELD(HCLK4_HALF, 9, 1);
VBOARD_FIELD(DVS_EN, 12, 1);
inline constexpr Field kFields[] = {CAMCLK_DIV, CAMCLK_SEL, HCLK3_HALF, HCLK4_HALF, DVS_EN};
}  // namespace camdivn

class ClockPower : public RegisterBlock, public ClockTree {
 public:
  enum Offset : std::uint32_t {
    LOCKTIME = 0x00,
    MPLLCON = 0x04,
    UPLLCON = 0x08,
    CLKCON = 0x0C,
    CLKSLOW = 0x10,
    CLKDIVN = 0x14,
    CAMDIVN = 0x18,
  };
  static constexpr Register kRegisters[] = {
      {.offset = LOCKTIME, .name = "LOCKTIME", .reset = 0xFFFFFFFF, .fields = locktime::kFields},
      {.offset = MPLLCON, .name = "MPLLCON", .reset = 0x00096030, .fields = pllcon::kFields},
      {.offset = UPLLCON, .name = "UPLLCON", .reset = 0x0004D030, .fields = pllcon::kFields},
      {.offset = CLKCON, .name = "CLKCON", .reset = 0x00FFFFF0, .writable = 0x00FFFFFC, .fields = clkcon::kFields},
      {.offset = CLKSLOW, .name = "CLKSLOW", .reset = 0x4, .writable = 0xB7, .fields = clkslow::kFields},
      {.offset = CLKDIVN, .name = "CLKDIVN", .writable = 0xF, .fields = clkdivn::kFields},
      {.offset = CAMDIVN, .name = "CAMDIVN", .writable = 0x131F, .fields = camdivn::kFields},
  };

  ClockPower(Scheduler& scheduler, Diagnostics& diagnostics, std::uint64_t crystal_hz = 12'000'000);
  ~ClockPower() override;

  std::uint64_t fclk_hz() const override { return clocks_.fclk; }
  std::uint64_t hclk_hz() const override { return clocks_.hclk; }
  std::uint64_t pclk_hz() const override { return clocks_.pclk; }
  std::uint64_t uclk_hz() const override { return clocks_.uclk; }
  std::uint64_t core_hz(bool async_bus_mode) const;

  std::function<void()> on_clock_change;     // any clock, the core's included, changed
  std::function<void(Picos)> on_core_stall;  // the core clock stops for this long
  std::function<void()> on_idle;             // CLKCON IDLE written 1: the core stops until an interrupt
  std::function<void()> on_sleep;            // CLKCON SLEEP written 1: the chip enters sleep

  void reset() override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;

 protected:
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  struct Clocks {
    std::uint64_t fclk = 0, hclk = 0, pclk = 0, uclk = 0;
    bool dvs = false;  // the core runs at HCLK
    bool operator==(const Clocks&) const = default;
  };
  Clocks compute() const;
  void update_clocks();
  void mpll_locked();
  void upll_locked();
  std::uint64_t pll_hz(std::uint32_t pllcon_offset, unsigned factor) const;

  Scheduler& scheduler_;
  const std::uint64_t crystal_hz_;
  // The PLL outputs in use: the crystal until the first lock completes.
  std::uint64_t mpll_out_hz_ = 0;
  std::uint64_t upll_out_hz_ = 0;
  Scheduler::EventId mpll_lock_ = 0;
  Scheduler::EventId upll_lock_ = 0;
  Clocks clocks_;
};

}  // namespace vboard
