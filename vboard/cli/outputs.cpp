/*
 * Gathers what a run writes to files and, before that, checks that no two of those paths collide.
 * Outputs::open() makes one Output for each path given and opens its file; attach() then hooks
 * each one to the board, whose callbacks turn register accesses, exceptions, timeline events,
 * frames and pin changes into bytes for that output's file_. finish() adds what can only be known
 * at the end and commits. The order is open, attach, load if a snapshot is resumed, then finish.
 * The callbacks hold plain pointers to the outputs, so these must outlive the board's run.
 */
#include "cli/outputs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "board/exception_trace.hpp"
#include "board/lcd_png.hpp"
#include "board/register_trace.hpp"
#include "host/pcap.hpp"
#include "host/vcd_writer.hpp"

namespace vboard {

bool encode_panel_png(const Board& board, std::string& png, std::string& error) {
  return encode_png(board.panel_picture(), png, error);
}

// The file is opened before the picture is encoded, so a path that cannot be written costs no
// encoding. A return before commit() leaves the picture unwritten.
bool write_panel_png(const Board& board, const std::string& path, std::string& error) {
  std::string png;
  OutputFile file;
  if (!file.open(path, error)) return false;
  if (!encode_panel_png(board, png, error)) {
    // The encoder's reason does not know the path, so it is added here; the reasons from open()
    // and commit() are passed on as they come.
    error = "cannot write " + path + ": " + error;
    return false;
  }
  file.write(png);
  return file.commit(error);
}

namespace {

// What tells one file from another: its device and inode, or, for one not there yet, its
// directory's and its name. Character devices are written in place and lose nothing when shared.
struct FileIdentity {
  // Takes the form "device:inode" for a file that exists, such as "2049:77", and
  // "device:inode/name" for one still to be made, such as "2049:12/run.png".
  std::string key;
  bool shareable = false;
};

// Two spellings of one file must give equal keys. stat() follows links by itself, but the name of
// a file not there yet is cut from the path's text, so the links are resolved first.
FileIdentity identity_of(const std::string& path) {
  const std::string target = resolve_links(path);
  struct stat info;
  if (::stat(target.c_str(), &info) == 0)
    return {std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino), S_ISCHR(info.st_mode)};
  const std::size_t slash = target.rfind('/');
  // "run.png" lies in ".", "/run.png" in "/" (the cut would leave an empty string) and
  // "out/run.png" in "out". So "run.png" and "./run.png" get the same key.
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (::stat(directory.c_str(), &info) == 0)
    return {std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + "/" + name};
  // Neither the file nor its directory can be looked up: the path's own text is all there is to
  // compare.
  return {target};
}

std::string named(const NamedPath& file) { return file.option + " '" + file.path + "'"; }

}  // namespace

// Inputs are not compared with each other, since reading one file twice harms nothing. Empty paths
// (options not given) and "-" are passed over, so callers can list every option they have.
bool check_distinct_files(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs,
                          std::string& error) {
  std::vector<std::pair<FileIdentity, const NamedPath*>> seen_inputs, seen_outputs;
  for (const NamedPath& input : inputs)
    if (!input.path.empty() && input.path != "-") seen_inputs.emplace_back(identity_of(input.path), &input);
  for (const NamedPath& output : outputs) {
    if (output.path.empty() || output.path == "-") continue;
    const FileIdentity identity = identity_of(output.path);
    for (const auto& [input_identity, input] : seen_inputs)
      if (input_identity.key == identity.key && !identity.shareable) {
        error = named(output) + " is the file of " + named(*input) + ": writing it would destroy it";
        return false;
      }
    for (const auto& [output_identity, other] : seen_outputs)
      if (output_identity.key == identity.key && !identity.shareable) {
        error = named(*other) + " and " + named(output) + " are one file: one of the two would be lost";
        return false;
      }
    // Added only after its own checks, so an output never meets itself and the message names the
    // earlier option first.
    seen_outputs.emplace_back(identity, &output);
  }
  return true;
}

