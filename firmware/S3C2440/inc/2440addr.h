/* S3C2440 special function registers used by this firmware: one address each, by the chip's
 * names. Included by the start-up assembly and by C++; C++ code uses the typed registers that
 * the __cplusplus part below declares on top of these addresses. */
#ifndef S3C2440_2440ADDR_H
#define S3C2440_2440ADDR_H

/* Memory controller */
#define BWSCON_ADDR   0x48000000
#define BANKCON0_ADDR 0x48000004
#define BANKCON1_ADDR 0x48000008
#define BANKCON2_ADDR 0x4800000C
#define BANKCON3_ADDR 0x48000010
#define BANKCON4_ADDR 0x48000014
#define BANKCON5_ADDR 0x48000018
#define BANKCON6_ADDR 0x4800001C
#define BANKCON7_ADDR 0x48000020
#define REFRESH_ADDR  0x48000024
#define BANKSIZE_ADDR 0x48000028
#define MRSRB6_ADDR   0x4800002C
#define MRSRB7_ADDR   0x48000030

/* Interrupt controller */
#define SRCPND_ADDR    0x4A000000
#define INTMOD_ADDR    0x4A000004
#define INTMSK_ADDR    0x4A000008
#define PRIORITY_ADDR  0x4A00000C
#define INTPND_ADDR    0x4A000010
#define INTOFFSET_ADDR 0x4A000014
#define SUBSRCPND_ADDR 0x4A000018
#define INTSUBMSK_ADDR 0x4A00001C

/* Interrupt source numbers: the bit of a source in SRCPND, INTMOD, INTMSK and INTPND, and the
 * value INTOFFSET reads while it is served. */
#define INT_TIMER0 10

/* Clock and power management */
#define LOCKTIME_ADDR 0x4C000000
#define MPLLCON_ADDR  0x4C000004
#define UPLLCON_ADDR  0x4C000008
#define CLKCON_ADDR   0x4C00000C
#define CLKSLOW_ADDR  0x4C000010
#define CLKDIVN_ADDR  0x4C000014
#define CAMDIVN_ADDR  0x4C000018

/* LCD controller */
#define LCDCON1_ADDR   0x4D000000
#define LCDCON2_ADDR   0x4D000004
#define LCDCON3_ADDR   0x4D000008
#define LCDCON4_ADDR   0x4D00000C
#define LCDCON5_ADDR   0x4D000010
#define LCDSADDR1_ADDR 0x4D000014
#define LCDSADDR2_ADDR 0x4D000018
#define LCDSADDR3_ADDR 0x4D00001C
#define TPAL_ADDR      0x4D000050
#define LCDINTPND_ADDR 0x4D000054
#define LCDSRCPND_ADDR 0x4D000058
#define LCDINTMSK_ADDR 0x4D00005C
#define TCONSEL_ADDR   0x4D000060

/* NAND flash controller */
#define NFCONF_ADDR 0x4E000000
#define NFCONT_ADDR 0x4E000004
#define NFCMMD_ADDR 0x4E000008 /* 8-bit */
#define NFADDR_ADDR 0x4E00000C /* 8-bit */
#define NFDATA_ADDR 0x4E000010 /* 8-bit */
#define NFSTAT_ADDR 0x4E000020

/* UART channels 0, 1, 2 */
#define UART_CHANNEL_STRIDE 0x4000
#define ULCON0_ADDR         0x50000000
#define UCON0_ADDR          0x50000004
#define UFCON0_ADDR         0x50000008
#define UMCON0_ADDR         0x5000000C
#define UTRSTAT0_ADDR       0x50000010
#define UTXH0_ADDR          0x50000020 /* 8-bit */
#define URXH0_ADDR          0x50000024 /* 8-bit */
#define UBRDIV0_ADDR        0x50000028
#define ULCON1_ADDR         0x50004000
#define UCON1_ADDR          0x50004004
#define UFCON1_ADDR         0x50004008
#define UMCON1_ADDR         0x5000400C
#define UTRSTAT1_ADDR       0x50004010
#define UTXH1_ADDR          0x50004020 /* 8-bit */
#define URXH1_ADDR          0x50004024 /* 8-bit */
#define UBRDIV1_ADDR        0x50004028
#define ULCON2_ADDR         0x50008000
#define UCON2_ADDR          0x50008004
#define UFCON2_ADDR         0x50008008
#define UTRSTAT2_ADDR       0x50008010
#define UTXH2_ADDR          0x50008020 /* 8-bit */
#define URXH2_ADDR          0x50008024 /* 8-bit */
#define UBRDIV2_ADDR        0x50008028

