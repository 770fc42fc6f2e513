// The USB host controller: frames and the HCCA, list processing and the done queue, the root
// hub's ports, and guest mistakes in the descriptors, each from a driver's view.
#include "soc/usb_ohci.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "soc/test_doubles.hpp"
#include "soc/usb_storage.hpp"

namespace vboard {
namespace {

using Hc = UsbHostController;
// One megabyte of board memory holds everything the controller reads by DMA. The structures keep
// the alignment the registers and descriptor links need: the HCCA on 256 bytes, EDs and TDs on 16,
// so that their low address bits stay free for flags.
constexpr std::uint32_t kMemory = 0x30000000, kMemorySize = 0x100000;
constexpr std::uint32_t kHcca = 0x30001000, kEd = 0x30002000, kTd = 0x30003000, kBuffer = 0x30010000;
constexpr std::uint32_t kTail = 0x30003F00;  // the dummy TD that ends every list
constexpr std::uint32_t kOperational = 2u << 6, kCle = 1u << 4, kBle = 1u << 5;
constexpr std::uint32_t kMie = 1u << 31, kWdh = 1u << 1, kSf = 1u << 2, kUe = 1u << 4, kFno = 1u << 5, kRhsc = 1u << 6;
constexpr std::uint32_t kClf = 1u << 1, kBlf = 1u << 2;
// The default FI of 0x2EDF is 11999, so a frame is 12000 bit times at 12 MHz, which is 1 ms.
constexpr Picos kFrame = kPicosPerMilli;

// A device whose handshakes the test scripts; IN tokens get `in_length` bytes of a counting pattern.
struct ScriptedDevice : UsbDevice {
  std::vector<UsbHandshake> script;  // one per token in turn; when used up, Ack
  std::size_t in_length = 64;
  std::vector<std::vector<std::uint8_t>> out_packets;
  int tokens = 0, resets = 0;
  // Each token advances the script, whatever its handshake, so `tokens` also counts the tries that
  // were NAKed, stalled or left unanswered.
  UsbHandshake next() {
    const std::size_t n = static_cast<std::size_t>(tokens++);
    return n < script.size() ? script[n] : UsbHandshake::Ack;
  }
  void bus_reset() override { ++resets; }
  // The packet is recorded before the handshake is chosen, so a refused SETUP is logged too; out()
  // records only what it acknowledges.
  UsbHandshake setup(unsigned, const std::array<std::uint8_t, 8>& packet) override {
    out_packets.emplace_back(packet.begin(), packet.end());
    return next();
  }
  // `length` is written only with an Ack. Byte i of every packet is i + 1, so a full 64-byte
  // packet ends in the value 64, which the outcome test looks for in memory.
  UsbHandshake in(unsigned, unsigned, std::span<std::uint8_t> buffer, std::size_t& length) override {
    const UsbHandshake h = next();
    if (h != UsbHandshake::Ack) return h;
    length = std::min(in_length, buffer.size());
    for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(i + 1);
    return h;
  }
  UsbHandshake out(unsigned, unsigned, std::span<const std::uint8_t> data) override {
    const UsbHandshake h = next();
    if (h == UsbHandshake::Ack) out_packets.emplace_back(data.begin(), data.end());
    return h;
  }
  void save(StateWriter&) const override {}
  void load(StateReader&) override {}
};

// Plays the driver: ed() and td() lay out descriptors in memory_, start() brings the controller
// up, and each test then advances the scheduler and reads back registers and descriptor words.
// Lists must be built before start(), because the first frame begins there.
class UsbOhciTest : public testing::Test {
 public:  // the table of malformed lists builds through these
  UsbOhciTest() : memory_(kMemorySize, 0) {}

