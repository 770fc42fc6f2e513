/*
 * Plays a memory stick to a USB host: fixed descriptors answer enumeration, and bulk packets
 * become SCSI commands on an image file. phase_ carries a command along: command_block() checks
 * the 31-byte wrapper, execute() picks the reply or the blocks, the endpoint handlers move the
 * data packet by packet, and sending the 13-byte status wrapper returns to Command. For READ(10)
 * and WRITE(10), execute() moves no data itself; it sets lba_, device_length_ and source_ or
 * writing_, and the handlers work from these through the one-block buffer block_. A malformed
 * wrapper, or a packet against the phase's direction, halts both bulk endpoints until a bulk-only
 * reset or a new configuration.
 */
#include "soc/usb_storage.hpp"

#include <algorithm>
#include <cstring>

namespace vboard {
namespace {

constexpr std::uint32_t kCommandSignature = 0x43425355;  // "USBC"
constexpr std::uint32_t kStatusSignature = 0x53425355;   // "USBS"
constexpr std::size_t kCommandWrapper = 31, kStatusWrapper = 13;
constexpr std::uint8_t kGetMaxLun = 0xFE, kBulkOnlyReset = 0xFF;
constexpr std::uint8_t kPassed = 0, kFailed = 1, kPhaseError = 2;

enum Opcode : std::uint8_t {
  TEST_UNIT_READY = 0x00,
  REQUEST_SENSE = 0x03,
  INQUIRY = 0x12,
  MODE_SENSE_6 = 0x1A,
  PREVENT_ALLOW_MEDIUM_REMOVAL = 0x1E,
  READ_CAPACITY_10 = 0x25,
  READ_10 = 0x28,
  WRITE_10 = 0x2A,
  SYNCHRONIZE_CACHE_10 = 0x35,
};
// Sense keys with their additional sense codes.
constexpr std::uint8_t kIllegalRequest = 0x05, kDataProtect = 0x07, kMediumError = 0x03;
constexpr std::uint8_t kInvalidOpcode = 0x20, kLbaOutOfRange = 0x21, kInvalidField = 0x24, kLunNotSupported = 0x25,
                       kWriteProtected = 0x27, kWriteFault = 0x0C, kUnrecoveredReadError = 0x11;
constexpr std::uint8_t kCachingPage = 0x08, kAllPages = 0x3F;

// pid.codes' vendor ID and one of its test product IDs: no real product claims it.
constexpr std::uint16_t kVendor = 0x1209, kProduct = 0x0001;

// The top byte is cast before its shift because a plain uint8_t promotes to int, where 0x80 << 24
// would land on the sign bit. The caller guarantees four readable bytes.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
void put_le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> 8 * i));
}
void put_be32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(static_cast<std::uint8_t>(x >> 8 * i));
}
// Fixed-width SCSI text: padded with spaces, cut at width, no terminating zero. "vboard" in 8
// columns is six letters and two spaces.
void put_text(std::vector<std::uint8_t>& v, const char* text, std::size_t width) {
  const std::size_t n = std::strlen(text);
  for (std::size_t i = 0; i < width; ++i) v.push_back(static_cast<std::uint8_t>(i < n ? text[i] : ' '));
}

}  // namespace

std::unique_ptr<UsbStorage> UsbStorage::open(const std::string& path, bool read_only, Diagnostics& diagnostics,
                                             std::string& error) {
  std::unique_ptr<BlockFile> image = BlockFile::open("USB storage", path, read_only, diagnostics, error);
  if (image == nullptr) return nullptr;
  // READ CAPACITY(10) returns the last block's number in 32 bits, so 0x100000000 blocks is the
  // largest image that fits: its last block is 0xFFFFFFFF.
  if (image->blocks() > 0x100000000ull) {
    error = "USB storage " + path + " is larger than 2 TiB, beyond READ CAPACITY(10)";
    return nullptr;
  }
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<UsbStorage>(new UsbStorage(std::move(image)));
}