// Opens nothing, so it can refuse a run while all its files are still untouched.
bool check_run_files(const RunOptions& options, std::string& error) {
  const std::vector<NamedPath> inputs = {{"IMAGE", options.image_path},     {"--nand", options.nand_path},
                                         {"--kernel", options.kernel_path}, {"--initrd", options.initrd_path},
                                         {"--script", options.script_path}, {"--symbols", options.symbols_path}};
  std::vector<NamedPath> outputs = {{"--trace", options.trace_path},
                                    {"--timeline", options.timeline_path},
                                    {"--vcd", options.vcd_path},
                                    {"--net-pcap", options.pcap_path},
                                    {"--trace-exceptions", options.exception_trace_path}};
  for (const PictureRequest& picture : options.pictures) outputs.push_back({"--lcd-png", picture.path});
  for (int n = 0; n < Board::kSerialLines; ++n)
    if (options.serial[n].kind == SerialSpec::Kind::File)
      outputs.push_back({"--serial" + std::to_string(n), options.serial[n].path});
  if (!check_distinct_files(inputs, outputs, error)) return false;
  for (const SessionStep& step : options.steps) {
    if (step.kind != SessionStep::Kind::Png) continue;
    // Each png step is checked against a fresh copy of the list, so steps never meet one another:
    // two steps to a.png pass, while a step to the --trace path is refused.
    std::vector<NamedPath> with_picture = outputs;
    with_picture.push_back({"png (" + step.origin + ")", step.text});
    if (!check_distinct_files(inputs, with_picture, error)) return false;
  }
  return true;
}

namespace {

// Register accesses, named and folded (board/register_trace.hpp).
class TraceOutput : public Output {
 public:
  // Only a reference is kept, and attach() reads it: the options must still be alive then.
  explicit TraceOutput(const RunOptions& options) : options_(options) {}
  void attach(Board& board) override {
    RegisterTraceOptions trace{options_.trace_blocks, !options_.trace_all_polls, nullptr, options_.copy_at_zero,
                               options_.link_address};
    std::string error;
    // Symbols are a help, not a condition: if they cannot be loaded, the reason is dropped and the
    // trace runs with a null table.
    if (!options_.elf_path.empty() && symbols_.load(options_.elf_path, error)) trace.symbols = &symbols_;
    trace_ = std::make_unique<RegisterTrace>(std::move(trace), [this](std::string_view text) { file_.write(text); });
    // Once a write has failed nothing more reaches the file: the lines are not even made, which
    // keeps the rest of the run (the slice that a signal ends, say) at the board's own speed.
    board.on_io_access = [this](const IoAccess& a) {
      if (!file_.failed()) trace_->access(a);
    };
  }
  bool finish(const Board& board, std::string& error) override {
    // Before the commit, so that anything the trace still holds back can reach the file.
    trace_->finish();
    return Output::finish(board, error);
  }
  void save(StateWriter& out) const override { trace_->save(out); }
  void load(StateReader& in) override { trace_->load(in); }

 private:
  const RunOptions& options_;
  // Declared before trace_, which may point to it: members are destroyed in reverse order, so the
  // table outlives the trace.
  ElfSymbols symbols_;
  std::unique_ptr<RegisterTrace> trace_;
};

// Exception entries and returns (board/exception_trace.hpp).
class ExceptionTraceOutput : public Output {
 public:
  explicit ExceptionTraceOutput(const RunOptions& options) : options_(options) {}
  void attach(Board& board) override {
    std::string error;
    const bool named = !options_.elf_path.empty() && symbols_.load(options_.elf_path, error);
    trace_ = std::make_unique<ExceptionTrace>(board, named ? &symbols_ : nullptr,
                                              [this](std::string_view text) { file_.write(text); });
    board.cpu().on_exception = [this](const ExceptionEvent& e) {
      if (!file_.failed()) trace_->event(e);
    };
  }

 private:
  const RunOptions& options_;
  ElfSymbols symbols_;
  std::unique_ptr<ExceptionTrace> trace_;
};

// One line for each event, written as it happens, with nothing left to add at the end.
class TimelineOutput : public Output {
 public:
  void attach(Board& board) override {
    board.stream_timeline([this](const TimelineEvent& e) {
      file_.write(format_time(e.time) + "  " + e.what + "\n");
      if (file_.path() == "-") file_.flush();  // a person watches it
    });
  }
};

// Every Ethernet frame on the cable, as it enters it, stamped with its board time.
class PcapOutput : public Output {
 public:
  void attach(Board& board) override {
    // The file header goes first, before any frame can arrive, so a run without traffic still
    // leaves a valid capture.
    file_.write(pcap_file_header());
    board.on_cable_frame = [this, &board](std::span<const std::uint8_t> frame) {
      file_.write(pcap_record(board.now(), frame));
    };
  }
};

// The pins a person looks at, as a waveform (board/pin_waves.hpp) in a Value Change Dump.
class VcdOutput : public Output {
 public:
  void attach(Board& board) override {
    std::vector<std::string> names;
    // Names are listed in the order of Wire's values, because the wave callback passes the wire's
    // number as the index.
    for (int n = 0; n < kWires; ++n) names.push_back(wire_name(static_cast<Wire>(n)));
    vcd_ = std::make_unique<VcdWriter>("board", names, [this](std::string_view text) { file_.write(text); });
    board_ = &board;
    board.stream_waves(
        [this](Picos time, Wire wire, bool level) { vcd_->change(time, static_cast<int>(wire), level); });
  }
  bool finish(const Board& board, std::string& error) override {
    // Changes the board still holds must reach the writer before it closes the dump at the final
    // time. finish() is given a const board, hence the pointer kept from attach().
    board_->flush_waves();
    vcd_->finish(board.now());
    return Output::finish(board, error);
  }

