/*
 * Drives the SDI's registers as a guest driver would, with a card on a temporary image file, and
 * checks the status bits, the bytes moved and the board time taken. The helpers step the scheduler
 * from one event to the next until a status register shows an end. A data transfer needs a fixed
 * order: a card inserted, the card brought to its transfer state, SDIBSIZE and SDIDCON written,
 * and only then the command, because its end or its response starts the data. The FIFO is then
 * served by polling, or by a DMA controller wired to the request line.
 */
#include "soc/sdi.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "soc/dma_controller.hpp"
#include "soc/test_doubles.hpp"

namespace vboard {
namespace {

// CMDINDEX takes bits 0 to 5 only. Bit 6 is the 1 that follows the start bit in an SD command
// token, so CMD17 goes out as 0x40 | 17 = 0x51.
constexpr std::uint32_t kWaitResponse = 1u << 9, kLong = 1u << 10, kStart = 1u << 8, kHost = 1u << 6;
// Addressed commands (CMD7, CMD9, CMD13, CMD55) carry the card's address in the upper half of
// their argument.
constexpr std::uint32_t kRca = static_cast<std::uint32_t>(SdCard::kRca) << 16;
// DATMODE 2, DTST, BLKMODE, RACMD and DATASIZE 2 (words), 0x8A6000 together. The low 12 bits stay
// clear for the block count, which each test ORs in.
constexpr std::uint32_t kReceive = 2u << 12 | 1u << 14 | 1u << 17 | 1u << 19 | 2u << 22;   // after the command
constexpr std::uint32_t kTransmit = 3u << 12 | 1u << 14 | 1u << 17 | 1u << 20 | 2u << 22;  // after the response
constexpr std::uint32_t kWide = 1u << 16, kDma = 1u << 15;
// Together these are 0xF0, the mask the tests apply to SDIDSTA. Comparing the masked value with
// one bit also proves that the other three are clear.
constexpr std::uint32_t kDatFin = 1u << 4, kDatTout = 1u << 5, kDatCrc = 1u << 6, kCrcSta = 1u << 7;

// An image file of `bytes` (sparse), each 512-byte block filled with its number's low byte.
std::string make_image(const std::string& name, std::uint64_t bytes, bool pattern = true) {
  // The process id keeps test processes that run at the same time off each other's image.
  const std::string path = testing::TempDir() + name + std::to_string(::getpid()) + ".img";
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
  if (pattern) {
    // Opening for both input and output keeps the length just set; output alone would cut the file
    // back to nothing.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    // At most the first 64 blocks (32 KiB) get the pattern. Later ones stay holes and read as
    // zeros, so a test that relies on the pattern must stay below block 64.
    for (std::uint64_t b = 0; b < std::min<std::uint64_t>(bytes / 512, 64); ++b) {
      const std::string block(512, static_cast<char>(b));
      f.write(block.data(), 512);
    }
  }
  return path;
}

// Reads the host file through a stream of its own, so it sees what the card has really written
// there. Bytes past the file's end stay zero.
std::string block_of(const std::string& path, std::uint64_t lba) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(lba * 512));
  std::string block(512, '\0');
  f.read(block.data(), 512);
  return block;
}

// Runs until SDIDSTA has an end bit, emptying the FIFO into `into` (receive) or filling it from
// `from` (transmit) as the FIFO asks.
std::uint32_t run_data(Sdi& sdi, Scheduler& scheduler, std::string* into, const std::string* from) {
  std::size_t sent = 0;
  // The bound turns a transfer that never ends into a failed status check instead of a hang.
  for (int guard = 0; guard < 1000000; ++guard) {
    const std::uint32_t fsta = sdi.read(Sdi::SDIFSTA, 4);
    // The FIFO is served before the end bits are looked at, and time moves only when there is
    // nothing to serve. Words still queued when DatFin appears are therefore not lost.
    if (into != nullptr && (fsta & 0x7F) >= 4)
      for (unsigned i = 0; i < 4; ++i) into->push_back(static_cast<char>(sdi.read(Sdi::SDIDAT, 1)));
    else if (from != nullptr && sent < from->size() && (fsta & 1u << 13)) {
      // Four bytes are copied whatever is left, so the length of `from` must be a multiple of 4.
      std::uint32_t word = 0;
      std::memcpy(&word, from->data() + sent, 4);
      sdi.write(Sdi::SDIDAT, 4, word);
      sent += 4;
    } else if (sdi.read(Sdi::SDIDSTA, 4) & (kDatFin | kDatTout | kDatCrc | kCrcSta)) {
      break;
    } else {
      scheduler.advance_to(scheduler.next_event_time());
    }
  }
  // Takes the last one to three bytes, which the loop above leaves because it waits for a whole
  // word.
  while (into != nullptr && (sdi.read(Sdi::SDIFSTA, 4) & 0x7F) != 0)
    into->push_back(static_cast<char>(sdi.read(Sdi::SDIDAT, 1)));
  return sdi.read(Sdi::SDIDSTA, 4);
}

