// What every part of the CPU layer needs of the engine's API: its error check and the ids of the
// core registers by number. Only vboard/cpu includes this.
#pragma once
#include <unicorn/unicorn.h>

#include <stdexcept>
#include <string>

namespace vboard {

inline void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("CPU engine: ") + what + ": " + uc_strerror(err));
}

inline int core_register_id(unsigned n) {
  switch (n) {
    case 13: return UC_ARM_REG_SP;
    case 14: return UC_ARM_REG_LR;
    case 15: return UC_ARM_REG_PC;
    default: return UC_ARM_REG_R0 + static_cast<int>(n);
  }
}

}  // namespace vboard
