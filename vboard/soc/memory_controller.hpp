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

#include "soc/register_block.hpp"

namespace vboard {

namespace bwscon {
VBOARD_FIELD(DW0, 1, 2);  // bank 0 data width, from the OM pins
inline constexpr Field kFields[] = {DW0};
}  // namespace bwscon
namespace bankcon {  // BANKCON6 and BANKCON7
VBOARD_FIELD(SCAN, 0, 2);
VBOARD_FIELD(TRCD, 2, 2);
VBOARD_FIELD(MT, 15, 2);  // memory type: 3 = SDRAM
inline constexpr Field kFields[] = {SCAN, TRCD, MT};
inline constexpr std::uint32_t kMemoryTypeSdram = 3;
}  // namespace bankcon
namespace refresh {
VBOARD_FIELD(REFCNT, 0, 11);
VBOARD_FIELD(TRC, 18, 2);
VBOARD_FIELD(TRP, 20, 2);
VBOARD_FIELD(TREFMD, 22, 1);  // 1: self-refresh
VBOARD_FIELD(REFEN, 23, 1);
inline constexpr Field kFields[] = {REFCNT, TRC, TRP, TREFMD, REFEN};
}  // namespace refresh

class MemoryController : public RegisterBlock {
 public:
  enum Offset : std::uint32_t {
    BWSCON = 0x00,
    BANKCON0 = 0x04,
    BANKCON1 = 0x08,
    BANKCON2 = 0x0C,
    BANKCON3 = 0x10,
    BANKCON4 = 0x14,
    BANKCON5 = 0x18,
    BANKCON6 = 0x1C,
    BANKCON7 = 0x20,
    REFRESH = 0x24,
    BANKSIZE = 0x28,
    MRSRB6 = 0x2C,
    MRSRB7 = 0x30,
  };
  // The mode registers have no defined reset value: 0 here.
  static constexpr Register kRegisters[] = {
      {.offset = BWSCON, .name = "BWSCON", .writable = ~bwscon::DW0.mask(), .fields = bwscon::kFields},
      {.offset = BANKCON0, .name = "BANKCON0", .reset = 0x700},
      {.offset = BANKCON1, .name = "BANKCON1", .reset = 0x700},
      {.offset = BANKCON2, .name = "BANKCON2", .reset = 0x700},
      {.offset = BANKCON3, .name = "BANKCON3", .reset = 0x700},
      {.offset = BANKCON4, .name = "BANKCON4", .reset = 0x700},
      {.offset = BANKCON5, .name = "BANKCON5", .reset = 0x700},
      {.offset = BANKCON6, .name = "BANKCON6", .reset = 0x18008, .fields = bankcon::kFields},
      {.offset = BANKCON7, .name = "BANKCON7", .reset = 0x18008, .fields = bankcon::kFields},
      {.offset = REFRESH, .name = "REFRESH", .reset = 0xAC0000, .fields = refresh::kFields},
      {.offset = BANKSIZE, .name = "BANKSIZE"},
      {.offset = MRSRB6, .name = "MRSRB6"},
      {.offset = MRSRB7, .name = "MRSRB7"},
  };

  explicit MemoryController(Diagnostics& diagnostics);

  // The OM[1:0] boot pins, read in BWSCON bits 2:1: 0 = NAND boot, 1 = 16-bit, 2 = 32-bit NOR.
  // A strapping, so it survives reset().
  void set_boot_width(unsigned om_code);
  bool sdram_ready() const;
  bool sdram_self_refresh() const;
  std::function<void()> on_sdram_state_change;

  void reset() override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;

 protected:
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  void notify_if_changed(bool was_ready, bool was_self_refresh);

  unsigned om_code_ = 0;
  bool bankcon6_programmed_ = false;
  bool refresh_programmed_ = false;
};

}  // namespace vboard
