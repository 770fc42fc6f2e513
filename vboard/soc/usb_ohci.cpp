/*
 * Models an OHCI USB host controller: register writes steer it, and a scheduler event per frame
 * walks the driver's ED and TD lists in memory. In each frame, frame() delivers finished TDs,
 * publishes the frame number, then spends a budget of bit times through serve_nonperiodic() and
 * serve_periodic(), which go down through serve_ed() and transact() to the attached devices.
 * Finished TDs gather on the done queue until end_of_frame() hands them to the driver. Status bits
 * meet in update_interrupt(), which turns them into one interrupt line. A failed memory access
 * halts everything until a reset.
 */
#include "soc/usb_ohci.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace vboard {
namespace {

// The HCCA: the interrupt table (32 ED pointers), then the frame number and the done head.
constexpr std::uint32_t kHccaFrameNumber = 0x80, kHccaDoneHead = 0x84;
constexpr unsigned kInterruptTable = 32;

// ED word 0 and 2, general TD word 0.
VBOARD_FIELD(ED_FA, 0, 7);
VBOARD_FIELD(ED_EN, 7, 4);
VBOARD_FIELD(ED_D, 11, 2);
VBOARD_FIELD(ED_S, 13, 1);
VBOARD_FIELD(ED_K, 14, 1);
VBOARD_FIELD(ED_F, 15, 1);
VBOARD_FIELD(ED_MPS, 16, 11);
// H and C share word 2 with the TD queue's head pointer, in the low bits that kPointer masks off,
// so a write of the head also writes the halt bit and toggle carry.
VBOARD_FIELD(ED_H, 0, 1);
VBOARD_FIELD(ED_C, 1, 1);
VBOARD_FIELD(TD_R, 18, 1);
VBOARD_FIELD(TD_DP, 19, 2);
VBOARD_FIELD(TD_DI, 21, 3);
VBOARD_FIELD(TD_T, 24, 2);
VBOARD_FIELD(TD_EC, 26, 2);
VBOARD_FIELD(TD_CC, 28, 4);
// Masks off the low four bits, which carry flags or are ignored, to leave the address of a 16-byte
// aligned ED or TD.
constexpr std::uint32_t kPointer = 0xFFFFFFF0;
// As a TD's delay it asks for no interrupt; as done_counter_ it means that no countdown is
// running. It is the largest 3-bit value, so std::min lets a real delay replace it.
constexpr unsigned kNoDelayInterrupt = 7;
constexpr unsigned kMaxErrors = 3;

enum Pid : unsigned { kSetup = 0, kOut = 1, kIn = 2 };
// Completion codes that retire() puts into a TD's CC field for the driver to read.
enum Condition : unsigned {
  kNoError = 0,
  kStall = 4,
  kDeviceNotResponding = 5,
  kDataOverrun = 8,
  kDataUnderrun = 9,
};
// A transaction's bits besides its data: token, data packet framing and CRC, handshake, and the
// gaps between them.
constexpr std::uint32_t kTransactionOverhead = 105;

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// The address of byte `k` of a TD's buffer: from CBP, continuing at BE's page past a 4 KB boundary.
std::uint32_t buffer_address(std::uint32_t cbp, std::uint32_t be, std::uint32_t k) {
  // Example: cbp 0x1FF0, be 0x500F, k 0x10 gives a = 0x2000, which has left cbp's page, so the
  // result is page 0x5000 with offset 0: 0x5000. A buffer thus spans two pages at most, and they
  // need not be adjacent.
  const std::uint32_t a = cbp + k;
  return ((a ^ cbp) & ~0xFFFu) == 0 ? a : (be & ~0xFFFu) | (a & 0xFFFu);
}

}  // namespace

UsbHostController::UsbHostController(Scheduler& scheduler, InterruptRequests& interrupts, BusMemory memory,
                                     Diagnostics& diagnostics)
    : RegisterBlock("USB host controller", diagnostics, kRegisters),
      scheduler_(scheduler),
      interrupts_(interrupts),
      memory_(std::move(memory)) {
  reset();
}

UsbHostController::~UsbHostController() {
  // The scheduled callbacks capture this, so none may outlive the controller.
  scheduler_.cancel(frame_event_);
  for (Port& p : ports_) scheduler_.cancel(p.reset_event);
}

// Full reset. All registers go first, since software_reset() would carry the root hub's over; the
// functional state is set last because software_reset() leaves it at suspend. Attached devices
// stay attached, and their ports come back powered but disabled, with a connect change to report.
void UsbHostController::reset() {
  reset_registers();
  software_reset();
  set_field(HcControl, hccontrol::HCFS, hccontrol::kUsbReset);
  for (Port& p : ports_) {
    scheduler_.cancel(p.reset_event);
    p = Port{.device = p.device, .powered = true};
    if (p.device != nullptr) p.changes = hcrhportstatus::CSC.mask();
  }
  line_ = false;
  update_interrupt();
}

