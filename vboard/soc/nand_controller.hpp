// The S3C2440 NAND flash controller at 0x4E000000: it turns register accesses into the command,
// address and data cycles of a NAND device on an 8-bit bus, drives its chip enable and watches
// its R/nB line.
//
// Modelled: NFCONF (timing fields stored; the page-size and address-cycle bits read the board's
// strap pins: 512-byte pages, 3 or 4 address cycles as the device needs, 8-bit bus); NFCONT
// (controller on, chip enable, RnB edge mode and interrupt enable, the LockTight bit that only a
// reset clears); NFCMMD and NFADDR (byte or word access, bits 7:0 go to the device); NFDATA
// (a byte, half-word or word access moves 1, 2 or 4 bytes, the first in bits 7:0); NFSTAT
// (bit 0 R/nB, bit 1 the nFCE pin, bit 2 R/nB transition detected, on the edge NFCONT bit 8
// selects, write 1 to clear). Cycles reach the device only while the controller is on and the
// chip selected; otherwise the access is reported and does nothing. Bus timing (TACLS, TWRPH0,
// TWRPH1) is not modelled: an access takes no board time.
//
// Reset value of NFCONT: controller on, chip deselected, as the chip's NAND boot logic leaves it
// after loading the stepping stone; the model uses it for every boot mode.
//
// ECC: while NFCONT's MainECCLock (bit 5) is clear, every byte that passes through NFDATA, read
// or written, goes into the main-area generator, and while SpareECCLock (bit 6) is clear into the
// spare-area one (soc/nand_ecc.hpp gives the code); InitECC (bit 4) starts both afresh. NFMECC0
// bits 23:0 and NFSECC bits 13:0 read the codes. NFESTAT0 compares them, whenever it is read, with
// the stored codes software writes into NFMECCD0/1 and NFSECCD (two code bytes in bits 7:0 and
// 23:16 of each, the lower first; the fourth main byte, NFMECCD1 bits 23:16, is beyond the 24-bit
// code): bits 1:0 the main result, 3:2 the spare one (0 no error, 1 one bit correctable, 2
// uncorrectable, 3 an error in the code itself), then for a correctable error the bit (6:4) and
// byte (17:7) in the main area, the bit (20:18) and byte (24:21) in the spare area. NFMECC1,
// NFESTAT1 and NFSECC bits 31:16 serve the upper byte lane of a 16-bit device: on this board's
// 8-bit bus they read 0.
//
// Not modelled (reported when used): the soft lock / lock-tight protection of NFSBLK..NFEBLK (the
// registers hold their values, no access is refused). The device itself is not reset with the
// controller: it is its own chip.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/scheduler.hpp"
#include "soc/nand_ecc.hpp"
#include "soc/nand_flash.hpp"
#include "soc/register_block.hpp"

