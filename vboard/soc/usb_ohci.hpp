// The S3C2440 USB host controller (0x49000000): an Open Host Controller Interface (OHCI 1.0)
// controller with a root hub of two full-speed ports. It reads its endpoint and transfer
// descriptors from memory and moves the transfers' data by DMA through the board's bus.
//
// Modelled: the operational registers (revision 1.0, control with the functional states, the
// command status with host controller reset and the list-filled bits, interrupt status / enable /
// disable with the master enable, the HCCA, the ED list heads and current pointers, the done head,
// frame interval / remaining / number, periodic start, LS threshold, the root hub's descriptors A
// and B, its status and the two port status registers). In the operational state a frame starts
// every FI + 1 bit times of the 12 MHz bit clock: the frame number counts (FNO when bit 15
// changes) and is written to the HCCA, SF is set, HcFmRemaining counts down in board time. Each
// frame serves the control and bulk lists (CBSR control EDs to one bulk ED, CLF and BLF as the
// controller keeps them), and from HcPeriodicStart the interrupt list of the frame's HCCA slot.
// Serving an ED is one transaction of its head general TD (SETUP, OUT or IN, at most the ED's
// MaximumPacketSize, the buffer across two 4 KB pages, the data toggle from the TD or the ED's
// toggle carry) on the root-hub port whose device answers; a transaction takes its bits of the
// frame (a token, the data, a handshake, 105 bits of overhead), and none starts that does not fit.
// A TD retires to the done queue with its condition code (no error, STALL, data underrun for a
// short packet without buffer rounding, data overrun, device not responding after three tries);
// errors halt the ED. The done queue goes to the HCCA at a frame's end once the TDs' delay
// interrupt counts have passed and WDH is clear. The root hub: power as descriptor A sets it
// (always on, global or per port), connect and enable status, suspend and resume, port reset
// (10 ms, then enabled, with the device's bus reset), the change bits and RHSC. The interrupt
// line (INT_USBH) is a level: asserted while MIE and an enabled status bit are set.
// Guest mistakes, reported and bounded: a descriptor, the HCCA or a buffer outside memory (the
// controller sets UE and stops, as for a host-bus error, until a reset), an ED list that does not
// end within 4096 EDs in a frame, a TD that is already on the done queue (a TD list that loops)
// or whose buffer end lies before its start (the ED is halted).
// Not modelled: isochronous EDs and TDs (reported and skipped: no device on this board streams),
// low-speed devices (an ED with the S bit is reported and skipped: the only device is full speed),
// the periodic bandwidth and scheduling-overrun accounting beyond the frame's bit budget,
// remote wake-up, over-current, ownership change to a BIOS (OCR only sets OC), and the legacy
// keyboard emulation; a NAKed transaction is tried again at the ED's next turn.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/scheduler.hpp"
#include "soc/register_block.hpp"
#include "soc/signals.hpp"
#include "soc/usb_device.hpp"

