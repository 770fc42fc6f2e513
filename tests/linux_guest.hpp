// What the Linux tests share: the kernel booted with guest programs on its command line, runs to
// a line of its console, host commands (e2fsprogs) and the hash the guest programs print.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "board/board.hpp"
#include "board/image.hpp"

namespace vboard {

inline std::uint32_t fnv1a(const std::string& bytes) {
  std::uint32_t hash = 0x811C9DC5;
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x01000193;
  return hash;
}

// What a host command prints on its standard output.
inline std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    ::pclose(pipe);
  }
  return out;
}

// A directory of files and an 8 MiB ext2 image of it, made by Debian's e2fsprogs as a person
// would make one; both go with the object.
class Ext2Image {
 public:
  Ext2Image(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files)
      : dir_(testing::TempDir() + name + "_" + std::to_string(::getpid())), path_(dir_ + ".img") {
    made_ = std::system(("rm -rf " + dir_ + " && mkdir -p " + dir_).c_str()) == 0;
    for (const auto& [file, bytes] : files) std::ofstream(dir_ + "/" + file, std::ios::binary) << bytes;
    made_ = made_ && std::system(("mkfs.ext2 -q -F -b 1024 -d " + dir_ + " " + path_ + " 8M").c_str()) == 0;
  }
  ~Ext2Image() { std::system(("rm -rf " + dir_ + " " + path_).c_str()); }
  Ext2Image(const Ext2Image&) = delete;
  Ext2Image& operator=(const Ext2Image&) = delete;

  bool made() const { return made_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  bool made_ = false;
};

// `size` bytes that no file system squeezes (the multiplier's high bits).
inline std::string pattern_bytes(std::size_t size, std::uint32_t multiplier) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * multiplier) >> 13);
  return bytes;
}

// The test kernel, /init running what follows `--` on `command_line`.
inline BoardConfig linux_config(const std::string& command_line) {
  ImageFile kernel;
  std::string error;
  EXPECT_TRUE(read_image_file(LINUX_ZIMAGE, kernel, error)) << error;
  BoardConfig config;
  config.kernel = KernelBoot{};
  config.kernel->kernel = std::move(kernel.bytes);
  config.kernel->command_line = command_line;
  return config;
}

// Runs until the console shows `text` (by board time `limit`); false with the log's end.
inline ::testing::AssertionResult run_to(Board& board, const std::string& text, Picos limit) {
  board.stop_on_console(text);
  if (board.run_until(limit) == BoardStop::ConsoleText) return ::testing::AssertionSuccess();
  const std::string& log = board.console();
  return ::testing::AssertionFailure() << "no \"" << text << "\" by " << format_time(board.now()) << ": "
                                       << board.diagnostics().error() << "\nthe log ends:\n"
                                       << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

}  // namespace vboard
