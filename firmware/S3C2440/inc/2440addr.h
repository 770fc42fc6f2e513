/* S3C2440 special function registers used by this firmware: one address each, by the chip's
 * names. Included by the start-up assembly and by C++; C++ code uses the typed registers that
 * the __cplusplus part below declares on top of these addresses. */
#ifndef S3C2440_2440ADDR_H
#define S3C2440_2440ADDR_H

/* Memory controller */
#define BWSCON_ADDR     0x48000000
#define BANKCON0_ADDR   0x48000004
#define BANKCON1_ADDR   0x48000008
#define BANKCON2_ADDR   0x4800000C
#define BANKCON3_ADDR   0x48000010
#define BANKCON4_ADDR   0x48000014
#define BANKCON5_ADDR   0x48000018
#define BANKCON6_ADDR   0x4800001C
#define BANKCON7_ADDR   0x48000020
#define REFRESH_ADDR    0x48000024
#define BANKSIZE_ADDR   0x48000028
#define MRSRB6_ADDR     0x4800002C
#define MRSRB7_ADDR     0x48000030

/* Interrupt controller */
#define SRCPND_ADDR     0x4A000000
#define INTMOD_ADDR     0x4A000004
#define INTMSK_ADDR     0x4A000008
#define PRIORITY_ADDR   0x4A00000C
#define INTPND_ADDR     0x4A000010
#define INTOFFSET_ADDR  0x4A000014
#define SUBSRCPND_ADDR  0x4A000018
#define INTSUBMSK_ADDR  0x4A00001C

/* Interrupt source numbers: the bit of a source in SRCPND, INTMOD, INTMSK and INTPND, and the
 * value INTOFFSET reads while it is served. */
#define INT_TIMER0      10

/* Clock and power management */
#define LOCKTIME_ADDR   0x4C000000
#define MPLLCON_ADDR    0x4C000004
#define UPLLCON_ADDR    0x4C000008
#define CLKCON_ADDR     0x4C00000C
#define CLKSLOW_ADDR    0x4C000010
#define CLKDIVN_ADDR    0x4C000014
#define CAMDIVN_ADDR    0x4C000018

/* LCD controller */
#define LCDCON1_ADDR    0x4D000000
#define LCDCON2_ADDR    0x4D000004
#define LCDCON3_ADDR    0x4D000008
#define LCDCON4_ADDR    0x4D00000C
#define LCDCON5_ADDR    0x4D000010
#define LCDSADDR1_ADDR  0x4D000014
#define LCDSADDR2_ADDR  0x4D000018
#define LCDSADDR3_ADDR  0x4D00001C
#define TPAL_ADDR       0x4D000050
#define LCDINTPND_ADDR  0x4D000054
#define LCDSRCPND_ADDR  0x4D000058
#define LCDINTMSK_ADDR  0x4D00005C
#define TCONSEL_ADDR    0x4D000060

/* NAND flash controller */
#define NFCONF_ADDR     0x4E000000
#define NFCONT_ADDR     0x4E000004
#define NFCMMD_ADDR     0x4E000008 /* 8-bit */
#define NFADDR_ADDR     0x4E00000C /* 8-bit */
#define NFDATA_ADDR     0x4E000010 /* 8-bit */
#define NFSTAT_ADDR     0x4E000020

