#include "soc/nand_controller.hpp"

#include <string>

namespace vboard {

namespace {

// NFCONF
constexpr std::uint32_t kBusWidth16 = 1u << 0;
constexpr std::uint32_t kStrapFourCycles = 1u << 1, kStrapPage512 = 1u << 2;
constexpr std::uint32_t kNfconfWritable = 0x3771u;  // TACLS, TWRPH0, TWRPH1, BusWidth
constexpr std::uint32_t kNfconfResetTiming = 1u << 12;  // TACLS 1
// NFCONT
constexpr std::uint32_t kInitEcc = 1u << 4;
constexpr std::uint32_t kRnbFallingEdge = 1u << 8, kRnbInterrupt = 1u << 9;
constexpr std::uint32_t kSoftLock = 1u << 12, kLockTight = 1u << 13;
constexpr std::uint32_t kNfcontWritable = 0x3773u & ~kInitEcc;  // InitECC clears itself
constexpr std::uint32_t kNfcontReset = (1u << 0) | (1u << 1);
// NFSTAT
constexpr std::uint32_t kReady = 1u << 0, kNcePin = 1u << 1, kTransitionDetect = 1u << 2;

}  // namespace

NandController::NandController(Scheduler& scheduler, NandFlash& flash, Diagnostics& diagnostics)
    : Device("NAND", diagnostics), scheduler_(scheduler), flash_(flash) {
  flash_.on_mistake = [this](const std::string& what) { mistake("flash device: " + what); };
  reset();
}

NandController::~NandController() {
  scheduler_.cancel(ready_edge_event_);
  flash_.on_mistake = nullptr;
}

void NandController::reset() {
  scheduler_.cancel(ready_edge_event_);
  nfconf_ = kNfconfResetTiming | kStrapPage512 | (flash_.three_address_cycles() ? 0 : kStrapFourCycles);
  nfcont_ = kNfcontReset;
  nfcmmd_ = nfaddr_ = 0;
  nfmeccd0_ = nfmeccd1_ = nfseccd_ = nfsblk_ = nfeblk_ = 0;
  transition_detect_ = false;
  watched_busy_until_ = flash_.busy_until();
}

const char* NandController::register_name(std::uint32_t offset) {
  switch (offset) {
    case NFCONF: return "NFCONF";
    case NFCONT: return "NFCONT";
    case NFCMMD: return "NFCMMD";
    case NFADDR: return "NFADDR";
    case NFDATA: return "NFDATA";
    case NFMECCD0: return "NFMECCD0";
    case NFMECCD1: return "NFMECCD1";
    case NFSECCD: return "NFSECCD";
    case NFSTAT: return "NFSTAT";
    case NFESTAT0: return "NFESTAT0";
    case NFESTAT1: return "NFESTAT1";
    case NFMECC0: return "NFMECC0";
    case NFMECC1: return "NFMECC1";
    case NFSECC: return "NFSECC";
    case NFSBLK: return "NFSBLK";
    case NFEBLK: return "NFEBLK";
    default: return nullptr;
  }
}

// The command, address and data registers take any access width; the others are words.
bool NandController::access_ok(std::uint32_t offset, unsigned size, bool is_write) {
  const char* reg = register_name(offset);
  if (reg == nullptr) {
    unknown_offset(offset, size, is_write);
    return false;
  }
  const bool any_width = offset == NFCMMD || offset == NFADDR || offset == NFDATA;
  if (size != 4 && !(any_width && (size == 1 || size == 2))) {
    wrong_width(reg, offset, size, 4);
    return false;
  }
  return true;
}

bool NandController::bus_open(const char* reg) {
  if (!enabled()) {
    mistake(std::string(reg) + ": access with the NAND controller off (NFCONT bit 0 = 0): no bus cycle");
    return false;
  }
  if (!chip_selected()) {
    mistake(std::string(reg) + ": access with the chip deselected (NFCONT bit 1 = 1): no bus cycle");
    return false;
  }
  return true;
}

std::uint32_t NandController::read(std::uint32_t offset, unsigned size) {
  if (!access_ok(offset, size, false)) return 0;
  switch (offset) {
    case NFCONF: return nfconf_;
    case NFCONT: return nfcont_;
    case NFCMMD: return nfcmmd_;
    case NFADDR: return nfaddr_;
    case NFDATA: {
      if (!bus_open("NFDATA")) return 0;
      std::uint32_t value = 0;
      for (unsigned i = 0; i < size; ++i) {
        value |= std::uint32_t{flash_.read_data(scheduler_.now())} << (8 * i);
        watch_busy();  // a sequential read into the next page makes the device busy
      }
      return value;
    }
    case NFMECCD0: return nfmeccd0_;
    case NFMECCD1: return nfmeccd1_;
    case NFSECCD: return nfseccd_;
    case NFSTAT: {
      std::uint32_t status = transition_detect_ ? kTransitionDetect : 0;
      if (flash_.ready(scheduler_.now())) status |= kReady;
      if (!(enabled() && chip_selected())) status |= kNcePin;
      return status;
    }
    case NFSBLK: return nfsblk_;
    case NFEBLK: return nfeblk_;
    default:
      mistake(std::string(register_name(offset)) + ": the ECC generator is not modelled (reads 0)");
      return 0;
  }
}

void NandController::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (!access_ok(offset, size, true)) return;
  const Picos now = scheduler_.now();
  switch (offset) {
    case NFCONF: write_nfconf(value); break;
    case NFCONT: write_nfcont(value); break;
    case NFCMMD:
      nfcmmd_ = value & 0xFFu;
      if (bus_open("NFCMMD")) flash_.command(static_cast<std::uint8_t>(nfcmmd_), now);
      watch_busy();
      break;
    case NFADDR:
      nfaddr_ = value & 0xFFu;
      if (bus_open("NFADDR")) flash_.address(static_cast<std::uint8_t>(nfaddr_), now);
      watch_busy();
      break;
    case NFDATA:
      if (!bus_open("NFDATA")) break;
      for (unsigned i = 0; i < size; ++i) flash_.write_data(static_cast<std::uint8_t>(value >> (8 * i)), now);
      break;
    case NFMECCD0: nfmeccd0_ = value; break;
    case NFMECCD1: nfmeccd1_ = value; break;
    case NFSECCD: nfseccd_ = value; break;
    case NFSTAT:
      if (value & kTransitionDetect) transition_detect_ = false;  // write 1 to clear; bits 1:0 follow the pins
      break;
    case NFSBLK: nfsblk_ = value & 0xFFFFFFu; break;
    case NFEBLK: nfeblk_ = value & 0xFFFFFFu; break;
    default: read_only(register_name(offset), offset, value); break;
  }
}

