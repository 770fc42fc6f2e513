// NAND boot: the boot copy of pages 0-255 into SDRAM around bad blocks, the bus cycles it drives
// (address cycles by device ID, the waits on the busy line, the controller switched off at the
// end), what a flash that does not hold a bootable image gives, and the boot on to "the end";
// and the vboard front end's NAND boot.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "harness/harness.hpp"
#include "sim/format.hpp"
#include "soc/nand_controller.hpp"
#include "soc/nand_flash.hpp"

namespace vboard {
namespace {

constexpr unsigned kPageData = NandFlash::kPageData, kPageRaw = NandFlash::kPageRaw;
constexpr unsigned kPagesPerBlock = NandFlash::kPagesPerBlock;
constexpr unsigned kCopiedPages = 256;  // blocks 0-7
constexpr unsigned kCopiedBlocks = kCopiedPages / kPagesPerBlock;
constexpr std::uint32_t kSdramBase = 0x30000000;
constexpr std::uint32_t kNandBase = 0x4E000000;
constexpr std::uint32_t kNfcontReg = 1u << 0, kNfcontChipDeselected = 1u << 1;  // NFCONT MODE, Reg_nCE
constexpr std::uint32_t kNfstatReady = 1u << 0;
constexpr std::uint8_t kStatusReady = 0x40;
constexpr std::uint8_t kReadMain = 0x00, kReadSpare = 0x50, kReadStatus = 0x70, kReadId = 0x90;
constexpr std::uint32_t kSdramLeftovers = 0xDEADBEEF;  // BoardConfig's default SDRAM fill
constexpr Picos kCopyTimeLimit = 50 * kPicosPerMilli;  // the copy takes about 9 ms
constexpr Picos kBootTimeLimit = 2 * kPicosPerSecond;
const std::string kEndOfBanner = "the end \r\n";

std::vector<std::uint8_t> read_load_image(const char* path) {
  ImageFile file;
  std::string error;
  if (!read_image_file(path, file, error)) throw std::runtime_error(error);
  return file.bytes;
}

const std::vector<std::uint8_t>& load_image() {
  static const std::vector<std::uint8_t> image = read_load_image(FIRMWARE_BIN);
  return image;
}

// The test build whose library code lies one block further on: a load image of more than one
// block, its routines below the gap where they are in the real image.
const char* const kTwoBlockBin = FIRMWARE_VARIANTS_DIR "/firmware-libpad16384.bin";
const char* const kTwoBlockElf = FIRMWARE_VARIANTS_DIR "/firmware-libpad16384.elf";

// The blocks a load image of `bytes` takes.
std::size_t blocks_of(std::size_t bytes) {
  const std::size_t block = std::size_t{kPagesPerBlock} * kPageData;
  return (bytes + block - 1) / block;
}

std::string blocks_text(const std::set<unsigned>& blocks) {
  if (blocks.empty()) return "no bad block";
  std::string text = "bad blocks";
  for (const unsigned b : blocks) text += " " + std::to_string(b);
  return text;
}

// A flash as a programmer prepares a device with known bad blocks: the firmware's load image
// page by page in block 0 (where the chip boots from, whatever its marker) and then in the good
// blocks that follow, the bad blocks marked with 0x00 at spare column 5 of their first page.
// Every other page up to 255 carries its page number in each word, so that any page found in
// SDRAM tells which one it is, and every block's second page carries a 0x00 at spare column 5,
// which must not make its block bad.
class ProgrammedFlash {
 public:
  explicit ProgrammedFlash(std::set<unsigned> bad_blocks, const std::vector<std::uint8_t>& image = load_image())
      : bad_(std::move(bad_blocks)) {
    const unsigned image_pages = static_cast<unsigned>((image.size() + kPageData - 1) / kPageData);
    std::vector<unsigned> image_blocks{0};
    for (unsigned block = 1; image_blocks.size() * kPagesPerBlock < image_pages; ++block)
      if (!bad_.count(block)) image_blocks.push_back(block);
    const unsigned blocks = std::max(kCopiedBlocks, image_blocks.back() + 1);
    raw_.assign(std::size_t{blocks} * kPagesPerBlock * kPageRaw, 0xFF);

    std::vector<bool> holds_image(std::size_t{blocks} * kPagesPerBlock, false);
    for (unsigned page = 0; page < image_pages; ++page) {
      const unsigned flash_page = image_blocks[page / kPagesPerBlock] * kPagesPerBlock + page % kPagesPerBlock;
      const std::size_t from = std::size_t{page} * kPageData;
      std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(from),
                  std::min<std::size_t>(kPageData, image.size() - from), data(flash_page));
      holds_image[flash_page] = true;
    }
    for (unsigned page = 0; page < kCopiedPages; ++page) {
      if (holds_image[page]) continue;
      for (unsigned word = 0; word < kPageData / 4; ++word) {
        const std::uint32_t value = 0xFA000000u | page << 8 | word;
        std::memcpy(data(page) + 4 * word, &value, 4);
      }
    }
    for (unsigned block = 0; block < blocks; ++block) {
      spare(block * kPagesPerBlock)[NandFlash::kBadBlockMarkerColumn] = bad_.count(block) ? 0x00 : 0xFF;
      spare(block * kPagesPerBlock + 1)[NandFlash::kBadBlockMarkerColumn] = 0x00;
    }
  }

