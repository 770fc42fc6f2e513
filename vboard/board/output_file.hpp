// A file the board's tools write, whole or not at all: the bytes go to a temporary file beside
// the target, which replaces the target only once every write has succeeded, so a failed run or
// a full disk never leaves a truncated file or loses the one that was there. A symbolic link is
// followed first: the link stays and the file it names is replaced, keeping its permissions.
// A file with other hard links is replaced under the name given only (the other names keep the
// old contents), as an editor's save does. A target that exists and is not a regular file (a
// terminal, a pipe, a FIFO, /dev/null, /dev/full) is written in place, since a rename would
// replace the device node itself; "-" is standard output.
//
// Writes to a pipe, a FIFO, a terminal or a socket wait while its reader is behind, in short
// waits between which the host's give-up question (sim/host_waits.hpp) is asked: a reader that
// stops reading holds the board back only until the run must end, and the output then counts as
// failed.
#pragma once
#include <cerrno>
#include <string>
#include <string_view>

namespace vboard {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // an uncommitted temporary file is removed; the target stays as it was
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file (or opens the device, or takes stdout for "-"). False with
  // "cannot write PATH: reason".
  bool open(const std::string& path, std::string& error);
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // A write has failed (or waited for a reader until the run had to end); later writes are
  // dropped.
  bool failed() const { return failure_ != 0; }
  // The failure was a wait for a reader given up, not an error of the file.
  bool gave_up() const;

  // Buffered; the first failure is kept and reported by commit(), later writes are dropped.
  void write(std::string_view bytes);
  // Writes out what is buffered (a stream that a person watches, or before a long wait).
  void flush();
  // Flushes, closes and renames the temporary file over the target. False with "cannot write
  // PATH: reason" when any write failed; the target is then untouched and the temporary removed.
  bool commit(std::string& error);
  // True when a write failed because the file is a pipe nobody reads any more (stdout into
  // `head`): the reader has what it wanted, which is not a failure to write.
  bool reader_gone() const { return failure_ == EPIPE; }

 private:
  void write_out(std::string_view bytes);
  void discard();

  std::string path_, target_, temp_path_;  // temp_path_ empty: written in place
  int fd_ = -1;
  bool owns_fd_ = false;
  bool waits_ = false;  // a pipe, terminal, socket or device: writes may have to wait
  int failure_ = 0;     // errno of the first failed write, 0 while none failed
  std::string buffer_;
};

// Writes all of `bytes` to `fd`; with `waits` (a pipe, a terminal, a socket, a device) it waits
// for room as an OutputFile does, asking the give-up question. 0, or the errno of the failure:
// kWriteGaveUp when the wait was given up.
constexpr int kWriteGaveUp = ETIME;
int write_fully(int fd, std::string_view bytes, bool waits);

// The file `path` names once its symbolic links are followed (what OutputFile replaces); the
// path itself when a link cannot be read. Relative links are taken from their own directory.
std::string resolve_links(const std::string& path);

}  // namespace vboard
