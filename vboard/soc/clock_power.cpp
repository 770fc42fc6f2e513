#include "soc/clock_power.hpp"

namespace vboard {
namespace {

constexpr std::uint32_t kResetLocktime = 0xFFFFFFFF;
constexpr std::uint32_t kResetMpllcon = 0x00096030;
constexpr std::uint32_t kResetUpllcon = 0x0004D030;
constexpr std::uint32_t kResetClkcon = 0x00FFFFF0;
constexpr std::uint32_t kResetClkslow = 0x00000004;

constexpr unsigned kIdleBit = 2;     // CLKCON
constexpr unsigned kSleepBit = 3;    // CLKCON
constexpr unsigned kSlowBit = 4;     // CLKSLOW SLOW_BIT
constexpr unsigned kMpllOffBit = 5;  // CLKSLOW MPLL_OFF
constexpr unsigned kHclk3Half = 8;   // CAMDIVN
constexpr unsigned kHclk4Half = 9;   // CAMDIVN
constexpr unsigned kDvsEnable = 12;  // CAMDIVN DVS_EN

}  // namespace

ClockPower::ClockPower(Scheduler& scheduler, Diagnostics& diagnostics, std::uint64_t crystal_hz)
    : WordRegisterDevice("clock and power", diagnostics), scheduler_(scheduler), crystal_hz_(crystal_hz) {
  reset();
}

ClockPower::~ClockPower() {
  scheduler_.cancel(mpll_lock_);
  scheduler_.cancel(upll_lock_);
}

void ClockPower::reset() {
  scheduler_.cancel(mpll_lock_);
  scheduler_.cancel(upll_lock_);
  locktime_ = kResetLocktime;
  mpllcon_ = kResetMpllcon;
  upllcon_ = kResetUpllcon;
  clkcon_ = kResetClkcon;
  clkslow_ = kResetClkslow;
  clkdivn_ = 0;
  camdivn_ = 0;
  mpll_out_hz_ = crystal_hz_;
  upll_out_hz_ = crystal_hz_;
  update_clocks();
}

std::uint64_t ClockPower::core_hz(bool async_bus_mode) const {
  if (bit_of(camdivn_, kDvsEnable) || !async_bus_mode) return clocks_.hclk;
  return clocks_.fclk;
}


std::uint64_t ClockPower::pll_hz(std::uint32_t pllcon, unsigned factor) const {
  const std::uint64_t m = field_of(pllcon, 12, 8) + 8;
  const std::uint64_t p = field_of(pllcon, 4, 6) + 2;
  const unsigned s = field_of(pllcon, 0, 2);
  return factor * m * crystal_hz_ / (p << s);
}

ClockPower::Clocks ClockPower::compute() const {
  Clocks c;
  if (bit_of(clkslow_, kSlowBit)) {
    const std::uint32_t slow_val = field_of(clkslow_, 0, 3);
    c.fclk = slow_val == 0 ? crystal_hz_ : crystal_hz_ / (2 * slow_val);
  } else {
    c.fclk = mpll_out_hz_;
  }
  static constexpr unsigned kHclkDivisor[4] = {1, 2, 4, 3};
  const std::uint32_t hdivn = field_of(clkdivn_, 1, 2);
  unsigned divisor = kHclkDivisor[hdivn];
  if ((hdivn == 2 && bit_of(camdivn_, kHclk4Half)) || (hdivn == 3 && bit_of(camdivn_, kHclk3Half))) divisor *= 2;
  c.hclk = c.fclk / divisor;
  c.pclk = bit_of(clkdivn_, 0) ? c.hclk / 2 : c.hclk;
  c.uclk = bit_of(clkdivn_, 3) ? upll_out_hz_ / 2 : upll_out_hz_;
  c.dvs = bit_of(camdivn_, kDvsEnable);
  return c;
}

void ClockPower::update_clocks() {
  const Clocks now = compute();
  if (now == clocks_) return;
  clocks_ = now;
  if (on_clock_change) on_clock_change();
}

const char* ClockPower::register_name(std::uint32_t offset) const {
  switch (offset) {
    case LOCKTIME: return "LOCKTIME";
    case MPLLCON: return "MPLLCON";
    case UPLLCON: return "UPLLCON";
    case CLKCON: return "CLKCON";
    case CLKSLOW: return "CLKSLOW";
    case CLKDIVN: return "CLKDIVN";
    case CAMDIVN: return "CAMDIVN";
    default: return nullptr;
  }
}

std::uint32_t ClockPower::read_register(std::uint32_t offset) {
  switch (offset) {
    case LOCKTIME: return locktime_;
    case MPLLCON: return mpllcon_;
    case UPLLCON: return upllcon_;
    case CLKCON: return clkcon_;
    case CLKSLOW: return clkslow_;
    case CLKDIVN: return clkdivn_;
    default: return camdivn_;
  }
}

void ClockPower::write_register(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case LOCKTIME: locktime_ = value; break;
    case MPLLCON: {
      mpllcon_ = value;
      const Picos lock = cycles_to_picos(field_of(locktime_, 0, 16), crystal_hz_);
      scheduler_.cancel(mpll_lock_);
      mpll_lock_ = scheduler_.after(lock, [this] {
        mpll_out_hz_ = pll_hz(mpllcon_, 2);
        update_clocks();
      });
      if (!bit_of(clkslow_, kSlowBit) && on_core_stall) on_core_stall(lock);
      break;
    }
    case UPLLCON: {
      upllcon_ = value;
      scheduler_.cancel(upll_lock_);
      upll_lock_ = scheduler_.after(cycles_to_picos(field_of(locktime_, 16, 16), crystal_hz_), [this] {
        upll_out_hz_ = pll_hz(upllcon_, 1);
        update_clocks();
      });
      break;
    }
    case CLKCON:
      clkcon_ = value & 0x00FFFFFC;
      if (bit_of(value, kSleepBit)) {
        if (on_sleep) on_sleep();
      } else if (bit_of(value, kIdleBit)) {
        if (on_idle) on_idle();
      }
      break;
    case CLKSLOW:
      if (bit_of(value, kMpllOffBit) && !bit_of(value, kSlowBit)) {
        mistake("CLKSLOW: MPLL turned off while FCLK is taken from it (SLOW_BIT 0); the MPLL keeps running");
      }
      clkslow_ = value & 0xB7;
      break;
    case CLKDIVN: clkdivn_ = value & 0xF; break;
    default: camdivn_ = value & 0x131F; break;
  }
  update_clocks();
}

}  // namespace vboard
