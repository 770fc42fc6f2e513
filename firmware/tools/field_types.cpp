// A field takes only values of its own type. The build compiles this file as it is, with every
// use right, and then once for each WRONG_VALUE case, each of which must fail to compile
// (field_types.cmake): a value of another field's enum, a bare number for a field with named
// values, flags of two different timer groups combined.
#include "2440addr.h"

void right_values() {
  TCFG1.MUX0.write(TimerDivider::DIV_8);
  TCFG0.PRESCALER0.write(Prescaler0::TIMERS_0_AND_1);
  TCON.TIMER3.write(TimerControl::START | TimerControl::AUTO_RELOAD);
  TCON.TIMER4.write(Timer4Control::START | Timer4Control::AUTO_RELOAD);
  GPBCON.pin<0>.write(PinFunction::OUTPUT);
  ULCON0.PARITY_MODE.write(UartParity::NONE);
  TCNTB0 = 195;  // a number where the register holds a number
}

#if WRONG_VALUE == 1
void wrong_value() { TCFG1.MUX0.write(Prescaler0::TIMERS_0_AND_1); }
#elif WRONG_VALUE == 2
void wrong_value() { TCFG1.MUX0.write(2u); }
#elif WRONG_VALUE == 3
void wrong_value() { GPBCON.pin<0>.write(TimerDivider::DIV_2); }
#elif WRONG_VALUE == 4
void wrong_value() { ULCON0.PARITY_MODE.write(UartStopBits::ONE); }
#elif WRONG_VALUE == 5
void wrong_value() { TCON.TIMER4.write(TimerControl::AUTO_RELOAD); }
#elif WRONG_VALUE == 6
void wrong_value() { TCON.TIMER3.write(TimerControl::START | Timer4Control::AUTO_RELOAD); }
#elif WRONG_VALUE == 7
void wrong_value() { CLKDIVN = CLKDIVN.HDIVN.of(PclkDivider::HCLK_2); }
#elif WRONG_VALUE == 8
void wrong_value() { TCFG0.PRESCALER1.write(Prescaler0::TIMERS_0_AND_1); }
#endif
