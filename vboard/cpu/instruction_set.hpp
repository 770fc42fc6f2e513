// Decoding the CPU layer does on the host: condition checks, and the instructions that change core
// state it holds on the host side.
#pragma once
#include <cstdint>

namespace vboard {

// Whether an ARM instruction's condition field passes with the CPSR's flags.
bool condition_passes(std::uint32_t word, std::uint32_t cpsr);

// Instructions that change core state the CPU layer holds on the host side. Whether an ARM
// instruction may write the CPSR's control byte (mode, I, F, T): MSR to the CPSR with the control
// field, a data-processing instruction with S that writes the PC (CPSR = SPSR), LDM with S and
// the PC loaded. It may err on the side of yes, never of no.
bool may_write_cpsr_control(std::uint32_t word);
// An ARM instruction that returns from an exception: the PC written and the CPSR from the SPSR
// (MOVS/SUBS pc, ... and LDM ..., {..., pc}^; not the comparisons, which write no register).
bool is_exception_return(std::uint32_t word);
// Whether an ARM instruction is an MCR to CP15 c1, c2 or c3 (control, translation base, domains).
bool writes_mmu_register(std::uint32_t word);

// Whether an ARM instruction changes nothing but core registers and the condition flags, whatever
// its condition: data processing (not into the PC with S), multiplies, MRS, loads (LDR, LDRB,
// LDRH, LDRSB, LDRSH, LDM without S), B, BL and BX. Not a store, a swap, MSR, a coprocessor
// instruction, SWI or an undefined one. It may err on the side of no, never of yes.
bool changes_only_registers(std::uint32_t word);

}  // namespace vboard
