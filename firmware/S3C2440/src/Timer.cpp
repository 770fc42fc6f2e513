// The periodic timer-0 interrupt: timer 0 in auto-reload, its handler in RamVec_Int[INT_TIMER0],
// and the handler, which alternates the LEDs between all dark and all lit.
#include "Timer.h"

#include <cstdint>

#include "2440addr.h"
#include "2440lib.h"
#include "Target.h"
#include "memmap.h"

extern "C" {
volatile unsigned char IntCnt = 0;
}

namespace {

constexpr std::uint32_t TICK_DIVISOR = 600;  // TCNTB0 = PCLK / 600 - 1

}  // namespace

#define STRINGIFY(x) #x
#define AS_TEXT(x)   STRINGIFY(x)

extern "C" {

void Timer0Init() {
  TCON.TIMER0.clear();  // stopped while its clock and count change
  TCFG0.PRESCALER0.write(Prescaler0::TIMERS_0_AND_1);
  TCFG1.MUX0.write(TimerDivider::DIV_4);
  // Written unclamped; the count buffer keeps the low 16 bits (at PCLK 50 MHz: 83332 -> 17796,
  // a tick every 22.78 ms).
  TCNTB0 = PCLK / TICK_DIVISOR - 1;
  TCON.TIMER0.write(TimerControl::MANUAL_UPDATE);  // loads the count into the timer
  TCON.TIMER0.write(TimerControl::START | TimerControl::AUTO_RELOAD);
}

void time_ISRInit() {
  PRIORITY = 0;  // fixed priorities, no rotation
  INTMOD = 0;    // every source an IRQ
  RamVectorTable().RamVec_Int[INT_TIMER0] = reinterpret_cast<std::uintptr_t>(&Timer0_ISR);
  INTMSK.source<INT_TIMER0>.clear();
  // The request already pending is served at the unmasking; the count starts again from here.
  IntCnt = 0;
}

// Entered from IsrIRQ in IRQ mode with every register of the interrupted code: saves the two it
// uses, clears the pending bits, counts, sets the LEDs and returns to the interrupted
// instruction with SPSR restored. SRCPND and INTPND share one base register; the register bases
// are immediates (the assembler refuses one that is not encodable), not literal loads.
__attribute__((naked)) void Timer0_ISR() {
  asm volatile(
      "stmfd  sp!, {r0, r1}\n"
      // SRCPND: writing back its value with timer 0's bit clears every source pending now.
      "mov    r0, #" AS_TEXT(SRCPND_ADDR) "\n"
      "ldr    r1, [r0]\n"
      "orr    r1, r1, #(1 << " AS_TEXT(INT_TIMER0) ")\n"
      "str    r1, [r0]\n"
      // INTPND: writing back its value clears the bit of the source being served.
      "ldr    r1, [r0, #(" AS_TEXT(INTPND_ADDR) " - " AS_TEXT(SRCPND_ADDR) ")]\n"
      "str    r1, [r0, #(" AS_TEXT(INTPND_ADDR) " - " AS_TEXT(SRCPND_ADDR) ")]\n"
      // IntCnt + 1, as a byte.
      "ldr    r0, =IntCnt\n"
      "ldrb   r1, [r0]\n"
      "add    r1, r1, #1\n"
      "strb   r1, [r0]\n"
      // Odd count: GPBDAT = 0x7FE, LEDs dark; even: GPBDAT = 0 (the count's cleared bit), LEDs lit.
      "ands   r1, r1, #1\n"
      "ldrne  r1, =0x7FE\n"
      "mov    r0, #(" AS_TEXT(GPBDAT_ADDR) " & ~0xFFF)\n"
      "str    r1, [r0, #(" AS_TEXT(GPBDAT_ADDR) " & 0xFFF)]\n"
      "ldmfd  sp!, {r0, r1}\n"
      "subs   pc, lr, #4\n"
      ".ltorg\n");
}
}  // extern "C"
