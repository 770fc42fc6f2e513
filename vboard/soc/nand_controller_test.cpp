/*
 * Drives the NAND controller through its registers as a boot loader or driver would, against a
 * simulated device, and checks values, timing, interrupts and the reports made. Board time moves
 * only when a test advances the scheduler, so busy periods can be observed exactly. The fixture
 * loads a patterned image and leaves the controller on and deselected. Tests that count reports
 * build their own device, controller and Diagnostics for each case, so that one case cannot affect
 * the next. Most tests end by checking that no guest mistake was reported.
 */
#include "soc/nand_controller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vboard {
namespace {

using NC = NandController;
// NFSTAT bits: ready, the nFCE pin (high when deselected) and the latched R/nB transition.
constexpr std::uint32_t kReady = 1u << 0, kNcePin = 1u << 1, kTransition = 1u << 2;
// 0x73 sets bits 0, 1, 4, 5 and 6: controller on, chip deselected, InitECC and both ECC locks;
// 0x71 differs in bit 1 alone. Bits 8 and 9 are 0 in both, which means rising-edge detection and
// no interrupt.
constexpr std::uint32_t kOnDeselected = 0x73, kOnSelected = 0x71;  // what the boot copy writes, then selects

class NandControllerTest : public testing::Test {
 protected:
  // Fills 300 raw pages with a pattern that depends on page and column, so data from a wrong place
  // shows up. Raw column 517, which is spare column 5, is 0xFF in each page, the value the boot
  // copy test takes for a good block.
  NandControllerTest() {
    std::vector<std::uint8_t> raw(300 * NandFlash::kPageRaw);
    for (std::size_t i = 0; i < raw.size(); ++i)
      raw[i] = i % NandFlash::kPageRaw == NandFlash::kPageData + 5 ? 0xFF : static_cast<std::uint8_t>(i / 528 + i);
    std::string error;
    EXPECT_TRUE(flash.load_image(raw, error)) << error;
    nand.write(NC::NFCONF, 4, 0x7770);
    nand.write(NC::NFCONT, 4, kOnDeselected);
  }
  void select() { nand.write(NC::NFCONT, 4, kOnSelected); }
  void deselect() { nand.write(NC::NFCONT, 4, kOnDeselected); }
  void cmd(std::uint8_t c) { nand.write(NC::NFCMMD, 1, c); }
  void addr(std::uint8_t a) { nand.write(NC::NFADDR, 1, a); }
  std::uint8_t data() { return static_cast<std::uint8_t>(nand.read(NC::NFDATA, 1)); }
  std::uint32_t status() { return nand.read(NC::NFSTAT, 4); }
  // Four address cycles: the column, then the page number with its low byte first. Page 400 goes
  // out as 0x90, 0x01, 0x00.
  void page_address(std::uint8_t column, unsigned page) {
    addr(column);
    for (int i = 0; i < 3; ++i) addr(static_cast<std::uint8_t>(page >> (8 * i)));
  }
  // Polls NFSTAT bit 0 as the firmware does, letting board time pass between reads.
  void wait_ready() {
    // The limit of 1000 polls, one microsecond apart, turns a ready line that never rises into a
    // failure instead of an endless loop. ASSERT_LT returns from this helper only; the calling
    // test goes on.
    for (int polls = 0; !(status() & kReady); ++polls) {
      ASSERT_LT(polls, 1000) << "R/nB stays low";
      scheduler.advance_to(scheduler.now() + kPicosPerMicro);
    }
  }
  // Reads the device's contents directly, past the controller, to give an independent expected
  // value.
  std::uint8_t raw_byte(unsigned page, unsigned column) { return flash.raw_page(page)[column]; }

