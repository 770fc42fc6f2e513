// The application module (main.cpp): Main and the routines beside it.
#pragma once

extern "C" {
// The start-up order, the banner, the timer interrupt, then idle for ever.
void Main();
// Halt handlers in the exception slots of RamVectorTable; every source an IRQ and masked.
void Isr_Init();
// Report the exception on the console and stop; entered only through RamVectorTable.
void HaltUndef();
void HaltSwi();
void HaltPabort();
void HaltDabort();
// The internal clock `clock_sel` (the chip's 3-bit CLKSEL code) on CLKOUT0 / CLKOUT1.
void Clk0_Enable(int clock_sel);
void Clk1_Enable(int clock_sel);
// CLKOUT0 / CLKOUT1 pin back to input; the source selection stays.
void Clk0_Disable();
void Clk1_Disable();
// Zeroes SDRAM from SDRAM_BASE up to HEAP_LIMIT, except the running image and the allocated
// heap, and reports on the console.
void ClearMemory();
}