  const std::vector<std::uint8_t>& raw() const { return raw_; }
  const std::set<unsigned>& bad_blocks() const { return bad_; }
  std::uint8_t* data(unsigned page) { return raw_.data() + std::size_t{page} * kPageRaw; }
  const std::uint8_t* data(unsigned page) const { return raw_.data() + std::size_t{page} * kPageRaw; }

  // What the boot copy must bring to SDRAM_BASE upwards: every page of the good blocks among
  // blocks 0-7, in order.
  std::vector<unsigned> copied_pages() const {
    std::vector<unsigned> pages;
    for (unsigned block = 0; block < kCopiedBlocks; ++block)
      if (!bad_.count(block))
        for (unsigned page = block * kPagesPerBlock; page < (block + 1) * kPagesPerBlock; ++page) pages.push_back(page);
    return pages;
  }

  // Which of the flash's pages 512 bytes of SDRAM hold, for messages.
  std::string identify(const std::uint8_t* bytes) const {
    for (unsigned page = 0; page < raw_.size() / kPageRaw; ++page)
      if (std::equal(bytes, bytes + kPageData, data(page))) return "page " + std::to_string(page);
    std::uint32_t first = 0;
    std::memcpy(&first, bytes, 4);
    return "no page of the flash (first word " + hex(first, 8) + ")";
  }

  BoardConfig config(std::uint16_t nand_id = 0xEC76) const {
    BoardConfig config;
    config.boot = BootMode::Nand;
    config.nand_image = raw_;
    config.nand_id = nand_id;
    return config;
  }

 private:
  std::uint8_t* spare(unsigned page) { return data(page) + kPageData; }

