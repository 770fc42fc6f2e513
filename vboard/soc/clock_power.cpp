/*
 * Turns register writes into clock frequencies. write_register() stores the value, starts a PLL
 * lock or signals a power mode, and ends in update_clocks(), which recomputes the clocks from the
 * registers and the two PLL outputs and calls on_clock_change if something differs. A PLL control
 * write leaves the outputs alone; the scheduled mpll_locked() or upll_locked() sets them when the
 * lock time is over.
 */
#include "soc/clock_power.hpp"

namespace vboard {

ClockPower::ClockPower(Scheduler& scheduler, Diagnostics& diagnostics, std::uint64_t crystal_hz)
    : RegisterBlock("clock and power", diagnostics, kRegisters), scheduler_(scheduler), crystal_hz_(crystal_hz) {
  reset();
}

// The scheduled callbacks capture this, so they must not outlive the block.
ClockPower::~ClockPower() {
  scheduler_.cancel(mpll_lock_);
  scheduler_.cancel(upll_lock_);
}

void ClockPower::reset() {
  scheduler_.cancel(mpll_lock_);
  scheduler_.cancel(upll_lock_);
  reset_registers();
  // The reset value of MPLLCON is readable but not in use, so the output is set apart from it,
  // before update_clocks() reads it.
  mpll_out_hz_ = crystal_hz_;
  upll_out_hz_ = crystal_hz_;
  update_clocks();
}

std::uint64_t ClockPower::core_hz(bool async_bus_mode) const {
  if (flag(CAMDIVN, camdivn::DVS_EN) || !async_bus_mode) return clocks_.hclk;
  return clocks_.fclk;
}

std::uint64_t ClockPower::pll_hz(std::uint32_t pllcon_offset, unsigned factor) const {
  const std::uint64_t m = field(pllcon_offset, pllcon::MDIV) + 8;
  const std::uint64_t p = field(pllcon_offset, pllcon::PDIV) + 2;
  const unsigned s = field(pllcon_offset, pllcon::SDIV);
  // Multiplied in 64 bits before the one division, so rounding happens once. MPLLCON 0x5C011 has
  // MDIV 92, PDIV 1, SDIV 1: 2 * 100 * 12 MHz / (3 << 1) = 400 MHz.
  return factor * m * crystal_hz_ / (p << s);
}

ClockPower::Clocks ClockPower::compute() const {
  Clocks c;
  if (flag(CLKSLOW, clkslow::SLOW_BIT)) {
    const std::uint32_t slow_val = field(CLKSLOW, clkslow::SLOW_VAL);
    c.fclk = slow_val == 0 ? crystal_hz_ : crystal_hz_ / (2 * slow_val);
  } else {
    c.fclk = mpll_out_hz_;
  }
  static constexpr unsigned kHclkDivisor[4] = {1, 2, 4, 3};
  const std::uint32_t hdivn = field(CLKDIVN, clkdivn::HDIVN);
  unsigned divisor = kHclkDivisor[hdivn];
  if ((hdivn == 2 && flag(CAMDIVN, camdivn::HCLK4_HALF)) || (hdivn == 3 && flag(CAMDIVN, camdivn::HCLK3_HALF)))
    divisor *= 2;
  // PCLK below is halved from the rounded HCLK: 400 MHz / 3 gives 133333333, then 66666666.
  c.hclk = c.fclk / divisor;
  c.pclk = flag(CLKDIVN, clkdivn::PDIVN) ? c.hclk / 2 : c.hclk;
  c.uclk = flag(CLKDIVN, clkdivn::DIVN_UPLL) ? upll_out_hz_ / 2 : upll_out_hz_;
  c.dvs = flag(CAMDIVN, camdivn::DVS_EN);
  return c;
}

void ClockPower::update_clocks() {
  const Clocks now = compute();
  // The comparison includes dvs, so a DVS_EN change is signalled even when the four frequencies
  // stay the same.
  if (now == clocks_) return;
  clocks_ = now;
  if (on_clock_change) on_clock_change();
}

void ClockPower::write_register(std::uint32_t offset, std::uint32_t written) {
  if (offset == CLKSLOW && clkslow::MPLL_OFF.set_in(written) && !clkslow::SLOW_BIT.set_in(written))
    not_modelled("CLKSLOW: MPLL turned off while FCLK is taken from it (SLOW_BIT 0); the MPLL keeps running");
  store(offset, written);
  switch (offset) {
    case MPLLCON: {
      const Picos lock = cycles_to_picos(field(LOCKTIME, locktime::M_LTIME), crystal_hz_);
      scheduler_.cancel(mpll_lock_);
      mpll_lock_ = scheduler_.after(lock, [this] { mpll_locked(); });
      // In slow mode the core runs from the crystal, so relocking the MPLL does not stop it.
      if (!flag(CLKSLOW, clkslow::SLOW_BIT) && on_core_stall) on_core_stall(lock);
      break;
    }
    case UPLLCON:
      scheduler_.cancel(upll_lock_);
      upll_lock_ =
          scheduler_.after(cycles_to_picos(field(LOCKTIME, locktime::U_LTIME), crystal_hz_), [this] { upll_locked(); });
      break;
    case CLKCON:
      // SLEEP wins when both bits are written 1.
      if (clkcon::SLEEP.set_in(written)) {
        if (on_sleep) on_sleep();
      } else if (clkcon::IDLE.set_in(written)) {
        if (on_idle) on_idle();
      }
      break;
    default: break;
  }
  update_clocks();
}

void ClockPower::mpll_locked() {
  mpll_out_hz_ = pll_hz(MPLLCON, 2);
  update_clocks();
}

void ClockPower::upll_locked() {
  upll_out_hz_ = pll_hz(UPLLCON, 1);
  update_clocks();
}

void ClockPower::save(StateWriter& out) const {
  save_registers(out);
  out.u64(mpll_out_hz_);
  out.u64(upll_out_hz_);
  scheduler_.save_event(out, mpll_lock_);
  scheduler_.save_event(out, upll_lock_);
  for (std::uint64_t hz : {clocks_.fclk, clocks_.hclk, clocks_.pclk, clocks_.uclk}) out.u64(hz);
  out.boolean(clocks_.dvs);
}

void ClockPower::load(StateReader& in) {
  load_registers(in);
  mpll_out_hz_ = in.u64();
  upll_out_hz_ = in.u64();
  mpll_lock_ = scheduler_.load_event(in, [this] { mpll_locked(); });
  upll_lock_ = scheduler_.load_event(in, [this] { upll_locked(); });
  // Restored directly, without on_clock_change; the order must match save().
  for (std::uint64_t* hz : {&clocks_.fclk, &clocks_.hclk, &clocks_.pclk, &clocks_.uclk}) *hz = in.u64();
  clocks_.dvs = in.boolean();
}

}  // namespace vboard
