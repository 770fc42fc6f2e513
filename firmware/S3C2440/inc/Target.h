// Clock frequencies and the board initialisation (Target.cpp).
#pragma once

extern "C" {
// The clocks in Hz as cal_cpu_bus_clk last computed them; 0 until TargetInit has run. Defined
// by the application module.
extern unsigned int FCLK;
extern unsigned int HCLK;
extern unsigned int PCLK;
extern unsigned int UCLK;

// Recomputes the clock globals from the PLL and divider registers.
void cal_cpu_bus_clk();
// Clock preset, clock globals, console, start-up beep, pads and clock gates, MMU and caches,
// LED pattern. Called once by Main, after Isr_Init.
void TargetInit();
}
