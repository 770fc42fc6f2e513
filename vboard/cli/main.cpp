// vboard: boots a firmware image on the virtual S3C2440 board.
// The console (UART0) is on stdio or a pty; everything else the board does is reported in
// board time, so the same image and options give the same output on every run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/image.hpp"
#include "board/lcd_png.hpp"

namespace {

using namespace vboard;

int fail(const std::string& reason) {
  std::fprintf(stderr, "vboard: %s\n", reason.c_str());
  return 1;
}

// C escapes in --input: \r \n \t \\ \xHH and \e (or \x1b) for escape.
bool unescape(const std::string& text, std::string& out, std::string& error) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) {
      error = "--input ends in a lone backslash";
      return false;
    }
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'e': out += '\x1b'; break;
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < 2 && i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
          value = value * 16 + std::stoul(std::string(1, text[++i]), nullptr, 16);
          ++digits;
        }
        if (digits == 0) {
          error = "--input: \\x needs hexadecimal digits";
          return false;
        }
        out += static_cast<char>(value);
        break;
      }
      default: error = std::string("--input: unknown escape \\") + text[i]; return false;
    }
  }
  return true;
}

bool parse_list(const std::string& text, std::vector<unsigned>& values, std::string& error) {
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(item.c_str(), &end, 0);
    if (item.empty() || *end != '\0' || errno != 0) {
      error = "--bad-blocks: '" + item + "' is not a block number";
      return false;
    }
    values.push_back(static_cast<unsigned>(value));
  }
  return true;
}

