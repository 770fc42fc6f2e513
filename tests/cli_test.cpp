// The command-line board (build/vboard/vboard) run as a user runs it: the firmware's boot cases to
// "the end", the time limit, one-line reasons for bad input, typed console input and identical
// output from identical runs.
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board/test_elf.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"

namespace {

using vboard::echo_program;

namespace fs = std::filesystem;

// Result of one finished run. The exit code comes from exit_code_of, and the two texts are read
// back from the files the process wrote, so they exist in full once it has ended.
struct Outcome {
  // -1 lies outside the 0 to 255 a process can exit with, so it can't be taken for a real exit
  // code; exit_code_of uses the same value for a program that did not start or did not exit by
  // itself.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A file that can't be opened gives an empty string, not an error: the iterators are then equal at
// once. Callers for which a missing output matters check for emptiness themselves.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Replaces an existing file. The stream closes when the function returns, so the bytes are in the
// file before a test goes on to start a program that reads it.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
}

// Starts `argv` (argv[0] the program) with stdin and stdout on the given descriptors (-1: stdin
// from /dev/null, so that no terminal types into the board, and stdout into dir/stdout) and
// stderr into dir/stderr; -1 and a test failure when it cannot start.
pid_t spawn_program(const std::vector<std::string>& args, const fs::path& dir, int in_fd = -1, int out_fd = -1) {
  // The actions recorded here run in the child, in the order added, between its creation and the
  // start of the program. The test's own stdin, stdout and stderr are not touched.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (in_fd < 0)
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&files, in_fd, STDIN_FILENO);
  // With a descriptor given, the child gets a duplicate as its stdout and the caller keeps its own
  // copy. A caller that passes a pipe end has to close that copy itself, or the other end won't
  // see the pipe close.
  if (out_fd < 0)
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  else
    posix_spawn_file_actions_adddup2(&files, out_fd, STDOUT_FILENO);
  // stderr has no descriptor option: it goes to a file even when stdout is a pipe, so a test can
  // read the console live and look at the messages after the run.
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn takes a null-terminated array of non-const pointers. They point into the strings
  // of `args`, which outlive the call, and the null added after the loop marks the end.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // argv[0] is used as a path, with no search through PATH. The error number is the return value
  // and errno is not the place to look, so strerror below gets `spawned`.
  const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  // Destroyed before the result is looked at, so that the failing path frees the actions too.
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(spawned);
    return -1;
  }
  return pid;
}

// Whether process `pid` has a handler for `signal` installed (Linux: SigCgt in /proc/PID/status).
bool catches_signal(pid_t pid, int signal) {
  // The line holds a hexadecimal mask in which signal N is bit N - 1: SIGTERM (15) is bit 14, so a
  // mask of 0x4000 means it is caught. substr(7) cuts off "SigCgt:" and stoull skips the white
  // space after it. For a process that doesn't exist the file can't be opened, the loop has
  // nothing to read, and the answer is false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigCgt:")) return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0;
  return false;
}

// Waits (at most 10 s) until a started board handles `signal`: a signal sent earlier would test
// the kernel's default action on a program still starting, not the board's way of ending a run.
void wait_until_catching(pid_t pid, int signal) {
  // 10000 tries with a pause of 1 ms make the 10 s. The loop leaves as soon as the handler is
  // there, so a board that starts quickly costs little waiting.
  for (int tries = 0; tries < 10000 && !catches_signal(pid, signal); ++tries) usleep(1000);
  // A failed ASSERT returns from this helper and not from the test that called it. The test goes
  // on to send its signal and collect the process, so a failed wait doesn't leave a board running.
  ASSERT_TRUE(catches_signal(pid, signal)) << "the board never installed its handler for " << sigabbrev_np(signal);
}

// The exit code of a started program; -1 and a test failure when a signal killed it.
int exit_code_of(pid_t pid) {
  // Blocks until the process ends and reaps it, so it can be asked once for a pid. The check for a
  // negative pid comes first because waitpid(-1) would wait for whichever child ends next instead
  // of reporting the failed start.
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A board that handles SIGTERM and exits with 128 + 15 = 143 comes through here with 143. One
  // killed by the signal's default action has no exit status and falls through to the failure
  // below, which is how the tests tell the two apart.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  ADD_FAILURE() << "vboard was killed by signal " << WTERMSIG(status);
  return -1;
}

