// vboard-fuzz: mutated files into the image loaders, mutated command lines into vboard's option
// parser, made-up session scripts into the script parser and made-up patterns into the pattern
// compiler (each compiled one searched in a made-up text). Every input must be taken or refused
// with a one-line reason, and what is taken must hold what the checks promise; built with AddressSanitizer and
// UndefinedBehaviorSanitizer (the build/asan tree), any host memory error or undefined behaviour ends the run at once.
//
//   vboard-fuzz [--iterations N] [--seed S] [FILE...]
//
// FILEs (.elf, .bin, .nand) join the built-in seeds: small ELF files and NAND images. The
// mutations are deterministic for a seed, so a failure is repeated by the same command.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "board/image.hpp"
#include "board/test_elf.hpp"
#include "cli/run_options.hpp"
#include "session/session.hpp"
#include "soc/nand_flash.hpp"
#include "soc/nand_image.hpp"

namespace {

using namespace vboard;

struct Seed {
  std::string name;  // its extension picks the loader
  std::string bytes;
};

// One generator feeds every choice, so the order of the draws matters: adding or dropping a single
// draw changes the inputs that follow for the same seed.
class Fuzzer {
 public:
  explicit Fuzzer(std::uint64_t seed) : random_(seed) {}

  // Gives 0 to n - 1. An n of 0 yields 0 without a draw, which also keeps n - 1 from wrapping to
  // the largest size_t.
  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  bool chance(unsigned percent) { return below(100) < percent; }

  // A few of: bit flips, bytes and words set to edge values, truncation, growth, copied slices.
  // Most land in the first 512 bytes, where the headers are.
  std::string mutate(std::string bytes) {
    // 0x34000000 is 0x30000000 plus 0x04000000, the load address and size limit that load_file
    // checks; 0x33FFFFF0 lies 16 bytes below that end.
    static constexpr std::uint32_t kWords[] = {0,          1,          0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                               0xFFFFFFF0, 0x30000000, 0x33FFFFF0, 0x34000000, 0x00000100,
                                               0x10,       0x20,       528,        512};
    // One to four edits, each made on the result of the one before, so the size has to be read
    // again in each round.
    const std::size_t edits = 1 + below(4);
    for (std::size_t e = 0; e < edits; ++e) {
      // An empty string gets a span of 1, so `at` is 0 and the cases below must still test it
      // against the size. With 2048 bytes, `at` falls in 0 to 511 three times in four and anywhere
      // in the rest.
      const std::size_t span = bytes.empty() ? 1 : chance(75) ? std::min<std::size_t>(bytes.size(), 512) : bytes.size();
      const std::size_t at = below(span);
      switch (below(6)) {
        case 0:
          if (at < bytes.size()) bytes[at] = static_cast<char>(bytes[at] ^ (1u << below(8)));
          break;
        case 1:
          if (at < bytes.size())
            bytes[at] = static_cast<char>(std::initializer_list<int>{0, 0xFF, 0x7F, 0x80, 1}.begin()[below(5)]);
          break;
        case 2: {
          // Adding the current size, three times in ten, gives values near the input's own length.
          // The sum wraps at 32 bits: 0xFFFFFFF0 with 2048 bytes becomes 0x7F0.
          const std::uint32_t word =
              kWords[below(std::size(kWords))] + static_cast<std::uint32_t>(chance(30) ? bytes.size() : 0);
          // The word goes in least significant byte first, at the multiple of 4 at or below `at`:
          // 30 writes bytes 28 to 31. In a string of 6 bytes, an `at` of 5 writes just bytes 4 and
          // 5.
          for (unsigned i = 0; i < 4 && (at & ~3u) + i < bytes.size(); ++i)
            bytes[(at & ~3u) + i] = static_cast<char>(word >> (8 * i));
          break;
        }
        // The + 1 lets the new length be anything from 0 to the present size, so later edits may
        // meet an empty string.
        case 3: bytes.resize(below(bytes.size() + 1)); break;
        case 4: bytes.append(below(1024), static_cast<char>(below(256))); break;
        case 5:
          if (!bytes.empty()) {
            // The slice has at most 64 bytes and ends inside the string: from offset 2040 of 2048
            // it is 0 to 8 bytes long. substr copies it before the insertion moves anything.
            const std::size_t from = below(bytes.size()),
                              size = below(std::min<std::size_t>(64, bytes.size() - from) + 1);
            bytes.insert(at < bytes.size() ? at : bytes.size(), bytes.substr(from, size));
          }
          break;
      }
    }
    return bytes;
  }