// Where the console's bytes go and typed bytes come from: stdio, or a pseudo-terminal.
class Console {
 public:
  bool open_pty(std::string& error) {
    fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
      error = std::string("cannot create a pty: ") + std::strerror(errno);
      return false;
    }
    std::fprintf(stderr, "vboard: console on %s\n", ptsname(fd_));
    // Never wait for the other side: with nobody attached, output is lost as on a serial line.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    out_fd_ = fd_;
    interactive_ = true;
    return true;
  }
  void use_stdio(bool echo) {
    out_fd_ = echo ? STDOUT_FILENO : -1;
    struct stat info;
    // A terminal or a pipe can type into the board; with no stdin (CI: /dev/null) nothing comes.
    interactive_ = isatty(STDIN_FILENO) || (fstat(STDIN_FILENO, &info) == 0 && S_ISFIFO(info.st_mode));
    fd_ = interactive_ ? STDIN_FILENO : -1;
    if (interactive_) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  void write(std::uint8_t byte) const {
    if (out_fd_ >= 0) (void)!::write(out_fd_, &byte, 1);
  }
  bool interactive() const { return interactive_; }
  // Bytes typed since the last look (wall-clock input, delivered at the next slice of board time).
  std::string typed() const {
    std::string bytes;
    char buffer[256];
    ssize_t n;
    while (fd_ >= 0 && (n = ::read(fd_, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
  }

 private:
  int fd_ = -1;
  int out_fd_ = -1;
  bool interactive_ = false;
};

std::string hex8(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "vboard: boots a firmware image on the virtual S3C2440 board. The console (UART0) is on stdio.\n"
      "The run ends at the --until text (exit 0), at the time limit (exit 0 without --until, 1 with\n"
      "it), when the board enters sleep (likewise), or at a board error (exit 1, reason on stderr)."};
  std::string image_path, boot_name, nand_path, bad_blocks_text, input_text, until_text, trace_path, timeline_path,
      png_path, nand_id_text = "0xEC76", chip_id_text = "0x32440001", sdram_fill_text = "0xDEADBEEF", wake_text;
  double time_limit_s = 10;
  bool key_held = false, use_pty = false, quiet = false;
  app.add_option("IMAGE", image_path, "load image (.bin), ELF file (.elf) or NAND flash image (.nand)");
  app.add_option("--boot", boot_name, "boot case: nor, sdram or nand (default: nand for a .nand image, else nor)")
      ->check(CLI::IsMember({"nor", "sdram", "nand"}));
  app.add_option("--nand", nand_path, "NAND flash image for --boot nand (IMAGE may then be the .elf or .bin)");
  app.add_option("--bad-blocks", bad_blocks_text, "NAND blocks marked bad, e.g. 2,5");
  app.add_option("--nand-id", nand_id_text, "NAND device ID (hex), default 0xEC76");
  app.add_option("--input", input_text, "text typed into UART0 at start (C escapes \\r \\n \\t \\e \\xHH)");
  app.add_option("--until", until_text, "stop when the console output contains this text (exit 0)");
  // Checked before conversion, so that a non-number gets the same one-line reason; the upper bound
  // keeps the limit within board time's picoseconds.
  constexpr double kMaxTimeLimit = 1e6;
  const CLI::Validator seconds(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && *end == '\0' && value > 0 && value <= kMaxTimeLimit) return "";
        return "'" + text + "' is not a number of seconds above 0 and at most 1e6";
      },
      "SECONDS");
  app.add_option("--time-limit", time_limit_s, "board-time limit in seconds (default 10)")->check(seconds);
  app.add_option("--trace", trace_path, "write every register access to this file");
  app.add_option("--timeline", timeline_path, "write LED, buzzer, backlight and LCD events to this file ('-': stderr)");
  app.add_option("--lcd-png", png_path, "write the LCD panel picture as PNG when the run ends");
  app.add_flag("--key-held", key_held, "hold the key on GPF0 (low) from power-on");
  app.add_option("--wake-from-sleep", wake_text, "power on as a wake-up from sleep, GSTATUS3 = this address (hex)");
  app.add_option("--chip-id", chip_id_text, "GSTATUS1 chip ID (hex), default 0x32440001");
  app.add_option("--sdram-fill", sdram_fill_text, "32-bit pattern in SDRAM before power-on (hex), default 0xDEADBEEF");
  app.add_flag("--pty", use_pty, "put the console on a new pseudo-terminal (its path is printed)");
  app.add_flag("--quiet", quiet, "do not echo the console or guest mistakes");
  // Argument errors in one line, like every other reason this program gives.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("vboard: ") + e.what() + " (see --help)\n";
  });
  CLI11_PARSE(app, argc, argv);

  auto hex_option = [](const std::string& name, const std::string& text, std::uint32_t& value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end != '\0' || errno != 0 || parsed > 0xFFFFFFFFul) {
      fail(name + ": '" + text + "' is not a hexadecimal 32-bit value");
      return false;
    }
    value = static_cast<std::uint32_t>(parsed);
    return true;
  };

  BoardConfig config;
  std::uint32_t nand_id = 0, chip_id = 0, fill = 0;
  if (!hex_option("--nand-id", nand_id_text, nand_id) || !hex_option("--chip-id", chip_id_text, chip_id) ||
      !hex_option("--sdram-fill", sdram_fill_text, fill))
    return 1;
  if (nand_id > 0xFFFF) return fail("--nand-id: '" + nand_id_text + "' is more than 16 bits");
  config.nand_id = static_cast<std::uint16_t>(nand_id);
  config.chip_id = chip_id;
  config.sdram_fill = fill;
  config.key_held = key_held;
  if (!wake_text.empty()) {
    std::uint32_t gstatus3 = 0;
    if (!hex_option("--wake-from-sleep", wake_text, gstatus3)) return 1;
    config.wake_from_sleep = gstatus3;
  }
  std::string error;
  if (!bad_blocks_text.empty() && !parse_list(bad_blocks_text, config.bad_blocks, error)) return fail(error);
  std::string typed;
  if (!unescape(input_text, typed, error)) return fail(error);

  ImageFile image;
  if (!image_path.empty() && !read_image_file(image_path, image, error)) return fail(error);
  const bool image_is_nand = !image_path.empty() && image.kind == ImageKind::NandImage;
  if (boot_name.empty()) boot_name = image_is_nand || !nand_path.empty() ? "nand" : "nor";
  config.boot = boot_name == "nand" ? BootMode::Nand : boot_name == "sdram" ? BootMode::Sdram : BootMode::Nor;
  if (image_path.empty() && nand_path.empty()) return fail("no image given (see --help)");
  if (image_is_nand && config.boot != BootMode::Nand)
    return fail("'" + image_path + "' is a NAND flash image: it boots only with --boot nand");
  if (config.boot == BootMode::Nand) {
    if (!nand_path.empty()) {
      ImageFile nand;
      if (!read_image_file(nand_path, nand, error)) return fail(error);
      config.nand_image = std::move(nand.bytes);
    } else if (image_is_nand) {
      config.nand_image = image.bytes;
    } else {
      config.image = image.bytes;  // the board lays it out as a flash programmer would
    }
  } else {
    config.image = image.bytes;
  }
  if (image.load_address != 0 && image.load_address != Board::kSdramBase)
    return fail("ELF file '" + image_path + "' loads at " + hex8(image.load_address) +
                ", not at the board's image address 0x30000000");

  std::unique_ptr<Board> board;
  try {
    board = std::make_unique<Board>(std::move(config));
  } catch (const std::invalid_argument& e) {
    return fail(e.what());
  }

  Console console;
  if (use_pty) {
    if (!console.open_pty(error)) return fail(error);
  } else {
    console.use_stdio(!quiet);
  }
  board->on_console_byte = [&console](std::uint8_t byte) { console.write(byte); };
  if (!quiet) board->diagnostics().set_mistake_sink([](const std::string& m) { std::fprintf(stderr, "vboard: guest mistake: %s\n", m.c_str()); });

  std::ofstream trace_file;
  if (!trace_path.empty()) {
    trace_file.open(trace_path);
    if (!trace_file) return fail("cannot write trace '" + trace_path + "': " + std::strerror(errno));
    trace_file << "# board time, PC of the accessing instruction, R/W, address, size, value\n";
    board->on_io_access = [&trace_file](const IoAccess& a) {
      char line[96];
      std::snprintf(line, sizeof line, "%s 0x%08X %c 0x%08X %u 0x%08X\n", format_time(a.time).c_str(), a.pc,
                    a.is_write ? 'W' : 'R', a.address, a.size, a.value);
      trace_file << line;
    };
  }
  std::ofstream timeline_file;
  std::ostream* timeline = nullptr;
  if (timeline_path == "-") {
    timeline = &std::cerr;
  } else if (!timeline_path.empty()) {
    timeline_file.open(timeline_path);
    if (!timeline_file) return fail("cannot write timeline '" + timeline_path + "': " + std::strerror(errno));
    timeline = &timeline_file;
  }
  if (timeline) {
    for (const TimelineEvent& e : board->timeline()) *timeline << format_time(e.time) << "  " << e.what << "\n";
    board->on_timeline_event = [timeline](const TimelineEvent& e) {
      *timeline << format_time(e.time) << "  " << e.what << "\n";
    };
  }

  board->type(typed);
  board->stop_on_console(until_text);
  const Picos limit = static_cast<Picos>(std::llround(time_limit_s * 1e12));
  BoardStop stop;
  if (console.interactive()) {
    // Typed input reaches the board between slices of board time.
    constexpr Picos kSlice = 10 * kPicosPerMilli;
    do {
      board->type(console.typed());
      stop = board->run_until(std::min(limit, board->now() + kSlice));
    } while (stop == BoardStop::TimeLimit && board->now() < limit);
  } else {
    stop = board->run_until(limit);
  }

  if (!png_path.empty()) {
    std::vector<std::uint32_t> rgb;
    unsigned width = 0, height = 0;
    board->panel_picture(rgb, width, height);
    if (!write_png(png_path, rgb, width, height, error)) return fail(error);
  }
  char limit_text[32];
  std::snprintf(limit_text, sizeof limit_text, "%g s", time_limit_s);
  switch (stop) {
    case BoardStop::ConsoleText: return 0;
    case BoardStop::BoardError: return fail("board error: " + board->diagnostics().error());
    case BoardStop::Sleep:
      if (!until_text.empty()) return fail("board entered sleep before the console showed '" + until_text + "'");
      std::fprintf(stderr, "vboard: board entered sleep\n");
      return 0;
    case BoardStop::TimeLimit:
    case BoardStop::ReachedAddress:
      if (!until_text.empty())
        return fail(std::string("time limit of ") + limit_text + " reached before the console showed '" + until_text + "'");
      return 0;
  }
  return 0;
}
