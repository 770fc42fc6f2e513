// Board support library (2440lib.cpp): I/O ports and LEDs, the polled UART console with line
// input, the PWM-timer services (delay, buzzer, backlight), the watchdog stopwatch, clock
// reprogramming and the bump heap. Everything that reads PCLK needs TargetInit to have run.
#pragma once
#include <cstdint>

extern "C" {

// ---- Ports and LEDs ----
// The board's working pin configuration; writes no data register.
void Port_Init();
// An alternative configuration of the same registers.
void Port_Init0();
// Shows the low four bits of `data` on the LEDs (GPB5-GPB8, lit when low): a 1 lights its LED.
void Led_Display(int data);

// ---- UART console (polled, FIFOs off) ----
// All three channels at `baud`, 8N1, from `pclk` Hz (0: the current PCLK).
void Uart_Init(int pclk, int baud);
// Selects the console channel; a number outside 0-2 makes output a no-op and input return 0.
void Uart_Select(int ch);
// Waits until channel `ch` has sent everything; returns at once for a channel outside 0-2.
void Uart_TxEmpty(int ch);
// Waits for one received byte of the console.
char Uart_Getch();
// A waiting received byte of the console, or 0 when none is waiting.
char Uart_GetKey();
// Sends the low 8 bits of `data`; a line feed goes out as carriage return plus line feed.
void Uart_SendByte(int data);
void Uart_SendString(const char* pt);
// Formats into a 256-byte buffer and sends it: at most 255 characters per call, the rest
// dropped. The conversions are the C library's %d %i %u %o %x %X %c %s %p %%, with the flags
// - + space # 0, a width and a precision (digits or *) and the lengths hh, h, l, z and t;
// %p shows 0x and the address's hexadecimal digits (0x0 for null), %s of null "(null)". The text
// ends at any other conversion (64-bit, floating point, %n), whose argument it cannot take.
void Uart_Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Console line input ----
// Reads one line up to Enter, with echo and backspace editing, into `string`, NUL-terminated,
// without the carriage return. At most `capacity` - 1 characters are stored; characters typed
// beyond that are neither stored nor echoed. With a capacity of 0 nothing is stored.
void Uart_GetString(char* string, unsigned int capacity);
// Reads a decimal or hexadecimal (0x prefix or h suffix) number with an optional minus sign;
// -1 for an empty line.
int Uart_GetIntNum();
// Reads plain decimal digits; -1 when any other character was typed, 0 for an empty line.
int Uart_GetIntNum_GJ();

// ---- PWM timer services ----
// Busy-waits `time` milliseconds on timer 3.
void Delay(int time);
// A square-wave tone of about `freq` Hz on the buzzer (timer 0 on GPB0).
void Buzzer_Freq_Set(unsigned int freq);
// Buzzer silent: GPB0 an output driven low.
void Buzzer_Stop();
void Beep(unsigned int freq, unsigned int ms);
// Interactive tone test on the console: + and - change the frequency, ESC ends.
void BUZZER_PWM_Test();
// Backlight duty in percent on timer 1 (GPB1); 0 makes GPB1 an output driven low.
void LcdBkLtSet(unsigned int HiRatio);
// Interactive backlight test on the console: + and - change the level, ESC ends.
void LCD_BackLight_Control();

// ---- Watchdog stopwatch ----
// Watchdog counting down from 0xFFFF at 1 MHz / (16 << divider), interrupt and reset off.
void Timer_Start(int divider);
// Stops the watchdog; returns the ticks since Timer_Start.
int Timer_Stop();

// ---- Clock reprogramming (the clock globals are not updated) ----
void ChangeMPllValue(int mdiv, int pdiv, int sdiv);
void ChangeUPllValue(int mdiv, int pdiv, int sdiv);
// FCLK:HCLK and HCLK:PCLK as 1:n given by 10 + n, with the matching bus mode.
void ChangeClockDivider(int hdivn_val, int pdivn_val);

// ---- Bump heap from the end of the zero-initialised data up to HEAP_LIMIT ----
// The heap top: the address the next malloc returns.
extern void* mallocPt;
// A word-aligned block of at least `nbyte` bytes, or null when it does not fit.
void* malloc(unsigned int nbyte);
// Releases the block at `pt` and every block allocated after it. A pointer outside the
// allocated part of the heap, or not word-aligned, leaves the heap unchanged.
void free(void* pt);
}
