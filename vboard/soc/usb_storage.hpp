// A USB mass-storage device (a memory stick) on a raw image file: full speed, one interface of
// class 8 (mass storage), subclass 6 (SCSI transparent command set), protocol 0x50 (bulk-only
// transport), bulk IN endpoint 1 and bulk OUT endpoint 2 of 64 bytes, one logical unit of
// 512-byte blocks.
//
// Modelled: the bulk-only transport (command block wrapper, data, status wrapper; its class
// requests Get Max LUN and Bulk-Only Mass Storage Reset; an invalid command block wrapper halts
// both bulk endpoints until a reset recovery; a device that has less data than the host asked for
// ends with a short packet, or halts bulk IN where its data ends on a packet boundary; a command
// whose data direction or length disagrees with the host's is a phase error), and the SCSI
// commands TEST UNIT READY, REQUEST SENSE (fixed format), INQUIRY (standard data; vital product
// data pages are refused), READ CAPACITY(10), READ(10), WRITE(10), MODE SENSE(6) (the caching
// page and all pages; the write-protect bit for a read-only image), PREVENT/ALLOW MEDIUM REMOVAL
// and SYNCHRONIZE CACHE(10). Any other command, a bad field or a block beyond the image answers
// CHECK CONDITION with its sense data (ILLEGAL REQUEST: INVALID COMMAND OPERATION CODE, INVALID
// FIELD IN CDB, LOGICAL BLOCK ADDRESS OUT OF RANGE, LOGICAL UNIT NOT SUPPORTED; DATA PROTECT:
// WRITE PROTECTED). The image is read and written a block at a time, so memory does not grow with
// the transfers; the blocks of each WRITE(10) reach the file, and are flushed to the disk, before
// its status is sent, so a board killed between commands loses nothing. A host file that cannot be
// read or written any more (it shrank, the disk is full) is a board error, and the command fails
// with MEDIUM ERROR.
// Not modelled: more than one logical unit, removable media (the medium is always present, with
// no UNIT ATTENTION), the SCSI commands beyond those listed, and the time the medium itself takes
// (the bus's time is the host controller's).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/diagnostics.hpp"
#include "soc/block_file.hpp"
#include "soc/usb_device.hpp"

namespace vboard {

class UsbStorage : public UsbFunction {
 public:
  static constexpr std::size_t kBlock = BlockFile::kBlock;
  static constexpr std::size_t kBulkPacket = 64;
  static constexpr unsigned kBulkIn = 1, kBulkOut = 2;

  // Opens the image; false with a one-line reason when it is not a non-empty regular file of
  // whole 512-byte blocks that can be opened as asked.
  static std::unique_ptr<UsbStorage> open(const std::string& path, bool read_only, Diagnostics& diagnostics,
                                          std::string& error);

  std::uint64_t blocks() const { return image_->blocks(); }
  bool read_only() const { return image_->read_only(); }
  // The transport's state; the image file is the medium, which a snapshot does not hold.
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;

 protected:
  std::vector<std::uint8_t> device_descriptor() const override;
  std::vector<std::uint8_t> configuration_descriptor() const override;
  std::optional<std::vector<std::uint8_t>> string_descriptor(unsigned index) const override;
  std::optional<std::vector<std::uint8_t>> class_request_in(const UsbSetup& setup) override;
  bool class_request_out(const UsbSetup& setup, std::span<const std::uint8_t> data) override;
  UsbHandshake endpoint_in(unsigned endpoint, std::span<std::uint8_t> buffer, std::size_t& length) override;
  UsbHandshake endpoint_out(unsigned endpoint, std::span<const std::uint8_t> data) override;
  bool halt_may_clear(unsigned endpoint_address) const override;
  void configured(unsigned configuration) override;

 private:
  explicit UsbStorage(std::unique_ptr<BlockFile> image) : image_(std::move(image)) {}

  enum class Phase : std::uint8_t { Command, DataIn, DataOut, Status };
  enum class Source : std::uint8_t { Reply, Image, None };
  struct Sense {
    std::uint8_t key = 0, asc = 0, ascq = 0;
  };

  void command_block(std::span<const std::uint8_t> cbw);
  void invalid_command_block();
  void execute(const std::uint8_t* cb);
  void fail(Sense sense);
  void reply(std::vector<std::uint8_t> bytes, std::size_t allocation);
  bool read_block(std::uint64_t lba);
  bool write_block(std::uint64_t lba);
  std::vector<std::uint8_t> status_wrapper() const;

  std::unique_ptr<BlockFile> image_;

  Phase phase_ = Phase::Command;
  bool needs_reset_recovery_ = false;
  // The command under way.
  std::uint32_t tag_ = 0;
  std::uint32_t host_length_ = 0;  // the wrapper's data transfer length
  bool host_in_ = false;           // its direction
  std::uint8_t status_ = 0;        // 0 passed, 1 failed, 2 phase error
  Source source_ = Source::None;
  std::vector<std::uint8_t> reply_;
  std::uint32_t device_length_ = 0;  // bytes the device sends or takes
  std::uint32_t moved_ = 0;          // bytes moved in the data phase so far
  bool stall_after_data_ = false;
  std::uint64_t lba_ = 0;  // the image's next block (READ/WRITE)
  bool writing_ = false;   // the data phase's bytes go to the image
  std::array<std::uint8_t, kBlock> block_{};
  Sense sense_;
};

}  // namespace vboard