// What HCR resets: the controller, not its root hub.
void UsbHostController::software_reset() {
  // reset_registers() clears the whole block, so the root hub's registers are saved before it and
  // put back after it. The port states live in ports_ and are not touched here.
  const std::uint32_t kept[] = {value(HcRhDescriptorA), value(HcRhDescriptorB), value(HcRhStatus)};
  reset_registers();
  set_value(HcRhDescriptorA, kept[0]);
  set_value(HcRhDescriptorB, kept[1]);
  set_value(HcRhStatus, kept[2]);
  set_field(HcControl, hccontrol::HCFS, hccontrol::kUsbSuspend);
  scheduler_.cancel(frame_event_);
  // Zero stands for no pending event, here and in each port's reset_event.
  frame_event_ = 0;
  halted_ = false;
  in_frame_ = false;
  done_counter_ = kNoDelayInterrupt;
  done_queue_.clear();
  update_interrupt();
}

// Plugs in a device, or unplugs it when device is null. With the port's power off just the pointer
// is kept; set_port_power() reports the connection once power arrives.
void UsbHostController::attach(int port, UsbDevice* device) {
  Port& p = ports_[static_cast<std::size_t>(port)];
  const bool was_connected = p.powered && p.device != nullptr;
  p.device = device;
  const bool connected = p.powered && device != nullptr;
  if (connected == was_connected) return;
  std::uint32_t changes = hcrhportstatus::CSC.mask();
  // Unplugging an enabled port also disables it, which the driver sees as a second change bit.
  // This is tested before enabled is cleared below.
  if (!connected && p.enabled) changes |= hcrhportstatus::PESC.mask();
  if (!connected) p.enabled = p.suspended = false;
  port_changed(port, changes);
}

void UsbHostController::set_status(std::uint32_t bits) {
  set_value(HcInterruptStatus, value(HcInterruptStatus) | bits);
  update_interrupt();
}

// The line is high when the master enable is set and at least one source is both pending and
// enabled.
bool UsbHostController::interrupt_asserted() const {
  const std::uint32_t enabled = value(HcInterruptEnable);
  return hcinterrupt::MIE.set_in(enabled) && (value(HcInterruptStatus) & enabled & hcinterrupt::kSources) != 0;
}

// Must run after each change to the status or enable bits. A request goes out on the rising edge
// alone, so a second source that becomes pending while the line is high adds none.
void UsbHostController::update_interrupt() {
  const bool level = interrupt_asserted();
  if (level && !line_) interrupts_.request(INT_USBH);
  line_ = level;
}

// Takes a mask of interrupt numbers that have been cleared. If the line is still high no new edge
// would come, so the request is raised again and the remaining cause is not lost.
void UsbHostController::interrupt_cleared(std::uint32_t sources) {
  if ((sources >> INT_USBH & 1u) && line_) interrupts_.request(INT_USBH);
}

// The enable and disable registers are two views of one mask, so both read as the enable mask.
// Frame remaining and port status are computed at the time of the read.
std::uint32_t UsbHostController::peek_register(std::uint32_t offset) const {
  switch (offset) {
    case HcInterruptDisable: return value(HcInterruptEnable);
    case HcFmRemaining: return frame_remaining();
    case HcRhPortStatus1: return port_status(0);
    case HcRhPortStatus2: return port_status(1);
    default: return value(offset);
  }
}