namespace vboard {

// Memory as a bus master reaches it, by physical address: false where no memory answers.
struct BusMemory {
  std::function<bool(std::uint32_t address, void* data, std::size_t size)> read;
  std::function<bool(std::uint32_t address, const void* data, std::size_t size)> write;
};

namespace hccontrol {
VBOARD_FIELD(CBSR, 0, 2);
VBOARD_FIELD(PLE, 2, 1);
VBOARD_FIELD(IE, 3, 1);
VBOARD_FIELD(CLE, 4, 1);
VBOARD_FIELD(BLE, 5, 1);
VBOARD_FIELD(HCFS, 6, 2);
VBOARD_FIELD(IR, 8, 1);
VBOARD_FIELD(RWC, 9, 1);
VBOARD_FIELD(RWE, 10, 1);
inline constexpr Field kFields[] = {CBSR, PLE, IE, CLE, BLE, HCFS, IR, RWC, RWE};
inline constexpr unsigned kUsbReset = 0, kUsbResume = 1, kUsbOperational = 2, kUsbSuspend = 3;
}  // namespace hccontrol
namespace hccommandstatus {
VBOARD_FIELD(HCR, 0, 1);
VBOARD_FIELD(CLF, 1, 1);
VBOARD_FIELD(BLF, 2, 1);
VBOARD_FIELD(OCR, 3, 1);
VBOARD_FIELD(SOC, 16, 2);
inline constexpr Field kFields[] = {HCR, CLF, BLF, OCR, SOC};
}  // namespace hccommandstatus
namespace hcinterrupt {
VBOARD_FIELD(SO, 0, 1);
VBOARD_FIELD(WDH, 1, 1);
VBOARD_FIELD(SF, 2, 1);
VBOARD_FIELD(RD, 3, 1);
VBOARD_FIELD(UE, 4, 1);
VBOARD_FIELD(FNO, 5, 1);
VBOARD_FIELD(RHSC, 6, 1);
VBOARD_FIELD(OC, 30, 1);
VBOARD_FIELD(MIE, 31, 1);  // enable and disable registers only
inline constexpr Field kFields[] = {SO, WDH, SF, RD, UE, FNO, RHSC, OC, MIE};
inline constexpr std::uint32_t kSources = 0x4000007F;
}  // namespace hcinterrupt
namespace hcfminterval {
VBOARD_FIELD(FI, 0, 14);
VBOARD_FIELD(FSMPS, 16, 15);
VBOARD_FIELD(FIT, 31, 1);
inline constexpr Field kFields[] = {FI, FSMPS, FIT};
}  // namespace hcfminterval
namespace hcfmremaining {
VBOARD_FIELD(FR, 0, 14);
VBOARD_FIELD(FRT, 31, 1);
inline constexpr Field kFields[] = {FR, FRT};
}  // namespace hcfmremaining
namespace hcrhdescriptora {
VBOARD_FIELD(NDP, 0, 8);
VBOARD_FIELD(PSM, 8, 1);
VBOARD_FIELD(NPS, 9, 1);
VBOARD_FIELD(DT, 10, 1);
VBOARD_FIELD(OCPM, 11, 1);
VBOARD_FIELD(NOCP, 12, 1);
VBOARD_FIELD(POTPGT, 24, 8);
inline constexpr Field kFields[] = {NDP, PSM, NPS, DT, OCPM, NOCP, POTPGT};
}  // namespace hcrhdescriptora
namespace hcrhdescriptorb {
VBOARD_FIELD(DR, 0, 16);
VBOARD_FIELD(PPCM, 16, 16);
inline constexpr Field kFields[] = {DR, PPCM};
}  // namespace hcrhdescriptorb
namespace hcrhstatus {
VBOARD_FIELD(LPS, 0, 1);  // written 1: clear global power
VBOARD_FIELD(OCI, 1, 1);
VBOARD_FIELD(DRWE, 15, 1);  // written 1: set remote wake-up enable
VBOARD_FIELD(LPSC, 16, 1);  // written 1: set global power
VBOARD_FIELD(OCIC, 17, 1);
VBOARD_FIELD(CRWE, 31, 1);
inline constexpr Field kFields[] = {LPS, OCI, DRWE, LPSC, OCIC, CRWE};
}  // namespace hcrhstatus
namespace hcrhportstatus {
VBOARD_FIELD(CCS, 0, 1);   // written 1: clear port enable
VBOARD_FIELD(PES, 1, 1);   // written 1: set port enable
VBOARD_FIELD(PSS, 2, 1);   // written 1: set port suspend
VBOARD_FIELD(POCI, 3, 1);  // written 1: clear suspend status
VBOARD_FIELD(PRS, 4, 1);   // written 1: set port reset
VBOARD_FIELD(PPS, 8, 1);   // written 1: set port power
VBOARD_FIELD(LSDA, 9, 1);  // written 1: clear port power
VBOARD_FIELD(CSC, 16, 1);
VBOARD_FIELD(PESC, 17, 1);
VBOARD_FIELD(PSSC, 18, 1);
VBOARD_FIELD(OCIC, 19, 1);
VBOARD_FIELD(PRSC, 20, 1);
inline constexpr Field kFields[] = {CCS, PES, PSS, POCI, PRS, PPS, LSDA, CSC, PESC, PSSC, OCIC, PRSC};
inline constexpr std::uint32_t kChanges = 0x1F0000;
}  // namespace hcrhportstatus

class UsbHostController : public RegisterBlock {
 public:
  enum Offset : std::uint32_t {
    HcRevision = 0x00,
    HcControl = 0x04,
    HcCommandStatus = 0x08,
    HcInterruptStatus = 0x0C,
    HcInterruptEnable = 0x10,
    HcInterruptDisable = 0x14,
    HcHCCA = 0x18,
    HcPeriodCurrentED = 0x1C,
    HcControlHeadED = 0x20,
    HcControlCurrentED = 0x24,
    HcBulkHeadED = 0x28,
    HcBulkCurrentED = 0x2C,
    HcDoneHead = 0x30,
    HcFmInterval = 0x34,
    HcFmRemaining = 0x38,
    HcFmNumber = 0x3C,
    HcPeriodicStart = 0x40,
    HcLSThreshold = 0x44,
    HcRhDescriptorA = 0x48,
    HcRhDescriptorB = 0x4C,
    HcRhStatus = 0x50,
    HcRhPortStatus1 = 0x54,
    HcRhPortStatus2 = 0x58,
  };
  static constexpr Register kRegisters[] = {
      {.offset = HcRevision, .name = "HcRevision", .reset = 0x10, .access = AccessKind::ReadOnly},
      {.offset = HcControl, .name = "HcControl", .writable = 0x7FF, .fields = hccontrol::kFields},
      {.offset = HcCommandStatus, .name = "HcCommandStatus", .writable = 0xF, .fields = hccommandstatus::kFields},
      {.offset = HcInterruptStatus,
       .name = "HcInterruptStatus",
       .writable = hcinterrupt::kSources,
       .access = AccessKind::WriteOneToClear,
       .fields = hcinterrupt::kFields},
      {.offset = HcInterruptEnable, .name = "HcInterruptEnable", .fields = hcinterrupt::kFields},
      {.offset = HcInterruptDisable, .name = "HcInterruptDisable", .fields = hcinterrupt::kFields},
      {.offset = HcHCCA, .name = "HcHCCA", .writable = 0xFFFFFF00},
      {.offset = HcPeriodCurrentED, .name = "HcPeriodCurrentED", .access = AccessKind::ReadOnly},
      {.offset = HcControlHeadED, .name = "HcControlHeadED", .writable = 0xFFFFFFF0},
      {.offset = HcControlCurrentED, .name = "HcControlCurrentED", .writable = 0xFFFFFFF0},
      {.offset = HcBulkHeadED, .name = "HcBulkHeadED", .writable = 0xFFFFFFF0},
      {.offset = HcBulkCurrentED, .name = "HcBulkCurrentED", .writable = 0xFFFFFFF0},
      {.offset = HcDoneHead, .name = "HcDoneHead", .access = AccessKind::ReadOnly},
      {.offset = HcFmInterval,
       .name = "HcFmInterval",
       .reset = 0x2EDF,
       .writable = 0xFFFF3FFF,
       .fields = hcfminterval::kFields},
      {.offset = HcFmRemaining,
       .name = "HcFmRemaining",
       .access = AccessKind::ReadOnly,
       .fields = hcfmremaining::kFields},
      {.offset = HcFmNumber, .name = "HcFmNumber", .access = AccessKind::ReadOnly},
      {.offset = HcPeriodicStart, .name = "HcPeriodicStart", .writable = 0x3FFF},
      {.offset = HcLSThreshold, .name = "HcLSThreshold", .reset = 0x628, .writable = 0xFFF},
      // Two ports, no power switching, no over-current protection, 4 ms power-on to power-good.
      {.offset = HcRhDescriptorA,
       .name = "HcRhDescriptorA",
       .reset = 0x02001202,
       .writable = 0xFF001B00,
       .fields = hcrhdescriptora::kFields},
      {.offset = HcRhDescriptorB, .name = "HcRhDescriptorB", .fields = hcrhdescriptorb::kFields},
      {.offset = HcRhStatus, .name = "HcRhStatus", .fields = hcrhstatus::kFields},
      {.offset = HcRhPortStatus1, .name = "HcRhPortStatus1", .fields = hcrhportstatus::kFields},
      {.offset = HcRhPortStatus2, .name = "HcRhPortStatus2", .fields = hcrhportstatus::kFields},
  };
  static constexpr int kPorts = 2;
  static constexpr std::uint64_t kBitHz = 12'000'000;
  static constexpr Picos kPortResetTime = 10 * kPicosPerMilli;
  static constexpr unsigned kMaxEdsPerFrame = 4096;