// The SDI at PCLK 50 MHz with SDIPRE 1 (SDCLK 25 MHz, 40 ns a clock), a card on an image.
class SdiTest : public testing::Test {
 protected:
  // May be called again within a test. The path is the same each time, so callers drop the old
  // card first, and the SDI, which keeps a bare pointer, is handed the new one before it is used
  // again.
  void insert(std::uint64_t bytes, bool read_only = false) {
    if (!path.empty()) ::unlink(path.c_str());
    path = make_image("sdi_test", bytes);
    std::string error;
    card = SdCard::open(path, read_only, diag, error);
    ASSERT_NE(card, nullptr) << error;
    sdi.insert(card.get());
    sdi.write(Sdi::SDIPRE, 4, 1);
    sdi.write(Sdi::SDICON, 4, 1);  // SDCLK on
  }
  void TearDown() override {
    card.reset();
    if (!path.empty()) ::unlink(path.c_str());
  }
  void advance(Picos by) { scheduler.advance_to(scheduler.now() + by); }
  // Sends a command and runs until the SDI has its end (sent, response or timeout).
  std::uint32_t command(unsigned index, std::uint32_t argument, std::uint32_t flags = kWaitResponse) {
    sdi.write(Sdi::SDICSTA, 4, 0x1E00);  // the status cleared first, as a driver does
    // The end bits stay set until ones are written to them, and a DatFin left from the last
    // transfer would stop run_data at once. It follows that a test must read a transfer's SDIDSTA
    // before it sends the next command.
    sdi.write(Sdi::SDIDSTA, 4, 0x6F8);
    sdi.write(Sdi::SDICARG, 4, argument);
    // CMST starts the command, so the argument has to be in SDICARG already. The loop below then
    // steps through the events until CMDON (bit 8) falls.
    sdi.write(Sdi::SDICCON, 4, flags | kStart | kHost | index);
    while (sdi.read(Sdi::SDICSTA, 4) & 1u << 8) scheduler.advance_to(scheduler.next_event_time());
    return sdi.read(Sdi::SDICSTA, 4);
  }
  // Also used for R3, R6 and R7, since it checks only that a response arrived and returns SDIRSP0
  // as it is.
  std::uint32_t r1(unsigned index, std::uint32_t argument) {
    const std::uint32_t status = command(index, argument);
    EXPECT_TRUE(status & 1u << 9) << "CMD" << index << ": no response, SDICSTA " << std::hex << status;
    return sdi.read(Sdi::SDIRSP0, 4);
  }
  std::uint32_t app(unsigned index, std::uint32_t argument) {
    // CMD55 makes the card take the next command as an application command. An idle card has not
    // published its address yet, so it is addressed as 0.
    r1(55, card->state(scheduler.now()) == SdCard::State::Idle ? 0 : kRca);
    return r1(index, argument);
  }
  // Through power-up to the transfer state, with the 4-bit bus.
  void to_transfer_state() {
    // CMD0 has no response, so the flags leave WAITRSP clear and r1, which expects one, cannot be
    // used.
    command(0, 0, 0);
    r1(8, 0x1AA);
    while (!(app(41, 0x40FF8000) & 1u << 31)) advance(100 * kPicosPerMicro);
    // The order is the card's own: CMD2 and then CMD3 identify it and publish its address, CMD7
    // selects it by that address, and ACMD6 is legal only once it is selected. ACMD6 widens the
    // card's side alone; the host's side is kWide in SDIDCON.
    command(2, 0, kWaitResponse | kLong);
    r1(3, 0);
    r1(7, kRca);
    app(6, 2);
  }
  // The member hides the free function of the same name, hence the qualified call.
  std::uint32_t run_data(std::string* into, const std::string* from) { return vboard::run_data(sdi, scheduler, into, from); }