std::vector<std::uint8_t> UsbStorage::device_descriptor() const {
  // Multi-byte fields are little-endian, low byte first. The 1, 2, 3 near the end are the indexes
  // string_descriptor() answers for maker, product and serial number; the final 1 is the number of
  // configurations.
  return {18,
          1,
          0x00,
          0x02,  // USB 2.0 (a full-speed device)
          0,
          0,
          0,
          UsbFunction::kControlPacket,
          kVendor & 0xFF,
          kVendor >> 8,
          kProduct & 0xFF,
          kProduct >> 8,
          0x00,
          0x01,  // device release 1.00
          1,
          2,
          3,
          1};
}

std::vector<std::uint8_t> UsbStorage::configuration_descriptor() const {
  // The total length of 32 covers all four descriptors: 9 + 9 + 7 + 7. It has to change with them,
  // as the host uses it to fetch the whole set. The power field counts in 2 mA units, so 50 means
  // 100 mA.
  return {
      9, 2,           32,
      0, 1,           1,
      0, 0x80,        50,  // one interface, bus-powered, 100 mA
      9, 4,           0,
      0, 2,           8,
      6, 0x50,        0,  // mass storage, SCSI, bulk-only
      7, 5,           0x80 | kBulkIn,
      2, kBulkPacket, 0,
      0,  // bulk IN
      7, 5,           kBulkOut,
      2, kBulkPacket, 0,
      0,  // bulk OUT
  };
}

