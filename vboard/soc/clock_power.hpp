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
#include "soc/register_bits.hpp"
#include "soc/signals.hpp"

namespace vboard {

class ClockPower : public WordRegisterDevice, public ClockTree {
 public:
  enum Offset : std::uint32_t {
    LOCKTIME = 0x00, MPLLCON = 0x04, UPLLCON = 0x08, CLKCON = 0x0C, CLKSLOW = 0x10, CLKDIVN = 0x14,
    CAMDIVN = 0x18,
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

 protected:
  const char* register_name(std::uint32_t offset) const override;
  std::uint32_t read_register(std::uint32_t offset) override;
  void write_register(std::uint32_t offset, std::uint32_t value) override;

 private:
  struct Clocks {
    std::uint64_t fclk = 0, hclk = 0, pclk = 0, uclk = 0;
    bool dvs = false;  // the core runs at HCLK
    bool operator==(const Clocks&) const = default;
  };
  Clocks compute() const;
  void update_clocks();
  std::uint64_t pll_hz(std::uint32_t pllcon, unsigned factor) const;

  Scheduler& scheduler_;
  const std::uint64_t crystal_hz_;
  std::uint32_t locktime_ = 0, mpllcon_ = 0, upllcon_ = 0, clkcon_ = 0, clkslow_ = 0, clkdivn_ = 0,
                camdivn_ = 0;
  // The PLL outputs in use: the crystal until the first lock completes.
  std::uint64_t mpll_out_hz_ = 0;
  std::uint64_t upll_out_hz_ = 0;
  Scheduler::EventId mpll_lock_ = 0;
  Scheduler::EventId upll_lock_ = 0;
  Clocks clocks_;
};

}  // namespace vboard