void UsbHostController::write_register(std::uint32_t offset, std::uint32_t written) {
  switch (offset) {
    case HcControl: {
      const unsigned old_state = field(HcControl, hccontrol::HCFS);
      // The old state is taken before the store, so that rewriting HcControl with the same
      // functional state does not restart the frame.
      store(offset, written);
      if (field(HcControl, hccontrol::HCFS) != old_state) change_functional_state(old_state);
      return;
    }
    case HcCommandStatus:
      if (hccommandstatus::HCR.set_in(written)) software_reset();
      // The list-filled bits can be set from here but not cleared; serve_list() clears them.
      // Because this follows the reset, a write with both HCR and CLF leaves CLF set.
      set_value(offset, value(offset) | (written & (hccommandstatus::CLF.mask() | hccommandstatus::BLF.mask())));
      if (hccommandstatus::OCR.set_in(written)) set_status(hcinterrupt::OC.mask());  // no other owner to wait for
      return;
    case HcInterruptStatus:
      store(offset, written);
      update_interrupt();
      return;
    case HcInterruptEnable:
      // Writing 1 bits adds to the mask, and the disable register removes them: enable 0x5, then
      // disable 0x1, leaves 0x4 of those bits.
      set_value(HcInterruptEnable, value(HcInterruptEnable) | written);
      update_interrupt();
      return;
    case HcInterruptDisable:
      set_value(HcInterruptEnable, value(HcInterruptEnable) & ~written);
      update_interrupt();
      return;
    case HcRhDescriptorA:
    case HcRhDescriptorB:
      store(offset, written);
      // With NPS set, power is not switched at all, so each port is turned on whatever its state
      // was.
      for (int port = 0; port < kPorts; ++port)
        if (flag(HcRhDescriptorA, hcrhdescriptora::NPS)) set_port_power(port, true);
      return;
    case HcRhStatus:
      // Written as 1, LPS means global power off and LPSC global power on; with both set, on wins.
      // Ports under individual control are passed over.
      if (hcrhstatus::LPS.set_in(written) || hcrhstatus::LPSC.set_in(written)) {
        for (int port = 0; port < kPorts; ++port)
          if (!power_switched(port) && !flag(HcRhDescriptorA, hcrhdescriptora::NPS))
            set_port_power(port, hcrhstatus::LPSC.set_in(written));
      }
      if (hcrhstatus::DRWE.set_in(written)) set_field(HcRhStatus, hcrhstatus::DRWE, 1);
      // CRWE is the clear request for DRWE, so a write with both bits set ends with it clear.
      if (hcrhstatus::CRWE.set_in(written)) set_field(HcRhStatus, hcrhstatus::DRWE, 0);
      return;
    case HcRhPortStatus1: write_port(0, written); return;
    case HcRhPortStatus2: write_port(1, written); return;
    default: store(offset, written); return;
  }
}

// Frames run in the operational state alone. Leaving it drops the pending frame event, so TDs
// still on the done queue wait for frames to start again.
void UsbHostController::change_functional_state(unsigned old_state) {
  const unsigned state = field(HcControl, hccontrol::HCFS);
  if (state == hccontrol::kUsbOperational) {
    start_frames();
  } else if (old_state == hccontrol::kUsbOperational) {
    scheduler_.cancel(frame_event_);
    frame_event_ = 0;
    in_frame_ = false;
  }
}

// Entering the operational state starts a frame at once.
void UsbHostController::start_frames() {
  // After an unrecoverable error, going operational again has no effect; halted_ has to be cleared
  // by a reset first.
  if (halted_) return;
  scheduler_.cancel(frame_event_);
  in_frame_ = false;
  // The first frame goes through the scheduler, so no lists are walked inside the driver's
  // register write.
  frame_event_ = scheduler_.at(scheduler_.now(), [this] { frame(); });
}

// The interval field holds the bit count less one: FI = 11999 gives a frame of 12000 bit times.
Picos UsbHostController::frame_length() const { return cycles_to_picos(frame_interval_ + 1ull, kBitHz); }

std::uint32_t UsbHostController::frame_remaining() const {
  if (!in_frame_) return value(HcFmRemaining);
  const std::uint64_t elapsed = picos_to_cycles(scheduler_.now() - frame_start_, kBitHz);
  // Counts down from the interval and stays at 0 in the frame's last bit time. With FI 11999, 1999
  // bit times into the frame it reads 10000.
  const std::uint32_t fr = elapsed >= frame_interval_ ? 0 : frame_interval_ - static_cast<std::uint32_t>(elapsed);
  return hcfmremaining::FR.bits(fr) | hcfmremaining::FRT.bits(frame_toggle_ ? 1 : 0);
}

// One frame boundary: closes the previous frame, then does the new frame's whole list work at
// once, at its start time. Every step can halt the controller, so halted_ is tested before going
// on and before the next event is scheduled.
void UsbHostController::frame() {
  frame_event_ = 0;
  if (in_frame_) end_of_frame();
  if (halted_) return;
  const std::uint32_t old_number = value(HcFmNumber);
  const std::uint32_t number = (old_number + 1) & 0xFFFF;
  set_value(HcFmNumber, number);
  in_frame_ = true;
  frame_start_ = scheduler_.now();
  // The interval and its toggle are latched here, so a write to HcFmInterval during a frame takes
  // effect from the next one.
  frame_interval_ = field(HcFmInterval, hcfminterval::FI);
  frame_toggle_ = flag(HcFmInterval, hcfminterval::FIT);
  bits_used_ = 0;
  ed_visits_ = 0;
  frame_stopped_ = false;
  std::uint32_t status = hcinterrupt::SF.mask();
  // The frame number overflow is reported when bit 15 changes either way: 0x7FFF to 0x8000, and
  // 0xFFFF to 0.
  if ((number ^ old_number) & 0x8000) status |= hcinterrupt::FNO.mask();
  if (!write_words(value(HcHCCA) + kHccaFrameNumber, &number, 1, "the HCCA")) return;
  set_status(status);
  // Control and bulk until the periodic start, the interrupt list, then control and bulk again.
  const std::uint32_t periodic_start = value(HcPeriodicStart);
  // With FI 11999 and a periodic start of 10799, control and bulk first get 1200 bits. An 8-byte
  // transaction costs 105 + 64 = 169, so seven fit (1183) and an eighth does not. A periodic start
  // at or above the interval gives them nothing here.
  serve_nonperiodic(frame_interval_ > periodic_start ? frame_interval_ - periodic_start : 0);
  if (flag(HcControl, hccontrol::PLE)) serve_periodic();
  serve_nonperiodic(frame_interval_);
  if (halted_) return;
  frame_event_ = scheduler_.at(frame_start_ + frame_length(), [this] { frame(); });
}