// Puts the program's path in front, where spawn_program takes it from. A test that needs another
// program in front, such as a shell, builds its own list instead.
std::vector<std::string> vboard_with(const std::vector<std::string>& args) {
  std::vector<std::string> argv{VBOARD_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs vboard with `args`, stdin from /dev/null, and its stdout and stderr collected in files
// under `dir`.
Outcome run_vboard(const std::vector<std::string>& args, const fs::path& dir) {
  // The order matters: exit_code_of waits for the process, and until it has ended the two files
  // may be incomplete. Each run truncates them, so a test with two runs in one directory must hold
  // on to the first Outcome before it starts the second.
  Outcome outcome;
  outcome.exit_code = exit_code_of(spawn_program(vboard_with(args), dir));
  outcome.out = read_file(dir / "stdout");
  outcome.err = read_file(dir / "stderr");
  return outcome;
}

// Text for failure messages, with quotes around each argument so that one with spaces, such as
// "the end", reads as one. Nothing runs this string.
std::string command_line(const std::vector<std::string>& args) {
  std::string text = "vboard";
  for (const std::string& arg : args) text += " '" + arg + "'";
  return text;
}

// The first newline must also be the last character: "a\n" passes, "a\nb\n" does not, because its
// first newline is at 1 and its last character at 3. Text without a newline at the end fails too.
// The empty check comes first because back() on an empty string is undefined.
bool is_one_line(const std::string& text) {
  return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

// Gives each test a directory of its own, where its inputs, its outputs and the collected stdout
// and stderr lie together. Derived fixtures that override SetUp must call this one first, as dir_
// is empty until then.
class VboardCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "_" + test->name();
    // Names of parameterized suites and tests contain slashes, as in "BootCases/VboardBoots". Left
    // in, they would turn the single directory name into a nested path.
    std::replace(name.begin(), name.end(), '/', '_');
    // The process id keeps test processes that run at the same time out of each other's
    // directories, even when they run the same test.
    dir_ = fs::path(::testing::TempDir()) / ("vboard_cli_" + name + "_" + std::to_string(getpid()));
    // A process id can come round again, so a directory left by an interrupted run may have this
    // very name. Removing it first means that the test starts with no files in it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Makes a path whether or not the file exists, so it serves for inputs, for outputs still to be
  // written and for names meant to be missing.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  Outcome run(const std::vector<std::string>& args) const { return run_vboard(args, dir_); }

  fs::path dir_;
};

// ---- Boot cases ----------------------------------------------------------------------------

struct BootCase {
  // Also becomes the last part of the test's name, so it must be unique in its list and made of
  // letters, digits and underscores, which is what googletest accepts there.
  const char* name;
  // Arguments before the test's own: the test appends the --until option to a copy.
  std::vector<std::string> args;
};

// googletest finds this function by the argument's type, so it must stay in the same namespace as
// BootCase. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class VboardBoots : public VboardCommandLine, public ::testing::WithParamInterface<BootCase> {};

TEST_P(VboardBoots, ReachesTheEndWithTheBannerOnStdoutAndExitsZero) {
  std::vector<std::string> args = GetParam().args;
  for (const char* arg : {"--until", "the end"}) args.push_back(arg);
  const Outcome result = run(args);

  EXPECT_EQ(result.exit_code, 0) << command_line(args) << "\nstderr: " << result.err;
  EXPECT_EQ(result.err, "") << "a boot to \"the end\" reported something on stderr";
  // The frame is 60 characters wide between its corners, and the CPU line below has to fill the
  // same width: "CPU ID is 0x32440001" has 20 characters and 40 spaces follow it, 20 + 40 = 60. A
  // change to that text needs another number of spaces.
  const std::string top = " +" + std::string(60, '-') + "+\r\n";
  EXPECT_TRUE(result.out.starts_with("\r\n\r\n" + top)) << "stdout does not start with the banner: " << result.out;
  EXPECT_NE(result.out.find(" |CPU ID is 0x32440001" + std::string(40, ' ') + "|\r\n"), std::string::npos)
      << "no CPU ID line on stdout: " << result.out;
  // The output must stop at the last character of the text. Whatever the firmware prints after it,
  // even a line end, would make this fail, so it pins the moment at which the run is cut off as
  // well as the text itself.
  EXPECT_TRUE(result.out.ends_with("the end")) << "the run did not stop at the --until text: " << result.out;
}

// The last case passes no --boot, so the image alone must lead the board to the right boot case;
// the first two name theirs.
INSTANTIATE_TEST_SUITE_P(BootCases, VboardBoots,
                         ::testing::Values(BootCase{"Nor", {"--boot", "nor", FIRMWARE_BIN}},
                                           BootCase{"Sdram", {"--boot", "sdram", FIRMWARE_BIN}},
                                           BootCase{"NandChosenByTheImage", {FIRMWARE_NAND}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Time limit ----------------------------------------------------------------------------

TEST_F(VboardCommandLine, TheTimeLimitBeforeTheUntilTextFailsWithAOneLineReason) {
  // The firmware doesn't print this text, so the limit is certain to come first. A run that was
  // told what to wait for and did not see it must fail; the next test has the same kind of limit
  // without a text, where running out of time is success.
  const std::vector<std::string> args{FIRMWARE_BIN, "--until", "never shown", "--time-limit", "0.05"};
  const Outcome result = run(args);
  EXPECT_NE(result.exit_code, 0) << command_line(args);
  EXPECT_TRUE(is_one_line(result.err) && result.err.starts_with("vboard: ") &&
              result.err.find("time limit") != std::string::npos)
      << "stderr: " << result.err;
}

TEST_F(VboardCommandLine, TheTimeLimitWithoutAnUntilTextIsTheNormalEnd) {
  const std::vector<std::string> args{FIRMWARE_BIN, "--time-limit", "0.01"};
  const Outcome result = run(args);
  EXPECT_EQ(result.exit_code, 0) << command_line(args) << "\nstderr: " << result.err;
  EXPECT_EQ(result.err, "");
}

// ---- Bad input -----------------------------------------------------------------------------

// What a refused run must leave as it was: every file of the test's directory (names and
// contents, so no temporary file stays behind either), the firmware files, and /dev/full.
struct FilesSeen {
  // Compared element by element, so the order counts: files_seen sorts the entries it finds and
  // appends the firmware files in a fixed order.
  std::vector<std::pair<std::string, std::string>> files;  // path, contents ("<dir>" for directories)
  std::string devices;
  bool operator==(const FilesSeen&) const = default;
};

FilesSeen files_seen(const fs::path& dir) {
  FilesSeen seen;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The run under test writes these two itself, so they differ before and after and would make
    // each comparison fail.
    if (name == "stdout" || name == "stderr") continue;
    seen.files.emplace_back(entry.path().string(), entry.is_directory() ? "<dir>" : read_file(entry.path()));
  }
  // A directory iterator promises no order, and two walks over the same files could list them
  // differently. The sort makes equal directories compare equal.
  std::sort(seen.files.begin(), seen.files.end());
  // The firmware files lie outside the test's directory and are compared by size and modification
  // time, without reading their contents again for each case.
  for (const char* file : {FIRMWARE_BIN, FIRMWARE_NAND, FIRMWARE_ELF})
    seen.files.emplace_back(file, std::to_string(fs::file_size(file)) + " bytes, modified " +
                                      std::to_string(fs::last_write_time(file).time_since_epoch().count()));
  // A program that writes a temporary file and renames it over its target would replace the device
  // with a plain file. The cases that write to /dev/full would then have damaged the machine they
  // run on, and this entry shows it.
  seen.devices = fs::is_character_file("/dev/full") ? "/dev/full is a character device" : "/dev/full is gone";
  return seen;
}

// One refused command line. The test takes its whole expectation from here: the exit code must be
// equal, and the message must contain `mentions` somewhere in its single line.
struct BadInputCase {
  const char* name;
  std::vector<std::string> args;  // "@name" is the file `name` in the test's directory
  // kUsage or kOutput below for refusals and failed outputs; a case in which the board itself
  // stops with an error gives its own number.
  int exit_code;
  const char* mentions;  // what the message must name
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

// The files a case may name ("@name"), each made only for a case that names it (writing them all
// for every case, a 3 MB and a 17 MB one among them, took longer than the refusals themselves).
// Any other name is a file the case expects not to exist, or an output path.
std::optional<std::string> fixture_file(const std::string& name) {
  // An optional that holds an empty string, which makes SetUp create a file of no bytes. That
  // differs from the nullopt at the end, for which no file is made.
  if (name == "empty.bin") return "";
  // The literal is split after \x7F because a hex escape takes in all the hex digits that follow,
  // and the E of ELF is one. The seven identification bytes and 20 zeros make 27 bytes, less than
  // the 52 of a 32-bit ELF header.
  if (name == "truncated.elf")
    return std::string(
               "\x7F"
               "ELF\x01\x01\x01",
               7) +
           std::string(20, '\0');
  if (name == "text.elf") return "not an ELF file\n";
  // 1000 is 512 + 488, so the same file also serves the USB storage and SD card cases that need a
  // size with a partial block at its end.
  if (name == "short.nand") return std::string(1000, '\xFF');
  // One whole block, so it passes the check for part blocks and reaches the one for the smallest
  // card.
  if (name == "one_block.img") return std::string(512, '\0');
  if (name == "huge.bin") return std::string(3 << 20, '\0');      // more than the 2 MB NOR flash
  if (name == "huge.initrd") return std::string(17 << 20, '\0');  // more than SDRAM from 0x33000000 holds
  // Its contents are part of what files_seen compares, so a run that truncates this output before
  // it refuses another one is noticed.
  if (name == "kept.txt") return "an earlier output\n";
  if (name == "nested.elf") {
    vboard::TestElf nested;  // the first segment holds the second: the copy overflowed the image
    // Each entry is address, file offset and size. The first segment covers 0x30000000 to
    // 0x30000200 and the second 0x30000010 to 0x30000020, wholly inside it.
    nested.segments = {{0x30000000, 0x100, 0x200}, {0x30000010, 0x300, 0x10}};
    return vboard::build_elf(nested);
  }
  if (name == "wrap64.elf") {
    vboard::TestElf wide;  // ELF64 whose offset + size wraps past 2^64
    wide.elf_class = ELFCLASS64;
    // 0xFFFFFFFFFFFFFF00 + 0x200 is 0x100 in 64 bits, so a check that adds first and compares with
    // the file's size afterwards would let the segment through. The expected refusal comes
    // earlier, from the ELF class.
    wide.segments = {{0x30000000, 0xFFFFFFFFFFFFFF00ull, 0x200}};
    return vboard::build_elf(wide);
  }
  if (name == "high.elf") {
    vboard::TestElf high;  // ELF64 loading at 0x1_3000_0000, truncated to 0x30000000 before
    high.elf_class = ELFCLASS64;
    high.segments = {{0x130000000ull, 0x100, 0x10}};
    return vboard::build_elf(high);
  }
  if (name == "x86.bin") {
    // A well-formed ELF file for another processor under a .bin name: the case shows that the
    // contents decide, not the ending. EM_386 is 3, the number the expected message gives.
    vboard::TestElf x86;
    x86.machine = EM_386;
    return vboard::build_elf(x86);
  }
  if (name == "storm.bin") return std::string("\xF0\x00\xF0\xE7\xF0\x00\xF0\xE7", 8);  // udf at 0 and at the vector
  if (name == "echo.bin") return echo_program();
  // Tells SetUp that the name is not made here; it then asks fixture_snapshot, and if that has no
  // file for it either, nothing is created.
  return std::nullopt;
}

// A snapshot of the firmware at 10 ms from NOR, and what is made of it: a file of a newer
// format, one cut in the middle, one with a byte flipped in its sections.
std::optional<std::string> fixture_snapshot(const std::string& name, const fs::path& dir) {
  static const std::string kinds[] = {"good.snap", "newer.snap", "truncated.snap", "corrupted.snap"};
  // Returns before the board is started, so that a name which merely stands for a missing file or
  // an output path doesn't cost a run.
  if (std::find(std::begin(kinds), std::end(kinds), name) == std::end(kinds)) return std::nullopt;
  const fs::path made = dir / "made.snap";
  // The time limit of 0.02 s lies past the 10 ms of the save, so the board reaches the moment to
  // write the snapshot before it stops. The run uses the test's own directory and leaves its
  // stdout and stderr there, which files_seen passes over.
  const Outcome saved =
      run_vboard({FIRMWARE_BIN, "--quiet", "--time-limit", "0.02", "--save-state", made.string() + "@10ms"}, dir);
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  std::string bytes = read_file(made);
  // The bytes go on under the name the case asked for, so the file they came from is removed and
  // the directory holds no second snapshot.
  fs::remove(made);
  // Keeps the changes below inside the string when the saving run failed and left little or
  // nothing. The failure has been recorded above by then.
  if (bytes.size() < 64) return bytes;
  // Byte 16 is the first after the magic. The case expects the message to name format 2 against
  // this board's format 1, so a new format number in the board needs a higher value here.
  if (name == "newer.snap") bytes[16] = 2;  // the format version after the 16-byte magic
  if (name == "truncated.snap") bytes.resize(bytes.size() / 2);
  // The exclusive or with 0x10 flips one bit and leaves the size as it was, so it takes a check of
  // the contents to notice. The case expects the message to name the SDRAM section, so the middle
  // of the file has to lie in that one.
  if (name == "corrupted.snap") bytes[bytes.size() / 2] ^= 0x10;
  return bytes;
}

class VboardRefuses : public VboardCommandLine, public ::testing::WithParamInterface<BadInputCase> {
 protected:
  // The base class makes the directory first, as path() and the snapshot run depend on it.
  // Arguments without the "@" are left for the test to pass on as they are.
  void SetUp() override {
    VboardCommandLine::SetUp();
    for (const std::string& arg : GetParam().args) {
      if (!arg.starts_with("@")) continue;
      const std::string name = arg.substr(1);
      // The one name that stands for a directory. Other names are tried as a plain file, then as a
      // snapshot, and one that neither knows stays absent, which is what the cases with missing
      // files need.
      if (name == "subdir")
        fs::create_directory(path(name));
      else if (const std::optional<std::string> contents = fixture_file(name))
        write_file(path(name), *contents);
      else if (const std::optional<std::string> snapshot = fixture_snapshot(name, dir_))
        write_file(path(name), *snapshot);
    }
  }
};

// Runs one refused command line and compares the directory before and after. The fixture has put
// the files in place by then, so they belong to the state that must not change.
TEST_P(VboardRefuses, WithAOneLineReasonItsExitCodeAndNoFileChanged) {
  std::vector<std::string> args;
  // Only the leading "@" is replaced. In "@x.png@5ms" the name is "x.png@5ms", so the time at the
  // end stays attached to the path and reaches the board as its option syntax wants it.
  for (const std::string& arg : GetParam().args) args.push_back(arg.starts_with("@") ? path(arg.substr(1)) : arg);
  const FilesSeen before = files_seen(dir_);
  const Outcome result = run(args);
  EXPECT_EQ(result.exit_code, GetParam().exit_code) << command_line(args) << "\nstderr: " << result.err;
  // The firmware prints a banner when it runs, so an empty stdout shows that it did not. Cases
  // that have to run before they can fail pass --quiet to keep this true.
  EXPECT_EQ(result.out, "") << command_line(args) << " ran the board";
  EXPECT_TRUE(is_one_line(result.err)) << command_line(args) << " did not explain itself in one line: \"" << result.err
                                       << "\"";
  EXPECT_NE(result.err.find(GetParam().mentions), std::string::npos)
      << command_line(args) << ": the message does not name " << GetParam().mentions << ": " << result.err;
  EXPECT_TRUE(files_seen(dir_) == before) << command_line(args) << " changed, added or deleted a file";
}

// The same values as EX_USAGE and EX_IOERR in sysexits.h. The first is for command lines and
// inputs that are refused, the second for outputs that can't be created or written.
constexpr int kUsage = 64, kOutput = 74;

// To add a case, give it a name not yet used here and write "@" before each file that belongs in
// the test's directory. A new input file also needs its contents in fixture_file. A case whose
// failure comes after the run needs --quiet and a short --time-limit, as those on the full device
// have.
INSTANTIATE_TEST_SUITE_P(
    BadInput, VboardRefuses,
    ::testing::Values(
        // Image files.
        BadInputCase{"MissingImage", {"@missing.bin"}, kUsage, "missing.bin"},
        BadInputCase{"TouchOutsideThePanel",
                     {"--touch", "320,10@1s", FIRMWARE_BIN},
                     kUsage,
                     "320,10 is outside the 320 x 240 panel"},
        BadInputCase{"TouchEndingBeforeItStarts",
                     {"--touch", "10,10@2s-1s", FIRMWARE_BIN},
                     kUsage,
                     "10,10@2s-1s ends before it starts"},
        BadInputCase{"TouchBeforeTheTouchBeforeItEnds",
                     {"--touch", "10,10@2s-3s", "--touch", "20,20@2500ms", FIRMWARE_BIN},
                     kUsage,
                     "20,20@2500ms starts before the touch written before it ends"},
        BadInputCase{"KeyOfNoName", {"--key", "K7:press@1s", FIRMWARE_BIN}, kUsage, "no key named 'K7' (GPF0, K1-K6)"},
        BadInputCase{"KeyReleasedBeforeItsPress",
                     {"--key", "K1:press@2s,release@1s", FIRMWARE_BIN},
                     kUsage,
                     "'release@1s' is before the change written before it"},
        BadInputCase{
            "AdcAboveTheReference", {"--adc", "AIN0=5", FIRMWARE_BIN}, kUsage, "'5' is not a voltage from 0 to 3.3"},
        BadInputCase{"AdcOfNoInput", {"--adc", "AIN4=1", FIRMWARE_BIN}, kUsage, "is not AIN0..AIN3=VOLTS"},
        BadInputCase{
            "UsbStorageOnADirectory", {"--usb-storage", "@subdir", FIRMWARE_BIN}, kUsage, "is not a regular file"},
        BadInputCase{"UsbStorageOnAnEmptyFile", {"--usb-storage", "@empty.bin", FIRMWARE_BIN}, kUsage, "is empty"},
        BadInputCase{"UsbStorageOfPartBlocks",
                     {"--usb-storage", "@short.nand", FIRMWARE_BIN},
                     kUsage,
                     "is not a whole number of 512-byte blocks"},
        BadInputCase{"SdCardOnADirectory", {"--sd", "@subdir", FIRMWARE_BIN}, kUsage, "is not a regular file"},
        BadInputCase{"SdCardOnAMissingFile",
                     {"--sd", "@missing.img", FIRMWARE_BIN},
                     kUsage,
                     "missing.img: No such file or directory"},
        BadInputCase{"SdCardOnAnEmptyFile", {"--sd", "@empty.bin", FIRMWARE_BIN}, kUsage, "is empty"},
        BadInputCase{"SdCardOfPartBlocks",
                     {"--sd", "@short.nand", FIRMWARE_BIN},
                     kUsage,
                     "is not a whole number of 512-byte blocks"},
        BadInputCase{
            "SdCardBelowTheLeastACardHolds", {"--sd", "@one_block.img", FIRMWARE_BIN}, kUsage, "is smaller than 2 KiB"},
        BadInputCase{"SdCardOfNoFileName", {"--sd", ",ro", FIRMWARE_BIN}, kUsage, "--sd: no image file named"},
        BadInputCase{"NoImage", {"--until", "the end"}, kUsage, "image"},
        BadInputCase{"EmptyImage", {"@empty.bin"}, kUsage, "empty.bin"},
        BadInputCase{"TruncatedElf", {"@truncated.elf"}, kUsage, "truncated.elf"},
        BadInputCase{"TextCalledElf", {"@text.elf"}, kUsage, "text.elf"},
        BadInputCase{"NandImageOfTheWrongSize", {"@short.nand"}, kUsage, "NAND image of 1000 bytes"},
        BadInputCase{"ImageTooBigForTheNorFlash", {"--boot", "nor", "@huge.bin"}, kUsage, "load image"},
        BadInputCase{"NandImageBootedFromNor", {"--boot", "nor", FIRMWARE_NAND}, kUsage, "--boot nand"},
        BadInputCase{"ImageIsADirectory", {"@subdir"}, kUsage, "is a directory"},
        BadInputCase{"NandIsADirectory", {"--nand", "@subdir"}, kUsage, "is a directory"},
        BadInputCase{"ImageIsEndlessDevice", {"/dev/zero"}, kUsage, "'/dev/zero' is not a regular file"},
        BadInputCase{"HostProgramAsImage", {"/bin/ls"}, kUsage, "'/bin/ls' is not a 32-bit ELF file"},
        BadInputCase{"ElfForAnotherMachineNamedBin", {"@x86.bin"}, kUsage, "for machine 3, not ARM"},
        BadInputCase{"NestedElfSegments", {"@nested.elf"}, kUsage, "overlap"},
        BadInputCase{"Elf64OffsetWrapping", {"@wrap64.elf"}, kUsage, "not a 32-bit ELF file"},
        BadInputCase{"Elf64AddressAbove4Gb", {"@high.elf"}, kUsage, "not a 32-bit ELF file"},
        // Kernel boot.
        BadInputCase{"KernelAndImage", {"--kernel", FIRMWARE_BIN, FIRMWARE_BIN}, kUsage, "--kernel"},
        BadInputCase{"AppendWithoutKernel", {"--append", "quiet", FIRMWARE_BIN}, kUsage, "--append"},
        BadInputCase{"InitrdWithoutKernel", {"--initrd", FIRMWARE_BIN, FIRMWARE_BIN}, kUsage, "--initrd"},
        BadInputCase{"MissingKernel", {"--kernel", "@missing.zImage"}, kUsage, "missing.zImage"},
        BadInputCase{"EmptyKernel", {"--kernel", "@empty.bin"}, kUsage, "empty.bin"},
        BadInputCase{"InitrdTooBig", {"--kernel", FIRMWARE_BIN, "--initrd", "@huge.initrd"}, kUsage, "initrd"},
        BadInputCase{"BadBlocksWithAKernel",
                     {"--kernel", FIRMWARE_BIN, "--bad-blocks", "2"},
                     kUsage,
                     "--bad-blocks has no effect with --kernel"},
        BadInputCase{"KernelWithALoadImageForTheFlash",
                     {"--kernel", FIRMWARE_BIN, "--nand", FIRMWARE_BIN},
                     kUsage,
                     "--nand takes a NAND flash image (.nand) with --kernel"},
        BadInputCase{"CommandLineTooLong",
                     {"--kernel", FIRMWARE_BIN, "--append", std::string(1024, 'x')},
                     kUsage,
                     "command line"},
        // Board errors.
        BadInputCase{"ExceptionStormAtTheUndefinedVector",
                     {"@storm.bin"},
                     2,
                     "board error: undefined instruction at the undefined-instruction vector 0x00000004"},
        // Options.
        BadInputCase{"UnknownOption", {"--no-such-option", FIRMWARE_BIN}, kUsage, "--no-such-option"},
        BadInputCase{"TwoImages", {FIRMWARE_BIN, FIRMWARE_BIN}, kUsage, "not expected"},
        BadInputCase{"UnknownBootCase", {"--boot", "floppy", FIRMWARE_BIN}, kUsage, "floppy"},
        BadInputCase{"ChipIdNotHex", {"--chip-id", "zz", FIRMWARE_BIN}, kUsage, "--chip-id"},
        BadInputCase{"ChipIdWiderThan32Bits", {"--chip-id", "0x132440001", FIRMWARE_BIN}, kUsage, "--chip-id"},
        BadInputCase{"SdramFillNegative", {"--sdram-fill", "-1", FIRMWARE_BIN}, kUsage, "--sdram-fill"},
        BadInputCase{"WakeAddressNotANumber", {"--wake-from-sleep", "soon", FIRMWARE_BIN}, kUsage, "--wake-from-sleep"},
        BadInputCase{"NegativeTimeLimit", {"--time-limit", "-1", FIRMWARE_BIN}, kUsage, "--time-limit"},
        BadInputCase{"TimeLimitNotANumber", {"--time-limit", "soon", FIRMWARE_BIN}, kUsage, "--time-limit"},
        BadInputCase{"TimeLimitNan", {"--time-limit", "nan", FIRMWARE_BIN}, kUsage, "--time-limit"},
        BadInputCase{"TimeLimitInfinite", {"--time-limit", "inf", FIRMWARE_BIN}, kUsage, "--time-limit"},
        BadInputCase{"TimeLimitZero", {"--time-limit", "0", FIRMWARE_BIN}, kUsage, "--time-limit"},
        BadInputCase{"TimeLimitBeyondBoardTime", {"--time-limit", "1e7", FIRMWARE_BIN}, kUsage, "--time-limit"},
        BadInputCase{"WallLimitZero", {"--wall-limit", "0", FIRMWARE_BIN}, kUsage, "--wall-limit"},
        BadInputCase{"GdbPortBeyond16Bits", {"--gdb", "65536", FIRMWARE_BIN}, kUsage, "--gdb"},
        BadInputCase{"GdbPortNotANumber", {"--gdb", "any", FIRMWARE_BIN}, kUsage, "--gdb"},
        BadInputCase{"GdbWaitWithoutGdb", {"--gdb-wait", FIRMWARE_BIN}, kUsage, "--gdb-wait needs --gdb PORT"},
        BadInputCase{"UnknownInputEscape", {"--input", "\\q", FIRMWARE_BIN}, kUsage, "--input"},
        BadInputCase{"InputEndsInABackslash", {"--input", "a\\", FIRMWARE_BIN}, kUsage, "--input"},
        BadInputCase{"InputHexEscapeWithoutDigits", {"--input", "\\xg", FIRMWARE_BIN}, kUsage, "--input"},
        // NAND device options, checked as mknand checks them.
        BadInputCase{"BadBlockWrappingTo0", {"--bad-blocks", "4294967296", FIRMWARE_NAND}, kUsage, "--bad-blocks"},
        BadInputCase{"BadBlockWrappingTo2", {"--bad-blocks", "4294967298", FIRMWARE_NAND}, kUsage, "--bad-blocks"},
        BadInputCase{"BadBlockNegative", {"--bad-blocks", "-1", FIRMWARE_NAND}, kUsage, "--bad-blocks"},
        BadInputCase{"BadBlockBeyondTheDevice",
                     {"--bad-blocks", "4096", FIRMWARE_NAND},
                     kUsage,
                     "bad block 4096 is beyond the device (blocks 0-4095)"},
        BadInputCase{"BadBlockBeyondTheSmallDevice",
                     {"--nand-id", "0xEC73", "--bad-blocks", "1024", FIRMWARE_NAND},
                     kUsage,
                     "bad block 1024 is beyond the device (blocks 0-1023)"},
        BadInputCase{"UnknownNandId", {"--nand-id", "0x1234", FIRMWARE_NAND}, kUsage, "unknown NAND device ID 0x1234"},
        BadInputCase{"NandIdWiderThan16Bits", {"--nand-id", "0x1EC76", FIRMWARE_NAND}, kUsage, "--nand-id"},
        // Options with no effect in the boot case.
        BadInputCase{"NandWithNorBoot",
                     {"--boot", "nor", "--nand", FIRMWARE_NAND, FIRMWARE_BIN},
                     kUsage,
                     "--nand has no effect with --boot nor"},
        BadInputCase{"BadBlocksWithNorBoot",
                     {"--boot", "nor", "--bad-blocks", "2", FIRMWARE_BIN},
                     kUsage,
                     "--bad-blocks has no effect with --boot nor"},
        BadInputCase{"BadBlocksWithSdramBoot",
                     {"--boot", "sdram", "--bad-blocks", "2", FIRMWARE_BIN},
                     kUsage,
                     "--bad-blocks has no effect with --boot sdram"},
        BadInputCase{"BadBlocksWithABinChosenNor",
                     {"--bad-blocks", "2", FIRMWARE_BIN},
                     kUsage,
                     "--bad-blocks has no effect with --boot nor"},
        // Outputs: refused before the run when they cannot be created, and after it when a
        // write fails; an earlier file at another output's path stays as it was.
        BadInputCase{"PngIntoAMissingDirectory",
                     {"--lcd-png", "@nowhere/lcd.png", FIRMWARE_BIN},
                     kOutput,
                     "nowhere/lcd.png: No such file or directory"},
        BadInputCase{"PngOverADirectory", {"--lcd-png", "@subdir", FIRMWARE_BIN}, kOutput, "subdir: Is a directory"},
        BadInputCase{"TraceIntoAMissingDirectory",
                     {"--trace", "@nowhere/trace.txt", FIRMWARE_BIN},
                     kOutput,
                     "nowhere/trace.txt"},
        BadInputCase{"TimelineOverADirectory", {"--timeline", "@subdir", FIRMWARE_BIN}, kOutput, "Is a directory"},
        BadInputCase{"EarlierTraceKeptWhenThePngCannotBeWritten",
                     {"--trace", "@kept.txt", "--lcd-png", "@nowhere/lcd.png", FIRMWARE_BIN},
                     kOutput,
                     "lcd.png"},
        BadInputCase{"PngOnAFullDevice",
                     {"--quiet", "--time-limit", "0.01", "--lcd-png", "/dev/full", FIRMWARE_BIN},
                     kOutput,
                     "cannot write /dev/full: No space left on device"},
        BadInputCase{"TraceOnAFullDevice",
                     {"--quiet", "--time-limit", "0.01", "--trace", "/dev/full", FIRMWARE_BIN},
                     kOutput,
                     "cannot write /dev/full: No space left on device"},
        BadInputCase{"TimelineOnAFullDevice",
                     {"--quiet", "--time-limit", "0.01", "--timeline", "/dev/full", FIRMWARE_BIN},
                     kOutput,
                     "cannot write /dev/full: No space left on device"},
        // The trace's options, and stdout asked to carry two streams.
        BadInputCase{"TraceOfAnUnknownBlock",
                     {"--trace", "@trace.txt", "--trace-blocks", "uart0,pwm", FIRMWARE_BIN},
                     kUsage,
                     "no block named 'pwm' (DM9000, MEMORY, USBHOST, INTERRUPT, DMA, CLOCK, LCD, NAND, UART0, "
                     "UART1, UART2, TIMERS, USBDEV, WATCHDOG, IIC, GPIO, RTC, ADC, SDI)"},
        // The Ethernet cable's far end and the DM9000's address.
        BadInputCase{"NetOfAnUnknownBackend", {"--net", "tap", FIRMWARE_BIN}, kUsage, "unknown backend 'tap'"},
        BadInputCase{"NetForwardOnAnotherHostAddress",
                     {"--net", "user,hostfwd=tcp:0.0.0.0:8080-:80", FIRMWARE_BIN},
                     kUsage,
                     "forwards listen on 127.0.0.1 only"},
        BadInputCase{"NetForwardWithoutAGuestPort",
                     {"--net", "user,hostfwd=tcp:8080-", FIRMWARE_BIN},
                     kUsage,
                     "the guest side is :GUESTPORT"},
        BadInputCase{"NetForwardOfAnotherProtocol",
                     {"--net", "user,hostfwd=sctp:8080-:80", FIRMWARE_BIN},
                     kUsage,
                     "it starts with tcp: or udp:"},
        BadInputCase{"NetPcapWithoutANetwork",
                     {"--net-pcap", "frames.pcap", FIRMWARE_BIN},
                     kUsage,
                     "--net-pcap has no effect without --net user"},
        BadInputCase{"MacOfAGroup", {"--mac", "03:00:00:00:00:01", FIRMWARE_BIN}, kUsage, "is a group address"},
        BadInputCase{"MacMalformed", {"--mac", "02:00:00:00:00", FIRMWARE_BIN}, kUsage, "six hex bytes with colons"},
        BadInputCase{"TraceBlocksWithoutATrace",
                     {"--trace-blocks", "uart0", FIRMWARE_BIN},
                     kUsage,
                     "--trace-blocks has no effect without --trace"},
        BadInputCase{"TracePollsNeitherFoldNorAll",
                     {"--trace", "@trace.txt", "--trace-polls", "some", FIRMWARE_BIN},
                     kUsage,
                     "--trace-polls"},
        BadInputCase{"TraceAndTheConsoleOnStdout",
                     {"--trace", "-", FIRMWARE_BIN},
                     kUsage,
                     "the console (--serial0 stdio) and --trace - would both write on stdout"},
        BadInputCase{"TimelineAndVcdOnStdout",
                     {"--quiet", "--timeline", "-", "--vcd", "-", FIRMWARE_BIN},
                     kUsage,
                     "--timeline - and --vcd - would both write on stdout"},
        BadInputCase{"PictureTimeWithoutAUnit",
                     {"--lcd-png", "@lcd.png@5", FIRMWARE_BIN},
                     kUsage,
                     "--lcd-png: '5' is not a board time with its unit"},
        // Snapshots: a file not of this board, or damaged, loads nothing.
        BadInputCase{"StateOfAnotherImage",
                     {"--load-state", "@good.snap", "@echo.bin"},
                     kUsage,
                     "the snapshot is of another image"},
        BadInputCase{"StateOfAnotherConfiguration",
                     {"--chip-id", "0x32440002", "--load-state", "@good.snap", FIRMWARE_BIN},
                     kUsage,
                     "the snapshot is of a board with --chip-id 0x32440001, this one has --chip-id 0x32440002"},
        BadInputCase{"StateOfAnotherBootCase",
                     {"--boot", "sdram", "--load-state", "@good.snap", FIRMWARE_BIN},
                     kUsage,
                     "--boot nor, this one has --boot sdram"},
        BadInputCase{"StateOfANewerFormat",
                     {"--load-state", "@newer.snap", FIRMWARE_BIN},
                     kUsage,
                     "the snapshot is of format 2, newer than this board's format 1"},
        BadInputCase{"TruncatedState", {"--load-state", "@truncated.snap", FIRMWARE_BIN}, kUsage, "truncated"},
        BadInputCase{"CorruptedState",
                     {"--load-state", "@corrupted.snap", FIRMWARE_BIN},
                     kUsage,
                     "the snapshot is corrupted: section SDRAM"},
        BadInputCase{
            "StateThatIsNoSnapshot", {"--load-state", "@text.elf", FIRMWARE_BIN}, kUsage, "not a board snapshot"},
        BadInputCase{
            "MissingState", {"--load-state", "@missing.snap", FIRMWARE_BIN}, kUsage, "missing.snap: no such file"},
        BadInputCase{"StateOnStdout", {"--save-state", "-@1ms", FIRMWARE_BIN}, kUsage, "not stdout"},
        BadInputCase{"StateTimeWithoutItsUnit",
                     {"--save-state", "@x.snap@5", FIRMWARE_BIN},
                     kUsage,
                     "'5' is not a board time with its unit"},
        BadInputCase{"TwoStatesForSigusr1",
                     {"--save-state", "@a.snap", "--save-state", "@b.snap", FIRMWARE_BIN},
                     kUsage,
                     "only one FILE without @TIME"},
        BadInputCase{"PictureBeforeTheSnapshot",
                     {"--load-state", "@good.snap", "--lcd-png", "@x.png@5ms", FIRMWARE_BIN},
                     kUsage,
                     "before the snapshot's board time"},
        BadInputCase{"TwoPicturesOnStdout",
                     {"--quiet", "--lcd-png", "-@1ms", "--lcd-png", "-", FIRMWARE_BIN},
                     kUsage,
                     "--lcd-png - and --lcd-png - would both write on stdout"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Outputs on stdout ---------------------------------------------------------------------

struct StdoutCase {
  // The option with its dashes; the test's name is made from it further down.
  const char* option;
  // Enough of the output's beginning to tell the formats apart, and to show that no console text
  // came before it.
  const char* starts_with;
};

class VboardOutputOnStdout : public VboardCommandLine, public ::testing::WithParamInterface<StdoutCase> {};

// '-' is stdout for every output; the console is then elsewhere (here: nowhere).
TEST_P(VboardOutputOnStdout, IsTheWholeOfStdout) {
  // Without --serial0 none the console would be on stdout too, and the board refuses two writers
  // there. The option under test comes last but for its value, the "-".
  const std::vector<std::string> args{FIRMWARE_BIN, "--serial0",       "none", "--time-limit",
                                      "0.05",       GetParam().option, "-"};
  const Outcome result = run(args);
  EXPECT_EQ(result.exit_code, 0) << command_line(args) << "\nstderr: " << result.err;
  // The message shows at most 80 bytes, as the output may be a whole picture or a long trace.
  EXPECT_TRUE(result.out.starts_with(GetParam().starts_with)) << command_line(args) << ": " << result.out.substr(0, 80);
  EXPECT_EQ(result.err, "") << command_line(args);
}

INSTANTIATE_TEST_SUITE_P(EveryOutput, VboardOutputOnStdout,
                         ::testing::Values(StdoutCase{"--trace", "# board time"},
                                           StdoutCase{"--timeline", "0.000000 ms  backlight"},
                                           StdoutCase{"--vcd", "$version"}, StdoutCase{"--lcd-png", "\x89PNG"}),
                         [](const auto& info) {
                           // Test names may not contain dashes: "--lcd-png" loses its first two
                           // characters and then the one in the middle, and becomes "lcdpng".
                           std::string name = std::string(info.param.option).substr(2);
                           std::erase(name, '-');
                           return name;
                         });

// ---- Console input and determinism ---------------------------------------------------------

TEST_F(VboardCommandLine, InputIsTypedIntoUart0WithItsEscapesInOrder) {
  write_file(path("echo.bin"), echo_program());
  // The doubled backslashes leave single ones in the argument, so it is the board that has to
  // decode \t, \xE9, \x1b, \e and \\. Both \x1b and \e stand for the byte 0x1B, which is why the
  // expected text has it twice. The time limit ends the run if END isn't echoed, and the exit code
  // then shows it.
  const std::vector<std::string> args{path("echo.bin"), "--input", "a\\tb\\xE9\\x1b\\e\\\\ END", "--until", "END",
                                      "--time-limit",   "0.01"};
  const Outcome result = run(args);
  EXPECT_EQ(result.exit_code, 0) << command_line(args) << "\nstderr: " << result.err;
  EXPECT_EQ(result.out, "a\tb\xE9\x1b\x1b\\ END") << "UART0 did not receive the typed bytes as given";
}

TEST_F(VboardCommandLine, TwoRunsWithTheSameOptionsGiveIdenticalOutputs) {
  struct Outputs {
    Outcome outcome;
    std::string file;  // the --timeline or --trace file
  };
  // Members in braces are initialized from left to right, so the board has finished before its
  // file is read. With the two swapped, the file would be read before the run had written it.
  auto run_once = [&](std::vector<std::string> args, const std::string& file) {
    const Outputs outputs{run(args), read_file(file)};
    EXPECT_EQ(outputs.outcome.exit_code, 0) << command_line(args) << "\nstderr: " << outputs.outcome.err;
    EXPECT_FALSE(outputs.file.empty()) << command_line(args) << " wrote nothing to " << file;
    return outputs;
  };
  // The whole boot, typed input included; every register access of its first 12 ms (every one
  // of the whole boot is 17 million lines of polling).
  const std::vector<std::string> boot{FIRMWARE_BIN, "--input", "typed\\r", "--until", "the end", "--timeline"};
  // Like the list before it, this one ends with an option that still lacks its value; the loop
  // appends the path, which must therefore stay last.
  const std::vector<std::string> start{FIRMWARE_BIN, "--time-limit", "0.012", "--trace-polls", "all", "--trace"};
  for (const auto& [options, what] : {std::pair{boot, "timeline"}, std::pair{start, "register trace"}}) {
    std::vector<std::string> first_args = options, second_args = options;
    // Two separate files: with a single path, the second run would have to overwrite the first
    // one's result, and a run that wrote nothing could go unnoticed because the old file was still
    // there.
    first_args.push_back(path("first"));
    second_args.push_back(path("second"));
    const Outputs first = run_once(first_args, path("first"));
    const Outputs second = run_once(second_args, path("second"));
    EXPECT_EQ(first.outcome.out, second.outcome.out) << "stdout differs between two runs of " << command_line(options);
    EXPECT_EQ(first.outcome.err, second.outcome.err) << "stderr differs between two runs of " << command_line(options);
    // A plain comparison inside EXPECT_TRUE, so that a difference doesn't print two whole files;
    // the console texts above are short enough for EXPECT_EQ.
    EXPECT_TRUE(first.file == second.file)
        << "the " << what << " differs between two runs of " << command_line(options);
  }
}

// ---- Snapshots -----------------------------------------------------------------------------

// The lines of `text` after its first one (a trace's header).
std::string after_first_line(const std::string& text) { return text.substr(text.find('\n') + 1); }

TEST_F(VboardCommandLine, ARunFromASnapshotWritesWhatTheSavedRunWroteAfterIt) {
  // Both runs get their options from here and differ in file names and in saving or loading alone.
  // A difference between their outputs then comes from the snapshot.
  const auto args = [this](const std::string& run) {
    return std::vector<std::string>{FIRMWARE_BIN,         "--time-limit",     "0.3",
                                    "--timeline",         path(run + ".txt"), "--trace",
                                    path(run + ".trace"), "--lcd-png",        path(run + ".png")};
  };
  std::vector<std::string> saving = args("saved"), loading = args("loaded");
  // 60 ms of the 300 ms both runs go to, which leaves output on both sides of the snapshot.
  saving.insert(saving.end(), {"--save-state", path("board.snap") + "@60ms"});
  loading.insert(loading.end(), {"--load-state", path("board.snap")});
  // This run has to succeed before the other starts, as it writes the file the other loads. The
  // assertion stops the test here, so a failed save isn't reported as a failed load.
  const Outcome saved = run(saving);
  ASSERT_EQ(saved.exit_code, 0) << command_line(saving) << "\nstderr: " << saved.err;
  const Outcome loaded = run(loading);
  ASSERT_EQ(loaded.exit_code, 0) << command_line(loading) << "\nstderr: " << loaded.err;
  EXPECT_EQ(loaded.err, "");
  // The loaded run starts in the middle, so its console must be the end of the saved run's
  // console. Emptiness is checked separately because every string ends with the empty one.
  EXPECT_TRUE(!loaded.out.empty() && saved.out.ends_with(loaded.out)) << "the console after the snapshot differs:\n"
                                                                      << loaded.out << "\nvs\n"
                                                                      << saved.out;
  for (const char* kind : {".txt", ".trace"}) {
    // The saved run's first line is dropped for both kinds. In the trace that is the header, which
    // the loaded run writes again at its own top and which is cut off there too; the loaded
    // timeline is compared whole.
    const std::string whole = after_first_line(read_file(path(std::string("saved") + kind)));
    const std::string rest = read_file(path(std::string("loaded") + kind));
    // The conversion to std::string makes this a comparison of characters; comparing `kind` with
    // the literal directly would compare two addresses.
    const std::string tail = kind == std::string(".trace") ? after_first_line(rest) : rest;
    EXPECT_TRUE(!tail.empty() && whole.ends_with(tail)) << kind << " after the snapshot:\n" << tail;
  }
  // Both runs stop at the same board time, so their last pictures must agree byte for byte.
  EXPECT_TRUE(read_file(path("saved.png")) == read_file(path("loaded.png"))) << "the final pictures differ";
}

// (The saving run is paced to wall time, so that it is still running when the signal comes.)
TEST_F(VboardCommandLine, Sigusr1WritesASnapshotThatALaterRunStartsFrom) {
  const pid_t pid = spawn_program(vboard_with({FIRMWARE_BIN, "--quiet", "--realtime", "on", "--time-limit", "1000",
                                               "--save-state", path("usr1.snap")}),
                                  dir_);
  // The default action of SIGUSR1 ends a process, so the signal must not be sent before the board
  // has its handler in place.
  wait_until_catching(pid, SIGUSR1);
  kill(pid, SIGUSR1);
  // The snapshot is written some time after the signal, so the test looks for the file every
  // millisecond for up to 10 s. It then goes on in either case, and the board is stopped even if
  // no file came.
  for (int tries = 0; tries < 10000 && !fs::exists(path("usr1.snap")); ++tries) usleep(1000);
  kill(pid, SIGTERM);
  // 128 + 15 = 143 shows that the run lasted until SIGTERM. Had SIGUSR1 ended it, the code would
  // be 128 + 10 = 138, or a failure in exit_code_of if the signal had killed the process.
  EXPECT_EQ(exit_code_of(pid), 128 + SIGTERM) << "SIGUSR1 ended the run";
  ASSERT_TRUE(fs::exists(path("usr1.snap"))) << "no snapshot after SIGUSR1";
  // A run from power-on would list the panel and backlight at 0 first; this one goes on from later.
  const std::vector<std::string> args{FIRMWARE_BIN, "--quiet", "--time-limit", "20",
                                      "--timeline", "-",       "--load-state", path("usr1.snap")};
  const Outcome loaded = run(args);
  EXPECT_EQ(loaded.exit_code, 0) << command_line(args) << "\nstderr: " << loaded.err;
  // Both halves are needed: the first shows that the loaded board goes on running the firmware,
  // the second that its timeline doesn't begin at power-on.
  EXPECT_TRUE(loaded.out.find("LEDs lit") != std::string::npos && !loaded.out.starts_with("0.000000 ms"))
      << "not the run that was saved:\n"
      << loaded.out.substr(0, 300);
}

// ---- How a run ends ------------------------------------------------------------------------

// A PNG file libpng reads back at the panel's size.
bool is_panel_png(const fs::path& path) {
  // libpng's simplified interface wants the structure zeroed with its version set before the first
  // call. Starting the read fills in width and height from the file's header, which is all that is
  // asked for here; no pixels are decoded.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const bool ok = png_image_begin_read_from_file(&image, path.c_str()) && image.width == 320 && image.height == 240;
  // Needed because the read is begun and not finished, which would otherwise release what libpng
  // holds. It may be called after a failed start as well.
  png_image_free(&image);
  return ok;
}

// Returns once the text has been seen, or at the end of the stream or on a read error, so the
// caller has to look for the text in the result. Reads are up to 4096 bytes long, and bytes after
// the text may come with it.
std::string read_until(int fd, const std::string& text) {
  std::string seen;
  char buffer[4096];
  ssize_t n;
  while (seen.find(text) == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0) seen.append(buffer, n);
  return seen;
}

// The parameter is the signal's number, from which the expected exit code and the name in the
// message are both derived.
class VboardSignals : public VboardCommandLine, public ::testing::WithParamInterface<int> {};

// Stopped in the middle of a long run, the board still writes every output whole: the picture
// of the panel as it is, the timeline up to its last complete line.
TEST_P(VboardSignals, EndTheRunWithItsOutputsWrittenAndTheSignalInTheExitCode) {
  int console[2];
  ASSERT_EQ(pipe(console), 0);
  const pid_t pid = spawn_program(vboard_with({FIRMWARE_BIN, "--time-limit", "1000000", "--lcd-png", path("lcd.png"),
                                               "--timeline", path("timeline.txt")}),
                                  dir_, -1, console[1]);
  // The board has its own copy. If the test kept this one open, the pipe would still have a writer
  // after the board ended, and the second read_until would wait for ever.
  close(console[1]);
  // The banner's last text shows that the firmware is well under way, so the signal arrives in the
  // middle of the run, with the LED changes the timeline is checked for behind it.
  EXPECT_NE(read_until(console[0], "the end").find("the end"), std::string::npos) << "no banner";
  kill(pid, GetParam());
  // The text isn't expected in the output, so this reads until the board closes the pipe. It also
  // keeps the pipe from filling up, which could block the board in a write before it gets to its
  // files.
  read_until(console[0], "\x01never");  // to the end of the output
  close(console[0]);
  // 130 for SIGINT (2) and 143 for SIGTERM (15), the codes a shell reports for programs killed by
  // these signals. The board must return them by exiting, as a real kill would fail in
  // exit_code_of.
  EXPECT_EQ(exit_code_of(pid), 128 + GetParam());
  const std::string err = read_file(dir_ / "stderr");
  EXPECT_TRUE(is_one_line(err) &&
              err.starts_with(std::string("vboard: stopped by SIG") + sigabbrev_np(GetParam()) + " at board time "))
      << err;
  EXPECT_TRUE(is_panel_png(path("lcd.png"))) << "no readable 320 x 240 PNG";
  const std::string timeline = read_file(path("timeline.txt"));
  // A last line cut short would lack its line end, so the two conditions together ask for a file
  // with content and without a torn end.
  EXPECT_TRUE(timeline.ends_with("\n") && timeline.find("LEDs lit") != std::string::npos) << timeline;
}

INSTANTIATE_TEST_SUITE_P(InterruptAndTerminate, VboardSignals, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string("SIG") + sigabbrev_np(info.param); });

TEST_F(VboardCommandLine, TheWallClockLimitEndsALongRunWithItsOutputs) {
  // The board-time limit is far beyond what 0.2 s of wall time can reach, so the wall clock ends
  // the run. --quiet keeps the console off the test's stdout file.
  const std::vector<std::string> args{FIRMWARE_BIN,   "--quiet", "--time-limit", "1000000",
                                      "--wall-limit", "0.2",     "--lcd-png",    path("lcd.png")};
  const Outcome result = run(args);
  // The wall limit has an exit code of its own kind, 1: neither the 0 of a run that reached its
  // time limit nor 128 plus a signal.
  EXPECT_EQ(result.exit_code, 1) << command_line(args);
  EXPECT_TRUE(is_one_line(result.err) &&
              result.err.starts_with("vboard: wall-clock limit of 0.2 s reached at board time "))
      << result.err;
  EXPECT_TRUE(is_panel_png(path("lcd.png")));
}

TEST_F(VboardCommandLine, AConsoleReaderThatWentAwayEndsTheRunAsSigpipeWithItsOutputs) {
  int console[2];
  ASSERT_EQ(pipe(console), 0);
  // Has to happen before the start: the child inherits the descriptors open at that moment, and
  // with its own copy of the reading end the pipe would still have a reader and writing to it
  // would not fail.
  close(console[0]);  // nobody will read the console
  const pid_t pid = spawn_program(vboard_with({FIRMWARE_BIN, "--time-limit", "1000000", "--lcd-png", path("lcd.png")}),
                                  dir_, -1, console[1]);
  close(console[1]);
  // 128 + 13 = 141, returned by exiting. The signal's default action would kill the board before
  // it could write the picture checked below.
  EXPECT_EQ(exit_code_of(pid), 128 + SIGPIPE);
  const std::string err = read_file(dir_ / "stderr");
  EXPECT_TRUE(is_one_line(err) && err.starts_with("vboard: stopped by SIGPIPE at board time ")) << err;
  EXPECT_TRUE(is_panel_png(path("lcd.png")));
}

// One rule for every writer on stdout: its reader going away (`| head`) ends the run as SIGPIPE.
TEST_F(VboardCommandLine, AnOutputReaderThatWentAwayEndsTheRunAsSigpipeWithTheOtherOutputs) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Closed before the start for the same reason as in the test above, so that the child doesn't
  // inherit a reading end.
  close(out[0]);  // nobody will read the trace
  // The console is switched off, so the trace is the one writer on stdout and the broken pipe is
  // met by its code and not by the console's.
  const pid_t pid = spawn_program(vboard_with({FIRMWARE_BIN, "--serial0", "none", "--time-limit", "0.05", "--trace",
                                               "-", "--lcd-png", path("lcd.png")}),
                                  dir_, -1, out[1]);
  close(out[1]);
  EXPECT_EQ(exit_code_of(pid), 128 + SIGPIPE);
  const std::string err = read_file(dir_ / "stderr");
  EXPECT_TRUE(is_one_line(err) && err.starts_with("vboard: stopped by SIGPIPE at board time ")) << err;
  EXPECT_TRUE(is_panel_png(path("lcd.png")));
}

TEST_F(VboardCommandLine, TheWallClockLimitCountsTheWaitForAClient) {
  // Nobody opens the pseudo-terminal, so the board stays in its wait and no amount of board time
  // could end the run. A wall limit counted from the start of execution would hang here.
  const std::vector<std::string> args{FIRMWARE_BIN, "--serial0",    "none", "--serial1",
                                      "pty,wait",   "--wall-limit", "0.2"};
  const Outcome result = run(args);
  EXPECT_EQ(result.exit_code, 1) << command_line(args) << "\nstderr: " << result.err;
  // Looks for the line anywhere in stderr, so other messages may stand around it; the line end in
  // the text makes sure that nothing follows in the same line.
  EXPECT_NE(result.err.find("vboard: wall-clock limit of 0.2 s reached while serial1 waited for a client\n"),
            std::string::npos)
      << result.err;
}

// What the board does not model is its own gap, not the firmware's mistake.
TEST_F(VboardCommandLine, WhatIsNotModelledIsPrintedApartFromGuestMistakes) {
  // ldr r1,=UCON0; mov r0,#0x10 (send break); str r0,[r1]; b .
  const std::uint32_t program[] = {0xe59f1008, 0xe3a00010, 0xe5810000, 0xeafffffe, 0x50000004};
  // The words are copied in the host's byte order, which must be little-endian to match what the
  // board fetches. The first instruction at address 0 reads from pc + 8, and pc is 8 ahead, so it
  // loads the word at 16: the last one, the register's address.
  write_file(path("break.bin"), std::string(reinterpret_cast<const char*>(program), sizeof program));
  const std::vector<std::string> args{path("break.bin"), "--time-limit", "0.001"};
  const Outcome result = run(args);
  // The report doesn't turn the run into a failure: it still ends normally at its time limit.
  EXPECT_EQ(result.exit_code, 0) << command_line(args) << "\nstderr: " << result.err;
  EXPECT_TRUE(result.err.starts_with("vboard: not modelled: UART0: UCON0: sending a break is not modelled"))
      << result.err;
  EXPECT_EQ(result.err.find("guest mistake"), std::string::npos) << result.err;
}

TEST_F(VboardCommandLine, HelpListsTheOptionsInGroups) {
  const Outcome result = run({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  // The search for a heading starts where the one before was found, so the groups must come in
  // this order and not merely be present.
  std::size_t at = 0;
  for (const char* heading : {"Boot and images:", "NAND flash:", "Linux:", "Serial lines and sessions:",
                              "Outputs and traces:", "Keys and inputs:", "Debugging:", "Limits and pacing:"}) {
    // The line ends on both sides make the heading stand alone in its line, so the same words
    // inside a description don't count. A heading that isn't found leaves `at` unchanged, and the
    // ones after it are still checked.
    const std::size_t found = result.out.find(std::string("\n") + heading + "\n", at);
    EXPECT_NE(found, std::string::npos) << "no group '" << heading << "' after the ones before it:\n" << result.out;
    if (found != std::string::npos) at = found;
  }
  // The space after the name matters: "--trace " isn't satisfied by "--trace-blocks", nor "--gdb "
  // by "--gdb-wait". The two spaces before it are the indentation of the list.
  for (const char* option : {"--boot", "--nand-id", "--kernel", "--serial0", "--trace", "--key", "--gdb", "--realtime"})
    EXPECT_NE(result.out.find(std::string("  ") + option + " "), std::string::npos) << option << " is not listed";
}

TEST_F(VboardCommandLine, AFailedWriteLeavesTheEarlierFileAsItWasAndNoTemporaryFile) {
  write_file(path("trace.txt"), "an earlier trace\n");
  // A file size limit of 4 KB makes the trace's writes fail with EFBIG (the signal ignored).
  const std::vector<std::string> shell{"/bin/sh",
                                       "-c",
                                       "ulimit -f 8; trap '' XFSZ; exec \"$@\"",
                                       "sh",
                                       VBOARD_EXE,
                                       FIRMWARE_BIN,
                                       "--quiet",
                                       "--time-limit",
                                       "0.012",
                                       "--trace-polls",
                                       "all",
                                       "--trace",
                                       path("trace.txt")};
  // The shell takes "sh" as $0 and the rest as "$@", and exec replaces it by the board, so the pid
  // and exit code are the board's own. The limit and the ignored SIGXFSZ both survive exec, so a
  // write past the limit returns an error instead of killing the process.
  EXPECT_EQ(exit_code_of(spawn_program(shell, dir_)), 74);
  EXPECT_EQ(read_file(dir_ / "stderr"), "vboard: cannot write " + path("trace.txt") + ": File too large\n");
  EXPECT_EQ(read_file(path("trace.txt")), "an earlier trace\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Beside the two files of the run itself there is the earlier trace and nothing more. A
  // temporary file left by the failed write would show up as a further name.
  EXPECT_EQ(names, (std::vector<std::string>{"stderr", "stdout", "trace.txt"}));
}

// The board reads a terminal on stdin without changing it: a non-blocking flag it left behind
// would make the next program in the same shell fail with EAGAIN.
TEST_F(VboardCommandLine, LeavesTheTerminalOnStdinAsItFoundIt) {
  // A pseudo-terminal gives the board a real terminal on stdin without using the one the tests run
  // in. O_NOCTTY, here and for the other end, keeps it from becoming the controlling terminal of
  // the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios before{}, after{};
  ASSERT_EQ(tcgetattr(terminal, &before), 0);
  // File status flags belong to the open file description, which the child's stdin shares with
  // `terminal` after dup2. A flag the board sets on its side and leaves there is therefore visible
  // here after it has ended.
  const int flags_before = fcntl(terminal, F_GETFL);
  EXPECT_EQ(exit_code_of(spawn_program(vboard_with({FIRMWARE_BIN, "--time-limit", "0.05"}), dir_, terminal)), 0);
  EXPECT_EQ(fcntl(terminal, F_GETFL), flags_before) << "the terminal's file status flags changed (O_NONBLOCK?)";
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  // The mode flags are compared one by one because termios has no comparison operator and
  // comparing its raw bytes could also compare padding.
  EXPECT_TRUE(before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag && before.c_lflag == after.c_lflag &&
              before.c_cflag == after.c_cflag)
      << "the terminal's mode changed";
  close(terminal);
  close(master);
}

// ---- Console input bound -------------------------------------------------------------------

// More input than the host side holds reaches a firmware that reads it, byte for byte: the
// writer waits instead of anything being dropped.
TEST_F(VboardCommandLine, InputBeyondTheBoundIsDeliveredWhole) {
  write_file(path("echo.bin"), echo_program());
  std::string typed;
  // Goes on until there are at least 5 * 4096 = 20480 bytes. The lines are numbered, so bytes
  // lost, repeated or swapped on the way show up in the comparison, and none of them contains END,
  // which would stop the board early.
  for (int i = 0; typed.size() < 5 * 4096; ++i) typed += "line " + std::to_string(i) + "\r\n";
  typed += "END";
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const pid_t pid =
      spawn_program(vboard_with({path("echo.bin"), "--until", "END", "--time-limit", "10"}), dir_, input[0]);
  // Leaves the board as the only holder of the reading end. If it ends early, the writes below
  // fail and the loop stops, where otherwise they would block on a full pipe for ever.
  close(input[0]);
  // Done after the start on purpose: an ignored signal stays ignored across exec, and the board
  // would have inherited it.
  const auto old_handler = std::signal(SIGPIPE, SIG_IGN);  // a board that ended early must not end the test
  std::string_view left = typed;
  // A write may take fewer bytes than it was offered, so the loop cuts off what went through and
  // offers the rest again. It blocks while the pipe is full, which is the waiting the test is
  // about, and ends at the first error.
  ssize_t n;
  while (!left.empty() && (n = write(input[1], left.data(), left.size())) > 0) left.remove_prefix(n);
  close(input[1]);
  std::signal(SIGPIPE, old_handler);
  EXPECT_EQ(exit_code_of(pid), 0) << read_file(dir_ / "stderr");
  // Compares without printing both texts, which are over 20000 bytes each.
  EXPECT_TRUE(read_file(dir_ / "stdout") == typed) << "the echoed bytes differ from the typed ones";
}

// A firmware that never reads: the board takes at most its bound from the pipe, which then
// stays full, however long the writer keeps trying.
TEST_F(VboardCommandLine, InputNobodyReadsFillsTheWritersPipeInsteadOfTheBoard) {
  write_file(path("idle.bin"), std::string("\xFE\xFF\xFF\xEA", 4));  // b .
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const pid_t pid = spawn_program(vboard_with({path("idle.bin"), "--time-limit", "100000"}), dir_, input[0]);
  close(input[0]);
  // The test ends the board with SIGTERM and expects exit code 143, so the handler must be in
  // place before that.
  wait_until_catching(pid, SIGTERM);
  // With a blocking pipe the first write after it filled up would not return, as nobody empties
  // it. This way the write fails at once and the loop can go on trying.
  fcntl(input[1], F_SETFL, O_NONBLOCK);
  const std::size_t pipe_size = static_cast<std::size_t>(fcntl(input[1], F_GETPIPE_SZ));
  const std::string chunk(4096, 'y');
  // Counts what has left the test: bytes still in the pipe plus bytes the board has taken. More
  // than the pipe's size therefore proves that the board has read some.
  std::size_t accepted = 0;
  // Until the board has taken its first bytes (it is then running, its signal handlers set),
  // then many more tries.
  for (long attempt = 0, more = 200000; more > 0 && attempt < 100'000'000 && accepted < (1u << 20); ++attempt) {
    // 4096 bytes is PIPE_BUF on Linux, so a non-blocking write of this size goes in whole or not
    // at all, and `accepted` grows in steps of 4096.
    const ssize_t n = write(input[1], chunk.data(), chunk.size());
    if (n > 0) accepted += static_cast<std::size_t>(n);
    // The countdown of further tries starts when the board has begun to read. A board that goes on
    // taking input is stopped by the 1 MiB limit of the loop, far above what the last check
    // allows.
    if (accepted > pipe_size) --more;
  }
  EXPECT_GT(accepted, pipe_size) << "the board never read its input";
  // The board's time limit is too far off to wait for, so the test stops it. The writing end is
  // still open here, so the board doesn't see an end of input before the signal.
  kill(pid, SIGTERM);
  EXPECT_EQ(exit_code_of(pid), 128 + SIGTERM);
  close(input[1]);
  // With a pipe of 65536 bytes at most 69632 may have been accepted: a full pipe and the board's
  // 4096.
  EXPECT_LE(accepted, pipe_size + 4096) << "the board queued more typed input than its bound";
}

}  // namespace