/* PWM timers */
#define TCFG0_ADDR  0x51000000
#define TCFG1_ADDR  0x51000004
#define TCON_ADDR   0x51000008
#define TCNTB0_ADDR 0x5100000C
#define TCMPB0_ADDR 0x51000010
#define TCNTO0_ADDR 0x51000014
#define TCNTB1_ADDR 0x51000018
#define TCMPB1_ADDR 0x5100001C
#define TCNTO1_ADDR 0x51000020
#define TCNTB3_ADDR 0x51000030
#define TCMPB3_ADDR 0x51000034
#define TCNTO3_ADDR 0x51000038

/* Watchdog */
#define WTCON_ADDR 0x53000000
#define WTDAT_ADDR 0x53000004
#define WTCNT_ADDR 0x53000008

/* I/O ports */
#define GPACON_ADDR   0x56000000
#define GPADAT_ADDR   0x56000004
#define GPBCON_ADDR   0x56000010
#define GPBDAT_ADDR   0x56000014
#define GPBUP_ADDR    0x56000018
#define GPCCON_ADDR   0x56000020
#define GPCDAT_ADDR   0x56000024
#define GPCUP_ADDR    0x56000028
#define GPDCON_ADDR   0x56000030
#define GPDDAT_ADDR   0x56000034
#define GPDUP_ADDR    0x56000038
#define GPECON_ADDR   0x56000040
#define GPEDAT_ADDR   0x56000044
#define GPEUP_ADDR    0x56000048
#define GPFCON_ADDR   0x56000050
#define GPFDAT_ADDR   0x56000054
#define GPFUP_ADDR    0x56000058
#define GPGCON_ADDR   0x56000060
#define GPGDAT_ADDR   0x56000064
#define GPGUP_ADDR    0x56000068
#define GPHCON_ADDR   0x56000070
#define GPHDAT_ADDR   0x56000074
#define GPHUP_ADDR    0x56000078
#define MISCCR_ADDR   0x56000080
#define EXTINT0_ADDR  0x56000088
#define EXTINT1_ADDR  0x5600008C
#define EXTINT2_ADDR  0x56000090
#define GSTATUS1_ADDR 0x560000B0
#define GSTATUS2_ADDR 0x560000B4
#define GSTATUS3_ADDR 0x560000B8
#define DSC0_ADDR     0x560000C4
#define DSC1_ADDR     0x560000C8
#define GPJCON_ADDR   0x560000D0
#define GPJDAT_ADDR   0x560000D4
#define GPJUP_ADDR    0x560000D8

#ifdef __cplusplus
#include <type_traits>

#include "regs.hpp"

/* Typed registers: width is part of the type. A register with fields the code uses has a struct
 * of them, by the chip's names, over the plain register R (regs.hpp); a struct serves every
 * register of that layout: `Reg32<ULCON0_ADDR, UartLineControlFields> ULCON0`. */

/* A register of one bit per interrupt source (SRCPND, INTMOD, INTMSK, INTPND), numbered as
 * INTOFFSET numbers them. */
template <typename R>
struct InterruptSourceFields {
  template <unsigned Source>
  static constexpr Field<R, Source, 1> source{};
};

/* MPLLCON and UPLLCON: the PLL's main, pre- and post-divider. */
template <typename R>
struct PllControlFields {
  static constexpr Field<R, 12, 8> MDIV{};
  static constexpr Field<R, 4, 6> PDIV{};
  static constexpr Field<R, 0, 2> SDIV{};
};