void NandController::write_nfconf(std::uint32_t value) {
  if (value & kBusWidth16) mistake("NFCONF: 16-bit bus selected, but the NAND device on the board is 8-bit");
  nfconf_ = (nfconf_ & ~kNfconfWritable) | (value & kNfconfWritable);
}

void NandController::write_nfcont(std::uint32_t value) {
  const std::uint32_t locks = value & (kSoftLock | kLockTight);
  if (locks & ~nfcont_)
    mistake("NFCONT: NAND lock is not modelled (program and erase are not checked against NFSBLK/NFEBLK)");
  const std::uint32_t tight = nfcont_ & kLockTight;  // only a reset clears LockTight
  nfcont_ = (value & kNfcontWritable) | tight;
}

// Follows the device's R/nB line: a new busy period gives a falling edge now and a rising edge
// when it ends; NFCONT bit 8 selects which of them sets NFSTAT bit 2.
void NandController::watch_busy() {
  const Picos now = scheduler_.now();
  const Picos until = flash_.busy_until();
  if (until <= now || until == watched_busy_until_) return;
  const bool was_busy = watched_busy_until_ > now;
  watched_busy_until_ = until;
  if (!was_busy && (nfcont_ & kRnbFallingEdge)) transition_detected();
  scheduler_.cancel(ready_edge_event_);
  ready_edge_event_ = scheduler_.at(until, [this] {
    if (!(nfcont_ & kRnbFallingEdge)) transition_detected();
  });
}

void NandController::transition_detected() {
  transition_detect_ = true;
  if ((nfcont_ & kRnbInterrupt) && on_interrupt) on_interrupt();
}

}  // namespace vboard