namespace vboard {

namespace nfconf {
VBOARD_FIELD(BUS_WIDTH, 0, 1);   // 1: 16-bit
VBOARD_FIELD(ADDR_CYCLE, 1, 1);  // strap: 1 one more address cycle
VBOARD_FIELD(PAGE_SIZE, 2, 1);   // strap: 1 512-byte pages
VBOARD_FIELD(ADV_FLASH, 3, 1);   // strap: large-page device
VBOARD_FIELD(TWRPH1, 4, 3);
VBOARD_FIELD(TWRPH0, 8, 3);
VBOARD_FIELD(TACLS, 12, 2);
inline constexpr Field kFields[] = {BUS_WIDTH, ADDR_CYCLE, PAGE_SIZE, ADV_FLASH, TWRPH1, TWRPH0, TACLS};
}  // namespace nfconf
namespace nfcont {
VBOARD_FIELD(MODE, 0, 1);     // 1: controller on
VBOARD_FIELD(REG_nCE, 1, 1);  // 0: chip selected
VBOARD_FIELD(INIT_ECC, 4, 1);
VBOARD_FIELD(MAIN_ECC_LOCK, 5, 1);
VBOARD_FIELD(SPARE_ECC_LOCK, 6, 1);
VBOARD_FIELD(RNB_TRANS_MODE, 8, 1);  // 1: the falling edge of R/nB is detected, 0: the rising
VBOARD_FIELD(ENB_RNB_INT, 9, 1);
VBOARD_FIELD(ENB_ILLEGAL_ACC_INT, 10, 1);
VBOARD_FIELD(SOFT_LOCK, 12, 1);
VBOARD_FIELD(LOCK_TIGHT, 13, 1);
inline constexpr Field kFields[] = {MODE,           REG_nCE,        INIT_ECC,    MAIN_ECC_LOCK,
                                    SPARE_ECC_LOCK, RNB_TRANS_MODE, ENB_RNB_INT, ENB_ILLEGAL_ACC_INT,
                                    SOFT_LOCK,      LOCK_TIGHT};
}  // namespace nfcont
namespace nfstat {
VBOARD_FIELD(RNB, 0, 1);  // 1: ready
VBOARD_FIELD(nFCE, 1, 1);
VBOARD_FIELD(RNB_TRANS_DETECT, 2, 1);
VBOARD_FIELD(ILLEGAL_ACCESS, 3, 1);
inline constexpr Field kFields[] = {RNB, nFCE, RNB_TRANS_DETECT, ILLEGAL_ACCESS};
}  // namespace nfstat
namespace nfeccd {  // NFMECCD0/1, NFSECCD: two bytes of a stored code each
VBOARD_FIELD(LOW_BYTE, 0, 8);
VBOARD_FIELD(HIGH_BYTE, 16, 8);
inline constexpr Field kFields[] = {LOW_BYTE, HIGH_BYTE};
}  // namespace nfeccd
namespace nfestat0 {
VBOARD_FIELD(MAIN_ERROR, 0, 2);
VBOARD_FIELD(SPARE_ERROR, 2, 2);
VBOARD_FIELD(M_ERROR_BIT_NO, 4, 3);
VBOARD_FIELD(M_ERROR_DATA_NO, 7, 11);
VBOARD_FIELD(S_ERROR_BIT_NO, 18, 3);
VBOARD_FIELD(S_ERROR_DATA_NO, 21, 4);
inline constexpr Field kFields[] = {MAIN_ERROR,      SPARE_ERROR,    M_ERROR_BIT_NO,
                                    M_ERROR_DATA_NO, S_ERROR_BIT_NO, S_ERROR_DATA_NO};
}  // namespace nfestat0

class NandController : public RegisterBlock {
 public:
  enum Offset : std::uint32_t {
    NFCONF = 0x00,
    NFCONT = 0x04,
    NFCMMD = 0x08,
    NFADDR = 0x0C,
    NFDATA = 0x10,
    NFMECCD0 = 0x14,
    NFMECCD1 = 0x18,
    NFSECCD = 0x1C,
    NFSTAT = 0x20,
    NFESTAT0 = 0x24,
    NFESTAT1 = 0x28,
    NFMECC0 = 0x2C,
    NFMECC1 = 0x30,
    NFSECC = 0x34,
    NFSBLK = 0x38,
    NFEBLK = 0x3C,
  };
  static constexpr std::uint32_t kBlockAddress = 0xFFFFFF;  // NFSBLK, NFEBLK
  static constexpr std::uint32_t kStoredCodeBytes = nfeccd::LOW_BYTE.mask() | nfeccd::HIGH_BYTE.mask();
  static constexpr Register kRegisters[] = {
      // TACLS 1 and the strap bits of a small-page device (reset() adds the address cycles).
      {.offset = NFCONF,
       .name = "NFCONF",
       .reset = nfconf::TACLS.bits(1) | nfconf::PAGE_SIZE.mask(),
       .writable = nfconf::TACLS.mask() | nfconf::TWRPH0.mask() | nfconf::TWRPH1.mask() | nfconf::BUS_WIDTH.mask(),
       .fields = nfconf::kFields},
      // Controller on, chip deselected; INIT_ECC clears itself.
      {.offset = NFCONT,
       .name = "NFCONT",
       .reset = nfcont::MODE.mask() | nfcont::REG_nCE.mask(),
       .writable = 0x3773 & ~nfcont::INIT_ECC.mask(),
       .fields = nfcont::kFields},
      {.offset = NFCMMD, .name = "NFCMMD", .writable = 0xFF, .sizes = Sizes::Any},
      {.offset = NFADDR, .name = "NFADDR", .writable = 0xFF, .sizes = Sizes::Any},
      {.offset = NFDATA, .name = "NFDATA", .sizes = Sizes::Any},
      {.offset = NFMECCD0, .name = "NFMECCD0", .writable = kStoredCodeBytes, .fields = nfeccd::kFields},
      {.offset = NFMECCD1, .name = "NFMECCD1", .writable = kStoredCodeBytes, .fields = nfeccd::kFields},
      {.offset = NFSECCD, .name = "NFSECCD", .writable = kStoredCodeBytes, .fields = nfeccd::kFields},
      // R/nB and nFCE follow the pins. Drivers read it with byte loads, as the chip allows.
      {.offset = NFSTAT,
       .name = "NFSTAT",
       .writable = nfstat::RNB_TRANS_DETECT.mask(),
       .access = AccessKind::WriteOneToClear,
       .fields = nfstat::kFields,
       .sizes = Sizes::Any},
      {.offset = NFESTAT0, .name = "NFESTAT0", .access = AccessKind::ReadOnly, .fields = nfestat0::kFields},
      {.offset = NFESTAT1, .name = "NFESTAT1", .access = AccessKind::ReadOnly},
      {.offset = NFMECC0, .name = "NFMECC0", .access = AccessKind::ReadOnly},
      {.offset = NFMECC1, .name = "NFMECC1", .access = AccessKind::ReadOnly},
      {.offset = NFSECC, .name = "NFSECC", .access = AccessKind::ReadOnly},
      {.offset = NFSBLK, .name = "NFSBLK", .writable = kBlockAddress},
      {.offset = NFEBLK, .name = "NFEBLK", .writable = kBlockAddress},
  };