std::optional<std::vector<std::uint8_t>> UsbStorage::string_descriptor(unsigned index) const {
  switch (index) {
    case 0: return std::vector<std::uint8_t>{4, 3, 0x09, 0x04};  // US English
    case 1: return string_of("vboard");
    case 2: return string_of("USB storage");
    case 3: return string_of("000000000001");  // the transport asks for 12 or more hex digits
    default: return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> UsbStorage::class_request_in(const UsbSetup& setup) {
  // Type 1 is a class request. A length other than 1 is refused, not answered with a cut or padded
  // reply.
  if (setup.type() == 1 && setup.request == kGetMaxLun && setup.value == 0 && setup.length == 1)
    return std::vector<std::uint8_t>{0};  // one logical unit
  return std::nullopt;
}

bool UsbStorage::class_request_out(const UsbSetup& setup, std::span<const std::uint8_t>) {
  // The reset drops a command in progress, but leaves sense_ and the image as they are.
  if (setup.type() != 1 || setup.request != kBulkOnlyReset || setup.value != 0 || setup.length != 0) return false;
  phase_ = Phase::Command;
  needs_reset_recovery_ = false;  // the endpoints' halts are then cleared by the host
  return true;
}

// While this is false, a host's attempt to clear a bulk halt leaves the halt standing, so clearing
// alone cannot bring the transport back after a bad wrapper.
bool UsbStorage::halt_may_clear(unsigned) const { return !needs_reset_recovery_; }

void UsbStorage::configured(unsigned) {
  phase_ = Phase::Command;
  needs_reset_recovery_ = false;
}

// The flag is what sets these halts apart from the one that ends a short data phase, which the
// host may clear straight away. The phase goes back to Command so that the first packet after
// recovery is read as a wrapper.
void UsbStorage::invalid_command_block() {
  set_halt(0x80 | kBulkIn, true);
  set_halt(kBulkOut, true);
  needs_reset_recovery_ = true;
  phase_ = Phase::Command;
}

UsbHandshake UsbStorage::endpoint_out(unsigned endpoint, std::span<const std::uint8_t> data) {
  if (endpoint != kBulkOut) return UsbHandshake::Stall;
  if (phase_ == Phase::Command) {
    // Even a bad wrapper is acknowledged, as the packet itself arrived; the host meets the halts
    // on its next bulk transaction.
    command_block(data);
    return UsbHandshake::Ack;
  }
  if (phase_ != Phase::DataOut) {
    invalid_command_block();  // the host is out of step with the transport
    return UsbHandshake::Stall;
  }
  // Bytes beyond the length the wrapper announced are dropped. host_length_ - moved_ cannot wrap,
  // since moved_ stops at host_length_.
  const std::size_t take = std::min<std::size_t>(data.size(), host_length_ - moved_);
  for (std::size_t i = 0; i < take; ++i) {
    // Bytes gather in block_ and go to the image when the 512th arrives, so one block spans eight
    // full packets. A failed write clears writing_: later bytes are still counted in moved_, to
    // keep in step with the host, but no longer stored.
    if (writing_ && moved_ < device_length_) {
      block_[moved_ % kBlock] = data[i];
      if ((moved_ + 1) % kBlock == 0 && !write_block(lba_++)) writing_ = false;
    }
    ++moved_;
  }
  if (moved_ == host_length_) {
    // The flush comes before the Status phase, so the host cannot read a passed status for data
    // still waiting to be flushed.
    if (writing_ && !image_->flush()) fail({kMediumError, kWriteFault, 0});
    phase_ = Phase::Status;
  }
  return UsbHandshake::Ack;
}

UsbHandshake UsbStorage::endpoint_in(unsigned endpoint, std::span<std::uint8_t> buffer, std::size_t& length) {
  if (endpoint != kBulkIn) return UsbHandshake::Stall;
  switch (phase_) {
    case Phase::Command: return UsbHandshake::Nak;
    case Phase::DataOut: invalid_command_block(); return UsbHandshake::Stall;
    case Phase::Status: {
      const std::vector<std::uint8_t> csw = status_wrapper();
      length = std::min(csw.size(), buffer.size());
      std::copy_n(csw.begin(), length, buffer.begin());
      // The wrapper fits one packet, so the command is over here and the next OUT packet is taken
      // as a new wrapper.
      phase_ = Phase::Command;
      return UsbHandshake::Ack;
    }
    case Phase::DataIn: break;
  }
  if (stall_after_data_ || moved_ == device_length_) {
    // Less data than the host asked for, ending on a packet boundary: the halt ends the data phase.
    stall_after_data_ = false;
    set_halt(0x80 | kBulkIn, true);
    phase_ = Phase::Status;
    return UsbHandshake::Stall;
  }
  // The smallest of a full packet, what the device has left and the room in the buffer. A 36-byte
  // INQUIRY reply goes out as one short packet.
  length = std::min({kBulkPacket, static_cast<std::size_t>(device_length_ - moved_), buffer.size()});
  for (std::size_t i = 0; i < length; ++i, ++moved_) {
    if (source_ == Source::Reply) {
      buffer[i] = reply_[moved_];
      continue;
    }
    // A block is fetched when its first byte is due. A failed read does not cut the data phase
    // short: the byte count stays as announced and the status wrapper reports the failure.
    if (moved_ % kBlock == 0 && !read_block(lba_++)) fail({kMediumError, kUnrecoveredReadError, 0});
    buffer[i] = block_[moved_ % kBlock];
  }
  if (moved_ == device_length_) {
    // A host that asked for 1024 bytes and got 512 has seen eight full packets and cannot tell
    // that the data ended, so the next IN must halt. With 24 bytes for 192 asked, the short packet
    // already says so.
    if (moved_ == host_length_ || length < kBulkPacket)
      phase_ = Phase::Status;  // all the host asked for, or a short packet ended the phase
    else
      stall_after_data_ = true;
  }
  return UsbHandshake::Ack;
}

void UsbStorage::command_block(std::span<const std::uint8_t> cbw) {
  // The size is tested first because the later tests index into the wrapper. The high four bits
  // beside the unit number are reserved, and a command block is 1 to 16 bytes long.
  if (cbw.size() != kCommandWrapper || le32(cbw.data()) != kCommandSignature || (cbw[13] & 0xF0) != 0 || cbw[14] == 0 ||
      cbw[14] > 16) {
    invalid_command_block();
    return;
  }
  tag_ = le32(cbw.data() + 4);
  host_length_ = le32(cbw.data() + 8);
  host_in_ = (cbw[12] & 0x80) != 0;
  moved_ = 0;
  stall_after_data_ = false;
  status_ = kPassed;
  // execute() relies on these defaults: a command that fails or has no data leaves them untouched,
  // which means nothing to send and nothing to write.
  source_ = Source::None;
  device_length_ = 0;
  writing_ = false;
  if (cbw[13] != 0)
    fail({kIllegalRequest, kLunNotSupported, 0});
  else
    execute(cbw.data() + 15);
  // The host's direction and length against the device's (the transport's thirteen cases).
  const bool device_sends = source_ != Source::None && device_length_ > 0;
  // The device has data but the host expects none, or means to send. Nothing is sent and the
  // status is a phase error.
  if (device_sends && (!host_in_ || host_length_ == 0)) {
    status_ = kPhaseError;
    device_length_ = 0;
  } else if (device_sends && device_length_ > host_length_) {
    status_ = kPhaseError;
    // The host still gets the part it asked for: a 512-byte read against a 256-byte request sends
    // 256 bytes.
    device_length_ = host_length_;
  } else if (writing_ && (host_in_ || host_length_ != device_length_)) {
    status_ = kPhaseError;
    // A write whose length or direction disagrees stores nothing at all, not even the blocks both
    // sides agree on.
    writing_ = false;
  }
  // Data the device does not have, or OUT data it does not want (taken and dropped).
  if (host_in_ ? source_ == Source::None : !writing_) device_length_ = 0;
  // A transfer length of zero skips the data phase whatever the direction bit says.
  phase_ = host_length_ == 0 ? Phase::Status : host_in_ ? Phase::DataIn : Phase::DataOut;
}

// The sense stays until a later failure replaces it or REQUEST SENSE reads it; a command that
// passes in between does not clear it.
void UsbStorage::fail(Sense sense) {
  status_ = kFailed;
  sense_ = sense;
}

// Cutting a reply to the allocation length is not an error. device_length_ is taken after the cut,
// so the host's length is compared with what will really be sent.
void UsbStorage::reply(std::vector<std::uint8_t> bytes, std::size_t allocation) {
  if (bytes.size() > allocation) bytes.resize(allocation);
  reply_ = std::move(bytes);
  source_ = Source::Reply;
  device_length_ = static_cast<std::uint32_t>(reply_.size());
}

void UsbStorage::execute(const std::uint8_t* cb) {
  switch (cb[0]) {
    case TEST_UNIT_READY:
    case PREVENT_ALLOW_MEDIUM_REMOVAL: break;
    case REQUEST_SENSE: {
      std::vector<std::uint8_t> data(18, 0);
      data[0] = 0x70;  // current error, fixed format
      data[2] = sense_.key;
      data[7] = 10;
      data[12] = sense_.asc;
      data[13] = sense_.ascq;
      reply(std::move(data), cb[4]);
      // Reading the sense consumes it, so a second REQUEST SENSE reports no error. The reply was
      // built first and keeps the old values.
      sense_ = {};
      return;
    }
    case INQUIRY: {
      if ((cb[1] & 1) != 0 || cb[2] != 0) return fail({kIllegalRequest, kInvalidField, 0});
      // Byte 4 counts the bytes after itself: 8 + 8 + 16 + 4 = 36 in all, less 5, is 31. It must
      // follow any change to the text widths below.
      std::vector<std::uint8_t> data{0x00, 0x80, 0x02, 0x02, 31, 0, 0, 0};  // disk, removable, SCSI-2
      put_text(data, "vboard", 8);
      put_text(data, "USB storage", 16);
      put_text(data, "1.0", 4);
      reply(std::move(data), static_cast<std::size_t>(cb[3] << 8 | cb[4]));
      return;
    }
    case MODE_SENSE_6: {
      const unsigned page = cb[2] & 0x3F;
      if (page != kCachingPage && page != kAllPages) return fail({kIllegalRequest, kInvalidField, 0});
      std::vector<std::uint8_t> data{0, 0, static_cast<std::uint8_t>(read_only() ? 0x80 : 0), 0};
      data.insert(data.end(), {kCachingPage, 18});  // the caching page: no write cache, no read-ahead
      data.resize(data.size() + 18, 0);
      // The length byte leaves itself out: 4 header + 2 + 18 page bytes = 24, so 23. It is set
      // before reply() cuts the data, so a host with a small allocation still learns the full
      // size.
      data[0] = static_cast<std::uint8_t>(data.size() - 1);
      reply(std::move(data), cb[4]);
      return;
    }
    case READ_CAPACITY_10: {
      std::vector<std::uint8_t> data;
      // The last block's number, not the count: 64 blocks answer 63.
      put_be32(data, static_cast<std::uint32_t>(blocks() - 1));
      put_be32(data, kBlock);
      reply(std::move(data), 8);
      return;
    }
    case READ_10:
    case WRITE_10: {
      const std::uint64_t lba = be32(cb + 2);
      const std::uint32_t count = static_cast<std::uint32_t>(cb[7] << 8 | cb[8]);
      // The sum is 64-bit, so a start near 0xFFFFFFFF cannot wrap round into range. On 64 blocks,
      // 62 + 2 is accepted and 63 + 2 refused before any block moves.
      if (lba + count > blocks()) return fail({kIllegalRequest, kLbaOutOfRange, 0});
      if (cb[0] == WRITE_10 && read_only()) return fail({kDataProtect, kWriteProtected, 0});
      lba_ = lba;
      // The count has 16 bits, so the largest product, 65535 * 512 = 33553920, fits in 32 bits.
      device_length_ = count * static_cast<std::uint32_t>(kBlock);
      if (cb[0] == READ_10)
        source_ = Source::Image;
      else
        writing_ = true;
      return;
    }
    case SYNCHRONIZE_CACHE_10:
      if (!image_->flush()) fail({kMediumError, kWriteFault, 0});
      return;
    default: fail({kIllegalRequest, kInvalidOpcode, 0});
  }
}

bool UsbStorage::read_block(std::uint64_t lba) { return image_->read(lba, block_); }

// Records its own sense, whereas read_block() leaves that to its caller.
bool UsbStorage::write_block(std::uint64_t lba) {
  if (image_->write(lba, block_)) return true;
  fail({kMediumError, kWriteFault, 0});
  return false;
}

// load() reads the fields back in exactly this order; a field added to one must be added at the
// same place in the other. block_ is included because a snapshot can fall in the middle of a
// block.
void UsbStorage::save(StateWriter& out) const {
  UsbFunction::save(out);
  out.u32(static_cast<std::uint32_t>(phase_));
  out.boolean(needs_reset_recovery_);
  out.u32(tag_);
  out.u32(host_length_);
  out.boolean(host_in_);
  out.u32(status_);
  out.u32(static_cast<std::uint32_t>(source_));
  out.blob(reply_);
  out.u32(device_length_);
  out.u32(moved_);
  out.boolean(stall_after_data_);
  out.u64(lba_);
  out.boolean(writing_);
  out.bytes(block_.data(), block_.size());
  out.u32(sense_.key);
  out.u32(sense_.asc);
  out.u32(sense_.ascq);
}

void UsbStorage::load(StateReader& in) {
  UsbFunction::load(in);
  // Status and None are the last values of their enums, so the bound of last + 1 admits each
  // declared value. A value added after them needs a new bound.
  phase_ = static_cast<Phase>(in.below(static_cast<std::uint32_t>(Phase::Status) + 1, "the transport's phase"));
  needs_reset_recovery_ = in.boolean();
  tag_ = in.u32();
  host_length_ = in.u32();
  host_in_ = in.boolean();
  status_ = static_cast<std::uint8_t>(in.below(3, "the command's status"));
  source_ = static_cast<Source>(in.below(static_cast<std::uint32_t>(Source::None) + 1, "the data's source"));
  reply_ = in.blob(65536);
  device_length_ = in.u32();
  moved_ = in.u32();
  // endpoint_out() subtracts moved_ from host_length_, which would wrap if moved_ were larger, and
  // endpoint_in() indexes reply_ up to device_length_.
  if (moved_ > host_length_ || (source_ == Source::Reply && device_length_ > reply_.size()))
    in.fail("a data phase beyond its command");
  stall_after_data_ = in.boolean();
  lba_ = in.u64();
  writing_ = in.boolean();
  in.bytes(block_.data(), block_.size());
  sense_.key = static_cast<std::uint8_t>(in.below(16, "the sense key"));
  sense_.asc = static_cast<std::uint8_t>(in.below(256, "the sense code"));
  sense_.ascq = static_cast<std::uint8_t>(in.below(256, "the sense qualifier"));
}

std::vector<std::uint8_t> UsbStorage::status_wrapper() const {
  std::vector<std::uint8_t> csw;
  csw.reserve(kStatusWrapper);
  put_le32(csw, kStatusSignature);
  put_le32(csw, tag_);
  // OUT data that was taken and dropped does not count as used, so a refused 1024-byte write
  // reports a residue of 1024 although moved_ reached 1024.
  const std::uint32_t used = (host_in_ || writing_) ? moved_ : 0;
  put_le32(csw, host_length_ - std::min(used, host_length_));
  csw.push_back(status_);
  return csw;
}

}  // namespace vboard