/* CLKDIVN: HCLK from FCLK (HDIVN, with CAMDIVN's halving bits for 1:8 and 1:6), PCLK from
 * HCLK, UCLK from the UPLL. */
enum class HclkDivider : std::uint32_t { FCLK_1 = 0, FCLK_2 = 1, FCLK_4 = 2, FCLK_3 = 3 };
enum class PclkDivider : std::uint32_t { HCLK_1 = 0, HCLK_2 = 1 };
enum class UclkDivider : std::uint32_t { UPLL_1 = 0, UPLL_2 = 1 };
template <typename R>
struct ClkdivnFields {
  static constexpr Field<R, 3, 1, UclkDivider> DIVN_UPLL{};
  static constexpr Field<R, 1, 2, HclkDivider> HDIVN{};  // FCLK_4 gives 1:8, FCLK_3 1:6 with CAMDIVN's halves
  static constexpr Field<R, 0, 1, PclkDivider> PDIVN{};
};

template <typename R>
struct CamdivnFields {
  static constexpr Field<R, 12, 1> DVS_EN{};     // the core runs on HCLK
  static constexpr Field<R, 9, 1> HCLK4_HALF{};  // HDIVN 2 gives FCLK / 8
  static constexpr Field<R, 8, 1> HCLK3_HALF{};  // HDIVN 3 gives FCLK / 6
};

/* LCDCON1: the panel type (PNRMODE), its pixel format (BPPMODE) and when VM toggles (MMODE). */
enum class LcdPanelMode : std::uint32_t {
  STN_4BIT_DUAL_SCAN = 0,
  STN_4BIT_SINGLE_SCAN = 1,
  STN_8BIT_SINGLE_SCAN = 2,
  TFT = 3
};
enum class LcdPixelFormat : std::uint32_t {
  STN_1BPP = 0b0000,
  STN_2BPP = 0b0001,
  STN_4BPP = 0b0010,
  STN_8BPP = 0b0011,
  STN_12BPP_PACKED = 0b0100,
  STN_12BPP_UNPACKED = 0b0101,
  STN_16BPP = 0b0110,
  TFT_1BPP = 0b1000,
  TFT_2BPP = 0b1001,
  TFT_4BPP = 0b1010,
  TFT_8BPP = 0b1011,
  TFT_16BPP = 0b1100,
  TFT_24BPP = 0b1101,
};
enum class LcdVmToggle : std::uint32_t { EVERY_FRAME = 0, BY_MVAL = 1 };
template <typename R>
struct Lcdcon1Fields {
  static constexpr Field<R, 18, 10> LINECNT{};  // read-only
  static constexpr Field<R, 8, 10> CLKVAL{};
  static constexpr Field<R, 7, 1, LcdVmToggle> MMODE{};
  static constexpr Field<R, 5, 2, LcdPanelMode> PNRMODE{};
  static constexpr Field<R, 1, 4, LcdPixelFormat> BPPMODE{};
  static constexpr Field<R, 0, 1> ENVID{};
};

template <typename R>
struct Lcdcon2Fields {
  static constexpr Field<R, 24, 8> VBPD{};
  static constexpr Field<R, 14, 10> LINEVAL{};
  static constexpr Field<R, 6, 8> VFPD{};
  static constexpr Field<R, 0, 6> VSPW{};
};

template <typename R>
struct Lcdcon3Fields {
  static constexpr Field<R, 19, 7> HBPD{};
  static constexpr Field<R, 8, 11> HOZVAL{};
  static constexpr Field<R, 0, 8> HFPD{};
};

template <typename R>
struct Lcdcon4Fields {
  static constexpr Field<R, 8, 8> MVAL{};
  static constexpr Field<R, 0, 8> HSPW{};
};

