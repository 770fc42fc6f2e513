/* The build's compiled-in configuration: crystal, clock settings, console. Included by the
 * start-up assembly (the reset-time clock values) and by C++. */
#ifndef S3C2440_CONFIG_H
#define S3C2440_CONFIG_H

/* The board's crystal, the input of both PLLs. */
#define CRYSTAL_HZ 12000000

/* Clock preset that TargetInit applies (0: 200 MHz, 1: 300 MHz, 2: 400 MHz, 3: 440 MHz FCLK). */
#define CLOCK_PRESET 2

/* Clocks the reset handler sets before SDRAM is usable, from the 12 MHz crystal:
 * UPLL 48 MHz (MDIV 56, PDIV 2, SDIV 2); MPLL 400 MHz (MDIV 92, PDIV 1, SDIV 1);
 * FCLK:HCLK:PCLK = 1:4:8 (HDIVN 2, PDIVN 1); the longest PLL lock times. */
#define RESET_LOCKTIME 0x00FFFFFF
#define RESET_CLKDIVN  0x00000005
#define RESET_UPLLCON  0x00038022
#define RESET_MPLLCON  0x0005C011

/* Serial console: UART channel and line speed (8 data bits, no parity, 1 stop bit). */
#define CONSOLE_UART 0
#define CONSOLE_BAUD 115200

#endif /* S3C2440_CONFIG_H */