// The done queue reaches the HCCA when the TDs' delay counts have passed and the driver has
// taken the last one (WDH clear).
void UsbHostController::end_of_frame() {
  if (done_counter_ != 0) {
    if (done_counter_ != kNoDelayInterrupt) --done_counter_;
    return;
  }
  // While the driver has not cleared WDH, the counter stays at 0 and the queue keeps growing, so
  // delivery is tried again at each boundary.
  if (value(HcDoneHead) == 0 || flag(HcInterruptStatus, hcinterrupt::WDH)) return;
  const std::uint32_t others =
      value(HcInterruptStatus) & value(HcInterruptEnable) & hcinterrupt::kSources & ~hcinterrupt::WDH.mask();
  // Bit 0 of the written head tells the driver that other enabled interrupts are pending too. TD
  // addresses are 16-byte aligned, which leaves that bit free.
  const std::uint32_t head = value(HcDoneHead) | (others != 0 ? 1u : 0u);
  if (!write_words(value(HcHCCA) + kHccaDoneHead, &head, 1, "the HCCA")) return;
  // From here the list belongs to the driver. Clearing done_queue_ as well lets the driver use the
  // same TD addresses again without tripping the loop check in serve_ed().
  set_value(HcDoneHead, 0);
  done_queue_.clear();
  done_counter_ = kNoDelayInterrupt;
  set_status(hcinterrupt::WDH.mask());
}

// Alternates the lists: CBSR + 1 control EDs, then one bulk ED, until time runs out or neither
// list has work. bits_used_ carries on across the frame, so the second call goes on from what the
// first call and the interrupt list have spent.
void UsbHostController::serve_nonperiodic(std::uint32_t bit_limit) {
  bit_limit_ = bit_limit;
  for (;;) {
    if (halted_ || frame_stopped_) return;
    bool progress = false;
    if (flag(HcControl, hccontrol::CLE)) {
      for (unsigned i = 0; i <= field(HcControl, hccontrol::CBSR); ++i) {
        const Served s = serve_list(HcControlCurrentED, HcControlHeadED, hccommandstatus::CLF, "control");
        if (s == Served::OutOfTime || s == Served::Stopped) return;
        if (s == Served::Empty) break;
        progress = true;
      }
    }
    if (flag(HcControl, hccontrol::BLE)) {
      const Served s = serve_list(HcBulkCurrentED, HcBulkHeadED, hccommandstatus::BLF, "bulk");
      if (s == Served::OutOfTime || s == Served::Stopped) return;
      if (s != Served::Empty) progress = true;
    }
    if (!progress) return;
  }
}

// One ED of a control or bulk list, from its current pointer; at the list's end it starts again
// from the head while the list-filled bit says there is work.
UsbHostController::Served UsbHostController::serve_list(std::uint32_t current_offset, std::uint32_t head_offset,
                                                        const Field& filled, const char* list) {
  std::uint32_t current = value(current_offset);
  if (current == 0) {
    if (!flag(HcCommandStatus, filled)) return Served::Empty;
    // Cleared at the start of each pass and set again below by any transaction. A pass in which
    // every ED was idle therefore leaves it clear, and the list counts as empty at its end.
    set_field(HcCommandStatus, filled, 0);
    current = value(head_offset);
    if (current == 0) return Served::Empty;
  }
  std::uint32_t next = 0;
  const Served s = serve_ed(current, list, next);
  if (s == Served::OutOfTime || s == Served::Stopped) {
    // The current pointer stays on the ED that did not fit, so the next round begins with it and
    // not with the list head.
    set_value(current_offset, current);
    return s;
  }
  // A NAK counts as a transaction too, so a waiting endpoint is polled again until the frame's
  // bits are used up.
  if (s == Served::Transacted) set_field(HcCommandStatus, filled, 1);
  set_value(current_offset, next);
  return s;
}