  // The order matters: members are destroyed in reverse, and the controller's destructor still
  // uses the scheduler and the flash.
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  NandFlash flash;
  NandController nand{scheduler, flash, diagnostics};
};

TEST(NandControllerReset, StrapBitsFollowTheDeviceAndTheControllerIsOnAndDeselected) {
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  // Both expect TACLS 1 (0x1000) and the 512-byte page strap (0x4). The 0xEC76 device also has the
  // address-cycle strap (0x2); 0xEC75 needs three cycles and leaves it 0.
  for (const auto& [id, nfconf] : {std::pair{0xEC76, 0x1006u}, std::pair{0xEC75, 0x1004u}}) {
    NandFlash flash{static_cast<std::uint16_t>(id), 16};
    NandController nand{scheduler, flash, diagnostics};
    EXPECT_EQ(nand.read(NC::NFCONF, 4), nfconf) << std::hex << id;
    nand.write(NC::NFCONF, 4, 0x7770);
    // Bit 14 of 0x7770 is not writable and drops out, and the straps stay: 0x3776 for the first
    // device, 0x3774 for the second.
    EXPECT_EQ(nand.read(NC::NFCONF, 4), 0x3770u | (nfconf & 0x6u)) << "strap bits are read-only";
    EXPECT_EQ(nand.read(NC::NFCONT, 4), 0x3u);
    EXPECT_TRUE(nand.enabled());
    EXPECT_FALSE(nand.chip_selected());
    EXPECT_EQ(nand.read(NC::NFSTAT, 4), kReady | kNcePin);
  }
  EXPECT_TRUE(diagnostics.mistakes().empty());
}

TEST_F(NandControllerTest, ChipIdReadsThroughByteAndWordAccesses) {
  select();
  cmd(0x90);
  addr(0x00);
  EXPECT_EQ(data(), 0xEC);
  EXPECT_EQ(data(), 0x76);
  // A new read ID command starts the output again at the first ID byte, so the word read covers
  // the two bytes already seen and the two after them.
  cmd(0x90);
  addr(0x00);
  EXPECT_EQ(nand.read(NC::NFDATA, 4), 0xC0A576ECu) << "a word read moves four bytes, the first in bits 7:0";
  EXPECT_EQ(status() & kNcePin, 0u) << "nFCE low while selected";
  EXPECT_TRUE(diagnostics.mistakes().empty());
}

TEST_F(NandControllerTest, BootCopySequenceSkipsABadBlockAndSeesBusyTimes) {
  // Block 2 is pages 64 to 95, at 32 pages a block.
  flash.mark_bad(2);
  std::vector<unsigned> copied;
  for (unsigned page = 0; page < 256;) {
    if (page % 32 == 0) {  // the boot copy's bad-block test: spare column 5 of the block's first page
      select();
      // Command 0x50 addresses the spare area, so column 5 below is raw column 517.
      cmd(0x50);
      page_address(5, page);
      // No board time has passed since the last address cycle, so the device must still be busy.
      EXPECT_EQ(status() & kReady, 0u) << "page " << page << ": no busy time after the address";
      wait_ready();
      const std::uint8_t marker = data();
      cmd(0x00);
      deselect();
      if (marker != 0xFF) {
        page += 32;
        continue;
      }
    }
    select();
    cmd(0x00);
    page_address(0, page);
    // The other NFCONT bits are written back as read. InitECC itself reads as 0, so it has to be
    // set again for each page.
    nand.write(NC::NFCONT, 4, nand.read(NC::NFCONT, 4) | (1u << 4));  // initialise ECC
    // Waits through the device's own status byte, whose bit 6 means ready, instead of NFSTAT. Both
    // ECC locks are set, so the status bytes polled do not enter the codes.
    cmd(0x70);
    while (!(data() & 0x40)) scheduler.advance_to(scheduler.now() + kPicosPerMicro);
    // Returns the output from status to the loaded page without a new address. The loop below then
    // has to start at column 0, which shows that status reads do not use up page data.
    cmd(0x00);
    for (unsigned column = 0; column < 512; ++column)
      ASSERT_EQ(data(), raw_byte(page, column)) << "page " << page << " column " << column;
    deselect();
    copied.push_back(page++);
  }
  // 256 pages less the 32 of the bad block. Entry 63 is the last page before it, and entry 64
  // jumps to page 96, the first one after it.
  ASSERT_EQ(copied.size(), 224u);
  EXPECT_EQ(copied[63], 63u);
  EXPECT_EQ(copied[64], 96u) << "block 2 should be skipped whole";
  EXPECT_TRUE(diagnostics.mistakes().empty()) << diagnostics.mistakes().front();
}

TEST_F(NandControllerTest, ReadyTransitionIsDetectedOnTheChosenEdgeAndCleared) {
  int interrupts = 0;
  nand.on_interrupt = [&] { ++interrupts; };
  select();
  cmd(0x00);
  page_address(0, 3);
  // In rising-edge mode the start of the busy period must not set the transition bit.
  EXPECT_EQ(status() & (kReady | kTransition), 0u);
  // Advances exactly to the end of the load, where the scheduled rising edge falls due.
  scheduler.advance_to(scheduler.now() + NandFlash::kReadBusy);
  EXPECT_EQ(status() & (kReady | kTransition), kReady | kTransition) << "busy-to-ready edge should set NFSTAT bit 2";
  EXPECT_EQ(interrupts, 0) << "EnbRnBINT is off";
  nand.write(NC::NFSTAT, 4, kTransition);
  EXPECT_EQ(status() & kTransition, 0u) << "writing 1 should clear bit 2";

  nand.write(NC::NFCONT, 4, kOnSelected | (1u << 9));  // interrupt on the rising edge
  cmd(0x00);
  page_address(0, 4);
  scheduler.advance_to(scheduler.now() + NandFlash::kReadBusy);
  EXPECT_EQ(interrupts, 1);
  nand.write(NC::NFSTAT, 4, kTransition);

  // This value also leaves bit 9 clear, so the interrupt is off again for the falling-edge part.
  nand.write(NC::NFCONT, 4, kOnSelected | (1u << 8));  // falling edge
  cmd(0x00);
  page_address(0, 5);
  EXPECT_EQ(status() & kTransition, kTransition) << "ready-to-busy edge should set bit 2 in falling-edge mode";
  // Cleared while the device is still busy; otherwise the bit left by the falling edge would hide
  // whether the rising edge sets it.
  nand.write(NC::NFSTAT, 4, kTransition);
  scheduler.advance_to(scheduler.now() + NandFlash::kReadBusy);
  EXPECT_EQ(status() & kTransition, 0u) << "the rising edge must not count in falling-edge mode";
}

TEST_F(NandControllerTest, CyclesNeedTheControllerOnAndTheChipSelected) {
  struct Case {
    std::uint32_t nfcont;
    // 0x72 is off and deselected at once and must be reported as off; 0x73 is on but deselected.
    const char* expected;
  } cases[] = {{0x72, "NFCMMD: access with the NAND controller off"},
               {0x73, "NFCMMD: access with the chip deselected"}};
  for (const Case& c : cases) {
    Diagnostics diag{scheduler};
    NandFlash device;
    NandController controller{scheduler, device, diag};
    controller.write(NC::NFCONT, 4, c.nfcont);
    controller.write(NC::NFCMMD, 1, 0x90);
    ASSERT_EQ(diag.mistakes().size(), 1u) << c.expected;
    EXPECT_NE(diag.mistakes()[0].find(c.expected), std::string::npos) << diag.mistakes()[0];
    // With the bus now open, the read does reach the device. Had the 0x90 command got through
    // earlier, an ID byte would be waiting and the device would have nothing to complain about.
    controller.write(NC::NFCONT, 4, 0x71);
    controller.read(NC::NFDATA, 1);
    EXPECT_NE(diag.mistakes().back().find("nothing on the output"), std::string::npos)
        << "the read ID command should not have reached the device: " << diag.mistakes().back();
  }
}

TEST_F(NandControllerTest, GuestMistakesAreReported) {
  struct Case {
    std::uint32_t offset;
    unsigned size;
    bool is_write;
    std::uint32_t value;
    const char* expected;
    // Cases that name no notice expect a guest mistake.
    Notice notice = Notice::GuestMistake;
  } cases[] = {
      {NC::NFCONF, 1, true, 0, "NFCONF (+0x00): 1-byte access, register is 4-byte"},
      {NC::NFSTAT + 1, 1, false, 0, "1-byte read at unknown offset +0x21"},
      {0x40, 4, false, 0, "4-byte read at unknown offset +0x40"},
      {NC::NFMECC0, 4, true, 0, "NFMECC0 (+0x2C): write of 0x00000000 to a read-only register"},
      {NC::NFESTAT1, 4, true, 1, "NFESTAT1 (+0x28): write of 0x00000001 to a read-only register"},
      {NC::NFCONF, 4, true, 0x7771, "16-bit bus selected"},
      {NC::NFCONT, 4, true, 0x2003, "NAND lock is not modelled", Notice::NotModelled},
  };
  for (const Case& c : cases) {
    Diagnostics diag{scheduler};
    NandFlash device;
    NandController controller{scheduler, device, diag};
    if (c.is_write) {
      controller.write(c.offset, c.size, c.value);
    } else {
      controller.read(c.offset, c.size);
    }
    const std::vector<std::string>& kept = c.notice == Notice::NotModelled ? diag.not_modelled() : diag.mistakes();
    // The two lists together must hold one entry, so a second report of either kind fails the case
    // as well.
    ASSERT_EQ(diag.mistakes().size() + diag.not_modelled().size(), 1u) << c.expected;
    ASSERT_EQ(kept.size(), 1u) << c.expected << ": not reported as " << notice_label(c.notice);
    EXPECT_NE(kept[0].find(c.expected), std::string::npos) << kept[0];
  }
}

TEST_F(NandControllerTest, LockTightOnlyClearsOnReset) {
  nand.write(NC::NFCONT, 4, 0x2003);
  // This value has bit 13 clear, yet the bit must still read as set afterwards.
  nand.write(NC::NFCONT, 4, 0x0003);
  EXPECT_EQ(nand.read(NC::NFCONT, 4) & 0x2000u, 0x2000u);
  nand.reset();
  EXPECT_EQ(nand.read(NC::NFCONT, 4), 0x3u);
}

}  // namespace
}  // namespace vboard