/* LCDCON5: how 16-bit pixels leave the controller. */
enum class Lcd16BppOutput : std::uint32_t { RGB_5551 = 0, RGB_565 = 1 };
template <typename R>
struct Lcdcon5Fields {
  static constexpr Field<R, 12, 1> BPP24BL{};
  static constexpr Field<R, 11, 1, Lcd16BppOutput> FRM565{};
  static constexpr Field<R, 10, 1> INVVCLK{};
  static constexpr Field<R, 9, 1> INVVLINE{};
  static constexpr Field<R, 8, 1> INVVFRAME{};
  static constexpr Field<R, 7, 1> INVVD{};
  static constexpr Field<R, 6, 1> INVVDEN{};
  static constexpr Field<R, 5, 1> INVPWREN{};
  static constexpr Field<R, 4, 1> INVLEND{};
  static constexpr Field<R, 3, 1> PWREN{};
  static constexpr Field<R, 2, 1> ENLEND{};
  static constexpr Field<R, 1, 1> BSWP{};
  static constexpr Field<R, 0, 1> HWSWP{};
};

/* LCDSADDR1 and LCDSADDR2 hold address bits 21:1 of the window's first byte and of the byte
 * just past it; LCDSADDR1 also bits 30:22, the 4 MB bank. */
template <typename R>
struct Lcdsaddr1Fields {
  static constexpr Field<R, 21, 9> LCDBANK{};
  static constexpr Field<R, 0, 21> LCDBASEU{};
};

template <typename R>
struct Lcdsaddr2Fields {
  static constexpr Field<R, 0, 21> LCDBASEL{};
};

template <typename R>
struct Lcdsaddr3Fields {
  static constexpr Field<R, 11, 11> OFFSIZE{};
  static constexpr Field<R, 0, 11> PAGEWIDTH{};
};

template <typename R>
struct LcdintmskFields {
  static constexpr Field<R, 1, 1> INT_FRSYN{};  // frame synchronisation
  static constexpr Field<R, 0, 1> INT_FICNT{};  // FIFO
};

template <typename R>
struct TconselFields {
  static constexpr Field<R, 0, 3> LPC3600{};  // enable (bit 0) and its two selections
};

/* ULCONn: the line format. */
enum class UartWordLength : std::uint32_t { BITS_5 = 0, BITS_6 = 1, BITS_7 = 2, BITS_8 = 3 };
enum class UartStopBits : std::uint32_t { ONE = 0, TWO = 1 };
enum class UartParity : std::uint32_t { NONE = 0b000, ODD = 0b100, EVEN = 0b101, FORCED_1 = 0b110, FORCED_0 = 0b111 };
enum class UartLineMode : std::uint32_t { NORMAL = 0, INFRARED = 1 };
template <typename R>
struct UartLineControlFields {
  static constexpr Field<R, 6, 1, UartLineMode> INFRARED_MODE{};
  static constexpr Field<R, 3, 3, UartParity> PARITY_MODE{};
  static constexpr Field<R, 2, 1, UartStopBits> STOP_BITS{};
  static constexpr Field<R, 0, 2, UartWordLength> WORD_LENGTH{};
};

/* UCONn: how each direction moves its data (10 and 11 are DMA requests, to a channel that
 * depends on the UART), how its interrupt is signalled, and the baud-rate clock. */
enum class UartTransferMode : std::uint32_t {
  DISABLED = 0b00,
  INTERRUPT_OR_POLLING = 0b01,
  DMA_10 = 0b10,
  DMA_11 = 0b11
};
enum class UartInterruptType : std::uint32_t { PULSE = 0, LEVEL = 1 };
enum class UartClock : std::uint32_t { PCLK = 0b00, UEXTCLK = 0b01, PCLK_TOO = 0b10, FCLK_DIVIDED = 0b11 };
template <typename R>
struct UartControlFields {
  static constexpr Field<R, 10, 2, UartClock> CLOCK_SELECTION{};
  static constexpr Field<R, 9, 1, UartInterruptType> TX_INTERRUPT_TYPE{};
  static constexpr Field<R, 8, 1, UartInterruptType> RX_INTERRUPT_TYPE{};
  static constexpr Field<R, 7, 1> RX_TIMEOUT_ENABLE{};
  static constexpr Field<R, 6, 1> RX_ERROR_STATUS_INTERRUPT{};
  static constexpr Field<R, 5, 1> LOOPBACK{};
  static constexpr Field<R, 4, 1> SEND_BREAK{};
  static constexpr Field<R, 2, 2, UartTransferMode> TRANSMIT_MODE{};
  static constexpr Field<R, 0, 2, UartTransferMode> RECEIVE_MODE{};
};

