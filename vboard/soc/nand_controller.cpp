/*
 * Turns register accesses into NAND command, address and data cycles, feeds the data bytes to two
 * ECC generators and follows the ready line in board time. Each cycle must first pass bus_open();
 * after a command, an address or a data read, watch_busy() looks for a new busy period and
 * schedules its end. Both edges, and a deselect that ends a load, meet in transition_detected(),
 * which sets the NFSTAT bit and may raise the interrupt. The scheduler and the device are held by
 * reference and must outlive the controller.
 */
#include "soc/nand_controller.hpp"

#include <string>

namespace vboard {

NandController::NandController(Scheduler& scheduler, NandFlash& flash, Diagnostics& diagnostics)
    : RegisterBlock("NAND", diagnostics, kRegisters), scheduler_(scheduler), flash_(flash) {
  flash_.on_mistake = [this](const std::string& what) { mistake("flash device: " + what); };
  reset();
}

// The pending event and the device's callback both capture this, so neither may stay behind once
// the controller is gone.
NandController::~NandController() {
  scheduler_.cancel(ready_edge_event_);
  flash_.on_mistake = nullptr;
}

void NandController::reset() {
  scheduler_.cancel(ready_edge_event_);
  reset_registers();
  main_ecc_.init();
  spare_ecc_.init();
  // A strap bit that register writes cannot change: 0 for a device with three address cycles, 1
  // otherwise.
  set_field(NFCONF, nfconf::ADDR_CYCLE, flash_.three_address_cycles() ? 0 : 1);
  // The device is not reset here, so a busy period already running counts as seen and watch_busy()
  // schedules no edge for it.
  watched_busy_until_ = flash_.busy_until();
}

// Off is tested before deselected, so NFCONT 0x72, which is both, gives a single report:
// controller off.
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

std::uint32_t NandController::read_register(std::uint32_t offset) {
  switch (offset) {
    case NFDATA: {
      if (!bus_open("NFDATA")) return 0;
      std::uint32_t data = 0;
      // Each byte is a device cycle of its own and lands 8 bits above the one before: EC, 76, A5,
      // C0 read as a word give 0xC0A576EC.
      for (unsigned i = 0; i < access_size(); ++i) {
        const std::uint8_t byte = flash_.read_data(scheduler_.now());
        pass_through_ecc(byte);
        data |= std::uint32_t{byte} << (8 * i);
        watch_busy();  // a sequential read into the next page makes the device busy
      }
      return data;
    }
    default: return peek_register(offset);
  }
}

std::uint32_t NandController::peek_register(std::uint32_t offset) const {
  switch (offset) {
    case NFDATA: {
      if (!(enabled() && chip_selected())) return 0;
      std::uint32_t data = 0;
      // Nothing moves the device's output on here, so each byte is asked for by its index i.
      for (unsigned i = 0; i < access_size(); ++i)
        data |= std::uint32_t{flash_.peek_data(scheduler_.now(), i)} << (8 * i);
      return data;
    }
    case NFSTAT: return nfstat_at(scheduler_.now());
    case NFMECC0: return main_ecc_.code();
    case NFSECC: return spare_ecc_.code();
    case NFESTAT0: return ecc_status();
    default: return value(offset);
  }
}

// The stored value supplies the latched transition bit; the two pin bits are worked out for time
// t, which lets steady_read() ask about a moment of its choice.
std::uint32_t NandController::nfstat_at(Picos t) const {
  return value(NFSTAT) | nfstat::RNB.bits(flash_.ready(t)) | nfstat::nFCE.bits(!(enabled() && chip_selected()));
}

std::optional<SteadyRead> NandController::steady_read(std::uint32_t offset, unsigned size, Picos at) const {
  if (!quiet_read(offset, size)) return std::nullopt;
  // The value holds until the current busy period ends, or without limit if the device is ready.
  const Picos until = flash_.ready(at) ? kNever : flash_.busy_until();
  switch (offset) {
    case NFSTAT: return SteadyRead{nfstat_at(at), until};
    case NFDATA: {
      // Any other data read has effects: it moves the device's output on, or the status byte
      // goes into an ECC generator that is not locked.
      const bool ecc_locked = flag(NFCONT, nfcont::MAIN_ECC_LOCK) && flag(NFCONT, nfcont::SPARE_ECC_LOCK);
      if (!(enabled() && chip_selected()) || !flash_.status_output() || !ecc_locked) return std::nullopt;
      std::uint32_t data = 0;
      for (unsigned i = 0; i < size; ++i) data |= std::uint32_t{flash_.peek_data(at, i)} << (8 * i);
      return SteadyRead{data, until};
    }
    default: return std::nullopt;
  }
}

void NandController::write_register(std::uint32_t offset, std::uint32_t written) {
  const Picos now = scheduler_.now();
  switch (offset) {
    case NFCONF: write_nfconf(written); break;
    case NFCONT: write_nfcont(written); break;
    case NFCMMD:
      // Stored before the bus check, so the register keeps the value even when no cycle goes out.
      store(offset, written);
      if (bus_open("NFCMMD")) flash_.command(static_cast<std::uint8_t>(value(NFCMMD)), now);
      watch_busy();
      break;
    case NFADDR:
      store(offset, written);
      if (bus_open("NFADDR")) flash_.address(static_cast<std::uint8_t>(value(NFADDR)), now);
      watch_busy();
      break;
    case NFDATA:
      if (!bus_open("NFDATA")) break;
      for (unsigned i = 0; i < access_size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(written >> (8 * i));
        pass_through_ecc(byte);
        flash_.write_data(byte, now);
      }
      break;
    default: store(offset, written); break;
  }
}

void NandController::pass_through_ecc(std::uint8_t byte) {
  if (!flag(NFCONT, nfcont::MAIN_ECC_LOCK)) main_ecc_.add(byte);
  if (!flag(NFCONT, nfcont::SPARE_ECC_LOCK)) spare_ecc_.add(byte);
}

// Closes the gap between the two bytes: a register holding 0x00340012 gives 0x3412.
std::uint32_t NandController::stored_code_bytes(std::uint32_t reg) const {
  return field(reg, nfeccd::LOW_BYTE) | field(reg, nfeccd::HIGH_BYTE) << 8;
}

// Compares afresh on each read, so the result follows later writes to the stored codes and further
// data bytes. A correctable error in bit 6 of main byte 0x1A5 gives 1 | 6 << 4 | 0x1A5 << 7 =
// 0xD2E1.
std::uint32_t NandController::ecc_status() const {
  const std::uint32_t stored_main = stored_code_bytes(NFMECCD0) | stored_code_bytes(NFMECCD1) << 16;
  const EccCheck main = check_ecc(stored_main, main_ecc_.code(), main_ecc_.address_bits());
  const EccCheck spare = check_ecc(stored_code_bytes(NFSECCD), spare_ecc_.code(), spare_ecc_.address_bits());
  return nfestat0::MAIN_ERROR.bits(main.result) | nfestat0::M_ERROR_BIT_NO.bits(main.bit) |
         nfestat0::M_ERROR_DATA_NO.bits(main.position) | nfestat0::SPARE_ERROR.bits(spare.result) |
         nfestat0::S_ERROR_BIT_NO.bits(spare.bit) | nfestat0::S_ERROR_DATA_NO.bits(spare.position);
}

void NandController::write_nfconf(std::uint32_t written) {
  if (nfconf::BUS_WIDTH.set_in(written))
    mistake("NFCONF: 16-bit bus selected, but the NAND device on the board is 8-bit");
  store(NFCONF, written);
}

void NandController::write_nfcont(std::uint32_t written) {
  const std::uint32_t locks = written & (nfcont::SOFT_LOCK.mask() | nfcont::LOCK_TIGHT.mask());
  // Picks out lock bits going from 0 to 1, so writing a lock that is already set is not reported
  // again.
  if (locks & ~value(NFCONT))
    not_modelled("NFCONT: NAND lock is not modelled (program and erase are not checked against NFSBLK/NFEBLK)");
  const bool tight = flag(NFCONT, nfcont::LOCK_TIGHT);  // only a reset clears LockTight
  const bool was_selected = enabled() && chip_selected();
  store(NFCONT, written);
  // Tested in the written value, because INIT_ECC is outside the writable mask and does not
  // survive store().
  if (nfcont::INIT_ECC.set_in(written)) {
    main_ecc_.init();
    spare_ecc_.init();
  }
  // store() has just taken bit 13 from the written value, so a set LockTight has to be put back.
  if (tight) set_field(NFCONT, nfcont::LOCK_TIGHT, 1);
  if (was_selected && !(enabled() && chip_selected()) && flash_.deselected(scheduler_.now())) {
    // The load ended: R/nB rises now instead of at the end of tR.
    scheduler_.cancel(ready_edge_event_);
    ready_edge_event_ = 0;
    // With the old end left here, watch_busy() would take a busy period that starts soon after for
    // a continuation of this one and miss its falling edge.
    watched_busy_until_ = scheduler_.now();
    if (!flag(NFCONT, nfcont::RNB_TRANS_MODE)) transition_detected();
  }
}

// Follows the device's R/nB line: a new busy period gives a falling edge now and a rising edge
// when it ends; NFCONT bit 8 selects which of them sets NFSTAT bit 2.
void NandController::watch_busy() {
  const Picos now = scheduler_.now();
  const Picos until = flash_.busy_until();
  if (until <= now || until == watched_busy_until_) return;
  // If the watched period has not ended yet, the line simply stays low: no falling edge, and the
  // pending rising edge moves to the new end.
  const bool was_busy = watched_busy_until_ > now;
  watched_busy_until_ = until;
  if (!was_busy && flag(NFCONT, nfcont::RNB_TRANS_MODE)) transition_detected();
  scheduler_.cancel(ready_edge_event_);
  ready_edge_event_ = scheduler_.at(until, [this] { ready_edge(); });
}

// The mode is read when the edge arrives, so a change of NFCONT bit 8 during the busy time decides
// whether this edge counts.
void NandController::ready_edge() {
  if (!flag(NFCONT, nfcont::RNB_TRANS_MODE)) transition_detected();
}

void NandController::transition_detected() {
  set_field(NFSTAT, nfstat::RNB_TRANS_DETECT, 1);
  if (flag(NFCONT, nfcont::ENB_RNB_INT) && on_interrupt) on_interrupt();
}

void NandController::save(StateWriter& out) const {
  save_registers(out);
  main_ecc_.save(out);
  spare_ecc_.save(out);
  out.u64(watched_busy_until_);
  scheduler_.save_event(out, ready_edge_event_);
}

void NandController::load(StateReader& in) {
  load_registers(in);
  main_ecc_.load(in);
  spare_ecc_.load(in);
  watched_busy_until_ = in.u64();
  // A callback cannot be saved, so the same one as in watch_busy() is supplied again for the
  // restored event.
  ready_edge_event_ = scheduler_.load_event(in, [this] { ready_edge(); });
}

}  // namespace vboard
