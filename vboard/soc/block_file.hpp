// A storage medium on a raw image file of 512-byte blocks, shared by the board's storage devices
// (the USB stick, the SD card). The file is read and written a block at a time, so memory does
// not grow with the transfers; a written block reaches the file before the device acknowledges
// it, and flush() puts what was written on the host's disk, so a board killed between commands
// loses nothing. A host file that cannot be read or written any more (it shrank, the disk is full)
// is a board error naming the device and the block, and the call fails; the device then reports
// the failure to the guest its own way.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sim/diagnostics.hpp"

namespace vboard {

class BlockFile {
 public:
  static constexpr std::size_t kBlock = 512;

  // Opens the image for `device` ("USB storage", "SD card": the first words of every message);
  // nullptr with a one-line reason when it is not a non-empty regular file of whole 512-byte
  // blocks that can be opened as asked.
  static std::unique_ptr<BlockFile> open(const std::string& device, const std::string& path, bool read_only,
                                         Diagnostics& diagnostics, std::string& error);
  ~BlockFile();
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  std::uint64_t blocks() const { return blocks_; }
  bool read_only() const { return read_only_; }
  // Block `lba` into `block` (zeros where it cannot be read); false after a board error.
  bool read(std::uint64_t lba, std::span<std::uint8_t, kBlock> block);
  // `block` into block `lba`; false after a board error (and always on a read-only image).
  bool write(std::uint64_t lba, std::span<const std::uint8_t, kBlock> block);
  // What was written, onto the host's disk; false after a board error.
  bool flush();

 private:
  BlockFile(std::string device, std::string path, int fd, std::uint64_t blocks, bool read_only,
            Diagnostics& diagnostics);
  void fail(const std::string& what);

  std::string device_, path_;
  int fd_ = -1;
  std::uint64_t blocks_ = 0;
  bool read_only_ = false;
  Diagnostics& diag_;
};

}  // namespace vboard
