// The USB storage device: enumeration on endpoint 0, the bulk-only transport and the SCSI
// commands, as a host's mass-storage driver sends them, on a real image file.
#include "soc/usb_storage.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "sim/scheduler.hpp"

namespace vboard {
namespace {

// Any non-zero address other than the 9 used by the enumeration test would do; it shows that
// SET_ADDRESS moved the device off address 0.
constexpr unsigned kAddress = 5;
// The capacity test puts kImageBlocks - 1 into a single byte, so the count must stay at 256 or
// below. The CDBs that reach the end of the image, with blocks 62 and 63, also depend on 64.
constexpr std::size_t kImageBlocks = 64;

// The byte at `offset` of the test image.
std::uint8_t image_byte(std::size_t offset) { return static_cast<std::uint8_t>(offset * 7 + offset / 512); }

// What a host learns from one command.
struct Reply {
  std::vector<std::uint8_t> data;
  // Starts at a value that is none of the transport's three statuses, so a status that was not
  // filled in cannot pass for success.
  std::uint8_t status = 0xFF;  // the CSW's
  std::uint32_t residue = 0;
  int stalls = 0;  // halts of bulk IN the host had to clear
};

// Each test starts with a newly written image and a device already addressed and configured, so it
// can send bulk commands at once. control() and command() play the host's side of the two kinds of
// transfer.
class UsbStorageTest : public testing::Test {
 protected:
  void SetUp() override { open_image(false); }
  void open_image(bool read_only) {
    // The process ID keeps test processes running at the same time from sharing one image.
    path = testing::TempDir() + "usb_storage_test_" + std::to_string(::getpid()) + ".img";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < kImageBlocks * 512; ++i) out.put(static_cast<char>(image_byte(i)));
    // Closed before the device opens it, so the buffered tail is in the file and its size is a
    // whole number of blocks.
    out.close();
    std::string error;
    device = UsbStorage::open(path, read_only, diagnostics, error);
    ASSERT_NE(device, nullptr) << error;
    enumerate();
  }
  void TearDown() override { ::unlink(path.c_str()); }