  // Declared first because the members below are built on it, and so it is also destroyed after
  // them.
  Scheduler scheduler;
  Diagnostics diag{scheduler};
  FixedClocks clocks;
  RecordedRequests interrupts{scheduler};
  Sdi sdi{scheduler, clocks, interrupts, diag};
  std::string path;
  std::unique_ptr<SdCard> card;
};

TEST_F(SdiTest, TheCardAnswersEachCommandAsItsStateAllows) {
  insert(8 << 20);
  constexpr std::uint32_t kTimeout = 1u << 10, kCrc = 1u << 12, kFin = 1u << 9, kSent = 1u << 11;
  // The rows run in order on one card and depend on each other: the refused CMD2 sets the flag
  // that the CMD55 row reads, and that CMD55 turns the following 41 into ACMD41. A zero rsp0_mask
  // means there is no response to compare.
  struct Case {
    const char* what;
    unsigned index;
    std::uint32_t argument, flags;
    std::uint32_t status;  // SDICSTA's end bits
    std::uint32_t rsp0_mask, rsp0;
  } cases[] = {
      {"CMD0 goes idle, no response", 0, 0, 0, kSent, 0, 0},
      {"CMD8 echoes the voltage and pattern", 8, 0x1AA, kWaitResponse, kSent | kFin, ~0u, 0x1AA},
      {"CMD8 of another voltage: no response", 8, 0x2AA, kWaitResponse, kSent | kTimeout, 0, 0},
      {"CMD2 before ACMD41: illegal, no response", 2, 0, kWaitResponse | kLong, kSent | kTimeout, 0, 0},
      {"CMD55 reports the earlier illegal command", 55, 0, kWaitResponse, kSent | kFin,
       card_status::ILLEGAL_COMMAND | card_status::APP_CMD | 0xF << 9,
       card_status::ILLEGAL_COMMAND | card_status::APP_CMD},
      {"ACMD41 at once: busy (R3 has no CRC)", 41, 0x40FF8000, kWaitResponse, kSent | kFin | kCrc, 0x80FFFFFF,
       0x00FF8000},
      {"CMD5 (SDIO) is unknown: no response", 5, 0, kWaitResponse, kSent | kTimeout, 0, 0},
  };
  for (const Case& c : cases) {
    const std::uint32_t status = command(c.index, c.argument, c.flags) & 0x1E00;
    EXPECT_EQ(status, c.status) << c.what << ": SDICSTA " << std::hex << status;
    if (c.rsp0_mask != 0)
      EXPECT_EQ(sdi.read(Sdi::SDIRSP0, 4) & c.rsp0_mask, c.rsp0)
          << c.what << std::hex << ": SDIRSP0 " << sdi.read(Sdi::SDIRSP0, 4);
  }
  // After the power-up time the card is ready, a standard-capacity one (CCS clear).
  advance(SdCard::kPowerUp);
  // Bit 31 now says ready. Bit 30 stays clear although the argument offered high-capacity support.
  EXPECT_EQ(app(41, 0x40FF8000), 0x80FF8000u);
  EXPECT_EQ(command(2, 0, kWaitResponse | kLong) & 0x1E00, kSent | kFin) << "the CID's CRC holds";
  // SDIRSP0 holds the first 32 bits of a long response, so its top byte is the first byte of the
  // CID.
  EXPECT_EQ(sdi.read(Sdi::SDIRSP0, 4) >> 24, 0x56u) << "the CID's manufacturer";
  EXPECT_EQ(r1(3, 0) >> 16, SdCard::kRca) << "R6 publishes the address";
  EXPECT_EQ(command(9, 0x5678u << 16, kWaitResponse | kLong) & kTimeout, kTimeout) << "CMD9 to another card";
  EXPECT_EQ(command(9, kRca, kWaitResponse | kLong) & 0x1E00, kSent | kFin);
  // R1 gives the state the card was in when the command arrived, so the move to transfer shows
  // only in the next response.
  EXPECT_EQ(card_status::state_of(r1(7, kRca)), 3u) << "CMD7 answers in stand-by";
  EXPECT_EQ(card_status::state_of(r1(13, kRca)), 4u) << "then the card is in transfer";
  EXPECT_EQ(r1(16, 1024) & card_status::BLOCK_LEN_ERROR, card_status::BLOCK_LEN_ERROR);
  EXPECT_EQ(command(12, 0) & kTimeout, kTimeout) << "CMD12 in transfer is illegal: no response";
  EXPECT_EQ(r1(13, kRca) & card_status::ILLEGAL_COMMAND, card_status::ILLEGAL_COMMAND);
  EXPECT_EQ(r1(13, kRca) & card_status::ILLEGAL_COMMAND, 0u) << "the bit clears once reported";
}

