// The command-line board (build/vboard/vboard) run as a user runs it: the firmware's boot cases to
// "the end", the time limit, one-line reasons for bad input, typed console input and identical
// output from identical runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
}

// Runs vboard with `args`, stdin from /dev/null (so that no terminal types into the board), and
// its stdout and stderr collected in files under `dir`.
Outcome run_vboard(const std::vector<std::string>& args, const fs::path& dir) {
  const fs::path out_path = dir / "stdout", err_path = dir / "stderr";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(VBOARD_EXE)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  Outcome outcome;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, VBOARD_EXE, &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << VBOARD_EXE << ": " << std::strerror(spawned);
    return outcome;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else {
    ADD_FAILURE() << "vboard was killed by signal " << WTERMSIG(status);
  }
  outcome.out = read_file(out_path);
  outcome.err = read_file(err_path);
  return outcome;
}

std::string command_line(const std::vector<std::string>& args) {
  std::string text = "vboard";
  for (const std::string& arg : args) text += " '" + arg + "'";
  return text;
}

bool is_one_line(const std::string& text) {
  return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

// A load image that echoes every byte UART0 receives, at the reset clocks (NOR boot, from 0):
//        mov  r1, #0x50000000    @ UART0
//        mov  r0, #3             @ ULCON0: 8N1
//        str  r0, [r1, #0x00]
//        mov  r0, #5             @ UCON0: receive and transmit by polling
//        str  r0, [r1, #0x04]
//   rx:  ldr  r2, [r1, #0x10]    @ UTRSTAT0: wait for a received byte
//        tst  r2, #1
//        beq  rx
//        ldrb r3, [r1, #0x24]    @ URXH0
//   tx:  ldr  r2, [r1, #0x10]    @ wait for the holding register
//        tst  r2, #2
//        beq  tx
//        strb r3, [r1, #0x20]    @ UTXH0
//        b    rx
std::string echo_program() {
  constexpr std::uint32_t kWords[] = {0xE3A01205, 0xE3A00003, 0xE5810000, 0xE3A00005, 0xE5810004,
                                      0xE5912010, 0xE3120001, 0x0AFFFFFC, 0xE5D13024, 0xE5912010,
                                      0xE3120002, 0x0AFFFFFC, 0xE5C13020, 0xEAFFFFF6};
  std::string image;
  for (const std::uint32_t word : kWords)
    for (unsigned shift = 0; shift < 32; shift += 8) image += static_cast<char>(word >> shift);  // little-endian
  return image;
}

class VboardCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "_" + test->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::path(::testing::TempDir()) / ("vboard_cli_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  Outcome run(const std::vector<std::string>& args) const { return run_vboard(args, dir_); }

  fs::path dir_;
};

// ---- Boot cases ----------------------------------------------------------------------------

struct BootCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class VboardBoots : public VboardCommandLine, public ::testing::WithParamInterface<BootCase> {};

TEST_P(VboardBoots, ReachesTheEndWithTheBannerOnStdoutAndExitsZero) {
  std::vector<std::string> args = GetParam().args;
  for (const char* arg : {"--until", "the end"}) args.push_back(arg);
  const Outcome result = run(args);

  EXPECT_EQ(result.exit_code, 0) << command_line(args) << "\nstderr: " << result.err;
  EXPECT_EQ(result.err, "") << "a boot to \"the end\" reported something on stderr";
  const std::string top = " +" + std::string(60, '-') + "+\r\n";
  EXPECT_TRUE(result.out.starts_with("\r\n\r\n" + top)) << "stdout does not start with the banner: " << result.out;
  EXPECT_NE(result.out.find(" |CPU ID is 0x32440001" + std::string(40, ' ') + "|\r\n"), std::string::npos)
      << "no CPU ID line on stdout: " << result.out;
  EXPECT_TRUE(result.out.ends_with("the end")) << "the run did not stop at the --until text: " << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    BootCases, VboardBoots,
    ::testing::Values(BootCase{"Nor", {"--boot", "nor", FIRMWARE_BIN}},
                      BootCase{"Sdram", {"--boot", "sdram", FIRMWARE_BIN}},
                      BootCase{"NandChosenByTheImage", {FIRMWARE_NAND}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Time limit ----------------------------------------------------------------------------

TEST_F(VboardCommandLine, TheTimeLimitBeforeTheUntilTextFailsWithAOneLineReason) {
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

struct BadInputCase {
  const char* name;
  std::vector<std::string> args;  // "@name" is the file `name` in the test's directory
  const char* mentions;           // what the message must name
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class VboardRefuses : public VboardCommandLine, public ::testing::WithParamInterface<BadInputCase> {
 protected:
  void SetUp() override {
    VboardCommandLine::SetUp();
    write_file(path("empty.bin"), "");
    write_file(path("truncated.elf"), std::string("\x7F" "ELF\x01\x01\x01", 7) + std::string(20, '\0'));
    write_file(path("text.elf"), "not an ELF file\n");
    write_file(path("short.nand"), std::string(1000, '\xFF'));
    write_file(path("huge.bin"), std::string(3 << 20, '\0'));  // more than the 2 MB NOR flash
    write_file(path("huge.initrd"), std::string(17 << 20, '\0'));  // more than SDRAM from 0x33000000 holds
  }
};

TEST_P(VboardRefuses, WithAOneLineReasonAndANonZeroExit) {
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(arg.starts_with("@") ? path(arg.substr(1)) : arg);
  const Outcome result = run(args);
  EXPECT_NE(result.exit_code, 0) << command_line(args);
  EXPECT_EQ(result.out, "") << command_line(args) << " ran the board";
  EXPECT_TRUE(is_one_line(result.err)) << command_line(args) << " did not explain itself in one line: \"" << result.err
                                       << "\"";
  EXPECT_NE(result.err.find(GetParam().mentions), std::string::npos)
      << command_line(args) << ": the message does not name " << GetParam().mentions << ": " << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, VboardRefuses,
    ::testing::Values(
        BadInputCase{"MissingImage", {"@missing.bin"}, "missing.bin"},
        BadInputCase{"NoImage", {"--until", "the end"}, "image"},
        BadInputCase{"EmptyImage", {"@empty.bin"}, "empty.bin"},
        BadInputCase{"TruncatedElf", {"@truncated.elf"}, "truncated.elf"},
        BadInputCase{"TextCalledElf", {"@text.elf"}, "text.elf"},
        BadInputCase{"NandImageOfTheWrongSize", {"@short.nand"}, "NAND image of 1000 bytes"},
        BadInputCase{"ImageTooBigForTheNorFlash", {"--boot", "nor", "@huge.bin"}, "load image"},
        BadInputCase{"NandImageBootedFromNor", {"--boot", "nor", FIRMWARE_NAND}, "--boot nand"},
        BadInputCase{"UnknownOption", {"--no-such-option", FIRMWARE_BIN}, "--no-such-option"},
        BadInputCase{"UnknownBootCase", {"--boot", "floppy", FIRMWARE_BIN}, "floppy"},
        BadInputCase{"ChipIdNotHex", {"--chip-id", "zz", FIRMWARE_BIN}, "--chip-id"},
        BadInputCase{"NegativeTimeLimit", {"--time-limit", "-1", FIRMWARE_BIN}, "--time-limit"},
        BadInputCase{"TimeLimitNotANumber", {"--time-limit", "soon", FIRMWARE_BIN}, "--time-limit"},
        BadInputCase{"UnknownInputEscape", {"--input", "\\q", FIRMWARE_BIN}, "--input"},
        BadInputCase{"KernelAndImage", {"--kernel", FIRMWARE_BIN, FIRMWARE_BIN}, "--kernel"},
        BadInputCase{"AppendWithoutKernel", {"--append", "quiet", FIRMWARE_BIN}, "--append"},
        BadInputCase{"InitrdWithoutKernel", {"--initrd", FIRMWARE_BIN, FIRMWARE_BIN}, "--initrd"},
        BadInputCase{"MissingKernel", {"--kernel", "@missing.zImage"}, "missing.zImage"},
        BadInputCase{"EmptyKernel", {"--kernel", "@empty.bin"}, "empty.bin"},
        BadInputCase{"InitrdTooBig", {"--kernel", FIRMWARE_BIN, "--initrd", "@huge.initrd"}, "initrd"},
        BadInputCase{"CommandLineTooLong", {"--kernel", FIRMWARE_BIN, "--append", std::string(1024, 'x')},
                     "command line"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Console input and determinism ---------------------------------------------------------

TEST_F(VboardCommandLine, InputIsTypedIntoUart0WithItsEscapesInOrder) {
  write_file(path("echo.bin"), echo_program());
  const std::vector<std::string> args{path("echo.bin"), "--input", "a\\tb\\xE9\\x1b\\e\\\\ END", "--until", "END",
                                      "--time-limit", "0.01"};
  const Outcome result = run(args);
  EXPECT_EQ(result.exit_code, 0) << command_line(args) << "\nstderr: " << result.err;
  EXPECT_EQ(result.out, "a\tb\xE9\x1b\x1b\\ END") << "UART0 did not receive the typed bytes as given";
}

TEST_F(VboardCommandLine, TwoRunsWithTheSameOptionsGiveIdenticalOutputs) {
  struct Outputs {
    Outcome outcome;
    std::string file;  // the --timeline or --trace file
  };
  auto run_once = [&](std::vector<std::string> args, const std::string& file) {
    const Outputs outputs{run(args), read_file(file)};
    EXPECT_EQ(outputs.outcome.exit_code, 0) << command_line(args) << "\nstderr: " << outputs.outcome.err;
    EXPECT_FALSE(outputs.file.empty()) << command_line(args) << " wrote nothing to " << file;
    return outputs;
  };
  // The whole boot, typed input included; the register trace of its first 12 ms (the trace of
  // the whole boot is close to a gigabyte of polling).
  const std::vector<std::string> boot{FIRMWARE_BIN, "--input", "typed\\r", "--until", "the end", "--timeline"};
  const std::vector<std::string> start{FIRMWARE_BIN, "--time-limit", "0.012", "--trace"};
  for (const auto& [options, what] : {std::pair{boot, "timeline"}, std::pair{start, "register trace"}}) {
    std::vector<std::string> first_args = options, second_args = options;
    first_args.push_back(path("first"));
    second_args.push_back(path("second"));
    const Outputs first = run_once(first_args, path("first"));
    const Outputs second = run_once(second_args, path("second"));
    EXPECT_EQ(first.outcome.out, second.outcome.out) << "stdout differs between two runs of " << command_line(options);
    EXPECT_EQ(first.outcome.err, second.outcome.err) << "stderr differs between two runs of " << command_line(options);
    EXPECT_TRUE(first.file == second.file) << "the " << what << " differs between two runs of " << command_line(options);
  }
}

}  // namespace
