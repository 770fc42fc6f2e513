// The USB device controller: reset values, the indexed registers, the CSR bits' kinds, the
// interrupt and its enables, and the transfers a host would drive on the bus, each as a driver
// sees them through the registers.
#include "soc/usb_device_controller.hpp"

#include <gtest/gtest.h>

#include "soc/test_doubles.hpp"

namespace vboard {
namespace {

using Udc = UsbDeviceController;
// EP0_CSR bits, IN_CSR1/OUT_CSR1 bits, and the CSR2 modes.
constexpr std::uint32_t kOutPktRdy = 1u << 0, kInPktRdy = 1u << 1, kSentStall0 = 1u << 2, kDataEnd = 1u << 3,
                        kSetupEnd = 1u << 4, kSendStall0 = 1u << 5, kServicedOut = 1u << 6, kServicedSetupEnd = 1u << 7;
// The IN_CSR1 and OUT_CSR1 layouts differ by one bit, so these masks must not be mixed: 1 << 5 is
// SENT_STALL in IN_CSR1 but SEND_STALL in OUT_CSR1.
constexpr std::uint32_t kInFlush = 1u << 3, kInSendStall = 1u << 4, kInSentStall = 1u << 5;
constexpr std::uint32_t kOutFlush = 1u << 4, kOutSendStall = 1u << 5, kOutSentStall = 1u << 6;
// AUTO_SET and AUTO_CLR are both bit 7, but the first belongs in IN_CSR2_REG and the second in
// OUT_CSR2_REG.
constexpr std::uint32_t kModeIn = 1u << 5, kAutoSet = 1u << 7, kAutoClr = 1u << 7;
constexpr std::uint32_t kResetInt = 1u << 2, kResumeInt = 1u << 1, kSuspendInt = 1u << 0;
// The two-byte fields of a SETUP packet are little-endian: 0, 1 is the value 0x0100 and the
// closing 18, 0 asks for 18 bytes.
constexpr std::array<std::uint8_t, 8> kGetDescriptor = {0x80, 6, 0, 1, 0, 0, 18, 0};
// The value field carries address 9 and the length is 0, so there is no data stage and the status
// stage is an IN packet.
constexpr std::array<std::uint8_t, 8> kSetAddress = {0x00, 5, 9, 0, 0, 0, 0, 0};

// The tests act as both sides: reg() and set() are the driver's byte accesses, while in() and the
// direct calls on udc are the host's tokens. Each test gets a new fixture, so its controller
// starts from its constructed state.
class UsbDeviceControllerTest : public testing::Test {
 protected:
  std::uint32_t reg(std::uint32_t offset) { return udc.read(offset, 1); }
  void set(std::uint32_t offset, std::uint32_t value) { udc.write(offset, 1, value); }
  // INDEX_REG keeps this index afterwards. Many tests rely on that and follow at() or set_at()
  // with a plain reg() or set() on the same endpoint's indexed registers.
  std::uint32_t at(unsigned index, std::uint32_t offset) {
    set(Udc::INDEX_REG, index);
    return reg(offset);
  }
  void set_at(unsigned index, std::uint32_t offset, std::uint32_t value) {
    set(Udc::INDEX_REG, index);
    set(offset, value);
  }
  // Each endpoint's FIFO has its own address, whatever INDEX_REG says: endpoint 2 gives 0x1C0 + 8
  // = 0x1C8.
  std::uint32_t fifo(unsigned endpoint) const { return Udc::EP0_FIFO_REG + 4 * endpoint; }
  std::vector<std::uint8_t> read_packet(unsigned endpoint) {
    set(Udc::INDEX_REG, endpoint);
    // The count is taken once, before the loop, because it falls with each byte read; testing the
    // live register against i would stop halfway. The shift binds tighter than the OR, so CNT2
    // supplies the high byte.
    const std::uint32_t count = reg(Udc::OUT_FIFO_CNT1_REG) | reg(Udc::OUT_FIFO_CNT2_REG) << 8;
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(reg(fifo(endpoint))));
    return bytes;
  }
  // This only fills the FIFO with bytes counting up from first. The caller still has to set
  // IN_PKT_RDY, unless AUTO_SET does it when a full packet is in.
  void write_bytes(unsigned endpoint, std::size_t count, std::uint8_t first) {
    for (std::size_t i = 0; i < count; ++i) set(fifo(endpoint), static_cast<std::uint8_t>(first + i));
  }
  // An IN token: its handshake and the packet's length.
  std::pair<UsbHandshake, std::size_t> in(unsigned endpoint, unsigned address = 0) {
    // 64 bytes hold the largest packet MAXP allows here, 8 * 8. The length starts at 0, so a token
    // that moves no data and leaves it alone yields an empty received.
    std::array<std::uint8_t, 64> buffer{};
    std::size_t length = 0;
    const UsbHandshake h = udc.in(address, endpoint, buffer, length);
    received.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    return {h, length};
  }
  std::string mistakes() const {
    std::string all;
    for (const std::string& m : diagnostics.mistakes()) all += m + "\n";
    return all;
  }