// The CSD states the capacity as Linux's decoding reads it back; SDHC reports CCS.
TEST_F(SdiTest, TheCsdAndOcrFollowTheImageSize) {
  struct Case {
    std::uint64_t bytes, capacity;  // bytes the card reaches
    bool high;
  } cases[] = {
      {8 << 20, 8 << 20, false},
      {(8 << 20) + 1536, 8 << 20, false},  // below the CSD's 2 KiB unit: out of range
      {1536ull << 20, 1536ull << 20, false},
      {(4ull << 30) + (700 << 10), (4ull << 30) + (512 << 10), true},  // in units of 512 KiB
  };
  for (const Case& c : cases) {
    card.reset();
    insert(c.bytes);
    command(0, 0, 0);
    r1(8, 0x1AA);
    // The first ACMD41 starts the power-up; the second, after kPowerUp, finds it done.
    app(41, 0x40FF8000);
    advance(SdCard::kPowerUp);
    const std::uint32_t ocr = app(41, 0x40FF8000);
    EXPECT_EQ(ocr >> 30, c.high ? 3u : 2u) << c.bytes << ": OCR " << std::hex << ocr;
    const auto& csd = card->csd();
    // csd holds the most significant word first, so bit 0 is in csd[3]. A field may cross words:
    // bits(62, 12) takes bits 62 and 63 from csd[2] and the other ten from csd[1].
    const auto bits = [&csd](unsigned lsb, unsigned width) {
      std::uint64_t v = 0;
      for (unsigned i = 0; i < width; ++i)
        v |= static_cast<std::uint64_t>(csd[3 - (lsb + i) / 32] >> ((lsb + i) % 32) & 1) << i;
      return v;
    };
    // High capacity counts units of 512 KiB less one: 4 GiB + 512 KiB is 8193 units, a field of
    // 8192. In the standard form 512-byte blocks reach only 4096 << 9 blocks, or 1 GiB, so the
    // 1536 MiB image needs a larger block length in bits 80 to 83.
    const std::uint64_t capacity =
        c.high ? (bits(48, 22) + 1) << 19 : (bits(62, 12) + 1) << (bits(47, 3) + 2) << bits(80, 4);
    EXPECT_EQ(bits(126, 2), c.high ? 1u : 0u);
    EXPECT_EQ(capacity, c.capacity) << c.bytes;
    EXPECT_EQ(card->capacity_blocks() * 512, c.capacity);
  }
}