 private:
  std::unique_ptr<VcdWriter> vcd_;
  Board* board_ = nullptr;
};

// The panel's picture when the run ends, or at a board time: taken then by an event, written
// when the run ends (a run that ends before the time writes none and says so).
class PngOutput : public Output {
 public:
  explicit PngOutput(std::optional<Picos> time) : time_(time) {}
  void attach(Board& board) override {
    if (time_) board.scheduler().at(*time_, [this, &board] { taken_ = encode_panel_png(board, png_, error_); });
  }
  bool finish(const Board& board, std::string& error) override {
    if (!time_) {
      // Without a time, the picture is the board's state at the end of the run.
      taken_ = encode_panel_png(board, png_, error_);
    } else if (!taken_ && error_.empty()) {
      // No picture and no error means that the event never ran. If it ran and the encoding failed,
      // error_ already holds that reason and is kept.
      error_ = "the run ended at " + format_time(board.now()) + ", before " + format_time(*time_);
    }
    if (!taken_) {
      error = "cannot write " + file_.path() + ": " + error_;
      return false;
    }
    file_.write(png_);
    return Output::finish(board, error);
  }

 private:
  std::optional<Picos> time_;
  bool taken_ = false;
  std::string png_, error_;
};

}  // namespace

// Overrides write their last bytes first and call this last, since it completes the file.
bool Output::finish(const Board&, std::string& error) { return file_.commit(error); }

bool Outputs::open(const RunOptions& options, std::string& error) {
  const auto add = [&](const std::string& path, std::unique_ptr<Output> output) {
    // An option not given is no failure: its output is dropped unopened.
    if (path.empty()) return true;
    if (!output->file_.open(path, error)) return false;
    outputs_.push_back(std::move(output));
    return true;
  };
  // Stops at the first failure, whose reason stays in `error`. The order of these calls, the
  // pictures last, is the order of outputs_, which save() and load() count by.
  if (!add(options.trace_path, std::make_unique<TraceOutput>(options)) ||
      !add(options.timeline_path, std::make_unique<TimelineOutput>()) ||
      !add(options.vcd_path, std::make_unique<VcdOutput>()) ||
      !add(options.pcap_path, std::make_unique<PcapOutput>()) ||
      !add(options.exception_trace_path, std::make_unique<ExceptionTraceOutput>(options)))
    return false;
  for (const PictureRequest& picture : options.pictures)
    if (!add(picture.path, std::make_unique<PngOutput>(picture.time))) return false;
  return true;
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
    // One failure does not stop the loop, so the remaining outputs are still completed.
    if (!output->finish(board, error) && !output->file_.reader_gone()) failures.push_back(error);
  }
  return failures;
}

bool Outputs::reader_gone() const {
  return std::any_of(outputs_.begin(), outputs_.end(), [](const auto& output) { return output->file_.reader_gone(); });
}

void Outputs::save(StateWriter& out) const {
  out.u32(static_cast<std::uint32_t>(outputs_.size()));
  for (const auto& output : outputs_) {
    StateWriter own;
    output->save(own);
    // An output without state writes an empty blob all the same, which keeps the later ones at
    // their positions.
    out.blob(own.data());
  }
}

// A snapshot from a run with other outputs: each output takes its own part when it has one.
void Outputs::load(StateReader& in) {
  const std::uint32_t count = in.u32();
  for (std::uint32_t n = 0; n < count; ++n) {
    // Read before deciding whether it is wanted, since reading is what moves `in` to the next
    // part: with five parts saved and three outputs open, the last two are read and dropped.
    const std::vector<std::uint8_t> own = in.blob(in.left());
    if (n >= outputs_.size() || own.empty()) continue;
    StateReader part(own, "the outputs' state");
    outputs_[n]->load(part);
  }
}

}  // namespace vboard
