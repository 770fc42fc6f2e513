/*
 * Drives the flash device through the same command, address and data cycles the controller uses,
 * and compares the bytes, the ready line and the reports with what a patterned image should give.
 * The fixture loads that image and collects the reports in `mistakes`, so a test can demand
 * silence or exactly one message. Time is the plain number `now`: nothing moves it but the test,
 * which adds a busy time when the device should become ready. Tests with several cases run them on
 * one device, so each case must leave it, or have it put, in a state the next can start from.
 */
#include "soc/nand_flash.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vboard {
namespace {

constexpr unsigned kRaw = NandFlash::kPageRaw;

// A raw image whose byte at (page, column) tells both apart (also columns 256 apart), so misplaced
// data shows.
std::uint8_t pattern(std::size_t page, std::size_t column) {
  // The 101 keeps the two halves of a page apart, since the sum is cut to 8 bits. On page 40,
  // column 10 gives 290, stored as 34, and column 266 gives 647, stored as 135; without the extra
  // term both would be 34.
  return static_cast<std::uint8_t>(page * 7 + column + column / 256 * 101);
}
std::vector<std::uint8_t> patterned_image(unsigned pages) {
  std::vector<std::uint8_t> raw(std::size_t{pages} * kRaw);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = pattern(i / kRaw, i % kRaw);
  return raw;
}

class NandFlashTest : public testing::Test {
 protected:
  // The 80 pages fill blocks 0 and 1 and half of block 2, so tests that compare with pattern()
  // must stay on pages 0-79. EXPECT is used because the ASSERT macros cannot return from a
  // constructor.
  NandFlashTest() {
    flash.on_mistake = [this](const std::string& what) { mistakes.push_back(what); };
    std::string error;
    EXPECT_TRUE(flash.load_image(patterned_image(80), error)) << error;
  }
  // Command, column, then the page's row bytes (3 on this four-cycle device).
  void start_read(std::uint8_t cmd, std::uint8_t column, unsigned page) {
    flash.command(cmd, now);
    flash.address(column, now);
    // Row bytes go lowest first: page 70 is sent as 70, 0, 0 and page 0x20000 as 0, 0, 2. The last
    // one starts the page load, so the device is busy when start_read returns.
    for (unsigned i = 0; i < 3; ++i) flash.address(static_cast<std::uint8_t>(page >> (8 * i)), now);
  }
  std::uint8_t data() { return flash.read_data(now); }