  // Members are built in this order and destroyed in reverse: the scheduler must exist before the
  // two objects constructed from it, and those before the controller that takes both.
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  RecordedRequests interrupts{scheduler};
  UsbDeviceController udc{interrupts, diagnostics};
  std::vector<std::uint8_t> received;
};

TEST_F(UsbDeviceControllerTest, RegistersStartAtTheirResetValues) {
  // The index matters only for the indexed registers; for the others at() still writes it, without
  // effect on the value read.
  const struct {
    unsigned index;
    std::uint32_t offset;
    std::uint32_t expected;
  } cases[] = {
      {0, Udc::FUNC_ADDR_REG, 0x00},      {0, Udc::PWR_REG, 0x00},
      {0, Udc::EP_INT_REG, 0x00},         {0, Udc::USB_INT_REG, 0x00},
      {0, Udc::EP_INT_EN_REG, 0xFF},      {0, Udc::USB_INT_EN_REG, 0x04},
      {0, Udc::FRAME_NUM1_REG, 0x00},     {0, Udc::FRAME_NUM2_REG, 0x00},
      {0, Udc::MAXP_REG, 0x01},           {0, Udc::EP0_CSR, 0x00},
      {0, Udc::OUT_FIFO_CNT1_REG, 0x00},  {3, Udc::MAXP_REG, 0x01},
      {3, Udc::IN_CSR1_REG, 0x00},        {3, Udc::IN_CSR2_REG, 0x20},
      {3, Udc::OUT_CSR1_REG, 0x00},       {3, Udc::OUT_CSR2_REG, 0x00},
      {3, Udc::OUT_FIFO_CNT2_REG, 0x00},  {0, Udc::EP1_DMA_CON, 0x00},
      {0, Udc::EP4_DMA_CON + 0x14, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(udc.register_name(c.offset) + " at INDEX_REG " + std::to_string(c.index));
    EXPECT_EQ(at(c.index, c.offset), c.expected);
  }
  EXPECT_TRUE(diagnostics.mistakes().empty()) << mistakes();
  EXPECT_FALSE(udc.interrupt_asserted());
}

TEST_F(UsbDeviceControllerTest, IndexedRegistersAreEachEndpointsOwn) {
  // Every endpoint is written before one is read back, so storage shared between them would show
  // the last value everywhere. MAXP becomes 1, 2, 4, 8 for EP1 to EP4; the odd ones become OUT
  // with AUTO_CLR, the even ones IN with AUTO_SET.
  for (unsigned n = 1; n < Udc::kEndpoints; ++n) {
    set_at(n, Udc::MAXP_REG, 1u << (n - 1));
    set_at(n, Udc::IN_CSR2_REG, n % 2 ? 0 : kModeIn | kAutoSet);
    set_at(n, Udc::OUT_CSR2_REG, n % 2 ? kAutoClr : 0);
  }
  set_at(0, Udc::MAXP_REG, 2);
  EXPECT_EQ(at(0, Udc::MAXP_REG), 2u);
  for (unsigned n = 1; n < Udc::kEndpoints; ++n) {
    SCOPED_TRACE("EP" + std::to_string(n));
    EXPECT_EQ(at(n, Udc::MAXP_REG), 1u << (n - 1));
    EXPECT_EQ(at(n, Udc::IN_CSR2_REG), n % 2 ? 0 : kModeIn | kAutoSet);
    EXPECT_EQ(at(n, Udc::OUT_CSR2_REG), n % 2 ? kAutoClr : 0);
  }
  EXPECT_TRUE(diagnostics.mistakes().empty()) << mistakes();
}

TEST_F(UsbDeviceControllerTest, IndexedAccessesWithoutTheirEndpointAreReported) {
  const struct {
    unsigned index;
    std::uint32_t offset;
    bool is_write;
    const char* reported;
  } cases[] = {
      {5, Udc::MAXP_REG, false, "MAXP_REG read with INDEX_REG 5, which selects no endpoint"},
      {9, Udc::EP0_CSR, true, "write with INDEX_REG 9, which selects no endpoint"},
      {0, Udc::IN_CSR2_REG, true, "IN_CSR2_REG write with INDEX_REG 0: EP0 has no such register"},
      {0, Udc::OUT_CSR1_REG, false, "OUT_CSR1_REG read with INDEX_REG 0: EP0 has no such register"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    // Reports accumulate, so they are cleared to let the count below cover this case alone.
    diagnostics.clear();
    set(Udc::INDEX_REG, c.index);
    if (c.is_write)
      set(c.offset, 0xFF);
    else
      EXPECT_EQ(reg(c.offset), 0u);
    // Exactly one report also means that writing 5 or 9 to INDEX_REG is accepted silently; it is
    // the indexed access after it that gets reported.
    ASSERT_EQ(diagnostics.mistakes().size(), 1u) << mistakes();
    EXPECT_NE(diagnostics.mistakes()[0].find(c.reported), std::string::npos) << mistakes();
  }
  // A four-byte access to a byte register must be reported, even though PWR_REG needs no endpoint.
  udc.write(Udc::PWR_REG, 4, 0);
  EXPECT_NE(mistakes().find("PWR_REG"), std::string::npos) << "the registers are bytes: " << mistakes();
}

// What a write does to the CSR bits the controller sets, from the state a bus event left.
TEST_F(UsbDeviceControllerTest, CsrBitsClearTheWayEachKindDoes) {
  const struct {
    const char* what;
    unsigned endpoint;
    std::uint32_t csr;  // the register written
    bool stall;         // SEND_STALL set and a token stalled before the write
    std::uint32_t written;
    std::uint32_t expected;
    std::uint32_t fifo_left;  // bytes of the packet still in the FIFO
  } cases[] = {
      {"EP0 SENT_STALL stays when written 1", 0, Udc::EP0_CSR, true, kSentStall0 | kSendStall0,
       kSentStall0 | kSendStall0, 0},
      {"EP0 SENT_STALL and SEND_STALL cleared by a written 0", 0, Udc::EP0_CSR, true, 0, 0, 0},
      {"EP0 OUT_PKT_RDY cleared only through SERVICED_OUT_PKT_RDY", 0, Udc::EP0_CSR, false, 0, kOutPktRdy, 8},
      {"EP0 SERVICED_OUT_PKT_RDY with DATA_END", 0, Udc::EP0_CSR, false, kServicedOut | kDataEnd, kDataEnd, 0},
      {"IN SENT_STALL cleared by a written 0, SEND_STALL kept", 1, Udc::IN_CSR1_REG, true, kInSendStall, kInSendStall,
       0},
      {"IN FIFO_FLUSH empties the FIFO and reads 0", 1, Udc::IN_CSR1_REG, false, kInFlush, 0, 0},
      {"OUT SENT_STALL kept by a written 1", 2, Udc::OUT_CSR1_REG, true, kOutSentStall | kOutSendStall,
       kOutSentStall | kOutSendStall, 0},
      {"OUT OUT_PKT_RDY kept by a written 1", 2, Udc::OUT_CSR1_REG, false, kOutPktRdy, kOutPktRdy, 8},
      {"OUT OUT_PKT_RDY cleared by a written 0", 2, Udc::OUT_CSR1_REG, false, 0, 0, 0},
      {"OUT FIFO_FLUSH", 2, Udc::OUT_CSR1_REG, false, kOutFlush | kOutPktRdy, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh controller, since stall bits and FIFO bytes would carry over. The
    // reset also makes every endpoint IN again (IN_CSR2 0x20), which is why EP2 is switched to OUT
    // each time.
    udc.reset();
    set_at(2, Udc::IN_CSR2_REG, 0);  // EP2 is OUT
    const std::array<std::uint8_t, 8> packet = {1, 2, 3, 4, 5, 6, 7, 8};
    if (c.stall) {
      // Endpoint 0 has to be tested first: EP0_CSR and IN_CSR1_REG share offset 0x184, so
      // comparing the offset alone would pick IN_CSR1's SEND_STALL, bit 4, instead of EP0's bit 5.
      set_at(c.endpoint, c.csr,
             c.endpoint == 0             ? kSendStall0
             : c.csr == Udc::IN_CSR1_REG ? kInSendStall
                                         : kOutSendStall);
      // Because of that shared offset the EP0 cases take the IN token here too; only the OUT_CSR1
      // cases send an OUT packet.
      const UsbHandshake h = c.csr == Udc::IN_CSR1_REG ? in(c.endpoint).first : udc.out(0, c.endpoint, packet);
      ASSERT_EQ(h, UsbHandshake::Stall);
    } else if (c.endpoint == 0) {
      ASSERT_EQ(udc.setup(0, packet), UsbHandshake::Ack);
    } else if (c.csr == Udc::IN_CSR1_REG) {
      // The bytes are left without IN_PKT_RDY, so the flush works on a packet still being filled.
      write_bytes(1, 8, 0);
    } else {
      // MAXP is 1 after the reset, so the 8-byte packet is exactly the largest the endpoint takes.
      ASSERT_EQ(udc.out(0, c.endpoint, packet), UsbHandshake::Ack);
    }
    // The endpoint is selected again because the setup above may have left INDEX_REG at 2.
    set_at(c.endpoint, c.csr, c.written);
    EXPECT_EQ(at(c.endpoint, c.csr), c.expected);
    // This reads the count of c.endpoint, which the at() above selected. Clearing OUT_PKT_RDY
    // drops the unread bytes as well: 8 are left while the bit stays, 0 once it goes.
    EXPECT_EQ(reg(Udc::OUT_FIFO_CNT1_REG), c.fifo_left);
    EXPECT_TRUE(diagnostics.mistakes().empty()) << mistakes();
  }
}

TEST_F(UsbDeviceControllerTest, InterruptFollowsTheEnabledStatusBits) {
  // The enables only gate the request, not the status: with 0x1E, every endpoint but EP0, a SETUP
  // still sets EP0_INT but requests nothing.
  const struct {
    const char* what;
    std::uint32_t ep_enable, usb_enable;
    void (*event)(UsbDeviceController&);
    std::uint32_t ep_status, usb_status;
    bool requested;
  } cases[] = {
      {"bus reset, RESET_INT enabled (reset value)", 0xFF, 0x04, [](Udc& u) { u.bus_reset(); }, 0, kResetInt, true},
      {"bus reset, RESET_INT disabled", 0xFF, 0x00, [](Udc& u) { u.bus_reset(); }, 0, kResetInt, false},
      {"SETUP, EP0 enabled", 0x01, 0x00, [](Udc& u) { u.setup(0, kGetDescriptor); }, 1, 0, true},
      {"SETUP, EP0 disabled", 0x1E, 0x00, [](Udc& u) { u.setup(0, kGetDescriptor); }, 1, 0, false},
      {"suspend without SUSPEND_EN", 0xFF, 0x01, [](Udc& u) { u.bus_suspend(); }, 0, 0, false},
      {"suspend with SUSPEND_EN", 0xFF, 0x01,
       [](Udc& u) {
         u.write(Udc::PWR_REG, 1, 1);
         u.bus_suspend();
       },
       0, kSuspendInt, true},
      {"resume: always enabled", 0x00, 0x00,
       [](Udc& u) {
         u.write(Udc::PWR_REG, 1, 1);
         // With both enable registers at 0 the suspend requests nothing, so the one request
         // counted must come from the resume.
         u.bus_suspend();
         u.bus_resume();
       },
       0, kSuspendInt | kResumeInt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The reset comes before the log is cleared and the enables are written: it puts the enables
    // back to 0xFF and 0x04, and a request made before the clear must not be counted.
    udc.reset();
    interrupts.log.clear();
    set(Udc::EP_INT_EN_REG, c.ep_enable);
    set(Udc::USB_INT_EN_REG, c.usb_enable);
    c.event(udc);
    EXPECT_EQ(reg(Udc::EP_INT_REG), c.ep_status);
    EXPECT_EQ(reg(Udc::USB_INT_REG), c.usb_status);
    EXPECT_EQ(interrupts.count(INT_USBD), c.requested ? 1u : 0u);
    // The line stays up until every enabled bit is cleared (written 1s), and pends again when
    // SRCPND is cleared while it is up.
    if (c.requested) {
      udc.interrupt_cleared(1u << INT_USBD);
      EXPECT_EQ(interrupts.count(INT_USBD), 2u);
    }
    set(Udc::EP_INT_REG, c.ep_status);
    set(Udc::USB_INT_REG, c.usb_status);
    EXPECT_EQ(reg(Udc::EP_INT_REG) | reg(Udc::USB_INT_REG), 0u);
    EXPECT_FALSE(udc.interrupt_asserted());
    // With the line down a cleared SRCPND bit must not pend again, so the count stays at 2, or at
    // 0 where nothing was requested.
    udc.interrupt_cleared(1u << INT_USBD);
    EXPECT_EQ(interrupts.count(INT_USBD), c.requested ? 2u : 0u);
  }
  set(Udc::USB_INT_EN_REG, 0xFF);
  EXPECT_EQ(reg(Udc::USB_INT_EN_REG), 0x05u) << "RESUME_INT has no enable bit";
}

// GET_DESCRIPTOR of 18 bytes with EP0 packets of 8, then SET_ADDRESS, as a host runs them.
TEST_F(UsbDeviceControllerTest, ControlTransfersRunThroughEp0) {
  ASSERT_EQ(udc.setup(0, kGetDescriptor), UsbHandshake::Ack);
  // Besides checking the CSR this selects EP0, and INDEX_REG stays 0 for the rest of the test.
  EXPECT_EQ(at(0, Udc::EP0_CSR), kOutPktRdy);
  EXPECT_EQ(in(0).first, UsbHandshake::Nak) << "no data before the CPU served the SETUP";
  EXPECT_EQ(read_packet(0), std::vector<std::uint8_t>(kGetDescriptor.begin(), kGetDescriptor.end()));
  set(Udc::EP0_CSR, kServicedOut);
  std::vector<std::uint8_t> sent;
  // The 18 bytes go out as packets of 8, 8 and 2. On the last pass done is 16 and n is 2, so
  // DATA_END is written together with IN_PKT_RDY.
  for (std::size_t done = 0; done < 18; done += 8) {
    const std::size_t n = std::min<std::size_t>(8, 18 - done);
    // Each packet starts at the value of its own offset, so the joined data must read 0 to 17; a
    // lost, repeated or swapped packet breaks the check after the loop.
    write_bytes(0, n, static_cast<std::uint8_t>(done));
    set(Udc::EP0_CSR, kInPktRdy | (done + n == 18 ? kDataEnd : 0));
    const auto [handshake, length] = in(0);
    ASSERT_EQ(handshake, UsbHandshake::Ack);
    ASSERT_EQ(length, n);
    sent.insert(sent.end(), received.begin(), received.end());
    EXPECT_EQ(reg(Udc::EP0_CSR) & kInPktRdy, 0u) << "IN_PKT_RDY cleared once the packet is sent";
    EXPECT_EQ(reg(Udc::EP_INT_REG), 1u);
    set(Udc::EP_INT_REG, 1);
    EXPECT_EQ(in(0).first, UsbHandshake::Nak) << "no packet ready";
  }
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], i);
  EXPECT_EQ(reg(Udc::EP0_CSR), kDataEnd);
  // DATA_END ended an IN data stage, so the status stage runs the other way: an empty OUT packet.
  EXPECT_EQ(udc.out(0, 0, {}), UsbHandshake::Ack) << "the status stage";
  EXPECT_EQ(reg(Udc::EP0_CSR), 0u) << "DATA_END cleared at the status stage";
  // EP0_INT was cleared after the last data packet, so the bit seen here comes from the status
  // stage.
  EXPECT_EQ(reg(Udc::EP_INT_REG), 1u);

  ASSERT_EQ(udc.setup(0, kSetAddress), UsbHandshake::Ack);
  EXPECT_EQ(reg(Udc::EP0_CSR) & kSetupEnd, 0u) << "the last transfer ended: no SETUP_END";
  set(Udc::FUNC_ADDR_REG, 9 | 0x80);
  set(Udc::EP0_CSR, kServicedOut | kDataEnd);
  EXPECT_EQ(udc.address(), 0u) << "the new address waits for the status stage";
  EXPECT_EQ(in(0, 9).first, UsbHandshake::NoResponse);
  // This token is what completes the status stage, so it must still go to address 0 and come
  // before the address checks. A NAK would give length 0 too; the address change on the next line
  // shows that the stage really ended.
  EXPECT_EQ(in(0).second, 0u) << "the status stage: a zero-length packet";
  EXPECT_EQ(udc.address(), 9u);
  EXPECT_EQ(reg(Udc::FUNC_ADDR_REG), 9u) << "ADDR_UPDATE cleared by the controller";
  EXPECT_EQ(udc.setup(0, kGetDescriptor), UsbHandshake::NoResponse);
  // This transfer is deliberately left open at address 9 for the SETUP_END case that follows.
  EXPECT_EQ(udc.setup(9, kGetDescriptor), UsbHandshake::Ack);

  // A SETUP before the status stage cuts the transfer short: SETUP_END.
  set(Udc::EP0_CSR, kServicedOut);
  ASSERT_EQ(udc.setup(9, kSetAddress), UsbHandshake::Ack);
  // The value is 0x11: the cut-off transfer and the new packet are flagged together.
  // SERVICED_SETUP_END then clears only the first, leaving 0x01 for the new SETUP.
  EXPECT_EQ(reg(Udc::EP0_CSR), kSetupEnd | kOutPktRdy);
  set(Udc::EP0_CSR, kServicedSetupEnd);
  EXPECT_EQ(reg(Udc::EP0_CSR), kOutPktRdy);

  // The reset arrives with a SETUP still unread, so it must drop that packet's OUT_PKT_RDY along
  // with address 9.
  udc.bus_reset();
  EXPECT_EQ(udc.address(), 0u);
  EXPECT_EQ(reg(Udc::EP0_CSR), 0u);
  EXPECT_EQ(reg(Udc::USB_INT_REG), kResetInt);
  EXPECT_TRUE(diagnostics.mistakes().empty()) << mistakes();
}

TEST_F(UsbDeviceControllerTest, BulkEndpointsMovePacketsInTheirDirection) {
  set_at(1, Udc::MAXP_REG, 8);  // EP1 IN, 64-byte packets, AUTO_SET
  set(Udc::IN_CSR2_REG, kModeIn | kAutoSet);
  set_at(2, Udc::MAXP_REG, 8);  // EP2 OUT, AUTO_CLR
  set(Udc::IN_CSR2_REG, 0);
  set(Udc::OUT_CSR2_REG, kAutoClr);

  EXPECT_EQ(in(1).first, UsbHandshake::Nak);
  // The 64th byte reaches MAXP and completes the packet; the test itself never writes IN_PKT_RDY.
  write_bytes(1, 64, 0x40);
  EXPECT_EQ(at(1, Udc::IN_CSR1_REG), 1u) << "AUTO_SET: a full packet sets IN_PKT_RDY";
  EXPECT_EQ(in(1), std::make_pair(UsbHandshake::Ack, std::size_t{64}));
  EXPECT_EQ(received.front(), 0x40);
  EXPECT_EQ(reg(Udc::EP_INT_REG), 1u << 1);
  // The 64 bytes would fit MAXP, so the refusal can only be due to the direction.
  EXPECT_EQ(udc.out(0, 1, received), UsbHandshake::NoResponse) << "EP1 is IN";

  std::vector<std::uint8_t> packet(40);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 3);
  EXPECT_EQ(udc.out(0, 2, packet), UsbHandshake::Ack);
  // Two packets of 40 bytes would fit the 128-byte FIFO, so this NAK comes from OUT_PKT_RDY still
  // being set, not from a lack of room.
  EXPECT_EQ(udc.out(0, 2, packet), UsbHandshake::Nak) << "the FIFO holds the last packet";
  EXPECT_EQ(at(2, Udc::OUT_CSR1_REG), kOutPktRdy);
  EXPECT_EQ(read_packet(2), packet);
  EXPECT_EQ(at(2, Udc::OUT_CSR1_REG), 0u) << "AUTO_CLR: the packet read out clears OUT_PKT_RDY";
  EXPECT_EQ(in(2).first, UsbHandshake::NoResponse) << "EP2 is OUT";
  // The FIFO is empty again here, so the 65 bytes fail on MAXP alone. The Ack that follows shows
  // that the refused packet left nothing behind.
  EXPECT_EQ(udc.out(0, 2, std::vector<std::uint8_t>(65)), UsbHandshake::NoResponse) << "longer than MAXP";
  EXPECT_EQ(udc.out(0, 2, packet), UsbHandshake::Ack);
  EXPECT_EQ(reg(Udc::EP_INT_REG), (1u << 1) | (1u << 2));
  // Tokens refused on the bus are not driver mistakes. This has to be checked before the two
  // errors provoked below.
  EXPECT_TRUE(diagnostics.mistakes().empty()) << mistakes();

  set(Udc::OUT_CSR1_REG, kOutFlush);
  // The flush hits EP2, still selected by the last at(), and discards its 40 unread bytes, so this
  // read finds nothing and returns 0.
  EXPECT_EQ(reg(fifo(2)), 0u);
  EXPECT_NE(mistakes().find("EP2_FIFO_REG read with the FIFO empty"), std::string::npos) << mistakes();
  // Byte 129 is the first without room. EP3 has no AUTO_SET, so the bytes pile up past its 8-byte
  // MAXP.
  write_bytes(3, 129, 0);
  EXPECT_NE(mistakes().find("EP3_FIFO_REG written with the FIFO full (128 bytes)"), std::string::npos) << mistakes();
}

TEST_F(UsbDeviceControllerTest, DmaStartedIsReportedAsNotModelled) {
  set(Udc::EP1_DMA_CON + 0x0C, 0x40);
  set(Udc::EP1_DMA_CON, 0x01);
  // DMA_MODE_EN alone starts nothing; the report comes only once IN_DMA_RUN is set as well, with
  // 0x03.
  EXPECT_TRUE(diagnostics.not_modelled().empty());
  set(Udc::EP1_DMA_CON, 0x03);
  ASSERT_EQ(diagnostics.not_modelled().size(), 1u);
  EXPECT_NE(diagnostics.not_modelled()[0].find("EP1_DMA_CON starts a DMA transfer"), std::string::npos);
  // The count written earlier is unchanged, since no transfer runs to use it up.
  EXPECT_EQ(reg(Udc::EP1_DMA_CON + 0x0C), 0x40u);
}

TEST_F(UsbDeviceControllerTest, SnapshotKeepsATransferInFlight) {
  udc.setup(0, kGetDescriptor);
  set(Udc::INDEX_REG, 0);
  // The read is done for its side effect: it takes one byte off the FIFO, so the snapshot is made
  // in the middle of a packet.
  reg(fifo(0));  // one byte of the SETUP read
  set_at(4, Udc::MAXP_REG, 4);
  StateWriter out;
  udc.save(out);
  // A new controller starts with an empty FIFO and MAXP 1, so the values checked below can only
  // come from the loaded state.
  UsbDeviceController copy{interrupts, diagnostics};
  StateReader in(out.data(), "the USB device controller");
  copy.load(in);
  in.finish();
  EXPECT_EQ(copy.read(Udc::EP_INT_REG, 1), 1u);
  // INDEX_REG was 4 when the state was saved, so EP0 has to be selected before its count is read.
  copy.write(Udc::INDEX_REG, 1, 0);
  EXPECT_EQ(copy.read(Udc::OUT_FIFO_CNT1_REG, 1), 7u);
  // Of the 8 bytes 7 remain, and the next one is the second of the packet: reading goes on where
  // the original stopped.
  EXPECT_EQ(copy.read(fifo(0), 1), kGetDescriptor[1]);
  copy.write(Udc::INDEX_REG, 1, 4);
  EXPECT_EQ(copy.read(Udc::MAXP_REG, 1), 4u);
}

}  // namespace
}  // namespace vboard
