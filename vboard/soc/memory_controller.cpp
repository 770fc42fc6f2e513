/*
 * Keeps the memory controller's registers and works out from them whether bank 6 answers as SDRAM
 * and whether it is in self-refresh. A register write or a reset samples both answers, changes the
 * state and compares, so on_sdram_state_change runs just when one of them differs. The OM code
 * lives outside the registers and is merged into BWSCON on reads.
 */
#include "soc/memory_controller.hpp"

#include <string>

namespace vboard {

MemoryController::MemoryController(Diagnostics& diagnostics)
    : RegisterBlock("memory controller", diagnostics, kRegisters) {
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

// The reset values alone would pass the two field tests: BANKCON6 resets to 0x18008, whose bits
// 16:15 are 3, and REFRESH to 0xAC0000, with bit 23 set. The programmed flags keep SDRAM unusable
// until software has written both registers.
bool MemoryController::sdram_ready() const {
  return bankcon6_programmed_ && refresh_programmed_ && field(BANKCON6, bankcon::MT) == bankcon::kMemoryTypeSdram &&
         flag(REFRESH, refresh::REFEN);
}

bool MemoryController::sdram_self_refresh() const { return flag(REFRESH, refresh::TREFMD); }

void MemoryController::reset() {
  const bool was_ready = sdram_ready();
  const bool was_self_refresh = sdram_self_refresh();
  reset_registers();
  bankcon6_programmed_ = false;
  refresh_programmed_ = false;
  notify_if_changed(was_ready, was_self_refresh);
}

std::uint32_t MemoryController::peek_register(std::uint32_t offset) const {
  if (offset == BWSCON) return value(BWSCON) | bwscon::DW0.bits(om_code_);
  return value(offset);
}

// The bank-0 width bits follow the OM pins; the chip ignores what is written there.
void MemoryController::write_register(std::uint32_t offset, std::uint32_t written) {
  // Both answers must be sampled before store(), or the change could not be seen.
  const bool was_ready = sdram_ready();
  const bool was_self_refresh = sdram_self_refresh();
  store(offset, written);
  if (offset == BANKCON6) bankcon6_programmed_ = true;
  if (offset == REFRESH) refresh_programmed_ = true;
  notify_if_changed(was_ready, was_self_refresh);
}

void MemoryController::notify_if_changed(bool was_ready, bool was_self_refresh) {
  if ((was_ready != sdram_ready() || was_self_refresh != sdram_self_refresh()) && on_sdram_state_change) {
    on_sdram_state_change();
  }
}

void MemoryController::save(StateWriter& out) const {
  save_registers(out);
  out.u32(om_code_);
  out.boolean(bankcon6_programmed_);
  out.boolean(refresh_programmed_);
}

void MemoryController::load(StateReader& in) {
  load_registers(in);
  om_code_ = in.below(4, "the OM code");
  bankcon6_programmed_ = in.boolean();
  refresh_programmed_ = in.boolean();
}

}  // namespace vboard
