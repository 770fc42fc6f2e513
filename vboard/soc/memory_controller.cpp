#include "soc/memory_controller.hpp"

#include <string>

namespace vboard {
namespace {

constexpr std::uint32_t kBootWidthMask = 0x6;  // BWSCON DW0, bits 2:1
constexpr unsigned kMemoryTypeLsb = 15;        // BANKCON6/7 MT, bits 16:15
constexpr std::uint32_t kMemoryTypeSdram = 3;
constexpr unsigned kRefreshEnable = 23;        // REFRESH REFEN
constexpr unsigned kSelfRefresh = 22;          // REFRESH TREFMD

// Chip reset values, BWSCON to MRSRB7. The mode registers have no defined reset value: 0 here.
constexpr std::uint32_t kResetValues[] = {
    0x00000000, 0x00000700, 0x00000700, 0x00000700, 0x00000700, 0x00000700, 0x00000700,
    0x00018008, 0x00018008, 0x00AC0000, 0x00000000, 0x00000000, 0x00000000,
};

}  // namespace

MemoryController::MemoryController(Diagnostics& diagnostics) : WordRegisterDevice("memory controller", diagnostics) {
  reset();
}

void MemoryController::set_boot_width(unsigned om_code) {
  if (om_code > 2) {
    diagnostics().board_error("memory controller: OM code " + std::to_string(om_code) +
                              " is not a boot mode (0 NAND, 1 16-bit NOR, 2 32-bit NOR)");
    return;
  }
  om_code_ = om_code;
}

bool MemoryController::sdram_ready() const {
  return bankcon6_programmed_ && refresh_programmed_ &&
         field_of(registers_[BANKCON6 / 4], kMemoryTypeLsb, 2) == kMemoryTypeSdram &&
         bit_of(registers_[REFRESH / 4], kRefreshEnable);
}

bool MemoryController::sdram_self_refresh() const { return bit_of(registers_[REFRESH / 4], kSelfRefresh); }

void MemoryController::reset() {
  const bool was_ready = sdram_ready();
  const bool was_self_refresh = sdram_self_refresh();
  for (unsigned i = 0; i < kRegisterCount; ++i) registers_[i] = kResetValues[i];
  bankcon6_programmed_ = false;
  refresh_programmed_ = false;
  notify_if_changed(was_ready, was_self_refresh);
}

const char* MemoryController::register_name(std::uint32_t offset) const {
  switch (offset) {
    case BWSCON: return "BWSCON";
    case BANKCON0: return "BANKCON0";
    case BANKCON1: return "BANKCON1";
    case BANKCON2: return "BANKCON2";
    case BANKCON3: return "BANKCON3";
    case BANKCON4: return "BANKCON4";
    case BANKCON5: return "BANKCON5";
    case BANKCON6: return "BANKCON6";
    case BANKCON7: return "BANKCON7";
    case REFRESH: return "REFRESH";
    case BANKSIZE: return "BANKSIZE";
    case MRSRB6: return "MRSRB6";
    case MRSRB7: return "MRSRB7";
    default: return nullptr;
  }
}

std::uint32_t MemoryController::read_register(std::uint32_t offset) {
  if (offset == BWSCON) return registers_[0] | (om_code_ << 1);
  return registers_[offset / 4];
}

void MemoryController::write_register(std::uint32_t offset, std::uint32_t value) {
  const bool was_ready = sdram_ready();
  const bool was_self_refresh = sdram_self_refresh();
  // The bank-0 width bits follow the OM pins; the chip ignores what is written there.
  registers_[offset / 4] = offset == BWSCON ? value & ~kBootWidthMask : value;
  if (offset == BANKCON6) bankcon6_programmed_ = true;
  if (offset == REFRESH) refresh_programmed_ = true;
  notify_if_changed(was_ready, was_self_refresh);
}

void MemoryController::notify_if_changed(bool was_ready, bool was_self_refresh) {
  if ((was_ready != sdram_ready() || was_self_refresh != sdram_self_refresh()) && on_sdram_state_change) {
    on_sdram_state_change();
  }
}

}  // namespace vboard