  NandFlash flash;  // 0xEC76, 64 MB
  Picos now = 1000;
  std::vector<std::string> mistakes;
};

TEST(NandFlashImage, LoadRejectsPartialPagesAndImagesLargerThanTheDevice) {
  // Two blocks make 64 pages, so an image of 65 pages is the smallest whole-page one that is too
  // large, and page 64 is the first for which raw_page() gives nullptr.
  NandFlash small{0xEC76, 2};
  std::string error;
  EXPECT_FALSE(small.load_image(std::vector<std::uint8_t>(kRaw + 1, 0), error));
  EXPECT_NE(error.find("not a whole number of 528-byte pages"), std::string::npos) << error;
  EXPECT_FALSE(small.load_image(std::vector<std::uint8_t>(65 * kRaw, 0), error));
  EXPECT_NE(error.find("does not fit the device's 64 pages"), std::string::npos) << error;
  ASSERT_TRUE(small.load_image(std::vector<std::uint8_t>(3 * kRaw, 0x11), error)) << error;
  EXPECT_EQ(small.raw_page(2)[kRaw - 1], 0x11);
  EXPECT_EQ(small.raw_page(3)[0], 0xFF) << "pages after a short image should be erased";
  EXPECT_EQ(small.raw_page(64), nullptr);
  EXPECT_THROW(NandFlash(0xEC76, 0), std::invalid_argument);
}

TEST(NandFlashImage, OnlyTheFirstPageMarkerMakesABlockBad) {
  NandFlash flash;
  // 96 pages cover blocks 0-2. Page 65 is block 2's second page, and its marker must not count
  // until mark_bad() writes one in page 64, the block's first.
  std::vector<std::uint8_t> raw(96 * kRaw, 0xFF);
  raw[65 * kRaw + NandFlash::kPageData + 5] = 0x00;  // a marker in block 2's second page
  std::string error;
  ASSERT_TRUE(flash.load_image(raw, error)) << error;
  EXPECT_FALSE(flash.block_is_bad(2));
  ASSERT_TRUE(flash.mark_bad(2));
  EXPECT_EQ(flash.raw_page(64)[NandFlash::kPageData + 5], 0x00);
  EXPECT_TRUE(flash.block_is_bad(2));
  EXPECT_FALSE(flash.block_is_bad(3));
  EXPECT_FALSE(flash.mark_bad(4096)) << "block 4096 is beyond a 4096-block device";
  EXPECT_EQ(NandFlash::standard_blocks(0xEC75), 2048u);
  EXPECT_EQ(NandFlash::standard_blocks(0x1234), 0u);
}

TEST_F(NandFlashTest, ReadIdGivesMakerDeviceAndFurtherBytes) {
  flash.command(0x90, now);
  flash.address(0x00, now);
  EXPECT_TRUE(flash.ready(now)) << "read ID has no busy time";
  std::vector<std::uint8_t> id;
  // The fifth read shows the wrap: after four ID bytes the output starts again at the maker code.
  for (int i = 0; i < 5; ++i) id.push_back(data());
  EXPECT_EQ(id, (std::vector<std::uint8_t>{0xEC, 0x76, 0xA5, 0xC0, 0xEC}));
  EXPECT_TRUE(mistakes.empty());
}

TEST(NandFlashAddress, PageReadStartsAfterTheLastAddressCycleOfTheDevice) {
  struct Case {
    std::uint16_t id;
    unsigned row_bytes;
  } cases[] = {{0xEC73, 2}, {0xEC75, 2}, {0xEC76, 3}, {0xEC79, 3}, {0x9876, 3}};
  for (const Case& c : cases) {
    NandFlash flash{c.id, 1024};
    EXPECT_EQ(flash.three_address_cycles(), c.row_bytes == 2) << std::hex << c.id;
    flash.command(0x00, 0);
    // The loop sends the column and all row bytes but the last. For 0xEC73 that is two cycles, and
    // the third, sent after the loop, must start the load.
    for (unsigned cycle = 0; cycle < c.row_bytes; ++cycle) {
      flash.address(0, 0);
      EXPECT_TRUE(flash.ready(0)) << std::hex << c.id << ": busy before the last address cycle";
    }
    flash.address(0, 0);
    EXPECT_FALSE(flash.ready(0)) << std::hex << c.id << ": no page load after " << c.row_bytes << " row bytes";
    EXPECT_FALSE(flash.ready(NandFlash::kReadBusy - 1));
    EXPECT_TRUE(flash.ready(NandFlash::kReadBusy));
  }
}

TEST_F(NandFlashTest, StatusPollDuringAPageLoadThenReadResumesAtTheColumn) {
  // The firmware's page load: 0x00, address, 0x70 until ready, 0x00, 512 data reads.
  start_read(0x00, 0, 37);
  flash.command(0x70, now);
  EXPECT_EQ(data(), 0x80) << "status while busy: not protected, not ready";
  now += NandFlash::kReadBusy;
  EXPECT_EQ(data(), 0xC0) << "status stays on the output and shows ready";
  // A read command with no address after it takes the output from the status back to the page
  // register. The status reads must not have used up any column, so the data starts at column 0.
  flash.command(0x00, now);
  for (unsigned column = 0; column < 512; ++column) ASSERT_EQ(data(), pattern(37, column)) << "column " << column;
  EXPECT_TRUE(mistakes.empty());
}

TEST_F(NandFlashTest, ReadPointersSelectTheAreaAndSequentialReadsGoOnInTheNextPage) {
  struct Case {
    std::uint8_t cmd, column;
    // 0x01 adds 256 to the column (10 becomes 266) and 0x50 adds 512. The last case shows that
    // 0x50 uses just the low four column bits: 0x25 counts as 5 and gives 517.
    unsigned first_column, next_page_column;
  } cases[] = {{0x00, 10, 10, 0}, {0x01, 10, 266, 0}, {0x50, 5, 517, 512}, {0x50, 0x25, 517, 512}};
  for (const Case& c : cases) {
    start_read(c.cmd, c.column, 40);
    now += NandFlash::kReadBusy;
    ASSERT_EQ(data(), pattern(40, c.first_column)) << "command " << int{c.cmd};
    for (unsigned column = c.first_column + 1; column < kRaw; ++column) ASSERT_EQ(data(), pattern(40, column));
    EXPECT_FALSE(flash.ready(now)) << "running past column 527 should load page 41";
    // This read comes while page 41 is loading. It must be reported once and must not consume a
    // byte, as the next read after the wait still expects the first column of the area.
    data();
    ASSERT_EQ(mistakes.size(), 1u);
    EXPECT_NE(mistakes[0].find("busy"), std::string::npos) << mistakes[0];
    mistakes.clear();
    now += NandFlash::kReadBusy;
    EXPECT_EQ(data(), pattern(41, c.next_page_column)) << "command " << int{c.cmd};
  }
}

// What the device does with the host's next cycle while it is busy, by what made it busy.
TEST_F(NandFlashTest, BusyRuleTakesOnlyStatusAndResetExceptDuringASequentialRowRead) {
  // Reads the 16 spare bytes of `page`. Taking the last one starts the load of the next page, so
  // the device is left busy with a sequential row read, not with a load the host addressed.
  const auto read_to_the_end_of = [this](unsigned page) {
    start_read(0x50, 0, page);
    now += NandFlash::kReadBusy;
    for (unsigned column = NandFlash::kPageData; column < kRaw; ++column) data();
  };
  struct Case {
    const char* what;
    std::function<void()> busy;  // leaves the device busy
    std::function<void()> next;  // the host's next cycles
    const char* mistake;         // the report, or nullptr for none
    bool ready_at_once;          // R/nB high right after `next`
    int first_byte;              // what the next data read gives once ready (-1: not checked)
  } cases[] = {
      {"bad-block scan: the spare read of page 1 after page 0's spare bytes", [&] { read_to_the_end_of(64); },
       [&] { start_read(0x50, 0, 65); }, nullptr, false, pattern(65, 512)},
      {"a read elsewhere ends the sequential row read", [&] { read_to_the_end_of(64); },
       [&] { start_read(0x00, 3, 70); }, nullptr, false, pattern(70, 3)},
      {"status during the sequential row read: busy, the load goes on", [&] { read_to_the_end_of(64); },
       [&] { flash.command(0x70, now); }, nullptr, false, 0xC0},
      {"nCE high ends the sequential row read at once", [&] { read_to_the_end_of(64); },
       [&] { EXPECT_TRUE(flash.deselected(now)); }, nullptr, true, -1},
      {"a command during a page load the host asked for is ignored", [&] { start_read(0x00, 0, 20); },
       [&] { flash.command(0x90, now); }, "command 0x90 while the device is busy", false, pattern(20, 0)},
      {"an address cycle during a page load is ignored", [&] { start_read(0x00, 0, 20); },
       [&] { flash.address(0, now); }, "address cycle 0x00 while the device is busy", false, pattern(20, 0)},
      {"a read command during a program is ignored",
       [&] {
         // Column 0 of page 72, with no data byte before the confirm: the case needs just the busy
         // time of a program.
         flash.command(0x80, now);
         for (std::uint8_t a : {0, 72, 0, 0}) flash.address(a, now);
         flash.command(0x10, now);
       },
       [&] { flash.command(0x00, now); }, "command 0x00 while the device is busy", false, -1},
      {"reset during a page load is taken", [&] { start_read(0x00, 0, 20); }, [&] { flash.command(0xFF, now); },
       nullptr, false, -1},
  };
  for (const Case& c : cases) {
    flash.reset_device();
    // Moves on by the longest of the device's busy times, so no case starts inside the busy time
    // of the one before.
    now += NandFlash::kEraseBusy;
    c.busy();
    ASSERT_FALSE(flash.ready(now)) << c.what << ": the set-up should leave the device busy";
    // Drops whatever the set-up reported, so the count below belongs to `next` alone.
    mistakes.clear();
    c.next();
    if (c.mistake == nullptr) {
      EXPECT_TRUE(mistakes.empty()) << c.what << ": " << mistakes.front();
    } else {
      ASSERT_EQ(mistakes.size(), 1u) << c.what;
      EXPECT_NE(mistakes[0].find(c.mistake), std::string::npos) << c.what << ": " << mistakes[0];
    }
    EXPECT_EQ(flash.ready(now), c.ready_at_once) << c.what;
    // 200 microseconds outlast a page load (12) and a reset (5), so the first byte is read from a
    // ready device. In the status case that byte is 0xC0, because status stays on the output.
    now += NandFlash::kProgramBusy;
    if (c.first_byte >= 0) EXPECT_EQ(data(), c.first_byte) << c.what;
  }
}

TEST_F(NandFlashTest, ProgramClearsBitsAndEraseSetsTheBlockBack) {
  flash.command(0x80, now);
  for (std::uint8_t a : {0, 64, 0, 0}) flash.address(a, now);  // page 64, column 0
  flash.write_data(0x0F, now);
  flash.write_data(0xF0, now);
  flash.command(0x10, now);
  EXPECT_FALSE(flash.ready(now + NandFlash::kProgramBusy - 1));
  EXPECT_TRUE(flash.ready(now + NandFlash::kProgramBusy));
  now += NandFlash::kProgramBusy;
  // Page 64 holds 0xC0 in column 0 and 0xC1 in column 1. Programming 0x0F and 0xF0 must leave 0x00
  // and 0xC0; a device that simply stored the bytes would show 0x0F and 0xF0.
  EXPECT_EQ(flash.raw_page(64)[0], pattern(64, 0) & 0x0F) << "programming can only clear bits";
  EXPECT_EQ(flash.raw_page(64)[1], pattern(64, 1) & 0xF0);
  EXPECT_EQ(flash.raw_page(64)[2], pattern(64, 2)) << "bytes not loaded stay as they were";

  // An erase takes row bytes without a column. Page 40 lies in block 1, so pages 32-63 go and the
  // neighbours 31 and 64 must keep their data.
  flash.command(0x60, now);
  for (std::uint8_t a : {40, 0, 0}) flash.address(a, now);  // any page of block 1
  flash.command(0xD0, now);
  EXPECT_FALSE(flash.ready(now + NandFlash::kEraseBusy - 1));
  now += NandFlash::kEraseBusy;
  for (unsigned page = 32; page < 64; ++page) ASSERT_EQ(flash.raw_page(page)[100], 0xFF) << "page " << page;
  EXPECT_EQ(flash.raw_page(31)[100], pattern(31, 100)) << "erase went below its block";
  EXPECT_EQ(flash.raw_page(64)[100], pattern(64, 100)) << "erase went beyond its block";

  // 0x01 points at the second half for one operation only: a program after it starts in area A.
  start_read(0x01, 0, 70);
  now += NandFlash::kReadBusy;
  flash.command(0x80, now);
  for (std::uint8_t a : {0, 70, 0, 0}) flash.address(a, now);
  flash.write_data(0x00, now);
  flash.command(0x10, now);
  now += NandFlash::kProgramBusy;
  // Had the pointer stayed in area B, the zero would have landed in column 256, which holds 79
  // here, and column 0 would still hold 234.
  EXPECT_EQ(flash.raw_page(70)[0], 0x00);
  EXPECT_EQ(flash.raw_page(70)[256], pattern(70, 256));
  EXPECT_TRUE(mistakes.empty());
}

TEST_F(NandFlashTest, BusCyclesOutOfSequenceAreReported) {
  struct Case {
    const char* expected;
    std::function<void()> cycles;
  } cases[] = {
      {"command 0x35 is not supported", [this] { flash.command(0x35, now); }},
      {"no command expecting an address", [this] { flash.address(1, now); }},
      {"nothing on the output", [this] { flash.read_data(now); }},
      {"outside a program sequence", [this] { flash.write_data(1, now); }},
      {"erase confirm (0xD0) without", [this] { flash.command(0xD0, now); }},
      {"while the device is busy",
       [this] {
         start_read(0x00, 0, 1);
         // The load started just above is still running, as `now` has not moved, so this command
         // is refused.
         flash.command(0x90, now);
       }},
      {"beyond the device", [this] { start_read(0x00, 0, 0x20000); }},
  };
  for (const Case& c : cases) {
    // The clock stands still in this test, so the reset is what ends a busy time or a half-sent
    // sequence. Without it the last case, which asks for the first page past the 131072 of the
    // device, would also be reported as busy.
    flash.reset_device();
    mistakes.clear();
    c.cycles();
    ASSERT_EQ(mistakes.size(), 1u) << c.expected;
    EXPECT_NE(mistakes[0].find(c.expected), std::string::npos) << mistakes[0];
  }
}

}  // namespace
}  // namespace vboard