  NandController(Scheduler& scheduler, NandFlash& flash, Diagnostics& diagnostics);
  ~NandController() override;

  bool chip_selected() const { return !flag(NFCONT, nfcont::REG_nCE); }
  bool enabled() const { return flag(NFCONT, nfcont::MODE); }

  // INT_NFCON: an R/nB transition with NFCONT bit 9 (EnbRnBINT) set. The board wires it to the
  // interrupt controller.
  std::function<void()> on_interrupt;

  void reset() override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;
  // NFSTAT, and NFDATA while the device outputs its status and both ECC generators are locked:
  // both change when R/nB rises.
  std::optional<SteadyRead> steady_read(std::uint32_t offset, unsigned size, Picos at) const override;

 protected:
  std::uint32_t read_register(std::uint32_t offset) override;
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  bool bus_open(const char* reg);
  void pass_through_ecc(std::uint8_t byte);
  // The two code bytes an NFMECCD0/1 or NFSECCD register holds, the lower first.
  std::uint32_t stored_code_bytes(std::uint32_t reg) const;
  std::uint32_t ecc_status() const;
  std::uint32_t nfstat_at(Picos t) const;
  void write_nfconf(std::uint32_t written);
  void write_nfcont(std::uint32_t written);
  void watch_busy();
  void transition_detected();
  void ready_edge();

  Scheduler& scheduler_;
  NandFlash& flash_;
  NandEcc main_ecc_{kMainEccAddressBits};
  NandEcc spare_ecc_{kSpareEccAddressBits};

  Picos watched_busy_until_ = 0;
  Scheduler::EventId ready_edge_event_ = 0;
};

}  // namespace vboard
