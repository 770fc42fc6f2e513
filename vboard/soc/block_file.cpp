/*
 * Checks that a host file is a regular file of whole blocks, then serves it block by block with
 * pread and pwrite, whose offset is lba * 512, so no call depends on a file position left by
 * another. open() hands the new object the descriptor and the block count, and the destructor
 * closes the descriptor. The count is taken once, at opening; read() and write() expect an lba
 * below it. I/O failures go through fail() to the board's diagnostics and come back as false.
 */
#include "soc/block_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vboard {

std::unique_ptr<BlockFile> BlockFile::open(const std::string& device, const std::string& path, bool read_only,
                                           Diagnostics& diagnostics, std::string& error) {
  struct stat st {};
  // Checked before opening because opening a FIFO or a device node can block or act on it. A path
  // that cannot be examined passes on, so that ::open supplies the errno text.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = device + " " + path + " is not a regular file";
    return nullptr;
  }
  const int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    error = device + " " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  const char* wrong = nullptr;
  // Asked again of the descriptor: the path may name another file by now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    wrong = "is not a regular file";
  else if (st.st_size == 0)
    wrong = "is empty";
  else if (st.st_size % kBlock != 0)
    wrong = "is not a whole number of 512-byte blocks";
  // No BlockFile owns the descriptor yet, so it is closed here.
  if (wrong != nullptr) {
    ::close(fd);
    error = device + " " + path + " " + wrong;
    return nullptr;
  }
  return std::unique_ptr<BlockFile>(
      new BlockFile(device, path, fd, static_cast<std::uint64_t>(st.st_size) / kBlock, read_only, diagnostics));
}

BlockFile::BlockFile(std::string device, std::string path, int fd, std::uint64_t blocks, bool read_only,
                     Diagnostics& diagnostics)
    : device_(std::move(device)),
      path_(std::move(path)),
      fd_(fd),
      blocks_(blocks),
      read_only_(read_only),
      diag_(diagnostics) {}

BlockFile::~BlockFile() {
  if (!read_only_) ::fsync(fd_);
  ::close(fd_);
}

void BlockFile::fail(const std::string& what) { diag_.board_error(device_ + " " + path_ + ": " + what); }

bool BlockFile::read(std::uint64_t lba, std::span<std::uint8_t, kBlock> block) {
  const ssize_t n = ::pread(fd_, block.data(), kBlock, static_cast<off_t>(lba * kBlock));
  if (n == static_cast<ssize_t>(kBlock)) return true;
  // A short read may have filled part of the block; clearing it all keeps stale bytes from the
  // caller.
  std::fill(block.begin(), block.end(), 0);
  fail("block " + std::to_string(lba) + " cannot be read (" + (n < 0 ? std::strerror(errno) : "the file has shrunk") +
       ")");
  return false;
}

bool BlockFile::write(std::uint64_t lba, std::span<const std::uint8_t, kBlock> block) {
  if (read_only_) {
    fail("block " + std::to_string(lba) + " cannot be written (the image is read-only)");
    return false;
  }
  const ssize_t n = ::pwrite(fd_, block.data(), kBlock, static_cast<off_t>(lba * kBlock));
  if (n == static_cast<ssize_t>(kBlock)) return true;
  fail("block " + std::to_string(lba) + " cannot be written (" + (n < 0 ? std::strerror(errno) : "short write") + ")");
  return false;
}

bool BlockFile::flush() {
  if (read_only_ || ::fdatasync(fd_) == 0) return true;
  fail(std::string("flush failed: ") + std::strerror(errno));
  return false;
}

}  // namespace vboard