void UsbHostController::serve_periodic() {
  std::uint32_t slot = 0;
  const std::uint32_t number = value(HcFmNumber);
  // The low five bits of the frame number pick the slot: frame 35 uses slot 3, at HCCA offset 12.
  if (!read_words(value(HcHCCA) + 4 * (number % kInterruptTable), &slot, 1, "the HCCA")) return;
  bit_limit_ = frame_interval_;
  for (std::uint32_t ed = slot & kPointer; ed != 0 && !halted_ && !frame_stopped_;) {
    set_value(HcPeriodCurrentED, ed);
    std::uint32_t next = 0;
    // Each ED gets one transaction at most per frame. Running out of time does not end the walk,
    // as a smaller transaction further on may still fit.
    if (serve_ed(ed, "interrupt", next) == Served::Stopped) return;
    ed = next;
  }
  set_value(HcPeriodCurrentED, 0);
}

UsbHostController::Served UsbHostController::serve_ed(std::uint32_t address, const char* list, std::uint32_t& next) {
  // The count covers all lists of a frame. A looped list of idle EDs uses no bits, so without this
  // limit the walk would never end.
  if (++ed_visits_ > kMaxEdsPerFrame) {
    mistake(std::string("the ") + list + " list did not end within " + std::to_string(kMaxEdsPerFrame) +
            " EDs in frame " + std::to_string(value(HcFmNumber)) + " (an ED list that loops?): the frame's lists stop");
    frame_stopped_ = true;
    return Served::Stopped;
  }
  Ed ed{address, {}};
  if (!read_words(address, ed.word, 4, (std::string("an ED of the ") + list + " list").c_str())) return Served::Stopped;
  // Set before the idle checks, so that the walk can step over a halted, skipped or empty ED.
  next = ed.word[3] & kPointer;
  const std::uint32_t head = ed.word[2] & kPointer, tail = ed.word[1] & kPointer;
  // Head equal to tail means an empty queue: the tail TD is a placeholder and is not run.
  if (ED_K.set_in(ed.word[0]) || ED_H.set_in(ed.word[2]) || head == tail) return Served::Idle;
  if (ED_F.set_in(ed.word[0])) {
    not_modelled("isochronous ED at " + hex(address) + ": skipped");
    return Served::Idle;
  }
  if (ED_S.set_in(ed.word[0])) {
    not_modelled("low-speed ED at " + hex(address) + ": skipped");
    return Served::Idle;
  }
  Td td{head, {}};
  if (!read_words(head, td.word, 4, "a TD")) return Served::Stopped;
  // Retiring a TD overwrites its next pointer with the done list's link. Running it a second time
  // before delivery would tie that list into a loop.
  if (std::find(done_queue_.begin(), done_queue_.end(), head) != done_queue_.end()) {
    halt_malformed(ed, "TD " + hex(head) + " of the ED at " + hex(address) +
                           " is already on the done queue (a TD list that loops): the ED is halted");
    return Served::Idle;
  }
  return transact(ed, td);
}

// Offers the token to each usable port in turn; the first device that answers ends the search.
// Ports that are disabled, suspended or in reset see nothing. length is passed on for IN tokens
// alone.
UsbHandshake UsbHostController::send_token(unsigned pid, unsigned address, unsigned endpoint,
                                           std::span<std::uint8_t> data, std::size_t& length) {
  for (Port& p : ports_) {
    if (p.device == nullptr || !p.powered || !p.enabled || p.suspended || p.resetting) continue;
    UsbHandshake h = UsbHandshake::NoResponse;
    if (pid == kSetup) {
      std::array<std::uint8_t, 8> packet{};
      std::copy_n(data.begin(), std::min<std::size_t>(8, data.size()), packet.begin());
      h = p.device->setup(address, packet);
    } else if (pid == kOut) {
      h = p.device->out(address, endpoint, data);
    } else {
      h = p.device->in(address, endpoint, data, length);
    }
    if (h != UsbHandshake::NoResponse) return h;
  }
  return UsbHandshake::NoResponse;
}