  UsbHostController(Scheduler& scheduler, InterruptRequests& interrupts, BusMemory memory, Diagnostics& diagnostics);
  ~UsbHostController() override;
  void reset() override;

  // A device plugged into root-hub port `port` (0 or 1), or nullptr: unplugged. The board's, kept
  // through resets.
  void attach(int port, UsbDevice* device);
  // The interrupt controller cleared these SRCPND bits: a line still asserted requests again.
  void interrupt_cleared(std::uint32_t sources);
  bool interrupt_asserted() const;
  // The controller and its root hub; the devices on the ports are the board's.
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;

 protected:
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  struct Port {
    UsbDevice* device = nullptr;
    bool powered = false, enabled = false, suspended = false, resetting = false;
    std::uint32_t changes = 0;  // CSC..PRSC, at their register bits
    Scheduler::EventId reset_event = 0;
  };
  struct Ed {
    std::uint32_t address;
    std::uint32_t word[4];
  };
  struct Td {
    std::uint32_t address;
    std::uint32_t word[4];
  };
  // What serving an ED or a list came to: nothing to do there, one transaction, no time left in
  // the frame for it, the frame's processing stopped (a reported fault), the list at its end.
  enum class Served : std::uint8_t { Idle, Transacted, OutOfTime, Stopped, Empty };