/* UTRSTATn */
template <typename R>
struct UartStatusFields {
  static constexpr Field<R, 2, 1> TRANSMITTER_EMPTY{};  // holding and shift registers
  static constexpr Field<R, 1, 1> TX_BUFFER_EMPTY{};    // holding register
  static constexpr Field<R, 0, 1> RX_DATA_READY{};
};

/* TCFG0: timers 0 and 1 count PCLK / (PRESCALER0 + 1) / divider, timers 2-4 PCLK /
 * (PRESCALER1 + 1) / divider. The prescalers' values by their use in this firmware: each is shared,
 * and every user writes the same value, so that none changes another's clock. */
enum class Prescaler0 : std::uint32_t { TIMERS_0_AND_1 = 15 };  // buzzer, backlight, periodic tick: PCLK / 16
enum class Prescaler1 : std::uint32_t { DELAY = 3 };            // timer 3 for the millisecond delay: PCLK / 4
template <typename R>
struct Tcfg0Fields {
  static constexpr Field<R, 16, 8> DEAD_ZONE_LENGTH{};
  static constexpr Field<R, 8, 8, Prescaler1> PRESCALER1{};  // timers 2, 3, 4
  static constexpr Field<R, 0, 8, Prescaler0> PRESCALER0{};  // timers 0, 1
};

/* TCFG1: each timer's input, a division of its prescaler's output or the external clock (TCLK0
 * for timers 0 and 1, TCLK1 for timers 2-4). */
enum class TimerDivider : std::uint32_t { DIV_2 = 0, DIV_4 = 1, DIV_8 = 2, DIV_16 = 3, TCLK = 4 };
template <typename R>
struct Tcfg1Fields {
  static constexpr Field<R, 20, 4> DMA_MODE{};
  static constexpr Field<R, 16, 4, TimerDivider> MUX4{};
  static constexpr Field<R, 12, 4, TimerDivider> MUX3{};
  static constexpr Field<R, 8, 4, TimerDivider> MUX2{};
  static constexpr Field<R, 4, 4, TimerDivider> MUX1{};
  static constexpr Field<R, 0, 4, TimerDivider> MUX0{};
};

/* TCON: a group of control bits per timer, the same bits in timers 0-3 (timer 4 has no output,
 * so no inverter, and its auto-reload one bit lower), and timer 0's dead zone. Flags combine
 * with |. */
