// The application: Main's start-up order and banner, the exception halt handlers, the
// interrupt-controller reset, the clock-output pins and the SDRAM clear; and the clock globals.
#include "main.h"

#include <cstdint>

#include "2440addr.h"
#include "2440lib.h"
#include "LCD_TFT.h"
#include "Target.h"
#include "Timer.h"
#include "memmap.h"

extern "C" {
// Written only by cal_cpu_bus_clk; 0 until TargetInit.
unsigned int FCLK = 0;
unsigned int HCLK = 0;
unsigned int PCLK = 0;
unsigned int UCLK = 0;
}

namespace {

// The banner: five console lines of 64 bytes each (line feed included), a space and a frame
// 62 characters wide.
constexpr char BANNER_TOP[] = " +------------------------------------------------------------+\n";
constexpr char BANNER_TITLE[] = " |     S3C2440 board firmware: ARM920T core, 320x240 TFT      |\n";
constexpr char BANNER_RULE[] = " |------------------------------------------------------------|\n";
constexpr char BANNER_CPU_ID[] = " |CPU ID is 0x%08x                                        |\n";
constexpr std::size_t BANNER_LINE = 64;
static_assert(sizeof BANNER_TOP - 1 == BANNER_LINE && sizeof BANNER_TITLE - 1 == BANNER_LINE &&
                  sizeof BANNER_RULE - 1 == BANNER_LINE,
              "banner lines are 64 bytes");
static_assert(sizeof BANNER_CPU_ID - 1 - 4 + 8 == BANNER_LINE, "%08x prints eight digits in its line");

// The clock-output pins GPH9 (CLKOUT0) and GPH10 (CLKOUT1): inputs, or their clock function.
constexpr auto CLKOUT0_PIN = GPHCON.pin<9>;
constexpr auto CLKOUT1_PIN = GPHCON.pin<10>;
constexpr PinFunction PIN_CLKOUT = PinFunction::SPECIAL_1;

template <typename Handler>
inline std::uint32_t handler_address(Handler* handler) {
  return reinterpret_cast<std::uintptr_t>(handler);
}

// Zeroes the words of [from, to) that lie in [SDRAM_BASE, HEAP_LIMIT).
void zero_words(std::uintptr_t from, std::uintptr_t to) {
  if (from < SDRAM_BASE) from = SDRAM_BASE;
  if (to > HEAP_LIMIT) to = HEAP_LIMIT;
  for (volatile std::uint32_t* word = reinterpret_cast<volatile std::uint32_t*>(from);
       reinterpret_cast<std::uintptr_t>(word) < to; word++) {
    *word = 0;
  }
}

inline std::uintptr_t word_align_up(std::uintptr_t address) { return (address + 3) & ~std::uintptr_t{3}; }

}  // namespace

extern "C" {

void Main() {
  Port_Init();
  Isr_Init();
  TargetInit();
  Clk0_Disable();
  Clk1_Disable();
  Lcd_TFT_Init();
  Timer0Init();

  Uart_SendByte('\n');
  Uart_Printf(BANNER_TOP);
  Uart_Printf(BANNER_TITLE);
  Uart_Printf(BANNER_RULE);
  Uart_Printf(BANNER_RULE);
  Uart_Printf(BANNER_CPU_ID, static_cast<unsigned int>(GSTATUS1.read()));

  time_ISRInit();
  Uart_Printf("the end \n");

  for (;;) {
  }
}

void Isr_Init() {
  volatile RamVectorTableLayout& vectors = RamVectorTable();
  vectors.RamVec_Undef = handler_address(&HaltUndef);
  vectors.RamVec_Swi = handler_address(&HaltSwi);
  vectors.RamVec_PrefetchAbort = handler_address(&HaltPabort);
  vectors.RamVec_DataAbort = handler_address(&HaltDabort);
  INTMOD = 0;           // every source an IRQ
  INTMSK = 0xFFFFFFFF;  // every source masked
}

// Each runs in its exception's mode and stack with IRQ disabled, and stays there.
void HaltUndef() {
  Uart_Printf("Undefined instruction exception!!!\n");
  for (;;) {
  }
}

void HaltSwi() {
  Uart_Printf("SWI exception!!!\n");
  for (;;) {
  }
}

void HaltPabort() {
  Uart_Printf("Pabort exception!!!\n");
  for (;;) {
  }
}

void HaltDabort() {
  Uart_Printf("Dabort exception!!!\n");
  for (;;) {
  }
}

void Clk0_Enable(int clock_sel) {
  MISCCR.CLKSEL0.write(static_cast<std::uint32_t>(clock_sel));
  CLKOUT0_PIN.write(PIN_CLKOUT);
}

void Clk1_Enable(int clock_sel) {
  MISCCR.CLKSEL1.write(static_cast<std::uint32_t>(clock_sel));
  CLKOUT1_PIN.write(PIN_CLKOUT);
}

void Clk0_Disable() { CLKOUT0_PIN.write(PinFunction::INPUT); }

void Clk1_Disable() { CLKOUT1_PIN.write(PinFunction::INPUT); }

void ClearMemory() {
  Uart_Printf("Clear Memory (%xh-%xh):WR", static_cast<unsigned int>(SDRAM_BASE),
              static_cast<unsigned int>(HEAP_LIMIT));
  // When the image runs from SDRAM its code and data lie in this range: the clear spares them, so
  // the routine can return. The frame buffer (the first zero-initialised object) and the heap
  // are cleared; the stacks lie above HEAP_LIMIT.
  const auto code_start = reinterpret_cast<std::uintptr_t>(Image$$ER_ROM1$$RO$$Base);
  const auto code_end = word_align_up(reinterpret_cast<std::uintptr_t>(Image$$ER_ROM1$$RO$$Limit));
  const auto data_start = reinterpret_cast<std::uintptr_t>(Image$$RW_RAM1$$RW$$Base);
  const auto frame_start = reinterpret_cast<std::uintptr_t>(LCD_BUFFER);
  const auto frame_end = frame_start + sizeof(LCD_BUFFER);
  const auto data_end = reinterpret_cast<std::uintptr_t>(Image$$RW_RAM1$$ZI$$Limit);
  zero_words(SDRAM_BASE, code_start);
  zero_words(code_end, data_start);
  zero_words(frame_start, frame_end);
  zero_words(data_end, HEAP_LIMIT);
  Uart_Printf("\b\bO.K.\n");
}

}  // extern "C"