/* UART channels 0, 1, 2 */
#define UART_CHANNEL_STRIDE 0x4000
#define ULCON0_ADDR     0x50000000
#define UCON0_ADDR      0x50000004
#define UFCON0_ADDR     0x50000008
#define UMCON0_ADDR     0x5000000C
#define UTRSTAT0_ADDR   0x50000010
#define UTXH0_ADDR      0x50000020 /* 8-bit */
#define URXH0_ADDR      0x50000024 /* 8-bit */
#define UBRDIV0_ADDR    0x50000028
#define ULCON1_ADDR     0x50004000
#define UCON1_ADDR      0x50004004
#define UFCON1_ADDR     0x50004008
#define UMCON1_ADDR     0x5000400C
#define UTRSTAT1_ADDR   0x50004010
#define UTXH1_ADDR      0x50004020 /* 8-bit */
#define URXH1_ADDR      0x50004024 /* 8-bit */
#define UBRDIV1_ADDR    0x50004028
#define ULCON2_ADDR     0x50008000
#define UCON2_ADDR      0x50008004
#define UFCON2_ADDR     0x50008008
#define UTRSTAT2_ADDR   0x50008010
#define UTXH2_ADDR      0x50008020 /* 8-bit */
#define URXH2_ADDR      0x50008024 /* 8-bit */
#define UBRDIV2_ADDR    0x50008028

/* PWM timers */
#define TCFG0_ADDR      0x51000000
#define TCFG1_ADDR      0x51000004
#define TCON_ADDR       0x51000008
#define TCNTB0_ADDR     0x5100000C
#define TCMPB0_ADDR     0x51000010
#define TCNTO0_ADDR     0x51000014
#define TCNTB1_ADDR     0x51000018
#define TCMPB1_ADDR     0x5100001C
#define TCNTO1_ADDR     0x51000020
#define TCNTB3_ADDR     0x51000030
#define TCMPB3_ADDR     0x51000034
#define TCNTO3_ADDR     0x51000038

/* Watchdog */
#define WTCON_ADDR      0x53000000
#define WTDAT_ADDR      0x53000004
#define WTCNT_ADDR      0x53000008

/* I/O ports */
#define GPACON_ADDR     0x56000000
#define GPADAT_ADDR     0x56000004
#define GPBCON_ADDR     0x56000010
#define GPBDAT_ADDR     0x56000014
#define GPBUP_ADDR      0x56000018
#define GPCCON_ADDR     0x56000020
#define GPCDAT_ADDR     0x56000024
#define GPCUP_ADDR      0x56000028
#define GPDCON_ADDR     0x56000030
#define GPDDAT_ADDR     0x56000034
#define GPDUP_ADDR      0x56000038
#define GPECON_ADDR     0x56000040
#define GPEDAT_ADDR     0x56000044
#define GPEUP_ADDR      0x56000048
#define GPFCON_ADDR     0x56000050
#define GPFDAT_ADDR     0x56000054
#define GPFUP_ADDR      0x56000058
#define GPGCON_ADDR     0x56000060
#define GPGDAT_ADDR     0x56000064
#define GPGUP_ADDR      0x56000068
#define GPHCON_ADDR     0x56000070
#define GPHDAT_ADDR     0x56000074
#define GPHUP_ADDR      0x56000078
#define MISCCR_ADDR     0x56000080
#define EXTINT0_ADDR    0x56000088
#define EXTINT1_ADDR    0x5600008C
#define EXTINT2_ADDR    0x56000090
#define GSTATUS1_ADDR   0x560000B0
#define GSTATUS2_ADDR   0x560000B4
#define GSTATUS3_ADDR   0x560000B8
#define DSC0_ADDR       0x560000C4
#define DSC1_ADDR       0x560000C8
#define GPJCON_ADDR     0x560000D0
#define GPJDAT_ADDR     0x560000D4
#define GPJUP_ADDR      0x560000D8

#ifdef __cplusplus
#include "regs.hpp"

/* Typed registers: width is part of the type. */
inline constexpr Reg32<BWSCON_ADDR> BWSCON{};
inline constexpr Reg32<BANKCON0_ADDR> BANKCON0{};
inline constexpr Reg32<BANKCON6_ADDR> BANKCON6{};
inline constexpr Reg32<BANKCON7_ADDR> BANKCON7{};
inline constexpr Reg32<REFRESH_ADDR> REFRESH{};
inline constexpr Reg32<BANKSIZE_ADDR> BANKSIZE{};
inline constexpr Reg32<MRSRB6_ADDR> MRSRB6{};
inline constexpr Reg32<MRSRB7_ADDR> MRSRB7{};

