/*
 * Drives the controller model through its index and data ports as a driver would, on simulated
 * time that moves when a test advances it. The callbacks keep the INT pin's level and the frames
 * sent, so a test sets registers, advances past the wire or EEPROM time and checks the results.
 * Accesses can change state (a ROCR read clears it, memory commands move a pointer), so their
 * order matters.
 */
#include "soc/dm9000.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vboard {
namespace {

using D = Dm9000;

class Dm9000Test : public testing::Test {
 protected:
  // chip is built from scheduler and diag, so it must stay declared below them. The callbacks are
  // set once it exists: what it signals in its constructor goes unrecorded.
  Dm9000Test() {
    chip.on_interrupt = [this](bool level) { pin = level; };
    chip.on_transmit = [this](std::span<const std::uint8_t> f) { sent.emplace_back(f.begin(), f.end()); };
  }
  void iow(std::uint8_t reg, std::uint8_t value) {
    chip.write(D::kIndexPort, 1, reg);
    chip.write(D::kDataPort, 1, value);
  }
  std::uint8_t ior(std::uint8_t reg) {
    chip.write(D::kIndexPort, 1, reg);
    return static_cast<std::uint8_t>(chip.read(D::kDataPort, 1));
  }
  // 0x40 puts PHY address 1 above the register number. EPCR 0x0C is the read command 0x04 with the
  // PHY selected instead of the EEPROM. The data is fetched without advancing time, so this counts
  // on EPDR being filled at the command.
  std::uint16_t phy(unsigned reg) {
    iow(D::EPAR, static_cast<std::uint8_t>(0x40 | reg));
    iow(D::EPCR, 0x0C);
    return static_cast<std::uint16_t>(ior(D::EPDRH) << 8 | ior(D::EPDRL));
  }
  // What Linux's open does: PHY powered, receiver on for its own address and broadcast.
  void bring_up() {
    iow(D::GPR, 0);
    iow(D::MAR + 7, 0x80);  // the hash bit of the broadcast address
    iow(D::IMR, 0x83);
    iow(D::RCR, 0x01);
  }
  void advance(Picos by) { scheduler.advance_to(scheduler.now() + by); }
  std::vector<std::uint8_t> frame(std::size_t size, std::uint8_t first = 0xFF) {
    std::vector<std::uint8_t> f(size, 0x5A);
    std::fill_n(f.begin(), 6, first);
    if (first != 0xFF) std::copy_n(mac.begin(), 6, f.begin());
    return f;
  }

  Scheduler scheduler;
  Diagnostics diag{scheduler};
  D::Mac mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  Dm9000 chip{scheduler, diag, mac};
  bool pin = false;
  std::vector<std::vector<std::uint8_t>> sent;
};

TEST_F(Dm9000Test, IdentityAndTheEepromAddressInPar) {
  const struct {
    std::uint8_t reg, value;
  } cases[] = {{D::VIDL, 0x46}, {D::VIDH, 0x0A},    {D::PIDL, 0x00},
               {D::PIDH, 0x90}, {D::CHIPR, 0x19},   {D::ISR, 0x00},  // bits 7:6, the 16-bit bus
               {D::PAR, 0x02},  {D::PAR + 5, 0x55}, {D::GPR, 0x01}};
  for (const auto& c : cases) EXPECT_EQ(ior(c.reg), c.value) << "register " << std::hex << int{c.reg};
  iow(D::EPAR, 1);
  iow(D::EPCR, 0x04);  // EEPROM word 1
  EXPECT_EQ(ior(D::EPCR) & 1, 1) << "ERRE while the EEPROM is read";
  advance(200 * kPicosPerMicro);
  EXPECT_EQ(ior(D::EPCR) & 1, 0);
  EXPECT_EQ(ior(D::EPDRL), 0x22);
  EXPECT_EQ(ior(D::EPDRH), 0x33);
}

TEST_F(Dm9000Test, PhyLinkFollowsTheCableAndThePhyPower) {
  const struct {
    bool cable, powered;
    std::uint16_t bmsr_link;
    std::uint8_t nsr_link;
  } cases[] = {{false, false, 0, 0}, {true, false, 0, 0}, {false, true, 0, 0}, {true, true, 0x24, 0x40}};
  // The rows run on one chip and their order matters: the link is up in the last row alone, and
  // the checks after the loop use that state.
  for (const auto& c : cases) {
    chip.set_cable(c.cable);
    iow(D::GPR, c.powered ? 0 : 1);
    EXPECT_EQ(phy(1) & 0x24, c.bmsr_link) << "BMSR, cable " << c.cable << " powered " << c.powered;
    EXPECT_EQ(ior(D::NSR) & 0x40, c.nsr_link) << "NSR.LINKST";
  }
  EXPECT_EQ(phy(2), 0x0181) << "PHYID1";
  EXPECT_EQ(phy(5), 0x45E1) << "the link partner's abilities";
  EXPECT_NE(ior(D::ISR) & 0x20, 0) << "link changes are in ISR.LNKCHG";
  iow(D::EPAR, 0x80 | 1);  // PHY address 2: nobody there
  iow(D::EPCR, 0x0C);
  ASSERT_EQ(diag.mistakes().size(), 1u);
  EXPECT_NE(diag.mistakes()[0].find("internal PHY answers at 1"), std::string::npos) << diag.mistakes()[0];
}

TEST_F(Dm9000Test, TransmitTakesItsWireTimeThenRaisesPtsAndTheIntPin) {
  chip.set_cable(true);
  bring_up();
  const std::vector<std::uint8_t> payload = frame(100, 0x33);
  chip.write(D::kIndexPort, 1, D::MWCMD);
  // MWCMD advances the write pointer by itself, so the index is set once, before the loop. Two
  // bytes go per access, low byte first, so an odd size would read past the payload's end.
  for (std::size_t i = 0; i < payload.size(); i += 2)
    chip.write(D::kDataPort, 2, static_cast<std::uint32_t>(payload[i] | payload[i + 1] << 8));
  iow(D::TXPLL, 100);
  iow(D::TXPLH, 0);
  iow(D::TCR, 1);
  // Preamble 8, frame 100, FCS 4 and gap 12 make 124 byte times of 80 ns, or 9.92 us. The checks
  // stand one picosecond before that end and on it.
  const Picos wire = (8 + 100 + 4 + 12) * 80 * kPicosPerNano;  // 100 Mbit/s
  advance(wire - 1);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(pin);
  EXPECT_EQ(ior(D::TCR) & 1, 1) << "TXREQ until the frame has left";
  advance(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], payload);
  EXPECT_TRUE(pin) << "ISR.PTS with IMR.PTM drives INT";
  EXPECT_EQ(ior(D::NSR) & 0x0C, 0x04) << "TX1END";
  iow(D::ISR, 0x02);
  EXPECT_FALSE(pin) << "writing 1 clears PTS";
  EXPECT_EQ(ior(D::TRPAL), 100) << "the TX pointer moved past the frame";
}

