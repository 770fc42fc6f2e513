// The chip's registers as the firmware tests name them: their physical addresses by the chip's
// names, and for messages the names from the board's register map and numbers in the board's hex
// text ("TCON written 0xB0D09").
#pragma once
#include <cstdint>
#include <string>

#include "board/board.hpp"
#include "sim/format.hpp"

namespace vboard::chip {

enum RegisterAddress : std::uint32_t {
  BWSCON = 0x48000000,
  REFRESH = 0x48000024,
  SRCPND = 0x4A000000,
  INTMOD = 0x4A000004,
  INTMSK = 0x4A000008,
  PRIORITY = 0x4A00000C,
  INTPND = 0x4A000010,
  INTOFFSET = 0x4A000014,
  INTSUBMSK = 0x4A00001C,
  LOCKTIME = 0x4C000000,
  MPLLCON = 0x4C000004,
  UPLLCON = 0x4C000008,
  CLKCON = 0x4C00000C,
  CLKDIVN = 0x4C000014,
  CAMDIVN = 0x4C000018,
  LCDCON1 = 0x4D000000,
  LCDCON2 = 0x4D000004,
  LCDCON3 = 0x4D000008,
  LCDCON4 = 0x4D00000C,
  LCDCON5 = 0x4D000010,
  LCDSADDR1 = 0x4D000014,
  LCDSADDR2 = 0x4D000018,
  LCDSADDR3 = 0x4D00001C,
  TPAL = 0x4D000050,
  LCDINTMSK = 0x4D00005C,
  TCONSEL = 0x4D000060,
  NFCONF = 0x4E000000,
  NFCONT = 0x4E000004,
  UTRSTAT0 = 0x50000010,
  UTXH0 = 0x50000020,
  URXH0 = 0x50000024,
  UBRDIV0 = 0x50000028,
  UTRSTAT1 = 0x50004010,
  UBRDIV1 = 0x50004028,
  UTRSTAT2 = 0x50008010,
  UBRDIV2 = 0x50008028,
  TCFG0 = 0x51000000,
  TCFG1 = 0x51000004,
  TCON = 0x51000008,
  TCNTB0 = 0x5100000C,
  TCMPB0 = 0x51000010,
  TCNTB1 = 0x51000018,
  TCMPB1 = 0x5100001C,
  TCNTB3 = 0x51000030,
  TCMPB3 = 0x51000034,
  TCNTO3 = 0x51000038,
  WTCON = 0x53000000,
  WTDAT = 0x53000004,
  WTCNT = 0x53000008,
  GPACON = 0x56000000,
  GPBCON = 0x56000010,
  GPBDAT = 0x56000014,
  GPBUP = 0x56000018,
  GPCCON = 0x56000020,
  GPCUP = 0x56000028,
  GPDCON = 0x56000030,
  GPDUP = 0x56000038,
  GPECON = 0x56000040,
  GPEUP = 0x56000048,
  GPFCON = 0x56000050,
  GPFDAT = 0x56000054,
  GPFUP = 0x56000058,
  GPGCON = 0x56000060,
  GPGDAT = 0x56000064,
  GPGUP = 0x56000068,
  GPHCON = 0x56000070,
  GPHUP = 0x56000078,
  MISCCR = 0x56000080,
  EXTINT0 = 0x56000088,
  EXTINT1 = 0x5600008C,
  EXTINT2 = 0x56000090,
  DSC0 = 0x560000C4,
  DSC1 = 0x560000C8,
  GPJCON = 0x560000D0,
  GPJUP = 0x560000D8,
};

using vboard::hex;

// A register by the chip's name, or its address where no modelled register is.
inline std::string register_text(std::uint32_t address) {
  const std::string name = register_name_at(address);
  return name.empty() ? hex(address) : name;
}

}  // namespace vboard::chip
