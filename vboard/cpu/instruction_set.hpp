// Where the ARM926 model of the CPU engine and the ARM920T differ in the instructions they
// execute: the ARM920T implements ARMv4T, so every instruction that ARMv5 and ARMv5TE added is an
// undefined instruction on it. The engine runs them; the CPU layer looks at each instruction as the
// engine translates it and makes these ones take the undefined-instruction exception instead.
#pragma once
#include <cstdint>

namespace vboard {

// ARM state: CLZ, BLX (both forms), BKPT, PLD, the "2" coprocessor forms (CDP2, LDC2, STC2, MCR2,
// MRC2) and the rest of the unconditional space, LDRD/STRD, MCRR/MRRC and the saturating and
// 16-bit multiply instructions (QADD..QDSUB, SMLAxy, SMLAWy, SMULWy, SMLALxy, SMULxy).
bool is_armv5_arm(std::uint32_t word);
// Thumb state: BLX (both forms) and BKPT.
bool is_armv5_thumb(std::uint16_t halfword);
// Whether an ARM instruction's condition field passes with the CPSR's flags.
bool condition_passes(std::uint32_t word, std::uint32_t cpsr);

// Instructions that change core state the CPU layer holds on the host side. Whether an ARM
// instruction may write the CPSR's control byte (mode, I, F, T): MSR to the CPSR with the control
// field, a data-processing instruction with S that writes the PC (CPSR = SPSR), LDM with S and
// the PC loaded. It may err on the side of yes, never of no.
bool may_write_cpsr_control(std::uint32_t word);
// Whether an ARM instruction is an MCR to CP15 c1, c2 or c3 (control, translation base, domains).
bool writes_mmu_register(std::uint32_t word);

}  // namespace vboard