namespace vboard {
namespace {

// A driver reads the spare bytes of a page to their end (the device starts loading the next page),
// deselects, then reads another page: the deselect ended the load, so the command is taken.
// The bad-block scan's two spare reads, with or without a deselect between them: either ends the
// sequential row read, and the second read is taken.
TEST_F(NandControllerTest, DeselectOrTheNextCommandEndsTheLoadOfTheNextPage) {
  for (const bool deselect_between : {true, false}) {
    SCOPED_TRACE(deselect_between ? "deselected between" : "kept selected");
    Diagnostics diag{scheduler};
    NandFlash device;
    // Shares the fixture's scheduler, so the destructor has to cancel a load still pending when
    // the iteration ends.
    NandController controller{scheduler, device, diag};
    controller.write(NC::NFCONT, 4, kOnSelected);
    controller.write(NC::NFCMMD, 1, 0x50);
    // Column 0 of page 0 in the spare area.
    for (std::uint8_t a : {0, 0, 0, 0}) controller.write(NC::NFADDR, 1, a);
    scheduler.advance_to(scheduler.now() + NandFlash::kReadBusy);
    // The last of these bytes ends the page, and the device at once starts to load page 1 without
    // a command.
    for (int i = 0; i < 4; ++i) controller.read(NC::NFDATA, 4);  // the 16 spare bytes
    EXPECT_FALSE(controller.read(NC::NFSTAT, 1) & kReady) << "loading page 1";
    if (deselect_between) {
      controller.write(NC::NFCONT, 4, kOnDeselected);
      // No board time has passed, so the ready line can only have risen because of the deselect.
      EXPECT_TRUE(controller.read(NC::NFSTAT, 1) & kReady) << "NFSTAT bit 0 in a byte read";
      controller.write(NC::NFCONT, 4, kOnSelected);
    }
    controller.write(NC::NFCMMD, 1, 0x50);
    // The second cycle is the low page byte, so this asks for page 1.
    for (std::uint8_t a : {0, 1, 0, 0}) controller.write(NC::NFADDR, 1, a);
    // A busy device here shows that the command and address were taken, both after a deselect and
    // straight after the sequential load.
    EXPECT_FALSE(controller.read(NC::NFSTAT, 1) & kReady) << "loading page 1 as asked";
    EXPECT_TRUE(diag.mistakes().empty()) << diag.mistakes()[0];
  }
}

// The ECC generators on the bytes that pass through NFDATA, as Linux's driver uses them: InitECC,
// 512 data bytes read (or written) with the main ECC unlocked, NFMECC0, then the spare bytes.
TEST_F(NandControllerTest, MainEccCoversTheDataBytesReadWhileUnlocked) {
  // kUnlocked is 0x11: on, selected, neither ECC locked. Bit 4 of kOnSelected is still in it, so
  // writing it restarts the codes too.
  constexpr std::uint32_t kUnlocked = kOnSelected & ~0x60u, kInitEcc = 1u << 4;
  const unsigned page = 7;
  const std::uint8_t* raw = flash.raw_page(page);
  // Computed straight from the device's contents, so it does not depend on what passed through
  // NFDATA.
  const std::uint32_t expected = page_ecc({raw, NandFlash::kPageData});
  nand.write(NC::NFCONT, 4, kUnlocked);
  cmd(0x00);
  page_address(0, page);
  wait_ready();
  nand.write(NC::NFCONT, 4, kUnlocked | kInitEcc);
  EXPECT_EQ(nand.read(NC::NFMECC0, 4), 0xFFFFFFu) << "InitECC: the code of no bytes";
  for (unsigned word = 0; word < NandFlash::kPageData / 4; ++word) nand.read(NC::NFDATA, 4);
  EXPECT_EQ(nand.read(NC::NFMECC0, 4), expected) << std::hex << "word reads: four bytes each";
  EXPECT_EQ(nand.read(NC::NFMECC1, 4), 0u) << "no upper byte lane on the 8-bit bus";

  // Locked, the spare bytes leave the main code alone and go into the spare code.
  nand.write(NC::NFCONT, 4, (kOnSelected & ~0x40u) | kInitEcc);
  EXPECT_EQ(nand.read(NC::NFSECC, 4), 0x3FFFu);
  // The output simply runs on from the data area into the 16 spare bytes, so no new command or
  // address is needed.
  for (unsigned column = 0; column < NandFlash::kPageSpare; ++column) data();
  NandEcc spare(kSpareEccAddressBits);
  spare.init();
  for (unsigned column = 0; column < NandFlash::kPageSpare; ++column) spare.add(raw[NandFlash::kPageData + column]);
  EXPECT_EQ(nand.read(NC::NFSECC, 4), spare.code()) << std::hex;
  EXPECT_EQ(nand.read(NC::NFMECC0, 4), 0xFFFFFFu) << "InitECC starts both codes; the main one stayed locked";
  deselect();

  // Program: the bytes written go through the same generator.
  nand.write(NC::NFCONT, 4, kUnlocked);
  cmd(0x80);
  // Page 400 lies beyond the 300 pages of the loaded image. No command follows the data; the check
  // needs nothing more than the bytes passing through NFDATA.
  page_address(0, 400);
  nand.write(NC::NFCONT, 4, kUnlocked | kInitEcc);
  for (unsigned column = 0; column < NandFlash::kPageData; ++column) nand.write(NC::NFDATA, 1, raw[column]);
  EXPECT_EQ(nand.read(NC::NFMECC0, 4), expected) << std::hex;
  EXPECT_TRUE(diagnostics.mistakes().empty()) << diagnostics.mistakes().front();
}

// NFESTAT0 compares the code stored in NFMECCD0/1 (and NFSECCD) with the one computed: a page
// with one bit flipped since its code was stored shows where.
TEST_F(NandControllerTest, EccStatusLocatesOneFlippedBit) {
  constexpr std::uint32_t kUnlocked = kOnSelected & ~0x60u, kInitEcc = 1u << 4;
  // The expected value is result 1 in bits 1:0, the bit number from bit 4 and the byte number from
  // bit 7; byte 0x1A5 bit 6 gives 0xD2E1.
  struct Case {
    const char* name;
    std::size_t flip_column;  // past the data: nothing flipped
    unsigned flip_bit;
    std::uint32_t expected;  // NFESTAT0
  } cases[] = {
      {"no error", 512, 0, 0},
      {"byte 0 bit 0", 0, 0, 1},
      {"byte 0x1A5 bit 6", 0x1A5, 6, 1 | 6u << 4 | 0x1A5u << 7},
      {"byte 511 bit 7", 511, 7, 1 | 7u << 4 | 511u << 7},
  };
  const unsigned page = 9;
  // Copied out first, because each case loads a new image into the same device.
  std::vector<std::uint8_t> written(flash.raw_page(page), flash.raw_page(page) + NandFlash::kPageRaw);
  // The code of the unchanged data, which stands for the one written along with the page before
  // the bit flipped.
  const std::uint32_t stored = page_ecc({written.data(), NandFlash::kPageData});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> raw(written);
    if (c.flip_column < NandFlash::kPageData) raw[c.flip_column] ^= static_cast<std::uint8_t>(1u << c.flip_bit);
    // Ten pages are just enough to reach page 9; the others stay 0xFF.
    std::vector<std::uint8_t> image(10 * NandFlash::kPageRaw, 0xFF);
    std::copy(raw.begin(), raw.end(), image.begin() + page * NandFlash::kPageRaw);
    std::string error;
    ASSERT_TRUE(flash.load_image(image, error)) << error;
    nand.write(NC::NFCONT, 4, kUnlocked);
    cmd(0x00);
    page_address(0, page);
    wait_ready();
    nand.write(NC::NFCONT, 4, kUnlocked | kInitEcc);
    for (unsigned column = 0; column < NandFlash::kPageData; ++column) data();
    // Spreads the code over the registers: 0xCCBBAA goes in as 0x00BB00AA here and 0xCC in
    // NFMECCD1.
    nand.write(NC::NFMECCD0, 4, (stored & 0xFF) | (stored >> 8 & 0xFF) << 16);
    nand.write(NC::NFMECCD1, 4, stored >> 16 & 0xFF);
    // The spare generator was unlocked as well and has taken the same 512 bytes. Storing its own
    // code back makes the spare comparison clean, so the main result stands alone in NFESTAT0.
    const std::uint32_t spare_code = nand.read(NC::NFSECC, 4);
    nand.write(NC::NFSECCD, 4, (spare_code & 0xFF) | (spare_code >> 8 & 0xFF) << 16);
    EXPECT_EQ(nand.read(NC::NFESTAT0, 4), c.expected) << std::hex;
    if (c.flip_column >= NandFlash::kPageData) {  // one bit of the stored spare code wrong instead
      // Flips the lowest bit of the register's high byte, which is bit 8 of the stored code. A
      // single wrong code bit matches no data error, so the spare result must be 3, in bits 3:2.
      nand.write(NC::NFSECCD, 4, nand.read(NC::NFSECCD, 4) ^ 0x10000);
      EXPECT_EQ(nand.read(NC::NFESTAT0, 4), 3u << 2) << "an error in the spare code itself";
    }
    deselect();  // NFCONT 0x73 also initialises the ECC
  }
  EXPECT_TRUE(diagnostics.mistakes().empty()) << diagnostics.mistakes().front();
}

}  // namespace
}  // namespace vboard