  // A control transfer on endpoint 0; the data stage's bytes, or nullopt when it stalled.
  std::optional<std::vector<std::uint8_t>> control(unsigned address, std::array<std::uint8_t, 8> setup,
                                                   std::vector<std::uint8_t> out = {}) {
    // The three stages run in order: setup, optional data, then a status stage in the opposite
    // direction to the data.
    EXPECT_EQ(device->setup(address, setup), UsbHandshake::Ack);
    std::vector<std::uint8_t> in;
    const std::size_t length = setup[6] | setup[7] << 8;
    // The top bit of the first setup byte marks a transfer towards the host.
    if (setup[0] & 0x80) {
      for (;;) {
        std::array<std::uint8_t, 64> packet{};
        std::size_t n = 0;
        const UsbHandshake h = device->in(address, 0, packet, n);
        if (h == UsbHandshake::Stall) return std::nullopt;
        EXPECT_EQ(h, UsbHandshake::Ack);
        in.insert(in.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
        // A packet under 64 bytes ends the data stage early; otherwise it ends once the requested
        // length has arrived. An 18-byte descriptor asked for with length 64 takes one packet.
        if (n < 64 || in.size() >= length) break;
      }
      if (device->out(address, 0, {}) == UsbHandshake::Stall) return std::nullopt;
    } else {
      for (std::size_t sent = 0; sent < out.size(); sent += 64) {
        const std::size_t n = std::min<std::size_t>(64, out.size() - sent);
        if (device->out(address, 0, std::span(out).subspan(sent, n)) == UsbHandshake::Stall) return std::nullopt;
      }
      std::array<std::uint8_t, 64> packet{};
      std::size_t n = 0;
      // The zero-length IN is the status stage, and a SET_ADDRESS takes effect only after it.
      // Leaving it out would keep the device at address 0.
      if (device->in(address, 0, packet, n) == UsbHandshake::Stall) return std::nullopt;
    }
    return in;
  }
  // The order matters: SET_ADDRESS goes to address 0, the next request to the new address, and
  // bulk endpoints work only after SET_CONFIGURATION. An empty vector still counts as success
  // here, since a stall alone gives nullopt.
  void enumerate() {
    device->bus_reset();
    ASSERT_TRUE(control(0, {0x00, 5, kAddress, 0, 0, 0, 0, 0}));  // SET_ADDRESS
    ASSERT_TRUE(control(kAddress, {0x00, 9, 1, 0, 0, 0, 0, 0}));  // SET_CONFIGURATION 1
  }
  // Takes the endpoint address with its direction bit, so bulk IN is 0x81 and bulk OUT 0x02. It
  // checks that the request was accepted, not that the halt is gone: the device accepts it even
  // while it keeps the halt for a reset recovery.
  void clear_halt(unsigned endpoint) {
    ASSERT_TRUE(control(kAddress, {0x02, 1, 0, 0, static_cast<std::uint8_t>(endpoint), 0, 0, 0}));
  }

  // One command through the bulk-only transport: wrapper, data stage, status.
  Reply command(std::vector<std::uint8_t> cdb, std::uint32_t length, bool in, std::vector<std::uint8_t> out = {},
                std::uint8_t lun = 0) {
    // The signature, then the tag 0x12345678, low byte first. With the length, flags, unit,
    // command length and 16 command bytes this makes 4 + 4 + 4 + 1 + 1 + 1 + 16 = 31.
    std::vector<std::uint8_t> cbw{0x55, 0x53, 0x42, 0x43, 0x78, 0x56, 0x34, 0x12};
    for (int i = 0; i < 4; ++i) cbw.push_back(static_cast<std::uint8_t>(length >> 8 * i));
    cbw.push_back(in ? 0x80 : 0x00);
    cbw.push_back(lun);
    // Taken before the padding below, so the wrapper states the command's true length, 6 or 10 for
    // instance, and not 16.
    cbw.push_back(static_cast<std::uint8_t>(cdb.size()));
    cdb.resize(16, 0);
    cbw.insert(cbw.end(), cdb.begin(), cdb.end());
    Reply r;
    EXPECT_EQ(device->out(kAddress, 2, cbw), UsbHandshake::Ack);
    if (in) {
      // Reads until the asked length has arrived, a short packet ends the data, or bulk IN halts.
      // A length of 0 goes straight to the status.
      while (r.data.size() < length) {
        std::array<std::uint8_t, 64> packet{};
        std::size_t n = 0;
        const UsbHandshake h = device->in(kAddress, 1, packet, n);
        if (h == UsbHandshake::Stall) {
          ++r.stalls;
          // The status wrapper comes through this same endpoint, so the halt has to be cleared
          // before it can be read.
          clear_halt(0x81);
          break;
        }
        r.data.insert(r.data.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < 64) break;
      }
    } else {
      // The data is sent in full even for a command the device refuses: it must acknowledge and
      // drop these bytes before it offers its status.
      for (std::size_t sent = 0; sent < out.size(); sent += 64)
        EXPECT_EQ(device->out(kAddress, 2, std::span(out).subspan(sent, std::min<std::size_t>(64, out.size() - sent))),
                  UsbHandshake::Ack);
    }
    std::array<std::uint8_t, 64> csw{};
    std::size_t n = 0;
    EXPECT_EQ(device->in(kAddress, 1, csw, n), UsbHandshake::Ack);
    EXPECT_EQ(n, 13u);
    EXPECT_EQ(csw[0], 0x55);
    EXPECT_EQ(csw[4], 0x78) << "the CSW carries the CBW's tag";
    // The residue is what the host asked to move less what was used: 1024 asked and 512 sent
    // leaves 512.
    r.residue = csw[8] | csw[9] << 8 | csw[10] << 16 | static_cast<std::uint32_t>(csw[11]) << 24;
    r.status = csw[12];
    return r;
  }
  // Returns key, code and qualifier from bytes 2, 12 and 13 of the fixed format. It also clears
  // them in the device, so a second call gives zeros unless a command failed in between.
  std::array<std::uint8_t, 3> sense() {
    const Reply r = command({0x03, 0, 0, 0, 18, 0}, 18, true);
    EXPECT_EQ(r.data.size(), 18u);
    return {r.data[2], r.data[12], r.data[13]};
  }

  std::string path;
  // The order of these members counts: diagnostics is built from scheduler, and device, declared
  // last, is destroyed first.
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  std::unique_ptr<UsbStorage> device;
};

TEST_F(UsbStorageTest, EnumeratesAsABulkOnlyScsiDevice) {
  // SetUp() has already enumerated the device at kAddress, so this starts over from the state
  // after a reset.
  device->bus_reset();
  EXPECT_EQ(device->address(), 0u) << "a bus reset takes the address away";
  // Asks for descriptor type 1, the device descriptor; the type is in the high byte of the value
  // field. Type 2 below is the configuration and type 3 a string.
  const auto dev = control(0, {0x80, 6, 0, 1, 0, 0, 64, 0});
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->size(), 18u);
  EXPECT_EQ((*dev)[7], 64u) << "endpoint 0 packet size";
  EXPECT_EQ(control(0, {0x00, 5, 9, 0, 0, 0, 0, 0}).has_value(), true);
  EXPECT_EQ(device->address(), 9u) << "SET_ADDRESS applies after its status stage";
  std::array<std::uint8_t, 64> p{};
  std::size_t n = 0;
  EXPECT_EQ(device->in(0, 0, p, n), UsbHandshake::NoResponse) << "address 0 no longer answers";
  const auto config = control(9, {0x80, 6, 0, 2, 0, 0, 255, 0});
  ASSERT_TRUE(config);
  // The request allowed 255 bytes, so 32 shows that the reply stops at the descriptors' own end.
  ASSERT_EQ(config->size(), 32u);
  // Offset 14 is byte 5 of the interface descriptor, which follows the 9-byte configuration
  // descriptor.
  EXPECT_EQ((*config)[14], 8u) << "interface class: mass storage";
  EXPECT_EQ((*config)[15], 6u) << "subclass: SCSI";
  EXPECT_EQ((*config)[16], 0x50u) << "protocol: bulk-only";
  const auto serial = control(9, {0x80, 6, 3, 3, 0x09, 0x04, 255, 0});
  ASSERT_TRUE(serial);
  // Two header bytes, then 12 characters of two bytes each.
  EXPECT_EQ(serial->size(), 2u + 2 * 12);
  EXPECT_FALSE(control(9, {0x80, 6, 0, 6, 0, 0, 10, 0})) << "no device qualifier: a full-speed device stalls it";
  EXPECT_FALSE(control(9, {0x40, 0x33, 0, 0, 0, 0, 0, 0})) << "an unknown vendor request stalls";
  // The content is no valid wrapper either, but a configured device would acknowledge the packet
  // and halt afterwards. A stall right here therefore comes from the missing configuration.
  EXPECT_EQ(device->out(9, 2, std::vector<std::uint8_t>(31)), UsbHandshake::Stall) << "bulk needs a configuration";
  ASSERT_TRUE(control(9, {0x00, 9, 1, 0, 0, 0, 0, 0}));
  const auto max_lun = control(9, {0xA1, 0xFE, 0, 0, 0, 0, 1, 0});
  ASSERT_TRUE(max_lun);
  EXPECT_EQ(*max_lun, std::vector<std::uint8_t>{0}) << "one logical unit";
}

TEST_F(UsbStorageTest, ScsiCommandsAndTheirStatusAndSense) {
  // The residue is not listed because it follows from length and data: the refused product data
  // page asks for 255, gets 0 and must leave 255. The reads straddle the end of the image: 62 + 2
  // = 64 is the last that fits, 63 + 2 = 65 is refused.
  const struct {
    const char* command;
    std::vector<std::uint8_t> cdb;
    std::uint32_t length;
    std::uint8_t lun;
    std::uint8_t status;
    std::size_t data;  // bytes returned
    std::array<std::uint8_t, 3> sense;
  } cases[] = {
      {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 0, 0, 0, 0, {0, 0, 0}},
      {"INQUIRY", {0x12, 0, 0, 0, 36, 0}, 36, 0, 0, 36, {0, 0, 0}},
      {"INQUIRY, allocation 5", {0x12, 0, 0, 0, 5, 0}, 5, 0, 0, 5, {0, 0, 0}},
      {"INQUIRY of a vital product data page", {0x12, 1, 0x80, 0, 255, 0}, 255, 0, 1, 0, {5, 0x24, 0}},
      {"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 0, 0, 8, {0, 0, 0}},
      {"MODE SENSE(6), all pages", {0x1A, 0, 0x3F, 0, 192, 0}, 192, 0, 0, 24, {0, 0, 0}},
      {"MODE SENSE(6), caching page", {0x1A, 0, 0x08, 0, 192, 0}, 192, 0, 0, 24, {0, 0, 0}},
      {"MODE SENSE(6), a page it has not", {0x1A, 0, 0x1C, 0, 192, 0}, 192, 0, 1, 0, {5, 0x24, 0}},
      {"PREVENT ALLOW MEDIUM REMOVAL", {0x1E, 0, 0, 0, 1, 0}, 0, 0, 0, 0, {0, 0, 0}},
      {"SYNCHRONIZE CACHE(10)", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, {0, 0, 0}},
      {"READ(10) of the last two blocks", {0x28, 0, 0, 0, 0, 62, 0, 0, 2, 0}, 1024, 0, 0, 1024, {0, 0, 0}},
      {"READ(10) past the end", {0x28, 0, 0, 0, 0, 63, 0, 0, 2, 0}, 1024, 0, 1, 0, {5, 0x21, 0}},
      {"an unknown command (REPORT LUNS)", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16, 0, 1, 0, {5, 0x20, 0}},
      {"an unknown command with no data (START STOP UNIT)", {0x1B, 0, 0, 0, 1, 0}, 0, 0, 1, 0, {5, 0x20, 0}},
      {"TEST UNIT READY to logical unit 1", {0x00, 0, 0, 0, 0, 0}, 0, 1, 1, 0, {5, 0x25, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Each case runs as an IN transfer, including those with length 0, where the direction has no
    // effect.
    const Reply r = command(c.cdb, c.length, true, {}, c.lun);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.data.size(), c.data);
    EXPECT_EQ(r.residue, c.length - c.data);
    // Reading the sense after each case also resets it. Without that, an expected {0, 0, 0} would
    // meet the sense left by an earlier failure.
    EXPECT_EQ(sense(), c.sense);
  }
  // Commands the device refuses are answered to the host through status and sense; they must not
  // count as mistakes or stop the board.
  EXPECT_TRUE(diagnostics.mistakes().empty());
  EXPECT_FALSE(diagnostics.stopped()) << diagnostics.error();
}

TEST_F(UsbStorageTest, InquiryCapacityAndReadDataAreTheImages) {
  const Reply inquiry = command({0x12, 0, 0, 0, 36, 0}, 36, true);
  EXPECT_EQ(inquiry.data[0], 0x00) << "a direct-access block device";
  // The vendor field starts at byte 8 and is 8 wide; the two padding spaces are left out of the
  // comparison.
  EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 14), "vboard");
  const Reply capacity = command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true);
  // Both numbers are big-endian: the last block, 63, then the block size, 0x00000200 = 512.
  EXPECT_EQ(capacity.data, (std::vector<std::uint8_t>{0, 0, 0, kImageBlocks - 1, 0, 0, 2, 0}));
  const Reply read = command({0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0}, 1024, true);
  ASSERT_EQ(read.data.size(), 1024u);
  // Starts at block 3, so a device that ignored the block number would fail on the first byte:
  // image_byte(1536) is 3, while image_byte(0) is 0.
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(read.data[i], image_byte(3 * 512 + i)) << "byte " << i;
  const Reply mode = command({0x1A, 0, 0x3F, 0, 192, 0}, 192, true);
  EXPECT_EQ(mode.data[2] & 0x80, 0) << "not write-protected";
  // The reply is 24 bytes for 192 asked, so no halt is needed to end it.
  EXPECT_EQ(mode.stalls, 0) << "a short reply ends with a short packet";
}