TEST_F(SdiTest, BlocksMoveThroughTheFifoBothWaysAndReachTheFile) {
  insert(8 << 20);
  to_transfer_state();
  // Only DatFin is let through, so the count of INT_SDI below is exactly one for the whole write.
  sdi.write(Sdi::SDIIMSK, 4, 1u << 7);  // DatFin
  // Three blocks written with CMD25 and CMD12, then read back with CMD18.
  std::string written;
  for (int i = 0; i < 3 * 512; ++i) written.push_back(static_cast<char>(i * 7 + 3));
  sdi.write(Sdi::SDIBSIZE, 4, 512);
  sdi.write(Sdi::SDIDCON, 4, kTransmit | kWide | 3);
  const Picos write_start = scheduler.now();
  // A standard-capacity card is addressed in bytes, hence block 10 as 10 * 512. The mask keeps
  // bits 19 to 31 of R1, where the error flags are, and drops the state.
  EXPECT_EQ(r1(25, 10 * 512) & 0xFFF80000u, 0u);
  EXPECT_EQ(run_data(nullptr, &written) & 0xF0, kDatFin);
  const Picos write_time = scheduler.now() - write_start;
  EXPECT_EQ(interrupts.count(INT_SDI), 1u) << "DatFin reaches INT_SDI";
  EXPECT_EQ(card_status::state_of(r1(12, 0)), 6u) << "CMD12 in receive-data";
  EXPECT_EQ(card_status::state_of(r1(13, kRca)), 7u) << "the card programs";
  advance(SdCard::kProgramTime);
  EXPECT_EQ(card_status::state_of(r1(13, kRca)), 4u);
  for (int b = 0; b < 3; ++b) EXPECT_EQ(block_of(path, 10 + b), written.substr(b * 512, 512)) << "block " << 10 + b;
  // 512 bytes on 4 lines: 1024 clocks of 40 ns and the block's start, CRC and token.
  EXPECT_GT(write_time, 3 * 1024 * 40 * kPicosPerNano);
  // Allows 176 clocks a block beyond the data for the command, response, CRC and token, plus two
  // programming times for the three blocks.
  EXPECT_LT(write_time, 3 * 1200 * 40 * kPicosPerNano + 2 * SdCard::kProgramTime);

  // Starts one block early, so that a write that landed too low would show in block 9's pattern.
  sdi.write(Sdi::SDIDCON, 4, kReceive | kWide | 4);
  EXPECT_EQ(r1(18, 9 * 512) & 0xFFF80000u, 0u);
  std::string read;
  EXPECT_EQ(run_data(&read, nullptr) & 0xF0, kDatFin);
  EXPECT_EQ(read, std::string(512, '\x09') + written) << "block 9 (its pattern), then the three written";
  EXPECT_EQ(card_status::state_of(r1(12, 0)), 5u) << "CMD12 ends the sending-data state";
  EXPECT_EQ(sdi.read(Sdi::SDIDCNT, 4), 0u);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(diag.mistakes().empty()) << diag.mistakes().front();
}

TEST_F(SdiTest, FaultsShowInTheStatusBits) {
  // r1_errors is what the command's response reports and data_status how the data phase ends. 8 <<
  // 20 is the first byte address past the 8 MiB card, and 100 is not a multiple of 512; the card
  // then sends nothing and the host runs into its timer.
  struct Case {
    const char* what;
    bool read_only;
    unsigned index;
    std::uint32_t argument, bsize, dcon;
    std::uint32_t r1_errors, data_status;
  } cases[] = {
      {"a read past the capacity: out of range, then a data timeout", false, 17, 8 << 20, 512, kReceive | kWide | 1,
       card_status::OUT_OF_RANGE, kDatTout},
      {"a read across a block boundary: address error", false, 17, 100, 512, kReceive | kWide | 1,
       card_status::ADDRESS_ERROR, kDatTout},
      {"a host block of another size than the card's: data CRC", false, 17, 0, 256, kReceive | kWide | 1, 0, kDatCrc},
      {"the 1-bit bus on a card set to 4 bits: data CRC", false, 17, 0, 512, kReceive | 1, 0, kDatCrc},
      {"a write to a card set to 4 bits on 1 bit: CRC status", false, 24, 0, 512, kTransmit | 1, 0, kCrcSta},
      {"a write to a read-only card: WP_VIOLATION, no token", true, 24, 0, 512, kTransmit | kWide | 1,
       card_status::WP_VIOLATION, kCrcSta},
  };
  for (const Case& c : cases) {
    card.reset();
    insert(8 << 20, c.read_only);
    to_transfer_state();
    // 4096 clocks of 40 ns, about 164 µs, in place of the reset value's 65536 clocks.
    sdi.write(Sdi::SDIDTIMER, 4, 0x1000);
    sdi.write(Sdi::SDIBSIZE, 4, c.bsize);
    sdi.write(Sdi::SDIDCON, 4, c.dcon);
    EXPECT_EQ(r1(c.index, c.argument) & 0xFFF80000u, c.r1_errors) << c.what;
    std::string read;
    const std::string data(c.bsize, '\x5A');
    const bool receive = (c.dcon >> 12 & 3) == 2;
    EXPECT_EQ(run_data(receive ? &read : nullptr, receive ? nullptr : &data) & 0xF0, c.data_status) << c.what;
    // Block 0's pattern is all zeros, so any 0x5A from a refused write would show.
    EXPECT_EQ(block_of(path, 0), std::string(512, '\0')) << c.what << ": block 0 unchanged";
  }
  // The FIFO read while empty is a FIFO failure and a guest mistake.
  sdi.write(Sdi::SDIDCON, 4, 0);
  sdi.read(Sdi::SDIDAT, 4);
  EXPECT_EQ(sdi.read(Sdi::SDIFSTA, 4) >> 14 & 3, 1u);
  // The count covers the whole test: none of the bus faults above was taken for a guest mistake.
  EXPECT_EQ(diag.mistakes().size(), 1u);
}