  // Takes a bus address, not an offset. Nothing checks the range, so the whole word must lie
  // within the megabyte from kMemory.
  std::uint32_t word(std::uint32_t address) const {
    std::uint32_t w = 0;
    std::memcpy(&w, &memory_[address - kMemory], 4);
    return w;
  }
  void set_word(std::uint32_t address, std::uint32_t w) { std::memcpy(&memory_[address - kMemory], &w, 4); }
  // An endpoint descriptor: function address, endpoint, direction (0 from the TD), packet size.
  void ed(std::uint32_t at, unsigned fa, unsigned en, unsigned d, unsigned mps, std::uint32_t head,
          std::uint32_t tail = kTail, std::uint32_t next = 0, bool skip = false) {
    // Bits 13 and 15 stay 0, which makes this a full-speed ED with general TDs. For address 1,
    // endpoint 2, direction 0 and 64-byte packets the word is 1 | 0x100 | 0x400000 = 0x00400101.
    set_word(at, fa | en << 7 | d << 11 | (skip ? 1u << 14 : 0) | mps << 16);
    set_word(at + 4, tail);
    // The low bits of the head word are flags: bit 0 halted, bit 1 toggle carry. A plain aligned
    // address therefore starts the ED running, with DATA0 next.
    set_word(at + 8, head);
    set_word(at + 12, next);
  }
  // A general TD: PID (0 SETUP, 1 OUT, 2 IN), toggle field, delay interrupt, buffer, next TD.
  void td(std::uint32_t at, unsigned dp, unsigned t, unsigned di, std::uint32_t cbp, std::uint32_t length,
          std::uint32_t next = kTail, bool rounding = true) {
    // Condition code 0xF marks a TD not yet processed, so reading 0 later proves that the
    // controller retired it. Toggle field 0 takes the toggle from the ED's carry; 2 forces DATA0
    // and 3 forces DATA1.
    set_word(at, (rounding ? 1u << 18 : 0) | dp << 19 | di << 21 | t << 24 | 0xFu << 28);
    set_word(at + 4, length == 0 ? 0 : cbp);
    set_word(at + 8, next);
    // The buffer end is the address of the last byte, not one past it: 8 bytes at 0x30010000 end
    // at 0x30010007. An empty transfer has 0 in both buffer words instead.
    set_word(at + 12, length == 0 ? 0 : cbp + length - 1);
  }
  static unsigned condition(std::uint32_t td_word0) { return td_word0 >> 28; }
  // The controller as a driver starts it: HCCA, the list heads (filled), interrupts on, a reset
  // port 1 with `device`.
  void start(UsbDevice* device, std::uint32_t control, std::uint32_t control_head = 0, std::uint32_t bulk_head = 0) {
    hc.attach(0, device);
    // The reset has to come first, since it would undo the register setup that follows. The
    // attached device stays on its port.
    hc.write(Hc::HcCommandStatus, 4, 1);  // HCR
    hc.write(Hc::HcHCCA, 4, kHcca);
    hc.write(Hc::HcControlHeadED, 4, control_head);
    hc.write(Hc::HcBulkHeadED, 4, bulk_head);
    // A list whose filled bit is clear is not served, even when it is enabled in HcControl.
    hc.write(Hc::HcCommandStatus, 4, (control_head != 0 ? kClf : 0) | (bulk_head != 0 ? kBlf : 0));
    hc.write(Hc::HcFmInterval, 4, 0x27782EDF);
    // 0x2A2F is 10799, so the control and bulk lists have about the first 1200 of a frame's 12000
    // bits before the periodic list is due.
    hc.write(Hc::HcPeriodicStart, 4, 0x2A2F);
    hc.write(Hc::HcInterruptStatus, 4, ~0u);
    // SF is left disabled, otherwise every frame would raise the interrupt and hide the time of
    // the WDH request that the done queue test measures.
    hc.write(Hc::HcInterruptEnable, 4, kMie | kWdh | kUe | kRhsc);
    hc.write(Hc::HcRhPortStatus1, 4, 1u << 4);  // SetPortReset
    // The port is enabled only when its 10 ms reset ends; until then the device could not be
    // reached by any transaction.
    scheduler.advance_to(scheduler.now() + 10 * kPicosPerMilli);
    // The end of the port reset has set RHSC. Clearing it drops the interrupt line, so that a
    // later WDH makes a new request.
    hc.write(Hc::HcInterruptStatus, 4, ~0u);
    // The first frame begins at this moment, so frame n ends at start_time + n * kFrame; the
    // tests' deadlines are counted from here.
    start_time = scheduler.now();
    hc.write(Hc::HcControl, 4, kOperational | control);
  }
  std::string mistakes() const {
    std::string all;
    for (const std::string& m : diagnostics.mistakes()) all += m + "\n";
    return all;
  }