  std::set<unsigned> bad_;
  std::vector<std::uint8_t> raw_;
};

// Runs from power-on until the boot copy jumps to copy_proc_beg at its link address in SDRAM.
::testing::AssertionResult run_boot_copy(Harness& board) {
  const std::uint32_t target = board.symbol("copy_proc_beg");
  const StopReason stop = board.board().cpu().run(board.now() + kCopyTimeLimit, target);
  if (stop == StopReason::ReachedAddress) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the NAND boot copy did not jump to copy_proc_beg at " << hex(target, 8)
                                       << " within " << format_time(kCopyTimeLimit) << " (PC "
                                       << hex(board.board().cpu().pc(), 8)
                                       << (board.error().empty() ? "" : ", board error: " + board.error()) << ")";
}

// SDRAM from 0x30000000 against the pages the copy must have brought, and the first word behind
// them, which must still hold the SDRAM's leftovers.
void expect_copied(const Harness& board, const ProgrammedFlash& flash) {
  const std::vector<unsigned> pages = flash.copied_pages();
  const std::vector<std::uint8_t> sdram = board.read_bytes(kSdramBase, pages.size() * kPageData + 4);
  unsigned wrong = 0;
  for (std::size_t slot = 0; slot < pages.size(); ++slot) {
    const std::uint8_t* landed = sdram.data() + slot * kPageData;
    if (std::equal(landed, landed + kPageData, flash.data(pages[slot]))) continue;
    if (++wrong > 4) continue;  // the first few tell the story
    ADD_FAILURE() << blocks_text(flash.bad_blocks()) << ": SDRAM at " << hex(kSdramBase + slot * kPageData, 8)
                  << " holds " << flash.identify(landed) << ", expected page " << pages[slot];
  }
  EXPECT_EQ(wrong, 0u) << blocks_text(flash.bad_blocks()) << ": pages misplaced in SDRAM";
  std::uint32_t behind = 0;
  std::memcpy(&behind, sdram.data() + pages.size() * kPageData, 4);
  EXPECT_EQ(behind, kSdramLeftovers) << blocks_text(flash.bad_blocks()) << ": the copy should end with page "
                                     << pages.back() << " at " << hex(kSdramBase + (pages.size() - 1) * kPageData, 8)
                                     << ", but SDRAM behind it at " << hex(kSdramBase + pages.size() * kPageData, 8)
                                     << " was written too";
}

// ---------------------------------------------------------------------------------------------
// Where the pages land: every subset of bad blocks among blocks 1-7

std::set<unsigned> blocks_of_mask(unsigned mask) {
  std::set<unsigned> blocks;
  for (unsigned block = 1; block < kCopiedBlocks; ++block)
    if (mask & (1u << (block - 1))) blocks.insert(block);
  return blocks;
}

class BootCopyAroundBadBlocks : public ::testing::TestWithParam<unsigned> {};

TEST_P(BootCopyAroundBadBlocks, BringsTheGoodBlocksPagesInOrder) {
  const ProgrammedFlash flash(blocks_of_mask(GetParam()));
  Harness board = firmware_board(flash.config());
  ASSERT_TRUE(run_boot_copy(board));
  expect_copied(board, flash);
  EXPECT_TRUE(board.board().diagnostics().mistakes().empty())
      << "the copy drove the NAND controller or device wrongly: " << board.board().diagnostics().mistakes().front();
  EXPECT_TRUE(board.board().diagnostics().not_modelled().empty())
      << "the copy used what the board does not model: " << board.board().diagnostics().not_modelled().front();
}

INSTANTIATE_TEST_SUITE_P(EverySubsetOfBlocks1To7, BootCopyAroundBadBlocks, ::testing::Range(0u, 128u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           std::string name = info.param == 0 ? "NoBadBlock" : "Bad";
                           for (const unsigned b : blocks_of_mask(info.param)) name += std::to_string(b);
                           return name;
                         });

TEST(BootCopyLayout, Block2BadPutsPage96BehindPage63AndEndsWithPage255At0x3001BE00) {
  const ProgrammedFlash flash({2});
  Harness board = firmware_board(flash.config());
  ASSERT_TRUE(run_boot_copy(board));
  const auto at = [&](std::uint32_t address) { return flash.identify(board.read_bytes(address, kPageData).data()); };
  EXPECT_EQ(at(0x30007E00), "page 63");
  EXPECT_EQ(at(0x30008000), "page 96");
  EXPECT_EQ(at(0x3001BE00), "page 255");
  EXPECT_EQ(board.read32(0x3001C000), kSdramLeftovers) << "nothing should be copied behind page 255";
}

// ---------------------------------------------------------------------------------------------
// Flashes that cannot boot: what the board shows

// Block 0 marked bad: the chip still loads pages 0-7 into its boot SRAM and the copy runs, but it
// skips block 0, so SDRAM_BASE receives pages 32-255 and the jump to copy_proc_beg's link address
// lands in what block 1 holds: the image's second block, or for an image that fits block 0 the
// numbered filler pages. What runs there is no start-up code, and the board stops the run with a
// board error.
TEST(UnbootableFlash, Block0BadCopiesFromBlock1AndEndsInABoardError) {
  const ProgrammedFlash flash({0});
  Harness board = firmware_board(flash.config());
  ASSERT_TRUE(run_boot_copy(board));
  expect_copied(board, flash);
  const BoardStop stop = board.board().run_until(board.now() + kBootTimeLimit);
  EXPECT_EQ(stop, BoardStop::BoardError) << "the board should report the run into the wrong block, but it ran "
                                         << format_time(board.now()) << " (PC " << hex(board.board().cpu().pc(), 8)
                                         << ")";
  EXPECT_NE(board.error(), "");
  EXPECT_EQ(board.console(), "") << "nothing can reach the console";
}

// Blocks 1-7 bad with an image of more than one block (the test build whose library code lies
// behind a one-block gap): the copy brings block 0 alone (16384 bytes) and the rest of the image
// (from block 8 on) stays behind. SDRAM here holds leftovers that trap when executed (an
// undefined instruction), so the first instruction fetched from beyond the copy shows: Main runs
// until it first reaches code in the missing part (a library routine) and the core takes the
// undefined-instruction exception into HaltUndef. Its message cannot appear: the text lies in the
// missing part as well, and so does the console channel's initial value (whichUart), so the
// console stays silent.
TEST(UnbootableFlash, ImageLargerThanTheGoodBlocksRunsIntoTheMissingPart) {
  const std::vector<std::uint8_t> image = read_load_image(kTwoBlockBin);
  ASSERT_GT(blocks_of(image.size()), 1u) << kTwoBlockBin << " should take more than one block";
  constexpr std::uint32_t kUndefinedInstruction = 0xE7F000F0;
  const ProgrammedFlash flash({1, 2, 3, 4, 5, 6, 7}, image);
  BoardConfig config = flash.config();
  config.sdram_fill = kUndefinedInstruction;
  Harness board(config, kTwoBlockElf);
  ASSERT_TRUE(run_boot_copy(board));
  const std::uint32_t copied_end = kSdramBase + kPagesPerBlock * kPageData;
  EXPECT_EQ(board.read32(copied_end), kUndefinedInstruction) << "the copy should bring block 0 only";

  const std::uint32_t halt = board.symbol("HaltUndef");
  const StopReason stop = board.board().cpu().run(board.now() + kBootTimeLimit, halt);
  ASSERT_EQ(stop, StopReason::ReachedAddress)
      << "the core should take the undefined-instruction exception, but it is at " << hex(board.board().cpu().pc(), 8)
      << " " << board.error();
  const std::uint32_t faulting = board.board().cpu().reg(UC_ARM_REG_LR) - 4;
  EXPECT_GE(faulting, copied_end) << "the undefined instruction at " << hex(faulting, 8)
                                  << " should lie beyond the copied block (from " << hex(copied_end, 8) << ")";
  board.run_for(100 * kPicosPerMilli);
  EXPECT_EQ(board.console(), "") << "no console channel can be open";
}

// ---------------------------------------------------------------------------------------------
// The bus cycles of the copy

// The NAND controller's accesses in a register trace, decoded into the commands that take an
// address, each with its address bytes.
struct AddressedCommand {
  std::uint8_t command;
  std::vector<std::uint8_t> address;
  bool operator==(const AddressedCommand&) const = default;
};

std::string describe(const AddressedCommand& c) {
  std::string text = hex(c.command, 2) + " with " + std::to_string(c.address.size()) + " address cycles:";
  for (const std::uint8_t byte : c.address) text += " " + hex(byte, 2);
  return text;
}

bool is_nand(const IoAccess& a, std::uint32_t offset) { return a.address == kNandBase + offset; }

std::vector<AddressedCommand> addressed_commands(const std::vector<IoAccess>& trace) {
  std::vector<AddressedCommand> commands;
  bool addressing = false;
  for (const IoAccess& a : trace) {
    if (!a.is_write) continue;
    if (is_nand(a, NandController::NFCMMD)) {
      commands.push_back({static_cast<std::uint8_t>(a.value), {}});
      addressing = true;
    } else if (is_nand(a, NandController::NFADDR) && addressing) {
      commands.back().address.push_back(static_cast<std::uint8_t>(a.value));
    }
  }
  std::erase_if(commands, [](const AddressedCommand& c) { return c.address.empty(); });
  return commands;
}

// What the copy of a flash without bad blocks sends: read ID, then per block the spare read of
// the bad-block marker (column 5 of its first page) and the 32 page reads (column 0).
std::vector<AddressedCommand> expected_commands(unsigned row_cycles) {
  const auto read = [row_cycles](std::uint8_t command, std::uint8_t column, unsigned page) {
    AddressedCommand c{command, {column}};
    for (unsigned i = 0; i < row_cycles; ++i) c.address.push_back(static_cast<std::uint8_t>(page >> (8 * i)));
    return c;
  };
  std::vector<AddressedCommand> commands{{kReadId, {0x00}}};
  for (unsigned block = 0; block < kCopiedBlocks; ++block) {
    commands.push_back(read(kReadSpare, NandFlash::kBadBlockMarkerColumn, block * kPagesPerBlock));
    for (unsigned page = block * kPagesPerBlock; page < (block + 1) * kPagesPerBlock; ++page)
      commands.push_back(read(kReadMain, 0, page));
  }
  return commands;
}

struct DeviceCase {
  const char* name;
  std::uint16_t id;
  unsigned address_cycles;
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class BootCopyAddressCycles : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(BootCopyAddressCycles, EveryPageAddressHasTheCyclesTheIdCallsFor) {
  const ProgrammedFlash flash({});
  Harness board = firmware_board(flash.config(GetParam().id));
  board.start_trace();
  ASSERT_TRUE(run_boot_copy(board));
  const std::vector<AddressedCommand> sent = addressed_commands(board.trace());
  const std::vector<AddressedCommand> expected = expected_commands(GetParam().address_cycles - 1);
  for (std::size_t i = 0; i < std::min(sent.size(), expected.size()); ++i)
    ASSERT_EQ(sent[i], expected[i]) << "device " << hex(GetParam().id, 4) << ": addressed command #" << i
                                    << " was NFCMMD " << describe(sent[i]) << ", expected " << describe(expected[i]);
  EXPECT_EQ(sent.size(), expected.size()) << "device " << hex(GetParam().id, 4) << ": addressed commands sent";
  expect_copied(board, flash);
}

INSTANTIATE_TEST_SUITE_P(ByDeviceId, BootCopyAddressCycles,
                         ::testing::Values(DeviceCase{"EC73_16MB", 0xEC73, 3}, DeviceCase{"EC75_32MB", 0xEC75, 3},
                                           DeviceCase{"EC76_64MB", 0xEC76, 4}, DeviceCase{"EC79_128MB", 0xEC79, 4},
                                           // Device code 0x75 of no known maker: the whole ID decides.
                                           DeviceCase{"Unknown0075", 0x0075, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

class BootCopyBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    flash_ = new ProgrammedFlash({3});
    board_ = new Harness(firmware_board(flash_->config()));
    board_->start_trace();
    ASSERT_TRUE(run_boot_copy(*board_));
    board_->stop_trace();
  }
  static void TearDownTestSuite() {
    delete board_;
    delete flash_;
  }
  static ProgrammedFlash* flash_;
  static Harness* board_;
};
ProgrammedFlash* BootCopyBus::flash_ = nullptr;
Harness* BootCopyBus::board_ = nullptr;

// After the last address cycle of a read the device is busy for tR: a page-data read of NFDATA
// before it ends gets no data. Each read must first see the device busy (NFSTAT bit 0, or bit 6
// of the status byte) and read page data only once tR has passed.
TEST_F(BootCopyBus, PageDataIsReadOnlyAfterTheDeviceIsReady) {
  enum class Output { None, Id, Status, PageData } output = Output::None;
  Picos ready_at = 0, addressed_at = 0;
  bool saw_busy = false, first_data = false;
  unsigned reads_checked = 0;
  for (const IoAccess& a : board_->trace()) {
    if (a.is_write && is_nand(a, NandController::NFCMMD)) {
      output = a.value == kReadStatus ? Output::Status : a.value == kReadId ? Output::Id : Output::PageData;
    } else if (a.is_write && is_nand(a, NandController::NFADDR)) {
      addressed_at = a.time;
      ready_at = a.time + NandFlash::kReadBusy;
      saw_busy = false;
      first_data = true;
    } else if (!a.is_write && is_nand(a, NandController::NFSTAT)) {
      saw_busy |= !(a.value & kNfstatReady);
    } else if (!a.is_write && is_nand(a, NandController::NFDATA)) {
      if (output == Output::Status) saw_busy |= !(a.value & kStatusReady);
      if (output != Output::PageData || !first_data) continue;
      first_data = false;
      ++reads_checked;
      ASSERT_TRUE(saw_busy) << "NFDATA read at " << format_time(a.time) << " (PC " << hex(a.pc, 8)
                            << ") without first polling the busy device (addressed at " << format_time(addressed_at)
                            << ")";
      ASSERT_GE(a.time, ready_at) << "NFDATA read at " << format_time(a.time) << " (PC " << hex(a.pc, 8)
                                  << ") while the device was busy until " << format_time(ready_at);
    }
  }
  EXPECT_EQ(reads_checked, kCopiedBlocks + 7 * kPagesPerBlock)
      << "reads expected: the marker of each of the 8 blocks, and the pages of the 7 good ones";
  const auto& mistakes = board_->board().diagnostics().mistakes();
  EXPECT_TRUE(mistakes.empty()) << mistakes.front();
  const auto& not_modelled = board_->board().diagnostics().not_modelled();
  EXPECT_TRUE(not_modelled.empty()) << not_modelled.front();
}

TEST_F(BootCopyBus, EndsWithTheControllerOffAndTheDeviceDeselected) {
  const std::uint32_t nfcont = board_->read_register(kNandBase + NandController::NFCONT);
  EXPECT_EQ(nfcont & kNfcontReg, 0u) << "NFCONT " << hex(nfcont, 8)
                                     << ": the NAND controller should be off (bit 0 clear)";
  EXPECT_NE(nfcont & kNfcontChipDeselected, 0u)
      << "NFCONT " << hex(nfcont, 8) << ": the device should be deselected (bit 1 set)";
  const auto last_nand_access = std::find_if(board_->trace().rbegin(), board_->trace().rend(),
                                             [](const IoAccess& a) { return a.address - kNandBase < 0x1000; });
  ASSERT_NE(last_nand_access, board_->trace().rend());
  EXPECT_TRUE(last_nand_access->is_write && is_nand(*last_nand_access, NandController::NFCONT))
      << "the last NAND controller access should switch it off, but was at " << hex(last_nand_access->address, 8);
}

// ---------------------------------------------------------------------------------------------
// On to "the end"

const std::string& nor_boot_console() {
  static const std::string console = [] {
    Harness board = firmware_board(firmware_config(BootMode::Nor));
    return board.run_until_console(kEndOfBanner, kBootTimeLimit) ? board.console() : std::string();
  }();
  return console;
}

struct BootCase {
  const char* name;
  bool build_image;  // the build's firmware.nand; otherwise a programmed flash with these bad blocks
  std::set<unsigned> bad_blocks;
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class NandBootToTheEnd : public ::testing::TestWithParam<BootCase> {};

TEST_P(NandBootToTheEnd, GivesTheSameConsoleBytesAsNorBoot) {
  const BoardConfig config =
      GetParam().build_image ? firmware_config(BootMode::Nand) : ProgrammedFlash(GetParam().bad_blocks).config();
  Harness board = firmware_board(config);
  ASSERT_TRUE(board.run_until_console(kEndOfBanner, kBootTimeLimit));
  ASSERT_NE(nor_boot_console(), "");
  EXPECT_EQ(board.console(), nor_boot_console()) << blocks_text(GetParam().bad_blocks);
  EXPECT_NE(board.console().find(" |CPU ID is 0x32440001"), std::string::npos) << board.console();
  EXPECT_EQ(board.error(), "");
}

INSTANTIATE_TEST_SUITE_P(RepresentativeFlashes, NandBootToTheEnd,
                         ::testing::Values(BootCase{"BuildImage", true, {}}, BootCase{"Block2Bad", false, {2}},
                                           BootCase{"OddBlocksBad", false, {1, 3, 5, 7}},
                                           BootCase{"OnlyBlocks0And7Good", false, {1, 2, 3, 4, 5, 6}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The vboard front end

// vboard's NAND boot with blocks marked bad, of a flash image as mknand makes it (the load image
// from block 0 on, no block bad) or of the load image itself, which vboard lays out around the bad
// blocks. What happens follows from the image's size: the boot copy brings all of it and the
// firmware boots to "the end"; a part stays behind and the firmware stays silent until the time
// limit; or, for a load image that cannot fit the good blocks, vboard refuses it.
struct CommandCase {
  const char* name;
  const char* load_image;
  bool as_load_image;             // IMAGE is the load image; otherwise mknand's flash image of it
  std::set<unsigned> bad_blocks;  // given with --bad-blocks
  const char* refusal = nullptr;  // what vboard says when it refuses the bad blocks (exit code 64)
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// mknand's flash image of `load_image` (the build's own for the firmware).
std::string flash_image_of(const char* load_image) {
  if (std::string(load_image) == FIRMWARE_BIN) return FIRMWARE_NAND;
  const std::string path = scratch_path("two_block_image.nand");
  const CommandResult made = run_command({MKNAND_EXE, load_image, "-o", path});
  EXPECT_EQ(made.exit_code, 0) << made.output;
  return path;
}

class VboardNandBootRuns : public ::testing::TestWithParam<CommandCase> {};

TEST_P(VboardNandBootRuns, EndsAsTheFlashAllows) {
  const CommandCase& c = GetParam();
  const std::string flash = c.as_load_image ? c.load_image : flash_image_of(c.load_image);
  // SDRAM holds leftovers that trap when executed: a run into a missing part ends in HaltUndef.
  std::vector<std::string> command{VBOARD_EXE, "--boot",       "nand", flash,          "--until",
                                   "the end",  "--time-limit", "2",    "--sdram-fill", "0xE7F000F0"};
  std::string bad;
  for (const unsigned b : c.bad_blocks) bad += (bad.empty() ? "" : ",") + std::to_string(b);
  if (!bad.empty()) command.insert(command.end(), {"--bad-blocks", bad});
  const CommandResult run = run_command(command);

  // The copy reads blocks 0-7 and skips the bad ones: the image is whole when its blocks are
  // good (mknand's layout) or when the good blocks can hold it (vboard's layout).
  const std::size_t image_blocks = blocks_of(read_load_image(c.load_image).size());
  std::size_t good = 0;
  for (unsigned block = 0; block < kCopiedBlocks; ++block) good += c.bad_blocks.count(block) ? 0 : 1;
  const bool lost_block =
      std::any_of(c.bad_blocks.begin(), c.bad_blocks.end(), [&](unsigned b) { return b < image_blocks; });
  const char* refusal = c.refusal;
  if (refusal == nullptr && c.as_load_image && image_blocks > good)
    refusal = "does not fit what the NAND boot copy reads";
  const bool whole = c.as_load_image ? image_blocks <= good : !lost_block;

  const std::string what = blocks_text(c.bad_blocks) + ", " + std::to_string(image_blocks) + " blocks of image:\n";
  if (refusal != nullptr) {
    EXPECT_EQ(run.exit_code, 64) << what << run.output;
    EXPECT_NE(run.output.find(refusal), std::string::npos) << "expected \"" << refusal << "\" in:\n" << run.output;
  } else if (whole) {
    EXPECT_EQ(run.exit_code, 0) << what << run.output;
    EXPECT_NE(run.output.find("the end"), std::string::npos) << what << run.output;
  } else {
    // A part of the image stays behind: nothing the firmware could still print comes.
    EXPECT_EQ(run.exit_code, 1) << what << run.output;
    EXPECT_NE(run.output.find("reached before the console showed 'the end'"), std::string::npos) << what << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    FirmwareNand, VboardNandBootRuns,
    ::testing::Values(CommandCase{"NoBadBlock", FIRMWARE_BIN, false, {}},
                      CommandCase{"Block2Bad", FIRMWARE_BIN, false, {2}},
                      CommandCase{"Blocks1To7Bad", FIRMWARE_BIN, false, {1, 2, 3, 4, 5, 6, 7}},
                      // More than one block of image, one good block.
                      CommandCase{"TwoBlockImageBlocks1To7Bad", kTwoBlockBin, false, {1, 2, 3, 4, 5, 6, 7}},
                      CommandCase{"TwoBlockLoadImageBlocks1To7Bad", kTwoBlockBin, true, {1, 2, 3, 4, 5, 6, 7}},
                      // The device guarantees block 0: vboard refuses it as mknand does.
                      CommandCase{"Block0Bad", FIRMWARE_BIN, false, {0}, "block 0 cannot be bad"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VboardNandBoot, RefusesAFlashFileOfPartialPages) {
  const std::string path = scratch_path("partial.nand");
  write_file(path, std::vector<std::uint8_t>(3 * kPageRaw + 100, 0xFF));
  const CommandResult run = run_command({VBOARD_EXE, "--boot", "nand", path, "--until", "the end"});
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("not a whole number of 528-byte pages"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace vboard
