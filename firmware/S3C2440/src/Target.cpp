// Clock frequencies from the PLL and divider registers, and the board initialisation that sets the
// clock preset, opens the console and turns on the MMU and caches.
#include "Target.h"

#include <cstdint>

#include "2440addr.h"
#include "2440lib.h"
#include "config.h"
#include "mmu.h"

// Core clock (HCLK when DVS is on, FCLK otherwise) and the UPLL output, in Hz; private to this
// module (debuggers and tests find them among the ELF's local symbols).
static unsigned int cpu_freq = 0;
static unsigned int UPLL = 0;

namespace {

struct ClockPreset {
  std::uint32_t mdiv, pdiv, sdiv;  // the MPLLCON fields
  int key;                         // FCLK:HCLK code for ChangeClockDivider
};

// HCLK:PCLK is 1:2 in every preset.
constexpr int HCLK_PCLK_KEY = 12;

constexpr ClockPreset CLOCK_PRESETS[] = {
    {92, 4, 1, 12},   // FCLK 200 MHz, 1:2: HCLK 100 MHz, PCLK 50 MHz
    {67, 1, 1, 13},   // FCLK 300 MHz, 1:3: HCLK 100 MHz, PCLK 50 MHz
    {92, 1, 1, 14},   // FCLK 400 MHz, 1:4: HCLK 100 MHz, PCLK 50 MHz
    {102, 1, 1, 14},  // FCLK 440 MHz, 1:4: HCLK 110 MHz, PCLK 55 MHz
};
constexpr int DEFAULT_PRESET = 2;

constexpr ClockPreset preset(int number) {
  return number >= 0 && number < static_cast<int>(sizeof CLOCK_PRESETS / sizeof CLOCK_PRESETS[0])
             ? CLOCK_PRESETS[number]
             : CLOCK_PRESETS[DEFAULT_PRESET];
}
constexpr std::uint32_t mpllcon_of(const ClockPreset& clocks) {
  return MPLLCON.MDIV.of(clocks.mdiv) | MPLLCON.PDIV.of(clocks.pdiv) | MPLLCON.SDIV.of(clocks.sdiv);
}
static_assert(mpllcon_of(preset(CLOCK_PRESET)) == RESET_MPLLCON,
              "the preset keeps the MPLL setting of the reset sequence");

// MPLL: 2 * (MDIV + 8) * Fin / ((PDIV + 2) * 2^SDIV), with Fin in units of 100 Hz so that the
// dividend stays below 2^32 for every field value; the result is a multiple of 100 Hz.
constexpr std::uint32_t FIN_IN_100HZ = CRYSTAL_HZ / 100;
static_assert(CRYSTAL_HZ % 100 == 0, "the crystal is a whole number of 100 Hz");
constexpr std::uint32_t mpll_hz(std::uint32_t m, std::uint32_t p, std::uint32_t s) {
  return ((2 * (m + 8) * FIN_IN_100HZ) / ((p + 2) << s)) * 100;
}
static_assert(mpll_hz(92, 1, 1) == 400000000 && mpll_hz(92, 4, 1) == 200000000 && mpll_hz(67, 1, 1) == 300000000 &&
                  mpll_hz(102, 1, 1) == 440000000,
              "MPLL presets");
static_assert(mpll_hz(92, 5, 1) == 171428500, "truncated to a multiple of 100 Hz");

// UPLL: (MDIV + 8) * Fin / ((PDIV + 2) * 2^SDIV). The largest dividend, 263 * 12 MHz, fits
// unsigned 32-bit arithmetic, so the result is exact for every MDIV.
constexpr std::uint32_t upll_hz(std::uint32_t m, std::uint32_t p, std::uint32_t s) {
  return ((m + 8) * static_cast<std::uint32_t>(CRYSTAL_HZ)) / ((p + 2) << s);
}
static_assert(upll_hz(56, 2, 2) == 48000000, "UPLL of the reset sequence");
static_assert(static_cast<unsigned long long>(255 + 8) * CRYSTAL_HZ < (1ull << 32), "UPLL dividend fits 32 bits");

// Reads a PLL register once and applies `formula` to its MDIV, PDIV and SDIV.
template <typename PllRegister, typename Formula>
inline std::uint32_t pll_output(PllRegister pllcon, Formula formula) {
  const std::uint32_t value = pllcon;
  return formula(pllcon.MDIV.in(value), pllcon.PDIV.in(value), pllcon.SDIV.in(value));
}

// Pad and clock-gate settings.
constexpr std::uint32_t DSC0_DRIVE = 0x2AA;                 // five drive-strength fields = 10
constexpr std::uint32_t DSC1_DRIVE = 0x2AAAAAAA;            // fifteen drive-strength fields = 10
constexpr std::uint32_t CLKCON_ALL_PERIPHERALS = 0xFFFFF0;  // every block's clock, IDLE and SLEEP off

}  // namespace

extern "C" {

void cal_cpu_bus_clk() {
  FCLK = pll_output(MPLLCON, mpll_hz);

  const std::uint32_t clkdivn = CLKDIVN;
  const std::uint32_t camdivn = CAMDIVN;
  unsigned hclk_divisor = 1;
  switch (CLKDIVN.HDIVN.in(clkdivn)) {
    case HclkDivider::FCLK_1: break;
    case HclkDivider::FCLK_2: hclk_divisor = 2; break;
    case HclkDivider::FCLK_4: hclk_divisor = CAMDIVN.HCLK4_HALF.in(camdivn) ? 8 : 4; break;
    case HclkDivider::FCLK_3: hclk_divisor = CAMDIVN.HCLK3_HALF.in(camdivn) ? 6 : 3; break;
  }
  HCLK = FCLK / hclk_divisor;
  PCLK = CLKDIVN.PDIVN.in(clkdivn) == PclkDivider::HCLK_2 ? HCLK / 2 : HCLK;
  cpu_freq = CAMDIVN.DVS_EN.in(camdivn) ? HCLK : FCLK;

  UPLL = pll_output(UPLLCON, upll_hz);
  // CLKDIVN is read a second time rather than reusing `clkdivn`: the routine reads each clock's
  // registers when it computes that clock (MPLLCON, CLKDIVN, CAMDIVN, UPLLCON, then CLKDIVN for
  // UCLK). Nothing writes CLKDIVN in between, so both reads agree; the second costs one load and
  // keeps the register accesses in that fixed order.
  UCLK = CLKDIVN.DIVN_UPLL.read() == UclkDivider::UPLL_2 ? UPLL / 2 : UPLL;
}

void TargetInit() {
  constexpr ClockPreset clocks = preset(CLOCK_PRESET);
  ChangeMPllValue(static_cast<int>(clocks.mdiv), static_cast<int>(clocks.pdiv), static_cast<int>(clocks.sdiv));
  ChangeClockDivider(clocks.key, HCLK_PCLK_KEY);
  cal_cpu_bus_clk();

  Uart_Init(0, CONSOLE_BAUD);
  Uart_Select(CONSOLE_UART);
  Beep(2000, 100);
  Uart_SendByte('\n');

  MISCCR.USBPAD.clear();       // USB pads for the USB device
  MISCCR.SEL_SUSPND1.clear();  // USB port 1 in normal mode
  DSC0 = DSC0_DRIVE;
  DSC1 = DSC1_DRIVE;
  CLKCON = CLKCON_ALL_PERIPHERALS;

  MMU_Init();

  // The software-interrupt slot keeps HaltSwi from Isr_Init: nothing is placed where a
  // replacement could point, and an SWI must report and stop rather than run stray memory.

  Led_Display(0x66);
}

}  // extern "C"
