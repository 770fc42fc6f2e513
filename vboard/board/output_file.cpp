#include "board/output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/host_waits.hpp"

namespace vboard {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// A wait for a slow reader asks the give-up question at least this often.
constexpr int kWaitSliceMs = 20;
// As the kernel's own limit on a path's links.
constexpr int kMaxLinks = 40;

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

bool OutputFile::gave_up() const { return failure_ == kWriteGaveUp; }

std::string resolve_links(const std::string& path) {
  std::string resolved = path;
  for (int links = 0; links < kMaxLinks; ++links) {
    struct stat info;
    if (::lstat(resolved.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return resolved;
    std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(info.st_size, PATH_MAX)) + 1);
    const ssize_t n = ::readlink(resolved.c_str(), target.data(), target.size() - 1);
    if (n <= 0) return resolved;
    const std::string named(target.data(), static_cast<std::size_t>(n));
    resolved = named[0] == '/' ? named : directory_of(resolved) + named;
  }
  return resolved;  // a loop: open() reports it
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& path, std::string& error) {
  discard();
  path_ = path;
  failure_ = 0;
  buffer_.clear();
  const auto refuse = [&](const char* reason) {
    error = "cannot write " + path + ": " + reason;
    return false;
  };
  if (path.empty()) return refuse("empty path");
  struct stat info;
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    owns_fd_ = false;
    waits_ = ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode);
    return true;
  }
  target_ = resolve_links(path);
  const bool exists = ::stat(target_.c_str(), &info) == 0;
  if (!exists && errno == ELOOP) return refuse(std::strerror(errno));
  if (exists && S_ISDIR(info.st_mode)) return refuse("Is a directory");
  if (exists && !S_ISREG(info.st_mode)) {
    // Non-blocking: a FIFO that nobody reads is refused instead of waited for; this descriptor
    // is the board's own, so the flag changes nobody else's.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0 && errno == ENXIO && S_ISFIFO(info.st_mode)) return refuse("no process reads the FIFO");
    if (fd_ < 0) return refuse(std::strerror(errno));
    owns_fd_ = true;
    waits_ = true;
    return true;
  }
  std::vector<char> name(target_.begin(), target_.end());
  for (const char c : std::string_view(".tmp-XXXXXX")) name.push_back(c);
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return refuse(std::strerror(errno));
  owns_fd_ = true;
  waits_ = false;
  temp_path_ = name.data();
  // mkstemp makes the file private; the output gets the target's mode, or the one a plain
  // create would give it.
  mode_t mode = info.st_mode & 07777;
  if (!exists) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd_, mode);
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

namespace {

// Until `fd` takes bytes, in waits of kWaitSliceMs: 0, or why not (kWriteGaveUp when the run
// must end first).
int wait_for_room(int fd) {
  for (int timeout = 0;; timeout = kWaitSliceMs) {
    pollfd look{fd, POLLOUT, 0};
    const int ready = ::poll(&look, 1, timeout);
    if (ready > 0) return 0;  // room, or an error the write then reports
    if (ready < 0 && errno != EINTR) return errno;
    if (giving_up_waiting()) return kWriteGaveUp;
  }
}

}  // namespace

int write_fully(int fd, std::string_view bytes, bool waits) {
  while (!bytes.empty()) {
    if (const int failure = waits ? wait_for_room(fd) : 0; failure != 0) return failure;
    // A pipe with room takes PIPE_BUF bytes without blocking.
    const std::size_t size = waits ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size();
    const ssize_t n = ::write(fd, bytes.data(), size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void OutputFile::write_out(std::string_view bytes) {
  if (failure_ == 0) failure_ = write_fully(fd_, bytes, waits_);
}

bool OutputFile::commit(std::string& error) {
  if (fd_ < 0) {
    error = "cannot write " + path_ + ": not open";
    return false;
  }
  flush();
  if (owns_fd_ && ::close(fd_) != 0 && failure_ == 0) failure_ = errno;
  fd_ = -1;
  if (failure_ == 0 && !temp_path_.empty() && ::rename(temp_path_.c_str(), target_.c_str()) != 0) failure_ = errno;
  if (failure_ != 0) {
    error = "cannot write " + path_ + ": " +
            (failure_ == kWriteGaveUp ? "its reader stopped reading before the run ended" : std::strerror(failure_));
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