inline constexpr Reg32<SRCPND_ADDR> SRCPND{};
inline constexpr Reg32<INTMOD_ADDR> INTMOD{};
inline constexpr Reg32<INTMSK_ADDR> INTMSK{};
inline constexpr Reg32<PRIORITY_ADDR> PRIORITY{};
inline constexpr Reg32<INTPND_ADDR> INTPND{};
inline constexpr Reg32<INTOFFSET_ADDR> INTOFFSET{};
inline constexpr Reg32<SUBSRCPND_ADDR> SUBSRCPND{};
inline constexpr Reg32<INTSUBMSK_ADDR> INTSUBMSK{};

inline constexpr Reg32<LOCKTIME_ADDR> LOCKTIME{};
inline constexpr Reg32<MPLLCON_ADDR> MPLLCON{};
inline constexpr Reg32<UPLLCON_ADDR> UPLLCON{};
inline constexpr Reg32<CLKCON_ADDR> CLKCON{};
inline constexpr Reg32<CLKDIVN_ADDR> CLKDIVN{};
inline constexpr Reg32<CAMDIVN_ADDR> CAMDIVN{};

inline constexpr Reg32<LCDCON1_ADDR> LCDCON1{};
inline constexpr Reg32<LCDCON2_ADDR> LCDCON2{};
inline constexpr Reg32<LCDCON3_ADDR> LCDCON3{};
inline constexpr Reg32<LCDCON4_ADDR> LCDCON4{};
inline constexpr Reg32<LCDCON5_ADDR> LCDCON5{};
inline constexpr Reg32<LCDSADDR1_ADDR> LCDSADDR1{};
inline constexpr Reg32<LCDSADDR2_ADDR> LCDSADDR2{};
inline constexpr Reg32<LCDSADDR3_ADDR> LCDSADDR3{};
inline constexpr Reg32<TPAL_ADDR> TPAL{};
inline constexpr Reg32<LCDINTMSK_ADDR> LCDINTMSK{};
inline constexpr Reg32<TCONSEL_ADDR> TCONSEL{};

inline constexpr Reg32<NFCONF_ADDR> NFCONF{};
inline constexpr Reg32<NFCONT_ADDR> NFCONT{};
inline constexpr Reg8<NFCMMD_ADDR> NFCMMD{};
inline constexpr Reg8<NFADDR_ADDR> NFADDR{};
inline constexpr Reg8<NFDATA_ADDR> NFDATA{};
inline constexpr Reg32<NFSTAT_ADDR> NFSTAT{};

inline constexpr Reg32<ULCON0_ADDR> ULCON0{};
inline constexpr Reg32<UCON0_ADDR> UCON0{};
inline constexpr Reg32<UFCON0_ADDR> UFCON0{};
inline constexpr Reg32<UMCON0_ADDR> UMCON0{};
inline constexpr Reg32<UTRSTAT0_ADDR> UTRSTAT0{};
inline constexpr Reg8<UTXH0_ADDR> UTXH0{};
inline constexpr Reg8<URXH0_ADDR> URXH0{};
inline constexpr Reg32<UBRDIV0_ADDR> UBRDIV0{};
inline constexpr Reg32<ULCON1_ADDR> ULCON1{};
inline constexpr Reg32<UCON1_ADDR> UCON1{};
inline constexpr Reg32<UFCON1_ADDR> UFCON1{};
inline constexpr Reg32<UMCON1_ADDR> UMCON1{};
inline constexpr Reg32<UTRSTAT1_ADDR> UTRSTAT1{};
inline constexpr Reg8<UTXH1_ADDR> UTXH1{};
inline constexpr Reg8<URXH1_ADDR> URXH1{};
inline constexpr Reg32<UBRDIV1_ADDR> UBRDIV1{};
inline constexpr Reg32<ULCON2_ADDR> ULCON2{};
inline constexpr Reg32<UCON2_ADDR> UCON2{};
inline constexpr Reg32<UFCON2_ADDR> UFCON2{};
inline constexpr Reg32<UTRSTAT2_ADDR> UTRSTAT2{};
inline constexpr Reg8<UTXH2_ADDR> UTXH2{};
inline constexpr Reg8<URXH2_ADDR> URXH2{};
inline constexpr Reg32<UBRDIV2_ADDR> UBRDIV2{};