TEST_F(UsbStorageTest, WritesReachTheFileBeforeTheirStatus) {
  std::vector<std::uint8_t> data(1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  const Reply r = command({0x2A, 0, 0, 0, 0, 10, 0, 0, 2, 0}, 1024, false, data);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.residue, 0u);
  // Read through a stream of its own while the device still has the image open, so the test sees
  // what reached the file and not the device's buffer.
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  ASSERT_EQ(bytes.size(), kImageBlocks * 512);
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(static_cast<std::uint8_t>(bytes[10 * 512 + i]), data[i]) << i;
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[12 * 512]), image_byte(12 * 512)) << "the next block is untouched";
  const Reply past_end = command({0x2A, 0, 0, 0, 0, 63, 0, 0, 2, 0}, 1024, false, data);
  EXPECT_EQ(past_end.status, 1);
  // All 1024 bytes were acknowledged, yet none was used, so the whole length comes back as
  // residue.
  EXPECT_EQ(past_end.residue, 1024u);
  EXPECT_EQ(sense(), (std::array<std::uint8_t, 3>{5, 0x21, 0}));
}

TEST_F(UsbStorageTest, AReadOnlyImageRefusesWritesAsWriteProtected) {
  // The old device lets go of the image before open_image() truncates and rewrites the same path.
  device.reset();
  open_image(true);
  const Reply mode = command({0x1A, 0, 0x3F, 0, 192, 0}, 192, true);
  EXPECT_EQ(mode.data[2] & 0x80, 0x80) << "MODE SENSE shows the write protection";
  const Reply r = command({0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, false, std::vector<std::uint8_t>(512, 0xEE));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sense(), (std::array<std::uint8_t, 3>{7, 0x27, 0}));
  std::ifstream file(path, std::ios::binary);
  file.seekg(512);
  // Byte 512 is the first of block 1, the target of the refused write. It must still be 1 (512 * 7
  // + 1 = 3585, modulo 256), not 0xEE.
  EXPECT_EQ(static_cast<std::uint8_t>(file.get()), image_byte(512));
}