TEST_F(Dm9000Test, ReceiveFiltersStoresTheFrameAsTheChipDoesAndDropsWhatDoesNotFit) {
  chip.set_cable(true);
  bring_up();
  const struct {
    const char* what;
    std::uint8_t first;
    bool stored;
  } filter[] = {{"broadcast, through the hash", 0xFF, true},
                {"own address", 0x02, true},
                {"another station", 0x04, false},
                {"multicast not in the hash", 0x01, false}};
  for (const auto& c : filter) {
    // A stored frame moves the RX write pointer, a filtered one leaves it.
    const unsigned before = ior(D::RWPAL) | ior(D::RWPAH) << 8;
    std::vector<std::uint8_t> f = frame(64, c.first);
    if (c.first == 0x04 || c.first == 0x01) f[1] = 0x99;
    chip.arrive(f);
    advance(kPicosPerMilli);
    const unsigned after = ior(D::RWPAL) | ior(D::RWPAH) << 8;
    EXPECT_EQ(after != before, c.stored) << c.what;
  }
  // The first frame as the driver reads it: ready byte, status, length with the FCS, data.
  EXPECT_EQ(ior(D::MRCMDX), 0x01);
  // MRCMDX left the read pointer in place, so MRCMD yields the ready byte again, as the low half
  // of 0x4001 with status 0x40 above it. This is the broadcast row's frame, so that row must stay
  // first.
  chip.write(D::kIndexPort, 1, D::MRCMD);
  EXPECT_EQ(chip.read(D::kDataPort, 2), 0x4001u) << "ready, status (RSR.MF: a group address)";
  EXPECT_EQ(chip.read(D::kDataPort, 2), 68u) << "64 bytes and the FCS";
  EXPECT_NE(ior(D::ISR) & 0x01, 0) << "ISR.PRS";
  // Nobody reads: frames fill the 13 KB RX SRAM and the next ones are dropped and counted.
  for (int i = 0; i < 20; ++i) chip.arrive(frame(1000));
  advance(100 * kPicosPerMilli);
  // 13,312 bytes of RX SRAM hold the two 72-byte frames and 13 of 1,008 bytes (header and FCS).
  EXPECT_EQ(chip.rx_overflow_drops(), 7u);
  EXPECT_EQ(ior(D::ROCR), 7) << "the overflow counter";
  EXPECT_EQ(ior(D::ROCR), 0) << "ROCR clears when read";
  EXPECT_NE(ior(D::ISR) & 0x04, 0) << "ISR.ROS";
  EXPECT_EQ(chip.cable_drops(), 0u);
  // The cable queue is bounded too: a burst beyond it is dropped before the wire.
  for (std::size_t i = 0; i < D::kCableQueue + 10; ++i) chip.arrive(frame(60, 0x04));
  // No time passes during the burst and the queue was empty, so 64 of the 74 frames wait, the one
  // on the wire included.
  EXPECT_EQ(chip.cable_drops(), 10u);
}

}  // namespace
}  // namespace vboard
