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
// Not modelled (reported when used): the ECC generators and checkers (NFMECC0/1, NFSECC,
// NFESTAT0/1 read 0; the ECC data registers NFMECCD0/1, NFSECCD just hold what is written) and
// the soft lock / lock-tight protection of NFSBLK..NFEBLK (the registers hold their values, no
// access is refused). The device itself is not reset with the controller: it is its own chip.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/scheduler.hpp"
#include "soc/device.hpp"
#include "soc/nand_flash.hpp"

namespace vboard {

class NandController : public Device {
 public:
  enum Offset : std::uint32_t {
    NFCONF = 0x00, NFCONT = 0x04, NFCMMD = 0x08, NFADDR = 0x0C, NFDATA = 0x10, NFMECCD0 = 0x14,
    NFMECCD1 = 0x18, NFSECCD = 0x1C, NFSTAT = 0x20, NFESTAT0 = 0x24, NFESTAT1 = 0x28, NFMECC0 = 0x2C,
    NFMECC1 = 0x30, NFSECC = 0x34, NFSBLK = 0x38, NFEBLK = 0x3C,
  };

  NandController(Scheduler& scheduler, NandFlash& flash, Diagnostics& diagnostics);
  ~NandController() override;

  bool chip_selected() const { return (nfcont_ & kRegNce) == 0; }  // NFCONT bit 1 (Reg_nCE), 0 = selected
  bool enabled() const { return (nfcont_ & kMode) != 0; }          // NFCONT bit 0 (MODE), 1 = on

  // INT_NFCON: an R/nB transition with NFCONT bit 9 (EnbRnBINT) set. The board wires it to the
  // interrupt controller.
  std::function<void()> on_interrupt;

  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

 private:
  static constexpr std::uint32_t kMode = 1u << 0, kRegNce = 1u << 1;

  static const char* register_name(std::uint32_t offset);
  bool access_ok(std::uint32_t offset, unsigned size, bool is_write);
  bool bus_open(const char* reg);
  void write_nfconf(std::uint32_t value);
  void write_nfcont(std::uint32_t value);
  void watch_busy();
  void transition_detected();

  Scheduler& scheduler_;
  NandFlash& flash_;

  std::uint32_t nfconf_ = 0, nfcont_ = 0, nfcmmd_ = 0, nfaddr_ = 0;
  std::uint32_t nfmeccd0_ = 0, nfmeccd1_ = 0, nfseccd_ = 0, nfsblk_ = 0, nfeblk_ = 0;
  bool transition_detect_ = false;  // NFSTAT bit 2
  Picos watched_busy_until_ = 0;
  Scheduler::EventId ready_edge_event_ = 0;
};

}  // namespace vboard
