#include "cli/outputs.hpp"

#include <unistd.h>

#include <cstdio>

#include "board/lcd_png.hpp"

namespace vboard {
namespace {

class TraceOutput : public Output {
 public:
  void attach(Board& board) override {
    file_.write("# board time, PC of the accessing instruction, R/W, address, size, value\n");
    board.on_io_access = [this](const IoAccess& a) {
      char line[96];
      const int n = std::snprintf(line, sizeof line, "%s 0x%08X %c 0x%08X %u 0x%08X\n", format_time(a.time).c_str(),
                                  a.pc, a.is_write ? 'W' : 'R', a.address, a.size, a.value);
      file_.write(std::string_view(line, static_cast<std::size_t>(n)));
    };
  }
};

class TimelineOutput : public Output {
 public:
  void attach(Board& board) override {
    board.stream_timeline([this](const TimelineEvent& e) {
      file_.write(format_time(e.time) + "  " + e.what + "\n");
      if (file_.path() == "-") file_.flush();  // a person watches it
    });
  }
};

class PngOutput : public Output {
 public:
  void attach(Board&) override {}
  bool finish(const Board& board, std::string& error) override {
    std::string png;
    if (!encode_png(board.panel_picture(), png, error)) {
      error = "cannot write " + file_.path() + ": " + error;
      return false;
    }
    file_.write(png);
    return Output::finish(board, error);
  }
};

}  // namespace

bool Output::finish(const Board&, std::string& error) { return file_.commit(error); }

bool Outputs::open(const RunOptions& options, std::string& error) {
  const auto add = [&](const std::string& path, std::unique_ptr<Output> output, int dash_fd) {
    if (path.empty()) return true;
    if (!output->file_.open(path, error, dash_fd)) return false;
    outputs_.push_back(std::move(output));
    return true;
  };
  return add(options.trace_path, std::make_unique<TraceOutput>(), STDOUT_FILENO) &&
         add(options.timeline_path, std::make_unique<TimelineOutput>(), STDERR_FILENO) &&
         add(options.png_path, std::make_unique<PngOutput>(), STDOUT_FILENO);
}

void Outputs::attach(Board& board) {
  for (const auto& output : outputs_) output->attach(board);
  // Without a timeline output the board keeps none either.
  if (board.keeps_timeline()) board.stream_timeline(nullptr);
}

std::vector<std::string> Outputs::finish(const Board& board) {
  std::vector<std::string> failures;
  for (const auto& output : outputs_) {
    std::string error;
    if (!output->finish(board, error)) failures.push_back(error);
  }
  return failures;
}

}  // namespace vboard
