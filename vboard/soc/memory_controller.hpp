// The S3C2440 memory controller (0x48000000): bus width and wait control of the eight banks, the
// timing of each bank, the SDRAM refresh, bank size and SDRAM mode registers.
// Modelled: the thirteen registers with their reset values; the bank-0 data width in BWSCON bits
// 2:1, which the OM pins set and software cannot change; whether bank 6 is usable as SDRAM (its
// BANKCON6 programmed with memory type SDRAM and REFRESH programmed with refresh on, both since
// the last reset) and whether SDRAM is in self-refresh (REFRESH bit 22), which the board uses to
// refuse SDRAM accesses that the real memory would not answer.
// Not modelled: bus timing and wait states (accesses take no extra board time), the refresh
// cycles themselves (SDRAM never loses data), bank sizes and the bank 6/7 map (the board's SDRAM
// is fixed at 0x30000000), and the mode-register-set command. The wake-up reset after sleep
// resets this block like any other reset.
#pragma once
#include <cstdint>
#include <functional>

#include "soc/register_bits.hpp"

namespace vboard {

class MemoryController : public WordRegisterDevice {
 public:
  enum Offset : std::uint32_t {
    BWSCON = 0x00, BANKCON0 = 0x04, BANKCON1 = 0x08, BANKCON2 = 0x0C, BANKCON3 = 0x10,
    BANKCON4 = 0x14, BANKCON5 = 0x18, BANKCON6 = 0x1C, BANKCON7 = 0x20, REFRESH = 0x24,
    BANKSIZE = 0x28, MRSRB6 = 0x2C, MRSRB7 = 0x30,
  };

  explicit MemoryController(Diagnostics& diagnostics);

  // The OM[1:0] boot pins, read in BWSCON bits 2:1: 0 = NAND boot, 1 = 16-bit, 2 = 32-bit NOR.
  // A strapping, so it survives reset().
  void set_boot_width(unsigned om_code);
  bool sdram_ready() const;
  bool sdram_self_refresh() const;
  std::function<void()> on_sdram_state_change;

  void reset() override;

 protected:
  const char* register_name(std::uint32_t offset) const override;
  std::uint32_t read_register(std::uint32_t offset) override;
  void write_register(std::uint32_t offset, std::uint32_t value) override;

 private:
  static constexpr unsigned kRegisterCount = 13;
  void notify_if_changed(bool was_ready, bool was_self_refresh);

  std::uint32_t registers_[kRegisterCount] = {};
  unsigned om_code_ = 0;
  bool bankcon6_programmed_ = false;
  bool refresh_programmed_ = false;
};

}  // namespace vboard
