// The periodic timer-0 interrupt that blinks the LEDs (Timer.cpp).
#pragma once

extern "C" {
// Timer-0 interrupts counted modulo 256; its lowest bit selects the LED state.
extern volatile unsigned char IntCnt;

// Timer 0 in auto-reload at PCLK / 64, interrupt still masked.
void Timer0Init();
// Installs Timer0_ISR in RamVec_Int[INT_TIMER0] and unmasks the timer-0 interrupt.
void time_ISRInit();
// The interrupt handler; entered only through IsrIRQ, never called.
void Timer0_ISR();
}