// A host file that shrank under the card: the read is a board error naming the block, and the
// card sends nothing (a data timeout), the process goes on.
TEST_F(SdiTest, AnImageThatShrankIsABoardErrorAndTheReadTimesOut) {
  insert(8 << 20);
  to_transfer_state();
  // Leaves blocks 0 to 7. The card was opened at the full size, so it still accepts CMD17 for
  // block 100 without an error and fails only when it reads the file.
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  sdi.write(Sdi::SDIDTIMER, 4, 0x1000);
  sdi.write(Sdi::SDIBSIZE, 4, 512);
  sdi.write(Sdi::SDIDCON, 4, kReceive | kWide | 1);
  EXPECT_EQ(r1(17, 100 * 512) & 0xFFF80000u, 0u);
  std::string read;
  EXPECT_EQ(run_data(&read, nullptr) & 0xF0, kDatTout);
  EXPECT_NE(diag.error().find("SD card " + path + ": block 100 cannot be read (the file has shrunk)"),
            std::string::npos)
      << diag.error();
  EXPECT_NE(r1(13, kRca) & card_status::ERROR, 0u) << "the card reports the error";
}

// A snapshot in the middle of a multiple-block read, loaded into another SDI and card on the same
// image, goes on as the saved one does: the same bytes at the same board times.
TEST_F(SdiTest, ASnapshotInTheMiddleOfATransferGoesOnAsTheSavedRun) {
  insert(8 << 20);
  to_transfer_state();
  sdi.write(Sdi::SDIBSIZE, 4, 512);
  sdi.write(Sdi::SDIDCON, 4, kReceive | kWide | 2);
  r1(18, 3 * 512);
  // 10 µs is 250 clocks, well short of the 1024 that a block's data takes, so the snapshot falls
  // inside the first block.
  advance(10 * kPicosPerMicro);  // part of block 3 in the FIFO
  StateWriter out;
  scheduler.save(out);
  sdi.save(out);
  card->save(out);

  Scheduler scheduler2;
  Diagnostics diag2{scheduler2};
  RecordedRequests interrupts2{scheduler2};
  Sdi sdi2{scheduler2, clocks, interrupts2, diag2};
  std::string error;
  std::unique_ptr<SdCard> card2 = SdCard::open(path, false, diag2, error);
  ASSERT_NE(card2, nullptr) << error;
  sdi2.insert(card2.get());
  // The parts are loaded in the order they were saved. sdi2 gets no register writes, so its clock
  // setting and transfer come from the snapshot alone.
  StateReader in(out.data(), "the saved SDI");
  scheduler2.load(in);
  sdi2.load(in);
  card2->load(in);
  in.finish();

  std::string read, read2;
  EXPECT_EQ(run_data(&read, nullptr) & 0xF0, kDatFin);
  EXPECT_EQ(vboard::run_data(sdi2, scheduler2, &read2, nullptr) & 0xF0, kDatFin);
  EXPECT_EQ(read, std::string(512, '\x03') + std::string(512, '\x04'));
  EXPECT_EQ(read2, read);
  EXPECT_EQ(scheduler2.now(), scheduler.now());
}