inline constexpr Reg32<TCFG0_ADDR> TCFG0{};
inline constexpr Reg32<TCFG1_ADDR> TCFG1{};
inline constexpr Reg32<TCON_ADDR> TCON{};
inline constexpr Reg32<TCNTB0_ADDR> TCNTB0{};
inline constexpr Reg32<TCMPB0_ADDR> TCMPB0{};
inline constexpr Reg32<TCNTB1_ADDR> TCNTB1{};
inline constexpr Reg32<TCMPB1_ADDR> TCMPB1{};
inline constexpr Reg32<TCNTB3_ADDR> TCNTB3{};
inline constexpr Reg32<TCMPB3_ADDR> TCMPB3{};
inline constexpr Reg32<TCNTO3_ADDR> TCNTO3{};

inline constexpr Reg32<WTCON_ADDR> WTCON{};
inline constexpr Reg32<WTDAT_ADDR> WTDAT{};
inline constexpr Reg32<WTCNT_ADDR> WTCNT{};

inline constexpr Reg32<GPACON_ADDR> GPACON{};
inline constexpr Reg32<GPBCON_ADDR> GPBCON{};
inline constexpr Reg32<GPBDAT_ADDR> GPBDAT{};
inline constexpr Reg32<GPBUP_ADDR> GPBUP{};
inline constexpr Reg32<GPCCON_ADDR> GPCCON{};
inline constexpr Reg32<GPCUP_ADDR> GPCUP{};
inline constexpr Reg32<GPDCON_ADDR> GPDCON{};
inline constexpr Reg32<GPDUP_ADDR> GPDUP{};
inline constexpr Reg32<GPECON_ADDR> GPECON{};
inline constexpr Reg32<GPEUP_ADDR> GPEUP{};
inline constexpr Reg32<GPFCON_ADDR> GPFCON{};
inline constexpr Reg32<GPFDAT_ADDR> GPFDAT{};
inline constexpr Reg32<GPFUP_ADDR> GPFUP{};
inline constexpr Reg32<GPGCON_ADDR> GPGCON{};
inline constexpr Reg32<GPGDAT_ADDR> GPGDAT{};
inline constexpr Reg32<GPGUP_ADDR> GPGUP{};
inline constexpr Reg32<GPHCON_ADDR> GPHCON{};
inline constexpr Reg32<GPHUP_ADDR> GPHUP{};
inline constexpr Reg32<MISCCR_ADDR> MISCCR{};
inline constexpr Reg32<EXTINT0_ADDR> EXTINT0{};
inline constexpr Reg32<EXTINT1_ADDR> EXTINT1{};
inline constexpr Reg32<EXTINT2_ADDR> EXTINT2{};
inline constexpr Reg32<GSTATUS1_ADDR> GSTATUS1{};
inline constexpr Reg32<GSTATUS2_ADDR> GSTATUS2{};
inline constexpr Reg32<GSTATUS3_ADDR> GSTATUS3{};
inline constexpr Reg32<DSC0_ADDR> DSC0{};
inline constexpr Reg32<DSC1_ADDR> DSC1{};
inline constexpr Reg32<GPJCON_ADDR> GPJCON{};
inline constexpr Reg32<GPJUP_ADDR> GPJUP{};

#endif /* __cplusplus */
#endif /* S3C2440_2440ADDR_H */