TEST_F(UsbStorageTest, TransportMismatchesArePhaseErrorsAndABadWrapperNeedsAResetRecovery) {
  // The host expects 512 bytes in, the command writes: a phase error, bulk IN halted.
  Reply r = command({0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, true);
  // The device has nothing to send for a write, so the first IN halts and the status follows once
  // the halt is cleared.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.stalls, 1);
  // The host asks for fewer bytes than the device has: the device sends what was asked, phase error.
  r = command({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 256, true);
  EXPECT_EQ(r.status, 2);
  // 256 bytes are four full packets and all the host asked for, so the data ends without a halt.
  EXPECT_EQ(r.data.size(), 256u);
  // The host asks for more than READ CAPACITY has, on a packet boundary: bulk IN halts after the data.
  r = command({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1024, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data.size(), 512u);
  EXPECT_EQ(r.stalls, 1);
  EXPECT_EQ(r.residue, 512u);

  std::vector<std::uint8_t> bad(31, 0);  // no signature
  // The length is right and the signature is not. The packet is acknowledged, and the refusal
  // shows at the next IN.
  EXPECT_EQ(device->out(kAddress, 2, bad), UsbHandshake::Ack);
  std::array<std::uint8_t, 64> p{};
  std::size_t n = 0;
  EXPECT_EQ(device->in(kAddress, 1, p, n), UsbHandshake::Stall);
  clear_halt(0x81);
  clear_halt(0x02);
  // Both clear requests above were accepted, but the halt stays, since the reset has not come yet.
  EXPECT_EQ(device->in(kAddress, 1, p, n), UsbHandshake::Stall) << "halted until a reset recovery";
  // The order is the recovery itself: the reset first, then the two halts. Cleared before the
  // reset, as above, they stay in place.
  ASSERT_TRUE(control(kAddress, {0x21, 0xFF, 0, 0, 0, 0, 0, 0}));  // Bulk-Only Mass Storage Reset
  clear_halt(0x81);
  clear_halt(0x02);
  // Needs both endpoints: the wrapper goes out through one and the status comes back through the
  // other.
  EXPECT_EQ(command({0x00, 0, 0, 0, 0, 0}, 0, true).status, 0) << "working again after the reset recovery";
}

// Stands outside the fixture, as no device should come into being here.
TEST(UsbStorageImage, OnlyANonEmptyRegularFileOfWholeBlocks) {
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  const std::string dir = testing::TempDir();
  const std::string empty = dir + "usb_empty_" + std::to_string(::getpid()) + ".img";
  const std::string odd = dir + "usb_odd_" + std::to_string(::getpid()) + ".img";
  std::ofstream(empty, std::ios::binary).close();
  // 1000 bytes are one block and 488 bytes over.
  std::ofstream(odd, std::ios::binary) << std::string(1000, 'x');
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir, "is not a regular file"},
      {empty, "is empty"},
      {odd, "is not a whole number of 512-byte blocks"},
      {dir + "no-such-image.img", "No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(UsbStorage::open(c.path, false, diagnostics, error), nullptr) << c.path;
    // Looks for the reason anywhere in the message, so the wording and path around it may change.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
  }
  ::unlink(empty.c_str());
  ::unlink(odd.c_str());
}

}  // namespace
}  // namespace vboard