// Runs one transaction for the ED's first TD. Malformed TDs are turned away and the time is
// checked before a bit is charged or a device is reached, so OutOfTime leaves nothing to undo.
UsbHostController::Served UsbHostController::transact(Ed& ed, Td& td) {
  const unsigned direction = ED_D.of(ed.word[0]);
  // The ED's direction rules when it is 1 or 2; otherwise the TD gives the PID, as control
  // endpoints need for their mix of SETUP, IN and OUT.
  const unsigned pid = direction == 1 ? kOut : direction == 2 ? kIn : TD_DP.of(td.word[0]);
  if (pid > kIn) {
    halt_malformed(ed, "TD " + hex(td.address) + ": direction/PID 3 is reserved: the ED is halted");
    return Served::Idle;
  }
  const std::uint32_t cbp = td.word[1], be = td.word[3];
  std::uint32_t remaining = 0;
  if (cbp != 0) {
    if (((cbp ^ be) & ~0xFFFu) == 0 && be < cbp) {
      halt_malformed(ed, "TD " + hex(td.address) + ": buffer end " + hex(be) + " before its start " + hex(cbp) +
                             ": the ED is halted");
      return Served::Idle;
    }
    // Within one page it is a plain difference. Across two, cbp 0x1FF0 and be 0x500F give 16 bytes
    // to the end of the first page plus 16 in the second: 32. A cbp of 0 means a zero-length
    // packet.
    remaining = ((cbp ^ be) & ~0xFFFu) == 0 ? be - cbp + 1 : 0x1000 - (cbp & 0xFFF) + (be & 0xFFF) + 1;
  }
  const std::uint32_t max_packet = ED_MPS.of(ed.word[0]);
  // A SETUP is not cut to the packet size, so the check below sees the TD's true length.
  const std::uint32_t n = pid == kSetup ? remaining : std::min(remaining, max_packet);
  if (pid == kSetup && n != 8) {
    halt_malformed(ed, "TD " + hex(td.address) + ": a SETUP of " + std::to_string(n) + " bytes: the ED is halted");
    return Served::Idle;
  }
  const std::uint32_t cost = kTransactionOverhead + 8 * n;
  // The cost assumes a full packet, since the length of an IN reply is not known yet. It is
  // charged whatever the handshake turns out to be.
  if (bits_used_ + cost > bit_limit_) return Served::OutOfTime;
  bits_used_ += cost;

  std::array<std::uint8_t, 2048> packet{};
  auto buffer_io = [&](std::uint32_t count, bool to_memory) {
    for (std::uint32_t k = 0; k < count;) {
      const std::uint32_t address = buffer_address(cbp, be, k);
      // Each run stops at a page end, because the next byte may lie in a page elsewhere.
      const std::uint32_t run = std::min(count - k, 0x1000 - (address & 0xFFF));
      const bool ok =
          to_memory ? memory_.write(address, packet.data() + k, run) : memory_.read(address, packet.data() + k, run);
      if (!ok) {
        unrecoverable("the buffer of TD " + hex(td.address) + " at " + hex(address) + " is not in memory");
        return false;
      }
      k += run;
    }
    return true;
  };
  // Outgoing data is fetched before the token is sent, so a bad buffer stops the controller before
  // the device sees anything.
  if (pid != kIn && !buffer_io(n, false)) return Served::Stopped;
  std::size_t received = 0;
  const UsbHandshake h =
      send_token(pid, ED_FA.of(ed.word[0]), ED_EN.of(ed.word[0]), std::span<std::uint8_t>(packet.data(), n), received);
  switch (h) {
    // Neither the TD nor the ED changes, so the same packet is tried again later.
    case UsbHandshake::Nak: return Served::Transacted;
    case UsbHandshake::Stall: retire(ed, td, kStall, true); return Served::Transacted;
    case UsbHandshake::NoResponse: {
      // The count is kept in the TD in memory between tries: two silent tries are written back as
      // 1 and 2, the third retires the TD and halts the ED. An ACK sets it back to 0.
      const unsigned errors = TD_EC.of(td.word[0]) + 1;
      td.word[0] = TD_EC.with(td.word[0], errors);
      if (errors >= kMaxErrors) {
        retire(ed, td, kDeviceNotResponding, true);
      } else if (!write_words(td.address, td.word, 1, "a TD")) {
        return Served::Stopped;
      }
      return Served::Transacted;
    }
    case UsbHandshake::Ack: break;
  }
  const std::uint32_t moved = pid == kIn ? static_cast<std::uint32_t>(received) : n;
  // The device had more to send than was asked for, so none of the data is copied to memory.
  if (pid == kIn && received > n) {
    retire(ed, td, kDataOverrun, true);
    return Served::Transacted;
  }
  if (pid == kIn && !buffer_io(moved, true)) return Served::Stopped;
  // T's upper bit says the TD has its own toggle; otherwise the ED's carry applies. With T = 0 and
  // carry 1 this packet is DATA1, and T becomes 2: own toggle, DATA0 next.
  const unsigned toggle = (TD_T.of(td.word[0]) & 2) ? (TD_T.of(td.word[0]) & 1) : ED_C.of(ed.word[2]);
  td.word[0] = TD_EC.with(TD_T.with(td.word[0], 2 | (toggle ^ 1)), 0);
  const std::uint32_t left = remaining - moved;
  const bool short_packet = pid == kIn && moved < n;
  // Progress is kept in CBP. With 100 bytes and a packet size of 64, the first pass leaves 36 and
  // moves CBP by 64; the second leaves 0 and writes a CBP of 0, which tells the driver that the
  // buffer was used in full.
  td.word[1] = left == 0 ? 0 : buffer_address(cbp, be, moved);
  if (left != 0 && !short_packet) {
    if (!write_words(td.address, td.word, 2, "a TD")) return Served::Stopped;
    return Served::Transacted;
  }
  // A short IN packet ends the TD early. With R set that is a normal end; without it the TD fails
  // with an underrun and the ED halts.
  const bool underrun = short_packet && !TD_R.set_in(td.word[0]);
  retire(ed, td, underrun ? kDataUnderrun : kNoError, underrun);
  return Served::Transacted;
}

