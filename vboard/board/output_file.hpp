// A file the board's tools write, whole or not at all: the bytes go to a temporary file beside
// the target, which replaces the target only once every write has succeeded, so a failed run or
// a full disk never leaves a truncated file or loses the one that was there. A target that exists
// and is not a regular file (a terminal, a pipe, /dev/null, /dev/full) is written in place, since
// a rename would replace the device node itself; "-" is standard output.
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
  const std::string& path() const { return path_; }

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

  std::string path_, temp_path_;  // temp_path_ empty: written in place
  int fd_ = -1;
  bool owns_fd_ = false;
  int failure_ = 0;  // errno of the first failed write, 0 while none failed
  std::string buffer_;
};

}  // namespace vboard
