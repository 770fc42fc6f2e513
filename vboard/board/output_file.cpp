/*
 * Collects output in a buffer and sends it to a descriptor that is standard output, an existing
 * device or a temporary file. The calls run open(), any number of write() and flush(), then
 * commit(); errors on the way are held in failure_ until commit() reports them. A non-empty
 * temp_path_ marks a temporary file that still has to be renamed or removed.
 */
#include "board/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vboard {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

}  // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& path, std::string& error) {
  // Reusing the object drops an earlier output that was not committed.
  discard();
  path_ = path;
  failure_ = 0;
  buffer_.clear();
  const auto refuse = [&](const char* reason) {
    error = "cannot write " + path + ": " + reason;
    return false;
  };
  if (path.empty()) return refuse("empty path");
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    // Standard output belongs to the process, so neither commit() nor discard() closes it.
    owns_fd_ = false;
    return true;
  }
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return refuse("Is a directory");
    if (!S_ISREG(info.st_mode)) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) return refuse(std::strerror(errno));
      owns_fd_ = true;
      return true;
    }
  }
  // mkostemp overwrites the X characters in place, so it needs a writable, terminated copy.
  // Keeping the target's path as the prefix puts the file in the same directory, where rename()
  // can replace the target in one step.
  std::vector<char> name(path.begin(), path.end());
  for (const char c : std::string_view(".tmp-XXXXXX")) name.push_back(c);
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return refuse(std::strerror(errno));
  owns_fd_ = true;
  temp_path_ = name.data();
  // mkstemp makes the file private; the output gets the mode a plain create would give it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
  return true;
}

void OutputFile::write(std::string_view bytes) {
  if (fd_ < 0 || failure_ != 0) return;
  // With 60000 bytes held, 10000 more would pass 65536, so the held ones go out first. A piece of
  // 65536 or more skips the buffer, after the flush that keeps the order.
  if (buffer_.size() + bytes.size() > kBufferSize) {
    flush();
    if (bytes.size() >= kBufferSize) {
      write_out(bytes);
      return;
    }
  }
  buffer_.append(bytes);
}

void OutputFile::flush() {
  if (fd_ < 0 || buffer_.empty()) return;
  write_out(buffer_);
  buffer_.clear();
}

void OutputFile::write_out(std::string_view bytes) {
  // write() may accept only part of the bytes, so the loop goes on with the rest. A signal's
  // interruption is retried, and a result of 0 counts as EIO, since it would otherwise loop
  // forever.
  while (!bytes.empty() && failure_ == 0) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = n < 0 ? errno : EIO;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool OutputFile::commit(std::string& error) {
  if (fd_ < 0) {
    error = "cannot write " + path_ + ": not open";
    return false;
  }
  flush();
  // A delayed write error can surface at close, so it counts as a failure, but it does not replace
  // an earlier one.
  if (owns_fd_ && ::close(fd_) != 0 && failure_ == 0) failure_ = errno;
  // Cleared before discard() can run, which would otherwise close the descriptor a second time.
  fd_ = -1;
  if (failure_ == 0 && !temp_path_.empty() && ::rename(temp_path_.c_str(), path_.c_str()) != 0) failure_ = errno;
  if (failure_ != 0) {
    error = "cannot write " + path_ + ": " + std::strerror(failure_);
    discard();
    return false;
  }
  temp_path_.clear();
  return true;
}

// Buffered bytes are not written out here, so an in-place target keeps just what had already been
// sent to it.
void OutputFile::discard() {
  if (fd_ >= 0 && owns_fd_) ::close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

}  // namespace vboard