// The TD goes to the head of the done queue; the ED's head moves past it, with the toggle carry.
void UsbHostController::retire(Ed& ed, Td& td, unsigned condition, bool halt) {
  // Must be read before word 2 is reused as the done list's link. New TDs go in front, so the
  // driver finds the latest one first.
  const std::uint32_t next_td = td.word[2] & kPointer;
  const unsigned t = TD_T.of(td.word[0]);
  const unsigned toggle = (t & 2) ? (t & 1) : ED_C.of(ed.word[2]);
  td.word[0] = TD_CC.with(td.word[0], condition);
  td.word[2] = value(HcDoneHead);
  if (!write_words(td.address, td.word, 4, "a TD")) return;
  set_value(HcDoneHead, td.address);
  done_queue_.push_back(td.address);
  const unsigned delay = TD_DI.of(td.word[0]);
  if (condition != kNoError)
    done_counter_ = 0;
  else if (delay != kNoDelayInterrupt)
    done_counter_ = std::min(done_counter_, delay);
  // The toggle carry lets the ED's next TD go on with the right DATA0 or DATA1. The halt bit keeps
  // serve_ed() off this ED until the driver clears it.
  ed.word[2] = next_td | ED_C.bits(toggle) | ED_H.bits(halt ? 1 : 0);
  write_words(ed.address + 8, &ed.word[2], 1, "an ED");
}

// The TD is not retired: the ED's head still points to it, so the driver finds it there along with
// the halt bit.
void UsbHostController::halt_malformed(Ed& ed, const std::string& why) {
  mistake(why);
  ed.word[2] |= ED_H.mask();
  write_words(ed.address + 8, &ed.word[2], 1, "an ED");
}

bool UsbHostController::read_words(std::uint32_t address, std::uint32_t* words, unsigned count, const char* what) {
  if (memory_.read(address, words, 4u * count)) return true;
  unrecoverable(std::string(what) + " at " + hex(address) + " is not in memory");
  return false;
}

bool UsbHostController::write_words(std::uint32_t address, const std::uint32_t* words, unsigned count,
                                    const char* what) {
  if (memory_.write(address, words, 4u * count)) return true;
  unrecoverable(std::string(what) + " at " + hex(address) + " is not in memory");
  return false;
}

// A host-bus error: the controller does nothing more until it is reset.
void UsbHostController::unrecoverable(const std::string& why) {
  mistake(why + ": the controller stops (UE) until it is reset");
  halted_ = true;
  scheduler_.cancel(frame_event_);
  frame_event_ = 0;
  in_frame_ = false;
  set_status(hcinterrupt::UE.mask());
}

bool UsbHostController::power_switched(int port) const {
  // PPCM's bit 0 belongs to no port; port index 0 uses bit 1.
  return flag(HcRhDescriptorA, hcrhdescriptora::PSM) &&
         (field(HcRhDescriptorB, hcrhdescriptorb::PPCM) >> (port + 1) & 1u);
}

void UsbHostController::set_port_power(int port, bool on) {
  Port& p = ports_[static_cast<std::size_t>(port)];
  if (p.powered == on) return;
  p.powered = on;
  if (!on) {
    // The changes bits are kept and the device stays attached, so turning power on again reports a
    // new connection.
    p.enabled = p.suspended = false;
    return;
  }
  if (p.device != nullptr) port_changed(port, hcrhportstatus::CSC.mask());
}

void UsbHostController::port_changed(int port, std::uint32_t change_bits) {
  ports_[static_cast<std::size_t>(port)].changes |= change_bits;
  set_status(hcinterrupt::RHSC.mask());
}

std::uint32_t UsbHostController::port_status(int port) const {
  const Port& p = ports_[static_cast<std::size_t>(port)];
  using namespace hcrhportstatus;
  return CCS.bits(p.powered && p.device != nullptr) | PES.bits(p.enabled) | PSS.bits(p.suspended) |
         PRS.bits(p.resetting) | PPS.bits(p.powered) | p.changes;
}