// The SDI as DMA channel 0's request source (HWSRCSEL 2): a read block into memory and a written
// block from it, a word a request, handshake mode, the channel's interrupt at its count's end.
TEST_F(SdiTest, DmaMovesTheFifoToAndFromMemory) {
  constexpr std::uint32_t kRam = 0x30000000, kSdiDat = 0x5A000040;
  std::vector<std::uint8_t> ram(2048);
  DmaController dma{scheduler,
                    clocks,
                    interrupts,
                    diag,
                    {[&](std::uint32_t a, unsigned size, std::uint32_t& v) {
                       if (a == kSdiDat) return v = sdi.read(Sdi::SDIDAT, size), true;
                       if (a < kRam || a + size > kRam + ram.size()) return false;
                       // Cleared first because the copy fills only `size` bytes of the word.
                       v = 0;
                       std::memcpy(&v, &ram[a - kRam], size);
                       return true;
                     },
                     [&](std::uint32_t a, unsigned size, std::uint32_t v) {
                       if (a == kSdiDat) return sdi.write(Sdi::SDIDAT, size, v), true;
                       if (a < kRam || a + size > kRam + ram.size()) return false;
                       std::memcpy(&ram[a - kRam], &v, size);
                       return true;
                     }}};
  // Wired before EnDMA is set, since the line is reported only as it changes. The callback refers
  // to a local of this test, so the SDI must not raise requests after the body ends.
  sdi.on_dma_request = [&dma](bool level) { dma.set_request(DmaSource::Sdi, level); };
  insert(8 << 20);
  to_transfer_state();
  sdi.write(Sdi::SDIBSIZE, 4, 512);
  // Bit 31 selects handshake mode, bit 29 the interrupt at the count's end, bit 23 hardware
  // requests, 2 << 20 word units, and bit 22 turns reload off. 128 words of 4 bytes make one
  // 512-byte block.
  constexpr std::uint32_t kWordsOnce =
      1u << 31 | 1u << 29 | 1u << 23 | 2u << 24 | 2u << 20 | 1u << 22 | 128;  // int, SDI
  const auto channel = [&dma](std::uint32_t source, std::uint32_t source_control, std::uint32_t destination,
                              std::uint32_t destination_control) {
    dma.write(DmaController::DISRC, 4, source);
    dma.write(DmaController::DISRCC, 4, source_control);
    dma.write(DmaController::DIDST, 4, destination);
    dma.write(DmaController::DIDSTC, 4, destination_control);
    dma.write(DmaController::DCON, 4, kWordsOnce);
    // Switches the channel on, so it comes after its addresses and control are set.
    dma.write(DmaController::DMASKTRIG, 4, 2);
  };
  const auto run_to_end = [&] {
    // The SDI's end and the channel's count reaching zero are separate events, so both are
    // awaited. With no event left the loop gives up and the checks after it fail.
    while (!(sdi.read(Sdi::SDIDSTA, 4) & (kDatFin | kDatTout | kDatCrc | kCrcSta)) ||
           (dma.read(DmaController::DSTAT, 4) & 0xFFFFF) != 0) {
      if (scheduler.next_event_time() == kNever) break;
      scheduler.advance_to(scheduler.next_event_time());
    }
  };

  channel(kSdiDat, 3, kRam, 0);  // fixed on the APB, to memory incrementing
  sdi.write(Sdi::SDIDCON, 4, kReceive | kWide | kDma | 1);
  r1(17, 5 * 512);
  run_to_end();
  EXPECT_EQ(sdi.read(Sdi::SDIDSTA, 4) & 0xF0, kDatFin);
  EXPECT_EQ(std::string(ram.begin(), ram.begin() + 512), std::string(512, '\x05')) << "block 5 in memory";
  EXPECT_EQ(interrupts.count(INT_DMA0), 1u);

  // Differs from the 0x07 bytes that fill block 7 in the image, so the comparison cannot pass on
  // old contents.
  for (std::size_t i = 0; i < 512; ++i) ram[1024 + i] = static_cast<std::uint8_t>(i ^ 0xA5);
  channel(kRam + 1024, 0, kSdiDat, 3);
  sdi.write(Sdi::SDIDCON, 4, kTransmit | kWide | kDma | 1);
  r1(24, 7 * 512);
  run_to_end();
  EXPECT_EQ(sdi.read(Sdi::SDIDSTA, 4) & 0xF0, kDatFin);
  EXPECT_EQ(block_of(path, 7), std::string(ram.begin() + 1024, ram.begin() + 1536)) << "memory in block 7";
  // The count runs on from the read, one interrupt for each channel run.
  EXPECT_EQ(interrupts.count(INT_DMA0), 2u);
  EXPECT_TRUE(diag.not_modelled().empty()) << diag.not_modelled().front();
}

}  // namespace
}  // namespace vboard