  void software_reset();
  void set_status(std::uint32_t bits);
  void update_interrupt();
  void change_functional_state(unsigned old_state);
  void start_frames();
  void schedule_port_reset_end(int port, Picos when);
  void frame();
  void end_of_frame();
  Picos frame_length() const;
  std::uint32_t frame_remaining() const;

  void serve_nonperiodic(std::uint32_t bit_limit);
  Served serve_list(std::uint32_t current_offset, std::uint32_t head_offset, const Field& filled, const char* list);
  void serve_periodic();
  Served serve_ed(std::uint32_t ed_address, const char* list, std::uint32_t& next);
  Served transact(Ed& ed, Td& td);
  void retire(Ed& ed, Td& td, unsigned condition, bool halt);
  void halt_malformed(Ed& ed, const std::string& why);
  UsbHandshake send_token(unsigned pid, unsigned address, unsigned endpoint, std::span<std::uint8_t> data,
                          std::size_t& length);

  bool read_words(std::uint32_t address, std::uint32_t* words, unsigned count, const char* what);
  bool write_words(std::uint32_t address, const std::uint32_t* words, unsigned count, const char* what);
  void unrecoverable(const std::string& why);

  bool power_switched(int port) const;  // per-port power under PSM and PPCM
  void set_port_power(int port, bool on);
  void port_changed(int port, std::uint32_t change_bits);
  void write_port(int port, std::uint32_t written);
  std::uint32_t port_status(int port) const;
  void finish_port_reset(int port);

  Scheduler& scheduler_;
  InterruptRequests& interrupts_;
  BusMemory memory_;
  std::array<Port, kPorts> ports_{};
  bool line_ = false;
  bool halted_ = false;  // after an unrecoverable error, until a reset
  Scheduler::EventId frame_event_ = 0;
  bool in_frame_ = false;  // a frame is under way (frames run)
  Picos frame_start_ = 0;
  std::uint32_t frame_interval_ = 0x2EDF;  // FI of the frame under way
  bool frame_toggle_ = false;              // FRT
  std::uint32_t bits_used_ = 0;            // of the frame under way
  std::uint32_t bit_limit_ = 0;            // where the list being served must stop
  unsigned ed_visits_ = 0;                 // EDs looked at in the frame
  bool frame_stopped_ = false;             // a looping list stopped the frame's processing
  unsigned done_counter_ = 7;              // frames until the done queue is written back (7: none due)
  std::vector<std::uint32_t> done_queue_;  // TDs retired since the last write-back
};

}  // namespace vboard