void UsbHostController::write_port(int port, std::uint32_t written) {
  using namespace hcrhportstatus;
  Port& p = ports_[static_cast<std::size_t>(port)];
  const bool connected = p.powered && p.device != nullptr;
  // Change bits are cleared by writing 1, and this comes first so that changes caused by the same
  // write survive.
  p.changes &= ~(written & kChanges);
  // A request that needs a device, with none there, sets the connect change instead.
  const bool needs_device = PES.set_in(written) || PSS.set_in(written) || PRS.set_in(written);
  if (needs_device && !connected) port_changed(port, CSC.mask());
  // Bits mean something else when written: CCS disables the port, POCI ends a suspend and LSDA
  // turns power off. As CCS comes before PES, a write with both leaves a connected port enabled.
  if (CCS.set_in(written)) p.enabled = false;
  if (connected && PES.set_in(written)) p.enabled = true;
  if (connected && PSS.set_in(written) && p.enabled) p.suspended = true;
  if (POCI.set_in(written) && p.suspended) {
    // Resuming takes no simulated time here, so its change bit is set at once.
    p.suspended = false;
    port_changed(port, PSSC.mask());
  }
  if (connected && PRS.set_in(written) && !p.resetting) {
    p.resetting = true;
    // The port takes no tokens during the reset; finish_port_reset() enables it when the time is
    // up.
    p.enabled = false;
    p.device->bus_reset();
    schedule_port_reset_end(port, scheduler_.now() + kPortResetTime);
  }
  if (PPS.set_in(written) && power_switched(port)) set_port_power(port, true);
  if (LSDA.set_in(written) && power_switched(port)) set_port_power(port, false);
  update_interrupt();
}

void UsbHostController::schedule_port_reset_end(int port, Picos when) {
  ports_[static_cast<std::size_t>(port)].reset_event = scheduler_.at(when, [this, port] { finish_port_reset(port); });
}

// The frame's bit budget, ED count and stop flag are left out: frame() sets them anew and they
// matter within that one call. Device pointers are left out too. load() reads the fields in this
// same order.
void UsbHostController::save(StateWriter& out) const {
  save_registers(out);
  for (const Port& p : ports_) {
    out.boolean(p.powered);
    out.boolean(p.enabled);
    out.boolean(p.suspended);
    out.boolean(p.resetting);
    out.u32(p.changes);
    scheduler_.save_event(out, p.reset_event);
  }
  out.boolean(line_);
  out.boolean(halted_);
  scheduler_.save_event(out, frame_event_);
  out.boolean(in_frame_);
  out.u64(frame_start_);
  out.u32(frame_interval_);
  out.boolean(frame_toggle_);
  out.u32(done_counter_);
  out.u64(done_queue_.size());
  for (std::uint32_t td : done_queue_) out.u32(td);
}

void UsbHostController::load(StateReader& in) {
  load_registers(in);
  for (std::size_t n = 0; n < ports_.size(); ++n) {
    Port& p = ports_[n];
    p.powered = in.boolean();
    p.enabled = in.boolean();
    p.suspended = in.boolean();
    p.resetting = in.boolean();
    p.changes = in.u32() & hcrhportstatus::kChanges;
    const int port = static_cast<int>(n);
    // A callback cannot be stored, so each loaded event is given its function again.
    p.reset_event = scheduler_.load_event(in, [this, port] { finish_port_reset(port); });
  }
  line_ = in.boolean();
  halted_ = in.boolean();
  frame_event_ = scheduler_.load_event(in, [this] { frame(); });
  in_frame_ = in.boolean();
  frame_start_ = in.u64();
  frame_interval_ = in.u32() & 0x3FFF;
  frame_toggle_ = in.boolean();
  done_counter_ = in.below(kNoDelayInterrupt + 1, "the done queue's delay count");
  const std::uint64_t queued = in.u64();
  // Each queued TD takes four bytes, so a damaged count is caught here before the loop starts to
  // fill the queue.
  if (queued > in.left() / 4) in.fail("more done TDs than bytes");
  done_queue_.clear();
  for (std::uint64_t i = 0; i < queued; ++i) done_queue_.push_back(in.u32());
}

void UsbHostController::finish_port_reset(int port) {
  Port& p = ports_[static_cast<std::size_t>(port)];
  p.reset_event = 0;
  p.resetting = false;
  // The device may have been unplugged or the power cut during the reset; the port then stays
  // disabled and no reset change is reported.
  if (!p.powered || p.device == nullptr) return;
  p.enabled = true;
  port_changed(port, hcrhportstatus::PRSC.mask());
}

}  // namespace vboard