  // Up to three block numbers, most of them 0 to 15 and the others any 32-bit value. Repeated and
  // out-of-range numbers are wanted, so users of the list must cope with both.
  std::vector<unsigned> blocks() {
    std::vector<unsigned> list(below(4));
    for (unsigned& block : list)
      block = chance(80) ? static_cast<unsigned>(below(16)) : static_cast<unsigned>(random_());
    return list;
  }

 private:
  std::mt19937_64 random_;
};

// Raised by check() and read by main(), which stops the loop at ten and turns a nonzero count into
// exit status 1.
int failures = 0;

// Reports and counts a broken promise but does not stop the caller, so one input can add several
// failures.
void check(bool ok, const std::string& what, const std::string& detail) {
  if (ok) return;
  std::fprintf(stderr, "vboard-fuzz: %s: %s\n", what.c_str(), detail.c_str());
  ++failures;
}

bool one_line(const std::string& text) { return !text.empty() && text.find('\n') == std::string::npos; }

// A refusal passes as long as it gives a one-line reason. What is accepted goes a step further: a
// NAND image into a flash object, other content through the NAND layout builder.
void load_file(Fuzzer& fuzzer, const Seed& seed, const std::string& bytes) {
  ImageFile image;
  std::string error;
  if (!parse_image(seed.name, bytes, image, error)) {
    check(one_line(error), "refusal of " + seed.name, "not one line: '" + error + "'");
    return;
  }
  if (image.kind == ImageKind::NandImage) {
    static constexpr std::uint16_t kIds[] = {0xEC73, 0xEC75, 0xEC76, 0xEC79};
    const std::uint16_t id = kIds[fuzzer.below(std::size(kIds))];
    NandFlash flash(id, NandFlash::standard_blocks(id));
    if (!flash.load_image(image.bytes, error)) {
      check(one_line(error), "NAND image refusal", "not one line: '" + error + "'");
      return;
    }
    // mark_bad must return true exactly for blocks the flash has. The list can hold the same
    // number twice, so marking a block again must succeed as well.
    for (const unsigned block : fuzzer.blocks())
      check(flash.mark_bad(block) == (block < flash.blocks()), "mark_bad", std::to_string(block));
    return;
  }
  // A load address of 0 is left unchecked here; any other must be 0x30000000, with no more than
  // 0x04000000 bytes (64 MiB) to place.
  if (image.load_address != 0)
    check(image.load_address == 0x30000000 && image.bytes.size() <= 0x04000000, "ELF image",
          "placed at " + std::to_string(image.load_address) + ", " + std::to_string(image.bytes.size()) + " bytes");
  std::vector<std::uint8_t> raw;
  const std::vector<unsigned> bad = fuzzer.blocks();
  // The 4096 passed in is also the first factor of the limit, so the two must change together:
  // 4096 * 32 * 528 is 69206016 bytes. A result must also be made of whole raw pages.
  if (make_nand_image(image.bytes, bad, 4096, raw, error))
    check(raw.size() % NandFlash::kPageRaw == 0 && raw.size() <= 4096u * 32 * 528, "NAND layout",
          std::to_string(raw.size()));
  else
    check(one_line(error), "NAND layout refusal", "not one line: '" + error + "'");
}

// Option names mixed with values at and past the edges. 4294967298 is 2^32 + 2, which would pass
// for 2 if cut to 32 bits, and 18446744073709551616 is 2^64. Words are drawn by index, so a change
// to the list changes what a seed produces.
const std::vector<std::string> kWords = {
    "--boot",
    "nor",
    "sdram",
    "nand",
    "--nand",
    "--bad-blocks",
    "--nand-id",
    "--input",
    "--until",
    "--time-limit",
    "--wall-limit",
    "--trace",
    "--trace-blocks",
    "--trace-polls",
    "uart0,Timers",
    "all",
    "--timeline",
    "--lcd-png",
    "--key-held",
    "--wake-from-sleep",
    "--chip-id",
    "--sdram-fill",
    "--pty",
    "--quiet",
    "--help",
    "-h",
    "--",
    "-",
    "",
    "0",
    "-1",
    "1",
    "2,5",
    "0,",
    ",",
    "4096",
    "4294967296",
    "4294967298",
    "18446744073709551616",
    "0x",
    "0xEC76",
    "0xEC73",
    "0x1234",
    "0x1FFFF",
    "0xFFFFFFFF",
    "0x100000000",
    "1e6",
    "1e7",
    "1e-300",
    "1e400",
    "nan",
    "inf",
    "-inf",
    "0.0",
    "10",
    "\\",
    "\\x",
    "\\xZZ",
    "\\e",
    "a\\x4",
    "image.bin",
    "image.nand",
    "image.elf",
    "--boot=nand",
    "--time-limit=",
    "--bad-blocks=1,,2",
    std::string(300, 'x'),
    "--kernel",
    "--append",
    "--initrd",
    "--machine-id",
};

void parse_arguments(Fuzzer& fuzzer) {
  std::vector<std::string> args{"vboard"};
  const std::size_t count = fuzzer.below(8);
  for (std::size_t i = 0; i < count; ++i) {
    std::string word = kWords[fuzzer.below(kWords.size())];
    if (fuzzer.chance(15)) word = fuzzer.mutate(word);
    args.push_back(word);
  }
  // Filled only once `args` is complete: a push_back that reallocates would move the strings and
  // leave earlier c_str() pointers dangling.
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  RunOptions options;
  const ParseResult result = parse_run_options(static_cast<int>(argv.size()), argv.data(), options);
  std::string line;
  for (const std::string& arg : args) line += " '" + arg + "'";
  // Exit code 0 without a run may carry text of several lines, but not an empty one. Any other
  // refusal must use code 64 and one line.
  if (!result.run) {
    check(result.exit_code == 0 ? !result.text.empty() : result.exit_code == 64 && one_line(result.text),
          "argument refusal" + line, result.text);
    return;
  }
  // Comparisons with NaN are false, so a "nan" let through as a limit fails here too. 1e6 is the
  // last value allowed and 1e7 is out.
  check(options.time_limit_s > 0 && options.time_limit_s <= 1e6 && options.wall_limit_s > 0 &&
            options.wall_limit_s <= 1e6 && NandFlash::standard_blocks(options.board.nand_id) != 0,
        "accepted arguments" + line, "out of range");
  for (const unsigned block : options.board.bad_blocks)
    check(block > 0 && block < NandFlash::standard_blocks(options.board.nand_id), "accepted bad block" + line,
          std::to_string(block));
}

// Pieces of regular expressions, the deep and the explosive among them.
const std::vector<std::string> kPatternPieces = {
    "(",         ")",      "*",
    "+",         "?",      "*?",
    "{2}",       "{1000}", "{1001}",
    "{0,}",      "{,5}",   "|",
    ".",         "\\s",    "\\d",
    "\\",        "[",      "]",
    "[a-",       "[^\\n]", "^",
    "$",         "(?:",    "(?i)",
    "(?P<name>", "\\x41",  "\\x{10FFFF}",
    "\\p{L}",    "\\pZ",   "a",
    "NEVER",     "\\r\\n", "\\b",
    "(?=",       "\\1",    "\\Q",
    "\\E",       "\\C",    std::string(1, '\0'),
    "\xFF",
};

std::string made_up_pattern(Fuzzer& fuzzer) {
  std::string pattern;
  const std::size_t pieces = fuzzer.below(12);
  for (std::size_t i = 0; i < pieces; ++i) pattern += kPatternPieces[fuzzer.below(kPatternPieces.size())];
  if (fuzzer.chance(10)) {  // deeply nested
    const std::size_t depth = fuzzer.below(3000);
    pattern = std::string(depth, '(') + pattern + std::string(depth, ')');
  }
  if (fuzzer.chance(5)) pattern = "(" + pattern + ")*(" + pattern + "|\\s)*";
  return fuzzer.chance(15) ? fuzzer.mutate(pattern) : pattern;
}

void compile_pattern_and_search(Fuzzer& fuzzer) {
  const std::string pattern = made_up_pattern(fuzzer);
  std::shared_ptr<const RE2> compiled;
  std::string error;
  if (!compile_pattern(pattern, compiled, error)) {
    check(one_line(error), "pattern refusal", "not one line: '" + error + "'");
    return;
  }
  check(compiled != nullptr, "compiled pattern", pattern);
  std::string text;
  const std::size_t size = fuzzer.below(Session::kSearchWindow * 2);
  static constexpr char kLetters[] = "a \r\nNEVER";
  for (std::size_t i = 0; i < size; ++i) text += kLetters[fuzzer.below(sizeof kLetters - 1)];
  RE2::PartialMatch(text, *compiled);
}

const std::vector<std::string> kStepWords = {"expect", "send", "wait", "key", "png", "fail-on", "timeout", "#", ""};
const std::vector<std::string> kStepArguments = {
    "100ms",          "0s",  "1e400s", "-1ms",   "press",   "release", "down", "-",
    "/nowhere/x.png", "\\x", "\\xZZ",  "\\e\\0", "the end", "",        " ",    "\\"};

void parse_made_up_script(Fuzzer& fuzzer) {
  std::string text;
  const std::size_t lines = fuzzer.below(10);
  for (std::size_t i = 0; i < lines; ++i) {
    text += kStepWords[fuzzer.below(kStepWords.size())];
    if (fuzzer.chance(90)) text += ' ';
    text += fuzzer.chance(50) ? made_up_pattern(fuzzer) : kStepArguments[fuzzer.below(kStepArguments.size())];
    text += fuzzer.chance(20) ? "\r\n" : "\n";
  }
  if (fuzzer.chance(15)) text = fuzzer.mutate(text);
  std::vector<SessionStep> steps;
  std::string error;
  if (!parse_script(text, "made-up.script", kPicosPerSecond, steps, error)) {
    check(one_line(error) && error.starts_with("made-up.script:"), "script refusal", "'" + error + "'");
    return;
  }
  for (const SessionStep& step : steps) {
    const bool searched = step.kind == SessionStep::Kind::Expect || step.kind == SessionStep::Kind::FailOn;
    check(step.origin.starts_with("made-up.script:") && (!searched || step.pattern != nullptr), "accepted step",
          step.origin + " '" + step.text + "'");
  }
}

std::vector<Seed> built_in_seeds() {
  std::vector<Seed> seeds;
  TestElf one;
  seeds.push_back({"one.elf", build_elf(one)});
  TestElf two;
  two.segments = {{0x30000000, 0x100, 0x40}, {0x30001000, 0x200, 0x100, 0x200}, {0x30000040, 0x140, 0x10, 0, PT_NOTE}};
  seeds.push_back({"two.elf", build_elf(two)});
  TestElf wide;
  wide.elf_class = ELFCLASS64;
  seeds.push_back({"wide.elf", build_elf(wide)});
  seeds.push_back({"load.bin", std::string(2048, '\x5A')});
  std::string flash(2 * NandFlash::kPagesPerBlock * NandFlash::kPageRaw, '\xFF');
  // The index skips one whole block, then the data bytes of a page, and so reaches the marker in
  // the spare bytes of block 1's first page. Everything else stays 0xFF, as in erased flash.
  flash[NandFlash::kPagesPerBlock * NandFlash::kPageRaw + NandFlash::kPageData + NandFlash::kBadBlockMarkerColumn] = 0;
  seeds.push_back({"flash.nand", flash});
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t iterations = 10000, seed = 1;
  std::vector<Seed> seeds = built_in_seeds();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--iterations" || arg == "--seed") && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(argv[++i], &end, 10);
      if (*end != '\0') {
        std::fprintf(stderr, "vboard-fuzz: %s needs a number\n", arg.c_str());
        return 64;
      }
      (arg == "--iterations" ? iterations : seed) = value;
      continue;
    }
    std::ifstream in(arg, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "vboard-fuzz: cannot read %s\n", arg.c_str());
      return 64;
    }
    seeds.push_back({arg, std::string(std::istreambuf_iterator<char>(in), {})});
  }
  Fuzzer fuzzer(seed);
  for (std::uint64_t n = 0; n < iterations && failures < 10; ++n) {
    if (n % 4 == 3) {
      parse_arguments(fuzzer);
      continue;
    }
    if (n % 8 == 1) {
      compile_pattern_and_search(fuzzer);
      continue;
    }
    if (n % 8 == 5) {
      parse_made_up_script(fuzzer);
      continue;
    }
    const Seed& from = seeds[fuzzer.below(seeds.size())];
    load_file(fuzzer, from, fuzzer.mutate(from.bytes));
  }
  std::printf("vboard-fuzz: %llu inputs (seed %llu), %d failures\n", static_cast<unsigned long long>(iterations),
              static_cast<unsigned long long>(seed), failures);
  return failures == 0 ? 0 : 1;
}