enum class TimerControl : std::uint32_t {
  STOPPED = 0,
  START = 1u << 0,
  MANUAL_UPDATE = 1u << 1,  // loads TCNTBn and TCMPBn into the timer
  INVERTER = 1u << 2,
  AUTO_RELOAD = 1u << 3,
};
enum class Timer4Control : std::uint32_t {
  STOPPED = 0,
  START = 1u << 0,
  MANUAL_UPDATE = 1u << 1,
  AUTO_RELOAD = 1u << 2
};
template <typename Flags>
constexpr std::enable_if_t<std::is_same_v<Flags, TimerControl> || std::is_same_v<Flags, Timer4Control>, Flags>
operator|(Flags a, Flags b) {
  return static_cast<Flags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
template <typename R>
struct TconFields {
  static constexpr Field<R, 20, 3, Timer4Control> TIMER4{};
  static constexpr Field<R, 16, 4, TimerControl> TIMER3{};
  static constexpr Field<R, 12, 4, TimerControl> TIMER2{};
  static constexpr Field<R, 8, 4, TimerControl> TIMER1{};
  static constexpr Field<R, 4, 1> DEAD_ZONE{};
  static constexpr Field<R, 0, 4, TimerControl> TIMER0{};
};

/* WTCON: the watchdog's clock, PCLK / (PRESCALER + 1) / division factor. */
enum class WatchdogDivider : std::uint32_t { DIV_16 = 0, DIV_32 = 1, DIV_64 = 2, DIV_128 = 3 };
template <typename R>
struct WtconFields {
  static constexpr Field<R, 8, 8> PRESCALER{};
  static constexpr Field<R, 5, 1> ENABLE{};
  static constexpr Field<R, 3, 2, WatchdogDivider> CLOCK_SELECT{};
  static constexpr Field<R, 2, 1> INTERRUPT{};
  static constexpr Field<R, 0, 1> RESET{};
};

/* GPnCON (ports B-J): two bits per pin, the pin's function. Which signal each special function
 * carries depends on the pin (GPB0: SPECIAL_1 is TOUT0). */
enum class PinFunction : std::uint32_t { INPUT = 0b00, OUTPUT = 0b01, SPECIAL_1 = 0b10, SPECIAL_2 = 0b11 };
template <typename R>
struct PortControlFields {
  template <unsigned Pin>
  static constexpr Field<R, 2 * Pin, 2, PinFunction> pin{};
};

/* GPnDAT and GPnUP: one bit per pin. */
template <typename R>
struct PortBitFields {
  template <unsigned Pin>
  static constexpr Field<R, Pin, 1> pin{};
  template <unsigned FirstPin, unsigned Pins>
  static constexpr Field<R, FirstPin, Pins> pins{};
};

template <typename R>
struct MisccrFields {
  static constexpr Field<R, 13, 1> SEL_SUSPND1{};  // USB port 1 suspended
  static constexpr Field<R, 8, 3> CLKSEL1{};       // the clock on CLKOUT1
  static constexpr Field<R, 4, 3> CLKSEL0{};       // the clock on CLKOUT0
  static constexpr Field<R, 3, 1> USBPAD{};        // the USB pads serve the host
};

// These objects hold no address at run time: it is part of their type. Being inline, they can be
// defined in a header that several source files include. They are const, so writing a register
// does not change the object itself.
inline constexpr Reg32<BWSCON_ADDR> BWSCON{};
inline constexpr Reg32<BANKCON0_ADDR> BANKCON0{};
inline constexpr Reg32<BANKCON6_ADDR> BANKCON6{};
inline constexpr Reg32<BANKCON7_ADDR> BANKCON7{};
inline constexpr Reg32<REFRESH_ADDR> REFRESH{};
inline constexpr Reg32<BANKSIZE_ADDR> BANKSIZE{};
inline constexpr Reg32<MRSRB6_ADDR> MRSRB6{};
inline constexpr Reg32<MRSRB7_ADDR> MRSRB7{};

inline constexpr Reg32<SRCPND_ADDR, InterruptSourceFields> SRCPND{};
inline constexpr Reg32<INTMOD_ADDR, InterruptSourceFields> INTMOD{};
inline constexpr Reg32<INTMSK_ADDR, InterruptSourceFields> INTMSK{};
inline constexpr Reg32<PRIORITY_ADDR> PRIORITY{};
inline constexpr Reg32<INTPND_ADDR, InterruptSourceFields> INTPND{};
// Read it before clearing the pending bits, since clearing them resets it. For timer 0 it reads
// 10, the index of its slot in RamVec_Int, at 0x33FFFF00 + 0x20 + 4 * 10 = 0x33FFFF48.
inline constexpr Reg32<INTOFFSET_ADDR> INTOFFSET{};
// Holds the separate causes behind a shared source, such as a UART's receive, transmit and error.
// Clear the cause here before its SRCPND bit, or it sets that bit again.
inline constexpr Reg32<SUBSRCPND_ADDR> SUBSRCPND{};
inline constexpr Reg32<INTSUBMSK_ADDR> INTSUBMSK{};

inline constexpr Reg32<LOCKTIME_ADDR> LOCKTIME{};
inline constexpr Reg32<MPLLCON_ADDR, PllControlFields> MPLLCON{};
inline constexpr Reg32<UPLLCON_ADDR, PllControlFields> UPLLCON{};
inline constexpr Reg32<CLKCON_ADDR> CLKCON{};
inline constexpr Reg32<CLKDIVN_ADDR, ClkdivnFields> CLKDIVN{};
inline constexpr Reg32<CAMDIVN_ADDR, CamdivnFields> CAMDIVN{};

inline constexpr Reg32<LCDCON1_ADDR, Lcdcon1Fields> LCDCON1{};
inline constexpr Reg32<LCDCON2_ADDR, Lcdcon2Fields> LCDCON2{};
inline constexpr Reg32<LCDCON3_ADDR, Lcdcon3Fields> LCDCON3{};
inline constexpr Reg32<LCDCON4_ADDR, Lcdcon4Fields> LCDCON4{};
inline constexpr Reg32<LCDCON5_ADDR, Lcdcon5Fields> LCDCON5{};
inline constexpr Reg32<LCDSADDR1_ADDR, Lcdsaddr1Fields> LCDSADDR1{};
inline constexpr Reg32<LCDSADDR2_ADDR, Lcdsaddr2Fields> LCDSADDR2{};
inline constexpr Reg32<LCDSADDR3_ADDR, Lcdsaddr3Fields> LCDSADDR3{};
inline constexpr Reg32<TPAL_ADDR> TPAL{};
inline constexpr Reg32<LCDINTMSK_ADDR, LcdintmskFields> LCDINTMSK{};
inline constexpr Reg32<TCONSEL_ADDR, TconselFields> TCONSEL{};

inline constexpr Reg32<NFCONF_ADDR> NFCONF{};
inline constexpr Reg32<NFCONT_ADDR> NFCONT{};
inline constexpr Reg8<NFCMMD_ADDR> NFCMMD{};
inline constexpr Reg8<NFADDR_ADDR> NFADDR{};
// Every access runs bus cycles on the flash and moves it to the next byte, so the access width
// matters: a 512-byte page takes 512 reads of this register, and a stray read skips a byte.
inline constexpr Reg8<NFDATA_ADDR> NFDATA{};
inline constexpr Reg32<NFSTAT_ADDR> NFSTAT{};

inline constexpr Reg32<ULCON0_ADDR, UartLineControlFields> ULCON0{};
inline constexpr Reg32<UCON0_ADDR, UartControlFields> UCON0{};
inline constexpr Reg32<UFCON0_ADDR> UFCON0{};
inline constexpr Reg32<UMCON0_ADDR> UMCON0{};
inline constexpr Reg32<UTRSTAT0_ADDR, UartStatusFields> UTRSTAT0{};
inline constexpr Reg8<UTXH0_ADDR> UTXH0{};
inline constexpr Reg8<URXH0_ADDR> URXH0{};
inline constexpr Reg32<UBRDIV0_ADDR> UBRDIV0{};
inline constexpr Reg32<ULCON1_ADDR, UartLineControlFields> ULCON1{};
inline constexpr Reg32<UCON1_ADDR, UartControlFields> UCON1{};
inline constexpr Reg32<UFCON1_ADDR> UFCON1{};
inline constexpr Reg32<UMCON1_ADDR> UMCON1{};
inline constexpr Reg32<UTRSTAT1_ADDR, UartStatusFields> UTRSTAT1{};
inline constexpr Reg8<UTXH1_ADDR> UTXH1{};
inline constexpr Reg8<URXH1_ADDR> URXH1{};
inline constexpr Reg32<UBRDIV1_ADDR> UBRDIV1{};
inline constexpr Reg32<ULCON2_ADDR, UartLineControlFields> ULCON2{};
inline constexpr Reg32<UCON2_ADDR, UartControlFields> UCON2{};
inline constexpr Reg32<UFCON2_ADDR> UFCON2{};
inline constexpr Reg32<UTRSTAT2_ADDR, UartStatusFields> UTRSTAT2{};
inline constexpr Reg8<UTXH2_ADDR> UTXH2{};
inline constexpr Reg8<URXH2_ADDR> URXH2{};
inline constexpr Reg32<UBRDIV2_ADDR> UBRDIV2{};

inline constexpr Reg32<TCFG0_ADDR, Tcfg0Fields> TCFG0{};
inline constexpr Reg32<TCFG1_ADDR, Tcfg1Fields> TCFG1{};
inline constexpr Reg32<TCON_ADDR, TconFields> TCON{};
// The count registers are 16 bits wide and buffered: while the timer runs, a new value takes
// effect at the next reload, so a period in progress is not cut short.
inline constexpr Reg32<TCNTB0_ADDR> TCNTB0{};
inline constexpr Reg32<TCMPB0_ADDR> TCMPB0{};
inline constexpr Reg32<TCNTB1_ADDR> TCNTB1{};
inline constexpr Reg32<TCMPB1_ADDR> TCMPB1{};
inline constexpr Reg32<TCNTB3_ADDR> TCNTB3{};
inline constexpr Reg32<TCMPB3_ADDR> TCMPB3{};
// The running count of timer 3, read-only; TCNTB3 reads back the reload value instead.
inline constexpr Reg32<TCNTO3_ADDR> TCNTO3{};

inline constexpr Reg32<WTCON_ADDR, WtconFields> WTCON{};
inline constexpr Reg32<WTDAT_ADDR> WTDAT{};
// Load it before enabling the watchdog: WTDAT is not copied into the counter at the first start,
// only on later time-outs.
inline constexpr Reg32<WTCNT_ADDR> WTCNT{};

inline constexpr Reg32<GPACON_ADDR> GPACON{};
inline constexpr Reg32<GPBCON_ADDR, PortControlFields> GPBCON{};
inline constexpr Reg32<GPBDAT_ADDR, PortBitFields> GPBDAT{};
inline constexpr Reg32<GPBUP_ADDR, PortBitFields> GPBUP{};
inline constexpr Reg32<GPCCON_ADDR, PortControlFields> GPCCON{};
inline constexpr Reg32<GPCUP_ADDR, PortBitFields> GPCUP{};
inline constexpr Reg32<GPDCON_ADDR, PortControlFields> GPDCON{};
inline constexpr Reg32<GPDUP_ADDR, PortBitFields> GPDUP{};
inline constexpr Reg32<GPECON_ADDR, PortControlFields> GPECON{};
inline constexpr Reg32<GPEUP_ADDR, PortBitFields> GPEUP{};
inline constexpr Reg32<GPFCON_ADDR, PortControlFields> GPFCON{};
inline constexpr Reg32<GPFDAT_ADDR, PortBitFields> GPFDAT{};
inline constexpr Reg32<GPFUP_ADDR, PortBitFields> GPFUP{};
inline constexpr Reg32<GPGCON_ADDR, PortControlFields> GPGCON{};
inline constexpr Reg32<GPGDAT_ADDR, PortBitFields> GPGDAT{};
inline constexpr Reg32<GPGUP_ADDR, PortBitFields> GPGUP{};
inline constexpr Reg32<GPHCON_ADDR, PortControlFields> GPHCON{};
inline constexpr Reg32<GPHUP_ADDR, PortBitFields> GPHUP{};
inline constexpr Reg32<MISCCR_ADDR, MisccrFields> MISCCR{};
inline constexpr Reg32<EXTINT0_ADDR> EXTINT0{};
inline constexpr Reg32<EXTINT1_ADDR> EXTINT1{};
inline constexpr Reg32<EXTINT2_ADDR> EXTINT2{};
inline constexpr Reg32<GSTATUS1_ADDR> GSTATUS1{};
inline constexpr Reg32<GSTATUS2_ADDR> GSTATUS2{};
inline constexpr Reg32<GSTATUS3_ADDR> GSTATUS3{};
inline constexpr Reg32<DSC0_ADDR> DSC0{};
inline constexpr Reg32<DSC1_ADDR> DSC1{};
inline constexpr Reg32<GPJCON_ADDR, PortControlFields> GPJCON{};
inline constexpr Reg32<GPJUP_ADDR, PortBitFields> GPJUP{};

#endif /* __cplusplus */
#endif /* S3C2440_2440ADDR_H */
