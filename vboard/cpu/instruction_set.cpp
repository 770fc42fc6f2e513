#include "cpu/instruction_set.hpp"

namespace vboard {

bool condition_passes(std::uint32_t word, std::uint32_t cpsr) {
  const bool n = cpsr & (1u << 31), z = cpsr & (1u << 30), c = cpsr & (1u << 29), v = cpsr & (1u << 28);
  switch (word >> 28) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    case 0xA: return n == v;
    case 0xB: return n != v;
    case 0xC: return !z && n == v;
    case 0xD: return z || n != v;
    default: return true;  // AL, and 1111 (its own space)
  }
}

bool may_write_cpsr_control(std::uint32_t word) {
  constexpr std::uint32_t kControlField = 1u << 16;
  const bool msr_cpsr = (word & 0x0FF0F000) == 0x0320F000      // MSR CPSR_<fields>, #immediate
                        || (word & 0x0FF0FFF0) == 0x0120F000;  // MSR CPSR_<fields>, Rm
  if (msr_cpsr) return (word & kControlField) != 0;
  const bool sets_flags_into_pc = (word & 0x0C10F000) == 0x0010F000;  // <op>S pc, ... (and its kin)
  const bool ldm_user_pc = (word & 0x0E508000) == 0x08508000;         // LDM ..., {..., pc}^
  return sets_flags_into_pc || ldm_user_pc;
}

bool is_exception_return(std::uint32_t word) {
  const unsigned opcode = (word >> 21) & 0xF;
  const bool data_into_pc = (word & 0x0C10F000) == 0x0010F000 && (opcode < 8 || opcode > 11);  // SUBS pc, lr, #4
  const bool ldm_user_pc = (word & 0x0E508000) == 0x08508000;                                  // LDM sp!, {..., pc}^
  return (word >> 28) != 0xF && (data_into_pc || ldm_user_pc);
}

bool writes_mmu_register(std::uint32_t word) {
  // MCR p15, opc1, Rd, CRn, CRm, opc2: cond 1110 opc1 0 CRn Rd 1111 opc2 1 CRm.
  const unsigned crn = (word >> 16) & 0xF;
  return (word >> 28) != 0xF && (word & 0x0F100F10) == 0x0E000F10 && crn >= 1 && crn <= 3;
}

bool changes_only_registers(std::uint32_t word) {
  if ((word >> 28) == 0xF) return false;
  const bool load = word & (1u << 20);
  switch ((word >> 25) & 7) {
    case 0: {
      if ((word & 0x0FFFFFF0u) == 0x012FFF10u) return true;  // BX
      if ((word & 0x0FBF0FFFu) == 0x010F0000u) return true;  // MRS
      if ((word & 0x90u) == 0x90u) {
        if ((word & 0x0FC000F0u) == 0x00000090u || (word & 0x0F8000F0u) == 0x00800090u) return true;  // multiplies
        return (word & 0x60u) != 0 && load;  // LDRH, LDRSB, LDRSH; not SWP or a store
      }
      if ((word & 0x01900000u) == 0x01000000u) return false;  // the comparisons without S: MSR and others
      return !may_write_cpsr_control(word);
    }
    case 1:
      if ((word & 0x01900000u) == 0x01000000u) return false;  // MSR with an immediate, or undefined
      return !may_write_cpsr_control(word);
    case 2: return load;
    case 3: return load && !(word & (1u << 4));   // bit 4 set: undefined
    case 4: return load && !(word & (1u << 22));  // LDM without S
    case 5: return true;                          // B, BL
    default: return false;                        // coprocessor instructions, SWI
  }
}

}  // namespace vboard