  std::vector<std::uint8_t> memory_;
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  RecordedRequests interrupts{scheduler};
  BusMemory bus{[this](std::uint32_t a, void* d, std::size_t n) {
                  // False stands for an address where no memory answers, which the controller
                  // treats as a host-bus error. A read that only starts inside fails as well: 16
                  // bytes at offset 0xFFFF8 would end at 0x100008.
                  if (a < kMemory || a - kMemory + n > kMemorySize) return false;
                  std::memcpy(d, &memory_[a - kMemory], n);
                  return true;
                },
                [this](std::uint32_t a, const void* d, std::size_t n) {
                  if (a < kMemory || a - kMemory + n > kMemorySize) return false;
                  std::memcpy(&memory_[a - kMemory], d, n);
                  return true;
                }};
  // Declared after the scheduler, diagnostics, interrupts and bus, because members are constructed
  // in declaration order and the controller is given all four.
  UsbHostController hc{scheduler, interrupts, bus, diagnostics};
  ScriptedDevice device;
  Picos start_time = 0;
};

TEST_F(UsbOhciTest, FramesCountInBoardTimeIntoTheHcca) {
  // A frame lasts FI + 1 bits: 0x2EE0 gives 12001 bits, or 1,000,083,333 ps, and 5999 gives 6000
  // bits, or half a millisecond.
  const struct {
    std::uint32_t fi;
    Picos frame;
  } cases[] = {{0x2EDF, kFrame}, {0x2EE0, 1'000'083'333}, {5999, kFrame / 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("FI " + std::to_string(c.fi));
    hc.reset();
    start(&device, 0);
    hc.write(Hc::HcFmInterval, 4, c.fi);  // taken at the first frame's start
    const Picos first = start_time + c.frame;
    // Frame 1 starts at start_time and frame 2 at `first`, so nine frames later frame 11 begins;
    // the extra half puts the reading in its middle.
    scheduler.advance_to(first + 9 * c.frame + c.frame / 2);
    EXPECT_EQ(hc.read(Hc::HcFmNumber, 4), 11u)
        << "one frame on entering the operational state, then one per FI + 1 bits";
    EXPECT_EQ(word(kHcca + 0x80), 11u) << "HccaFrameNumber";
    // The mask drops the frame toggle in bit 31 and keeps the 14-bit count.
    const std::uint32_t remaining = hc.read(Hc::HcFmRemaining, 4) & 0x3FFF;
    EXPECT_NEAR(remaining, c.fi / 2, 1) << "HcFmRemaining half-way through a frame";
    EXPECT_NE(hc.read(Hc::HcInterruptStatus, 4) & kSf, 0u);
  }
  hc.write(Hc::HcControl, 4, 3u << 6);  // suspend: frames stop
  const std::uint32_t number = hc.read(Hc::HcFmNumber, 4);
  scheduler.advance_to(scheduler.now() + 10 * kFrame);
  EXPECT_EQ(hc.read(Hc::HcFmNumber, 4), number);
}

TEST_F(UsbOhciTest, FrameNumberOverflowEvery32768Frames) {
  start(&device, 0);
  // The number is already 1 at start_time, so 32766 frames later it is 0x7FFF, and the next frame
  // makes it 0x8000, changing bit 15.
  scheduler.advance_to(start_time + 32766 * kFrame);
  EXPECT_EQ(hc.read(Hc::HcInterruptStatus, 4) & kFno, 0u);
  scheduler.advance_to(start_time + 32767 * kFrame);
  EXPECT_EQ(hc.read(Hc::HcFmNumber, 4), 0x8000u);
  EXPECT_NE(hc.read(Hc::HcInterruptStatus, 4) & kFno, 0u);
}

TEST_F(UsbOhciTest, DoneQueueReachesTheHccaAfterTheDelayInterruptCount) {
  // The TD retires in frame 1, so a delay of 0 writes back at the end of that frame and a delay of
  // 3 at the end of frame 4. The value 7 asks for no interrupt, so such a TD waits for another one
  // to bring the queue out.
  const struct {
    unsigned di;
    int frames;  // after the TD's frame until write-back; -1: not by itself
  } cases[] = {{0, 1}, {1, 2}, {3, 4}, {7, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("DI " + std::to_string(c.di));
    hc.reset();
    interrupts.log.clear();
    // Clears the done head that the previous case left in the HCCA; the last case expects to find
    // 0 there.
    set_word(kHcca + 0x84, 0);
    ed(kEd, 1, 2, 0, 64, kTd);
    td(kTd, 1, 0, c.di, kBuffer, 8);
    start(&device, kBle, 0, kEd);
    scheduler.advance_to(start_time + 10 * kFrame);
    EXPECT_EQ(condition(word(kTd)), 0u) << "retired without error";
    if (c.frames < 0) {
      EXPECT_EQ(word(kHcca + 0x84), 0u);
      EXPECT_EQ(hc.read(Hc::HcDoneHead, 4), kTd);
      continue;
    }
    // Bit 0 of the HCCA's done head is a flag for other pending interrupts, not part of the TD
    // address.
    EXPECT_EQ(word(kHcca + 0x84) & ~1u, kTd);
    EXPECT_EQ(hc.read(Hc::HcDoneHead, 4), 0u);
    ASSERT_FALSE(interrupts.times_of(INT_USBH).empty());
    // The log also holds the request from the port reset, so the last entry is the one for WDH.
    EXPECT_EQ(interrupts.times_of(INT_USBH).back(), start_time + c.frames * kFrame) << "WDH at that frame's end";
  }
}

TEST_F(UsbOhciTest, ADoneQueueWaitsWhileTheDriverHasNotTakenTheLast) {
  ed(kEd, 1, 2, 0, 64, kTd, kTail);
  td(kTd, 1, 0, 0, kBuffer, 8, kTd + 0x10);
  td(kTd + 0x10, 1, 0, 0, kBuffer, 8, kTail);
  // An ED has no work once its head equals its tail, so a tail at the second TD holds that TD
  // back.
  set_word(kEd + 4, kTd + 0x10);  // only the first TD is queued
  start(&device, kBle, 0, kEd);
  scheduler.advance_to(start_time + 2 * kFrame);
  EXPECT_EQ(word(kHcca + 0x84) & ~1u, kTd);
  set_word(kEd + 4, kTail);  // the driver queues the second TD without taking the first
  // The controller clears BLF when it finds the bulk list without work, so a driver must set it
  // again after queuing a TD.
  hc.write(Hc::HcCommandStatus, 4, kBlf);
  scheduler.advance_to(start_time + 6 * kFrame);
  EXPECT_EQ(word(kHcca + 0x84) & ~1u, kTd) << "not written over while WDH is set";
  EXPECT_EQ(hc.read(Hc::HcDoneHead, 4), kTd + 0x10);
  hc.write(Hc::HcInterruptStatus, 4, kWdh);
  // WDH was cleared at the end of frame 6, so the waiting queue goes out at the next frame end,
  // that of frame 7.
  scheduler.advance_to(start_time + 7 * kFrame);
  EXPECT_EQ(word(kHcca + 0x84) & ~1u, kTd + 0x10);
}

TEST_F(UsbOhciTest, TransactionOutcomesSetTheConditionCode) {
  const struct {
    const char* what;
    // The entry {3, NoResponse} is the count-and-value constructor, three times NoResponse,
    // because the integer 3 does not convert to the scoped enum.
    std::vector<UsbHandshake> script;
    std::size_t in_length;  // the device's IN packet
    bool rounding;
    unsigned condition;
    bool halted;
    // 0 once the buffer is used up, otherwise the address of the next byte: unchanged when no data
    // moved, 10 further on after a short packet.
    std::uint32_t cbp;  // after retirement
  } cases[] = {
      {"two NAKs, then the data", {UsbHandshake::Nak, UsbHandshake::Nak}, 64, true, 0, false, 0},
      {"STALL", {UsbHandshake::Stall}, 64, true, 4, true, kBuffer},
      {"no answer three times", {3, UsbHandshake::NoResponse}, 64, true, 5, true, kBuffer},
      {"a short packet, buffer rounding", {}, 10, true, 0, false, kBuffer + 10},
      {"a short packet without buffer rounding", {}, 10, false, 9, true, kBuffer + 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hc.reset();
    // Restarts the token count, which is the index into the script. The object stays the same, so
    // the controller's pointer to it remains good.
    device = ScriptedDevice{};
    device.script = c.script;
    device.in_length = c.in_length;
    ed(kEd, 1, 1, 2, 64, kTd);
    td(kTd, 2, 0, 0, kBuffer, 64, kTail, c.rounding);
    start(&device, kBle, 0, kEd);
    scheduler.advance_to(start_time + 3 * kFrame);
    EXPECT_EQ(condition(word(kTd)), c.condition);
    EXPECT_EQ(word(kEd + 8) & 1, c.halted ? 1u : 0u) << "ED halted";
    EXPECT_EQ(word(kEd + 8) & ~0xFu, kTail) << "the ED's head moved past the TD";
    EXPECT_EQ(word(kTd + 4), c.cbp);
    if (c.condition == 0 && c.in_length == 64) EXPECT_EQ(memory_[kBuffer - kMemory + 63], 64) << "the data in memory";
  }
}

TEST_F(UsbOhciTest, ABulkTransferTakesTheFramesItsBitsNeed) {
  // 4096 bytes in 64-byte packets of 617 bits: 19 a frame of 12000 bits, so the TD ends in the fourth.
  device.in_length = 64;
  ed(kEd, 1, 1, 2, 64, kTd);
  td(kTd, 2, 0, 0, kBuffer, 4096);
  start(&device, kBle, 0, kEd);
  // One picosecond before the fourth frame starts, so that none of its tokens are counted: 3 * 19
  // = 57 packets are done and 7 remain.
  scheduler.advance_to(start_time + 3 * kFrame - 1);
  EXPECT_NE(word(kEd + 8) & ~0xFu, kTail) << "not done in three frames";
  EXPECT_EQ(device.tokens, 3 * 19);
  scheduler.advance_to(start_time + 4 * kFrame);
  EXPECT_EQ(word(kEd + 8) & ~0xFu, kTail);
  EXPECT_EQ(condition(word(kTd)), 0u);
  EXPECT_EQ(device.tokens, 64);
  // Each acknowledged packet flips the carry, and an even number of flips brings it back to 0.
  EXPECT_EQ(word(kEd + 8) & 2, 0u) << "toggle carry after 64 packets: DATA0 again";
}

TEST_F(UsbOhciTest, AControlTransferReadsTheStorageDevicesDescriptor) {
  const std::string path = testing::TempDir() + "usb_ohci_test_" + std::to_string(::getpid()) + ".img";
  // The temporary stream closes the file at the end of this statement, so the image is complete
  // before it is opened below.
  std::ofstream(path, std::ios::binary) << std::string(4096, '\0');
  std::string error;
  std::unique_ptr<UsbStorage> stick = UsbStorage::open(path, true, diagnostics, error);
  ASSERT_NE(stick, nullptr) << error;
  // Standard request 6, GET_DESCRIPTOR, for descriptor type 1 with a length of 18; the 16-bit
  // fields are low byte first.
  const std::uint8_t get_device_descriptor[] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  std::memcpy(&memory_[kBuffer - kMemory], get_device_descriptor, 8);
  // Direction 0 leaves the PID to each TD, as a control endpoint needs, since its stages go both
  // ways. The device still answers at address 0 after its bus reset.
  ed(kEd, 0, 0, 0, 64, kTd);
  // Only the status TD has a delay count of 0; the 7 on the first two holds them on the queue, so
  // all three are written back together.
  td(kTd, 0, 2, 7, kBuffer, 8, kTd + 0x10);                  // SETUP, DATA0
  td(kTd + 0x10, 2, 3, 7, kBuffer + 0x100, 18, kTd + 0x20);  // IN, DATA1
  td(kTd + 0x20, 1, 3, 0, 0, 0, kTail);                      // status: OUT of no data, DATA1
  start(stick.get(), kCle, kEd);
  scheduler.advance_to(start_time + 2 * kFrame);
  EXPECT_EQ(memory_[kBuffer + 0x100 - kMemory], 18) << "bLength of the device descriptor";
  EXPECT_EQ(memory_[kBuffer + 0x101 - kMemory], 1) << "bDescriptorType";
  for (std::uint32_t t : {kTd, kTd + 0x10, kTd + 0x20}) EXPECT_EQ(condition(word(t)), 0u) << std::hex << t;
  // The done queue is the TDs in the reverse order of their completion.
  EXPECT_EQ(word(kHcca + 0x84) & ~1u, kTd + 0x20);
  // The controller reuses each TD's next pointer to link the done queue, so word 2 now leads to
  // the TD retired before it, and 0 ends the chain.
  EXPECT_EQ(word(kTd + 0x28), kTd + 0x10);
  EXPECT_EQ(word(kTd + 0x18), kTd);
  EXPECT_EQ(word(kTd + 8), 0u);
  EXPECT_TRUE(diagnostics.mistakes().empty()) << mistakes();
  ::unlink(path.c_str());
}

TEST_F(UsbOhciTest, RootHubPortsConnectResetAndEnable) {
  // In the port register a bit can mean one thing read and another written: writing CCS disables
  // the port, and writing PES enables it.
  constexpr std::uint32_t kCcs = 1, kPes = 2, kPrs = 1u << 4, kPps = 1u << 8, kCsc = 1u << 16, kPesc = 1u << 17,
                          kPrsc = 1u << 20;
  EXPECT_EQ(hc.read(Hc::HcRhDescriptorA, 4) & 0xFF, 2u) << "two ports";
  EXPECT_EQ(hc.read(Hc::HcRhPortStatus1, 4), kPps) << "powered, nothing connected";
  hc.write(Hc::HcInterruptEnable, 4, kMie | kRhsc);
  // The steps build on each other: each starts from the port state the one before left, so their
  // order matters.
  const struct {
    const char* step;
    std::function<void()> act;
    std::uint32_t port1;
    bool rhsc;
  } steps[] = {
      {"plug in", [&] { hc.attach(0, &device); }, kPps | kCcs | kCsc, true},
      {"clear the connect change", [&] { hc.write(Hc::HcRhPortStatus1, 4, kCsc); }, kPps | kCcs, false},
      {"SetPortReset", [&] { hc.write(Hc::HcRhPortStatus1, 4, kPrs); }, kPps | kCcs | kPrs, false},
      {"10 ms later", [&] { scheduler.advance_to(scheduler.now() + 10 * kPicosPerMilli); }, kPps | kCcs | kPes | kPrsc,
       true},
      {"clear the reset change", [&] { hc.write(Hc::HcRhPortStatus1, 4, kPrsc); }, kPps | kCcs | kPes, false},
      {"ClearPortEnable", [&] { hc.write(Hc::HcRhPortStatus1, 4, kCcs); }, kPps | kCcs, false},
      {"SetPortEnable", [&] { hc.write(Hc::HcRhPortStatus1, 4, kPes); }, kPps | kCcs | kPes, false},
      {"unplug", [&] { hc.attach(0, nullptr); }, kPps | kCsc | kPesc, true},
      {"SetPortReset with nothing there",
       [&] {
         // The unplug left both change bits set; they are cleared first so that the CSC seen
         // afterwards comes from the refused reset.
         hc.write(Hc::HcRhPortStatus1, 4, kCsc | kPesc);
         hc.write(Hc::HcRhPortStatus1, 4, kPrs);
       },
       kPps | kCsc, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    // Cleared before every step, so the flag read below belongs to that step alone.
    hc.write(Hc::HcInterruptStatus, 4, kRhsc);
    s.act();
    EXPECT_EQ(hc.read(Hc::HcRhPortStatus1, 4), s.port1);
    EXPECT_EQ((hc.read(Hc::HcInterruptStatus, 4) & kRhsc) != 0, s.rhsc);
  }
  // The reset tried on the empty port must not reach the unplugged device.
  EXPECT_EQ(device.resets, 1) << "the port reset is the device's bus reset";
  EXPECT_EQ(hc.read(Hc::HcRhPortStatus2, 4), kPps) << "port 2 untouched";
}

TEST_F(UsbOhciTest, MalformedListsAreReportedAndBounded) {
  const struct {
    const char* what;
    std::function<void(UsbOhciTest&)> build;
    const char* reported;
    bool unrecoverable;  // UE, and the frames stop
    bool ed_halted;
  } cases[] = {
      {"a TD list that loops",
       [](UsbOhciTest& t) {
         t.ed(kEd, 1, 2, 0, 64, kTd);
         // The delay count of 7 keeps the queue from being written back, so the TD is still on it
         // when the ED's head leads to it again.
         t.td(kTd, 1, 0, 7, kBuffer, 8, kTd);  // its next TD is itself
       },
       "is already on the done queue (a TD list that loops)", false, true},
      {"an ED list that loops",
       [](UsbOhciTest& t) {
         // Neither ED has work, as the first has head equal to tail and the second is skipped, so
         // the controller does nothing but follow the links.
         t.ed(kEd, 1, 2, 0, 64, kTd, kTd, kEd + 0x10);
         t.ed(kEd + 0x10, 1, 2, 0, 64, kTd, kTail, kEd, true);
       },
       "did not end within 4096 EDs", false, false},
      {"an ED outside memory",
       [](UsbOhciTest& t) {
         t.ed(kEd, 1, 2, 0, 64, kTd, kTail, 0x10000000);
         t.td(kTd, 1, 0, 7, kBuffer, 8);
       },
       "an ED of the bulk list at 0x10000000 is not in memory", true, false},
      {"a TD outside memory", [](UsbOhciTest& t) { t.ed(kEd, 1, 2, 0, 64, 0x60000000); },
       "a TD at 0x60000000 is not in memory", true, false},
      {"a buffer outside memory",
       [](UsbOhciTest& t) {
         t.ed(kEd, 1, 2, 0, 64, kTd);
         t.td(kTd, 1, 0, 7, 0x08000000, 8);
       },
       "the buffer of TD 0x30003000 at 0x08000000 is not in memory", true, false},
      {"a buffer that ends before it starts",
       [](UsbOhciTest& t) {
         t.ed(kEd, 1, 2, 0, 64, kTd);
         t.td(kTd, 1, 0, 7, kBuffer + 0x100, 8);
         // Overwrites the end that td() computed, putting it 0x100 bytes before the start.
         t.set_word(kTd + 12, kBuffer);
       },
       "buffer end 0x30010000 before its start 0x30010100", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hc.reset();
    diagnostics.clear();
    // Removes the descriptors of the case before, so that a stale ED or halted bit cannot
    // influence this one.
    std::fill(memory_.begin(), memory_.end(), 0);
    c.build(*this);
    start(&device, kBle, 0, kEd);
    scheduler.advance_to(start_time + 5 * kFrame);
    ASSERT_FALSE(diagnostics.mistakes().empty());
    // Only the first report is compared, since a fault that comes back in later frames may be
    // reported again.
    EXPECT_NE(diagnostics.mistakes()[0].find(c.reported), std::string::npos) << mistakes();
    EXPECT_EQ((hc.read(Hc::HcInterruptStatus, 4) & kUe) != 0, c.unrecoverable);
    // A fatal fault strikes in frame 1 and leaves the number there; otherwise five more frames
    // have started and it reads 6.
    EXPECT_EQ(hc.read(Hc::HcFmNumber, 4), c.unrecoverable ? 1u : 6u) << "frames go on unless the controller stopped";
    EXPECT_EQ(word(kEd + 8) & 1, c.ed_halted ? 1u : 0u);
  }
  hc.write(Hc::HcCommandStatus, 4, 1);  // HCR: the controller works again
  EXPECT_EQ(hc.read(Hc::HcInterruptStatus, 4) & kUe, 0u);
}

}  // namespace
}  // namespace vboard
