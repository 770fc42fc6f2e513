/*
 * Turns the vboard command line into RunOptions, then loads the image files it names into the
 * board configuration. parse_run_options registers the options by help group and lets CLI11 write
 * plain values straight into RunOptions, while values that need more work land in SessionTexts.
 * The take_ functions then convert those texts, and further checks refuse combinations that
 * contradict each other or have no effect. load_images is the second step, for options that
 * parsed: it reads the files, settles the boot mode and places the bytes in the BoardConfig. Both
 * steps stop at the first error and give a reason, in ParseResult or in the error string.
 */
#include "cli/run_options.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "board/image.hpp"
#include "cli/exit_codes.hpp"
#include "cli/input_options.hpp"
#include "sim/format.hpp"

namespace vboard {
namespace {

// 1e6 s is 1e18 ps, which still fits a signed 64-bit count (about 9.22e18). The same value stands
// in for "no limit" when a person, a live view or GDB is in charge of the run.
constexpr double kMaxSeconds = 1e6;  // keeps any limit within board time's picoseconds

// A number of seconds above 0 and at most kMaxSeconds (NaN and infinity are not).
const CLI::Validator kSeconds(
    [](std::string& text) -> std::string {
      double value = 0;
      // For CLI11 an empty string means the value is accepted and any other string is the error
      // text. Comparisons with NaN are false, so NaN is refused without a test of its own.
      if (CLI::detail::lexical_cast(text, value) && value > 0 && value <= kMaxSeconds) return "";
      return "'" + text + "' is not a number of seconds above 0 and at most 1e6";
    },
    "SECONDS");

// A board time with its unit ("120ms").
const CLI::Validator kBoardTime(
    [](std::string& text) -> std::string {
      Picos time = 0;
      // A zero time is refused even when it parses, so an --expect limit cannot be over before it
      // starts.
      if (parse_duration(text, time) && time > 0) return "";
      return "'" + text + "' is not a board time such as 2s or 120ms";
    },
    "TIME");

// PATH or PATH@TIME for `option`. A suffix after the last '@' that begins like a number must be a
// board time with its unit: "x.png@5" is refused rather than written as a file named so.
bool parse_timed_path(const char* option, const std::string& text, std::string& path, std::optional<Picos>& time,
                      std::string& error) {
  // With no usable suffix the whole text stays the path, and an empty `time` tells the caller that
  // none was given.
  path = text;
  time.reset();
  const std::size_t at = text.rfind('@');
  if (at != std::string::npos && at + 1 < text.size() &&
      (std::isdigit(static_cast<unsigned char>(text[at + 1])) || text[at + 1] == '.')) {
    // Parsed into a local first, so `time` stays empty when the suffix is refused.
    Picos t = 0;
    if (!parse_duration(text.substr(at + 1), t)) {
      error = std::string(option) + ": '" + text.substr(at + 1) + "' is not a board time with its unit (e.g. 120ms)";
      return false;
    }
    path = text.substr(0, at);
    time = t;
  }
  // Catches both an empty argument and a bare "@120ms", whose path part is empty once the time is
  // cut off.
  if (path.empty()) {
    error = std::string(option) + ": '" + text + "' names no file";
    return false;
  }
  return true;
}

// What the command line gives as text or raw values, turned into RunOptions after parsing.
struct SessionTexts {
  std::string serial[Board::kSerialLines] = {"stdio", "none", "none"};
  // An empty `realtime` means the option was not given; take_session_texts then decides from the
  // serial lines and --view.
  std::string realtime, script_path, expect_timeout = "10s";
  // CLI11 fills one vector per option, so the order between --expect and --send is lost here;
  // take_session_texts recovers it from the parse order.
  std::vector<std::string> expects, sends, fail_ons, keys, touches, adcs, pictures, trace_blocks, save_states;
  std::string usb_storage;
  std::string sd_card;
  std::string trace_polls = "fold";
  // The fill pattern starts from BoardConfig's own default, so that default must hold a value: an
  // empty optional must not be dereferenced here.
  std::uint32_t wake_gstatus3 = 0, sdram_fill = *BoardConfig{}.sdram_fill;
  std::string view_port;
  std::string net = "none", mac;
};

// Makes a parser message fit on one line: newlines become spaces and trailing spaces go, so "bad
// value\n" becomes "bad value" and the caller can append " (see --help)" to it.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// One function per group of --help, in the order the help lists them; each option joins the
// group its function names.

void add_boot_options(CLI::App& app, RunOptions& o, SessionTexts& t) {
  // CLI11 gives these defaults to options added afterwards, so the group has to be set before the
  // first add_option; the next function's call then replaces it.
  app.option_defaults()->group("Boot and images");
  const BoardConfig defaults;
  app.add_option("IMAGE", o.image_path, "load image (.bin), ELF file (.elf) or NAND flash image (.nand)");
  app.add_option("--boot", o.boot_name,
                 "boot case: nor, sdram or nand (default: nand for a .nand image or with "
                 "--nand, else nor)")
      ->check(CLI::IsMember({"nor", "sdram", "nand"}));
  // Bound to a plain integer in SessionTexts; parse_run_options copies it to the board only if the
  // option was counted, so an address of 0 can be given too.
  app.add_option("--wake-from-sleep", t.wake_gstatus3, "power on as a wake-up from sleep, GSTATUS3 = this address");
  // default_str only sets the text the help shows. It is given by hand here to print the default
  // in hexadecimal; the value itself comes from the bound variable.
  app.add_option("--chip-id", o.board.chip_id, "GSTATUS1 chip ID")->default_str(hex(defaults.chip_id, 8));
  app.add_option("--sdram-fill", t.sdram_fill, "32-bit pattern in SDRAM before power-on")
      ->default_str(hex(*defaults.sdram_fill, 8));
  // capture_default_str reads the bound variable at this moment, so the help shows what RunOptions
  // holds before parsing. The caller should therefore pass in a freshly constructed one.
  app.add_option("--unmodelled", o.unmodelled,
                 "blocks the board does not model (" + unmodelled_block_list() +
                     "): error (an access is a board error) or warn (they read 0, ignore writes, reported once each)")
      ->check(CLI::IsMember({"error", "warn"}))
      ->capture_default_str();
}

void add_nand_group(CLI::App& app, RunOptions& o) {
  app.option_defaults()->group("NAND flash");
  app.add_option("--nand", o.nand_path,
                 "NAND flash image for --boot nand (IMAGE may then be the .elf or .bin), or the flash a --kernel "
                 "finds");
  add_nand_options(app, o.nand, BoardConfig{}.nand_id);
}

void add_linux_options(CLI::App& app, RunOptions& o) {
  app.option_defaults()->group("Linux");
  app.add_option("--kernel", o.kernel_path,
                 "Linux kernel (Image or zImage) started instead of IMAGE as a boot loader would: SDRAM and "
                 "clocks set up, the kernel at 0x30008000, ATAGs at 0x30000100, r1 = --machine-id");
  app.add_option("--append", o.append, "kernel command line (ATAG_CMDLINE) for --kernel");
  app.add_option("--initrd", o.initrd_path, "initial RAM disk for --kernel, placed at 0x33000000 (ATAG_INITRD2)");
  app.add_option("--machine-id", o.machine_id, "machine number passed to the --kernel in r1 (1999: mini2440)")
      ->capture_default_str();
}

void add_network_options(CLI::App& app, RunOptions& o, SessionTexts& t) {
  app.option_defaults()->group("Ethernet");
  // Kept as text because the forwards need their own parser; take_network_texts turns it into
  // o.net.
  app.add_option(
         "--net", t.net,
         "the far end of the DM9000's cable: none (unplugged, no link) or user[,hostfwd=tcp:HOSTPORT-:GUESTPORT...] "
         "(user-mode networking: DHCP gives the guest 10.0.2.15, the gateway 10.0.2.2 is the host's 127.0.0.1, "
         "each forward listens on 127.0.0.1:HOSTPORT; nothing else is reachable)")
      ->capture_default_str();
  app.add_option("--net-pcap", o.pcap_path, "every Ethernet frame both ways, in pcap format (tcpdump -r, Wireshark)");
  app.add_option("--mac", t.mac, "the DM9000's MAC address in its EEPROM, as 02:00:24:40:90:00 (that one by default)");
}

void add_serial_options(CLI::App& app, RunOptions& o, SessionTexts& t) {
  app.option_defaults()->group("Serial lines and sessions");
  // CLI11 keeps a reference to t.serial[n], so the SessionTexts object must stay in place until
  // parsing is done.
  for (int n = 0; n < Board::kSerialLines; ++n)
    app.add_option("--serial" + std::to_string(n), t.serial[n],
                   "UART" + std::to_string(n) +
                       "'s line: stdio, pty, tcp:PORT (127.0.0.1; 0 picks a port), file:PATH " +
                       "or none; pty and tcp may add ,wait to hold the board at reset until a client is on the line")
        ->capture_default_str();
  app.add_option("--input", o.input, "text typed into UART0 at start (C escapes \\r \\n \\t \\e \\xHH)");
  app.add_option("--until", o.until, "stop when the console output contains this text (exit 0)");
  // A vector option would otherwise go on taking the words after it. With allow_extra_args(false)
  // each --expect takes one value, so in "--expect ready fw.bin" the last word is still IMAGE.
  // This also keeps one parse-order entry per value, which take_session_texts relies on.
  app.add_option("--expect", t.expects,
                 "wait until the console output matches this regular expression (RE2 syntax; repeatable; in order "
                 "with --send)")
      ->allow_extra_args(false);
  app.add_option("--send", t.sends, "type this text into UART0 once the expectations before it are met (C escapes)")
      ->allow_extra_args(false);
  app.add_option("--expect-timeout", t.expect_timeout, "board-time limit of each --expect")
      ->check(kBoardTime)
      ->capture_default_str();
  app.add_option("--script", t.script_path,
                 "a session script: lines of expect, send, wait, key [K1-K6] press|release, touch X,Y|up, png, "
                 "fail-on, timeout");
  app.add_option("--fail-on", t.fail_ons,
                 "end the run with exit code 3 when the console output matches this (repeatable)")
      ->allow_extra_args(false);
}

void add_output_options(CLI::App& app, RunOptions& o, SessionTexts& t) {
  app.option_defaults()->group("Outputs and traces");
  app.add_option("--trace", o.trace_path,
                 "write every register access to this file ('-': stdout), named by register and, for an ELF "
                 "IMAGE, by symbol");
  // The delimiter splits one value at its commas into several names, and repeating the option adds
  // more. The names are looked up later, in take_trace_texts.
  app.add_option("--trace-blocks", t.trace_blocks,
                 "trace only these blocks: " + modelled_block_names() + " (comma-separated, any case)")
      ->delimiter(',')
      ->allow_extra_args(false);
  app.add_option("--trace-polls", t.trace_polls,
                 "fold: a run of reads of one register by one instruction is one line; all: every read")
      ->check(CLI::IsMember({"fold", "all"}))
      ->capture_default_str();
  app.add_option("--timeline", o.timeline_path,
                 "write LED, buzzer, backlight and LCD events to this file ('-': stdout)");
  app.add_option("--lcd-png", t.pictures,
                 "write the LCD panel picture as PNG: PATH when the run ends, PATH@TIME at a board time such as "
                 "120ms (repeatable; '-': stdout)")
      ->allow_extra_args(false);
  app.add_option("--vcd", o.vcd_path,
                 "write the LEDs, buzzer (TOUT0), backlight (TOUT1), LCD power, the keys (GPF0, K1-K6) and UART0's "
                 "TXD line as a "
                 "Value Change Dump in board time ('-': stdout)");
  app.add_flag("--stats", o.stats,
               "when the run ends, print one line on stderr: board time, instructions executed, wall time and "
               "the real-time factor");
  app.add_flag("--quiet", o.quiet,
               "do not echo the console, guest mistakes or what is not modelled (the default --serial0 becomes "
               "none)");
}

void add_key_options(CLI::App& app, RunOptions& o, SessionTexts& t) {
  app.option_defaults()->group("Keys and inputs");
  app.add_flag("--key-held", o.board.key_held, "hold the key on GPF0 (low) from power-on");
  app.add_option("--key", t.keys,
                 "press and release a key at board times: press@120ms,release@300ms for GPF0's, "
                 "K1:press@2s,release@2.1s for K1-K6 (repeatable)")
      ->allow_extra_args(false);
  app.add_option("--touch", t.touches,
                 "the pen on the 320 x 240 touch panel: X,Y@TIME-UNTIL down at pixel (X, Y) from TIME to UNTIL, "
                 "X,Y@TIME down (or moved there) until the next --touch (repeatable, in time order)")
      ->allow_extra_args(false);
  app.add_option("--adc", t.adcs, "the voltage on an analog input: AIN0=1.65 (AIN0-AIN3, 0 to 3.3 V; repeatable)")
      ->allow_extra_args(false);
  // Taken as text because of the ",ro" suffix, which parse_image_option separates from the file
  // name after parsing.
  app.add_option("--usb-storage", t.usb_storage,
                 "a USB storage device on the USB host port with this raw image file (whole 512-byte blocks); "
                 "FILE,ro for a read-only one");
  app.add_option("--sd", t.sd_card,
                 "an SD card in the socket with this raw image file (whole 512-byte blocks; up to 2 GiB a "
                 "standard-capacity card, above a high-capacity one); FILE,ro for a card with its write-protect "
                 "tab locked");
}

void add_debug_options(CLI::App& app, RunOptions& o) {
  app.option_defaults()->group("Debugging");
  app.add_option("--gdb", o.gdb_port,
                 "serve the GDB remote protocol on 127.0.0.1:PORT (0: a free port; the port is printed); "
                 "without --wall-limit there is then no wall-clock limit")
      ->type_name("PORT");
  app.add_flag("--gdb-wait", o.gdb_wait, "with --gdb: hold the board at the reset vector until GDB resumes it");
  app.add_option("--trace-exceptions", o.exception_trace_path,
                 "write every exception and interrupt entry and return to this file ('-': stdout): board time, "
                 "vector, mode, PC and function, the fault status and address or INTOFFSET and SUBSRCPND");
  app.add_option("--symbols", o.symbols_path,
                 "name the traces' instructions by this ELF file's symbols (a --kernel run's vmlinux); an ELF "
                 "IMAGE names them itself")
      ->type_name("ELF");
}

void add_view_options(CLI::App& app, SessionTexts& t) {
  app.option_defaults()->group("Live view");
  // expected(0, 1) lets --view stand without a port. The text is then empty, so take_session_texts
  // asks app.count whether the option was given.
  app.add_option("--view", t.view_port,
                 "show the board live in a browser: serve a page on 127.0.0.1:PORT (none or 0: a free port; the URL "
                 "with its access token is printed): the LCD, LEDs, buzzer, backlight, keys, serial lines, run / "
                 "pause / step and the registers; the board is then paced to wall time and has no limits unless "
                 "given")
      ->expected(0, 1)
      ->type_name("[PORT]");
}

void add_limit_options(CLI::App& app, RunOptions& o, SessionTexts& t) {
  app.option_defaults()->group("Limits and pacing");
  app.add_option("--time-limit", o.time_limit_s, "board-time limit in seconds")->check(kSeconds)->capture_default_str();
  app.add_option("--wall-limit", o.wall_limit_s,
                 "wall-clock limit in seconds, waiting for a ,wait client included (exit 1 when reached)")
      ->check(kSeconds)
      ->capture_default_str();
  // No captured default here: the default depends on the other options and is worked out only
  // after parsing.
  app.add_option("--realtime", t.realtime,
                 "pace board time to wall time: on or off (default: on with a terminal, pty or tcp line)")
      ->check(CLI::IsMember({"on", "off"}));
}

void add_state_options(CLI::App& app, RunOptions& o, SessionTexts& t) {
  app.option_defaults()->group("Snapshots");
  app.add_option("--save-state", t.save_states,
                 "write the whole board's state: FILE@TIME when board time reaches TIME, FILE on every SIGUSR1; "
                 "the run goes on (repeatable)")
      ->allow_extra_args(false);
  app.add_option("--load-state", o.load_state_path,
                 "start from a state --save-state wrote, with the same IMAGE and board options; the run goes on "
                 "exactly where it was taken, --time-limit counting from power-on");
}

void add_run_options(CLI::App& app, RunOptions& o, SessionTexts& t) {
  add_boot_options(app, o, t);
  add_nand_group(app, o);
  add_linux_options(app, o);
  add_network_options(app, o, t);
  add_serial_options(app, o, t);
  add_output_options(app, o, t);
  add_key_options(app, o, t);
  add_debug_options(app, o);
  add_view_options(app, t);
  add_limit_options(app, o, t);
  add_state_options(app, o, t);
}

// The serial lines, pacing, session steps, keys and pictures from their texts; false with a
// one-line reason.
bool take_session_texts(const CLI::App& app, SessionTexts& t, RunOptions& o, std::string& error) {
  // Must come before the loop that parses the specs. An explicit "--serial0 stdio" is counted and
  // so survives --quiet.
  if (o.quiet && app.count("--serial0") == 0) t.serial[0] = "none";
  int stdio_lines = 0;
  bool person = false;
  for (int n = 0; n < Board::kSerialLines; ++n) {
    if (!parse_serial_spec(t.serial[n], o.serial[n], error)) {
      error = "--serial" + std::to_string(n) + ": " + error;
      return false;
    }
    // The comparison adds 1 or 0, so this counts the lines on stdio; more than one is refused
    // below because they would share the same standard input and output.
    stdio_lines += o.serial[n].kind == SerialSpec::Kind::Stdio;
    // `person` means somebody may be interacting with the run: a pty or tcp line, or stdio when
    // standard input is a terminal. With input from a pipe or a file, stdio alone does not count.
    person = person || o.serial[n].kind == SerialSpec::Kind::Pty || o.serial[n].kind == SerialSpec::Kind::Tcp ||
             (o.serial[n].kind == SerialSpec::Kind::Stdio && isatty(STDIN_FILENO));
  }
  if (stdio_lines > 1) {
    error = "only one serial line can be on stdio";
    return false;
  }
  if (app.count("--view")) {
    unsigned long port = 0;
    // The order of these tests matters. std::stoul runs only on one to five digits, so it can
    // neither throw nor overflow: "99999" is converted and refused as above 65535, "123456" is
    // refused by its length, and an empty text leaves port 0.
    if (!t.view_port.empty() && (t.view_port.find_first_not_of("0123456789") != std::string::npos ||
                                 t.view_port.size() > 5 || (port = std::stoul(t.view_port)) > 65535)) {
      error = "--view: '" + t.view_port + "' is not a port number (0-65535)";
      return false;
    }
    o.view_port = static_cast<std::uint16_t>(port);
    person = true;
  }
  // An explicit on or off wins; otherwise the board is paced exactly when a person was found
  // above, which is why this follows the --view block.
  o.realtime = t.realtime.empty() ? person : t.realtime == "on";
  if (person) {  // a person ends the run; the limits given still hold
    // The count is tested, not the value, since a limit typed with the same number as the default
    // must still hold.
    if (app.count("--time-limit") == 0) o.time_limit_s = kMaxSeconds;
    if (app.count("--wall-limit") == 0) o.wall_limit_s = kMaxSeconds;
  }

  Picos expect_timeout = 0;
  // The result needs no check: the option's validator has already refused a given text that does
  // not parse. The value goes into every make_step call below and into parse_script.
  parse_duration(t.expect_timeout, expect_timeout);
  // These steps go into o.steps first, ahead of the --expect, --send and script steps, wherever
  // --fail-on stood on the command line.
  for (std::size_t i = 0; i < t.fail_ons.size(); ++i) {
    SessionStep step;
    const std::string origin = "--fail-on " + std::to_string(i + 1);
    if (!make_step("fail-on", t.fail_ons[i], expect_timeout, origin, step, error)) {
      error = origin + ": " + error;
      return false;
    }
    o.steps.push_back(std::move(step));
  }
  std::size_t expects = 0, sends = 0;
  // Merges the two vectors back into command-line order. For "--expect a --send b --expect c" the
  // loop takes expects[0], sends[0] and expects[1], with the origins "--expect 1", "--send 1" and
  // "--expect 2".
  for (const CLI::Option* option : app.parse_order()) {
    const bool expect = option->get_name() == "--expect";
    if (!expect && option->get_name() != "--send") continue;
    std::size_t& count = expect ? expects : sends;
    const std::string& text = expect ? t.expects[count] : t.sends[count];
    // The increment comes after `text` has been picked with the old count, so the index starts at
    // 0 while the origin shown to the user starts at 1.
    const std::string origin = option->get_name() + " " + std::to_string(++count);
    SessionStep step;
    if (!make_step(expect ? "expect" : "send", text, expect_timeout, origin, step, error)) {
      error = origin + ": " + error;
      return false;
    }
    o.steps.push_back(std::move(step));
  }
  // The script's steps are appended after those from the command line. Reading is bounded by
  // kMaxScriptFile.
  if (!t.script_path.empty()) {
    o.script_path = t.script_path;
    std::string text;
    if (!read_regular_file(t.script_path, "the script", kMaxScriptFile, text, error)) return false;
    if (!parse_script(text, t.script_path, expect_timeout, o.steps, error)) return false;
  }
  for (const std::string& text : t.keys)
    if (!parse_key_option(text, o.key_changes, error)) return false;
  // The touches are passed as a whole list, unlike the keys, because a pen position without an end
  // time lasts until the next --touch.
  if (!parse_touch_options(t.touches, o.pen_changes, error)) return false;
  for (const std::string& text : t.adcs) {
    int channel = 0;
    double volts = 0;
    if (!parse_adc_option(text, channel, volts, error)) return false;
    // The channel is used as an index without a check here, so parse_adc_option must return only
    // channels that exist. If a channel is given twice, the later voltage replaces the earlier
    // one.
    o.board.analog_inputs[static_cast<std::size_t>(channel)] = volts;
  }
  // Testing the count rather than the text means that an empty argument also reaches the parser
  // instead of passing as "not given".
  if (app.count("--usb-storage") != 0 &&
      !parse_image_option("--usb-storage", t.usb_storage, o.board.usb_storage, o.board.usb_storage_read_only, error))
    return false;
  if (app.count("--sd") != 0 &&
      !parse_image_option("--sd", t.sd_card, o.board.sd_card, o.board.sd_card_read_only, error))
    return false;
  for (const std::string& text : t.pictures) {
    PictureRequest request;
    // A request without @TIME keeps an empty time, which stands for the picture taken when the run
    // ends.
    if (!parse_timed_path("--lcd-png", text, request.path, request.time, error)) return false;
    o.pictures.push_back(request);
  }
  std::size_t on_signal = 0;
  for (const std::string& text : t.save_states) {
    StateRequest request;
    if (!parse_timed_path("--save-state", text, request.path, request.time, error)) return false;
    // Tested on the path after the split, so "-@2s" is refused as well as "-". check_stdout_users
    // does not look at snapshots, so this is the place that keeps them off stdout.
    if (request.path == "-") {
      error = "--save-state: a snapshot goes into a file, not stdout";
      return false;
    }
    // The counter moves only for requests without a time. "a.state@1s b.state@2s c.state" given
    // through three options is accepted; a second untimed file is not, since one signal could not
    // choose between them.
    if (!request.time && ++on_signal > 1) {
      error = "--save-state: only one FILE without @TIME (the one SIGUSR1 writes)";
      return false;
    }
    o.save_states.push_back(request);
  }
  return true;
}

// The register trace's options; false with a one-line reason.
// "02:00:24:40:90:00": six hex bytes; a station's own address is unicast.
bool parse_mac(const std::string& text, Dm9000::Mac& mac, std::string& error) {
  unsigned bytes[6];
  char end = 0;
  // The final %c is there to fail: text after the sixth byte makes sscanf return 7 instead of 6.
  // The length test refuses short bytes, as in "2:0:24:40:90:0", which scans as six values but has
  // 14 characters, not 17.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                  &bytes[5], &end) != 6 ||
      text.size() != 17) {
    error = "--mac '" + text + "': six hex bytes with colons, as 02:00:24:40:90:00";
    return false;
  }
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(bytes[i]);
  // The lowest bit of the first byte marks a group address in Ethernet: 01 has it set and is
  // refused, 02 does not and passes.
  if (mac[0] & 1) {
    error = "--mac '" + text + "' is a group address: a station's own address has the first byte even";
    return false;
  }
  return true;
}

bool take_network_texts(const SessionTexts& t, RunOptions& o, std::string& error) {
  if (!parse_net_option(t.net, o.net, error)) return false;
  // Needs o.net from the line above. A capture without a network would stay empty, so it is
  // reported rather than ignored.
  if (!o.pcap_path.empty() && o.net.backend == NetOptions::Backend::None) {
    error = "--net-pcap has no effect without --net user (no frame crosses an unplugged cable)";
    return false;
  }
  // Without --mac the address already in o.board.mac is left alone.
  return t.mac.empty() || parse_mac(t.mac, o.board.mac, error);
}

bool take_trace_texts(const CLI::App& app, const SessionTexts& t, RunOptions& o, std::string& error) {
  if (o.trace_path.empty()) {
    // Both options only shape the trace. The count is used because --trace-polls has a default
    // text and would never look unset.
    for (const char* name : {"--trace-blocks", "--trace-polls"})
      if (app.count(name)) {
        error = std::string(name) + " has no effect without --trace";
        return false;
      }
  }
  for (const std::string& name : t.trace_blocks) {
    const BoardBlock* window = register_window_named(name);
    if (window == nullptr) {
      error = "--trace-blocks: no block named '" + name + "' (" + modelled_block_names() + ")";
      return false;
    }
    // Only the pointer is kept, so the block it points to must live as long as the options do.
    o.trace_blocks.push_back(window);
  }
  o.trace_all_polls = t.trace_polls == "all";
  return true;
}

// Standard output carries one stream: two (the console's bytes, trace or timeline lines, a
// PNG) would interleave into something neither reader can use. False with the reason.
bool check_stdout_users(const RunOptions& o, std::string& error) {
  // Collects a label for every output that is headed for stdout. The serial lines, pictures and
  // steps must already be parsed, so this runs after take_session_texts.
  std::vector<std::string> users;
  for (int n = 0; n < Board::kSerialLines; ++n)
    if (o.serial[n].kind == SerialSpec::Kind::Stdio)
      users.push_back(n == 0 ? "the console (--serial0 stdio)" : "--serial" + std::to_string(n) + " stdio");
  for (const auto& [path, option] : {std::pair{o.trace_path, "--trace -"}, std::pair{o.timeline_path, "--timeline -"},
                                     std::pair{o.vcd_path, "--vcd -"}, std::pair{o.pcap_path, "--net-pcap -"},
                                     std::pair{o.exception_trace_path, "--trace-exceptions -"}})
    if (path == "-") users.push_back(option);
  // Each request counts by itself: two --lcd-png options on '-' at different times are a conflict
  // too, as two PNGs would follow each other in one stream.
  for (const PictureRequest& picture : o.pictures)
    if (picture.path == "-") users.push_back("--lcd-png -");
  // Covers the pictures a session script asks for; the step's origin shows the user which line it
  // was.
  for (const SessionStep& step : o.steps)
    if (step.kind == SessionStep::Kind::Png && step.text == "-") users.push_back("png - (" + step.origin + ")");
  if (users.size() < 2) return true;
  // Only the first two are named, which is enough to act on. The console is added first, so when
  // it is on stdio it is users[0] and the hint about --serial0 fits.
  error = users[0] + " and " + users[1] + " would both write on stdout: give one of them a file" +
          (o.serial[0].kind == SerialSpec::Kind::Stdio ? " (the console: --serial0 none, file:PATH or --quiet)" : "");
  return false;
}

}  // namespace

// Returns whether to go on, the exit code and the text to print. --help gives false with the
// success code, so the flag alone does not mean failure. CLI11 writes into `o` while it parses, so
// after a refusal `o` may be partly filled.
ParseResult parse_run_options(int argc, const char* const* argv, RunOptions& o) {
  CLI::App app{
      "vboard: boots a firmware image on the virtual S3C2440 board. The console (UART0) is on stdio.\n"
      "The run ends at the --until text, when every --expect/--send/--script step is done, at the time\n"
      "limit, when the board enters sleep, at a board error, at the wall-clock limit, on Ctrl-A x or on\n"
      "SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1 (unless --save-state takes it), SIGUSR2 or\n"
      "SIGPIPE; every output is written whichever way it ends. Numbers are decimal or 0x-prefixed\n"
      "hexadecimal; board times carry their unit (2s, 120ms, 250us). An output path '-' is stdout, which\n"
      "carries one stream: the console on stdio or one output, not two. An output on the file of an\n"
      "input or of another output is refused."};
  app.footer(kExitCodesHelp);
  // The options refer to the fields of `texts` and `o`, so both have to exist, unmoved, until
  // app.parse returns.
  SessionTexts texts;
  add_run_options(app, o, texts);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success&) {
    return ParseResult{false, kExitSuccess, app.help()};
  } catch (const CLI::ParseError& e) {
    return ParseResult{false, kExitUsage, one_line(e.what()) + " (see --help)"};
  }
  if (o.gdb_wait && !o.gdb_port) return ParseResult{false, kExitUsage, "--gdb-wait needs --gdb PORT"};
  // A person at the debugger takes the time it takes.
  if (o.gdb_port && !app.count("--wall-limit")) o.wall_limit_s = kMaxSeconds;
  // The count decides, not the value, so that a wake-up address of 0 is not taken for an ordinary
  // power-on.
  if (app.count("--wake-from-sleep")) o.board.wake_from_sleep = texts.wake_gstatus3;
  o.board.unmodelled_warn = o.unmodelled == "warn";
  o.board.sdram_fill = texts.sdram_fill;
  std::string error;
  // check_nand_options returns its reason, and an empty one means the options agree. Only then are
  // the chip ID and the bad blocks copied to the board.
  if (!(error = check_nand_options(o.nand)).empty()) return ParseResult{false, kExitUsage, error};
  o.board.nand_id = o.nand.id;
  o.board.bad_blocks = o.nand.bad_blocks;
  std::string typed;
  // Unescaped into a separate string, because the function still reads o.input while it writes the
  // result. From here on o.input holds the bytes to type, not the escapes.
  if (!unescape_text(o.input, typed, error)) return ParseResult{false, kExitUsage, "--input: " + error};
  o.input = typed;
  // The || chain fixes the order and stops at the first failure, so `error` holds one reason. The
  // stdout check comes last because it reads what take_session_texts has filled in.
  if (!take_session_texts(app, texts, o, error) || !take_trace_texts(app, texts, o, error) ||
      !check_stdout_users(o, error))
    return ParseResult{false, kExitUsage, error};
  if (!take_network_texts(texts, o, error)) return ParseResult{false, kExitUsage, error};
  if (!o.kernel_path.empty() && (!o.image_path.empty() || !o.boot_name.empty()))
    return ParseResult{false, kExitUsage, "--kernel starts a kernel instead of IMAGE or --boot: give one"};
  // --machine-id has a default value, so only the count can tell whether the user gave it.
  if (o.kernel_path.empty()) {
    for (const char* name : {"--append", "--initrd", "--machine-id"})
      if (app.count(name)) return ParseResult{false, kExitUsage, std::string(name) + " has no effect without --kernel"};
  }
  // --nand alone is enough: with no IMAGE and no --boot, load_images then chooses NAND boot.
  if (o.image_path.empty() && o.nand_path.empty() && o.kernel_path.empty())
    return ParseResult{false, kExitUsage, "no image given (see --help)"};
  return ParseResult{true, kExitSuccess, ""};
}

namespace {

// A raw file for --kernel or --initrd (an ELF or NAND image is refused).
bool read_raw(const std::string& option, const std::string& path, std::vector<std::uint8_t>& bytes,
              std::string& error) {
  ImageFile file;
  if (!read_image_file(path, file, error)) return false;
  // An ELF file also comes back as a LoadImage, but with its load address set, so the kind alone
  // would not tell it from a raw file.
  if (file.kind != ImageKind::LoadImage || file.load_address != 0) {
    error = option + " takes a raw file ('" + path + "' is an ELF or NAND image)";
    return false;
  }
  // The output is written only on success; on a refusal the caller's vector is unchanged.
  bytes = std::move(file.bytes);
  return true;
}

}  // namespace

// Expects options that parse_run_options accepted. It follows one of two paths, the --kernel one,
// which returns early, or the IMAGE one, which also settles the boot mode. On false some fields of
// `o` may already be set, so the board should not be started from them.
bool load_images(RunOptions& o, std::string& error) {
  if (!o.symbols_path.empty()) {
    // Loaded only to find out now whether the file is usable; the table is dropped and just the
    // path is kept in o.elf_path.
    ElfSymbols symbols;
    if (!symbols.load(o.symbols_path, error)) {
      error = "--symbols: " + error;
      return false;
    }
    o.elf_path = o.symbols_path;
  }
  if (!o.kernel_path.empty()) {
    if (!o.nand.bad_blocks.empty()) {
      error = "--bad-blocks has no effect with --kernel (only with --boot nand)";
      return false;
    }
    // Filled completely before it is moved into the board's configuration, so a kernel or initrd
    // that cannot be read leaves o.board.kernel as it was.
    KernelBoot boot;
    boot.command_line = o.append;
    boot.machine_id = o.machine_id;
    if (!read_raw("--kernel", o.kernel_path, boot.kernel, error)) return false;
    if (!o.initrd_path.empty() && !read_raw("--initrd", o.initrd_path, boot.initrd, error)) return false;
    o.board.kernel = std::move(boot);
    if (!o.nand_path.empty()) {  // what the kernel finds in the NAND flash
      ImageFile nand;
      if (!read_image_file(o.nand_path, nand, error)) return false;
      // Here the flash is only data for the running kernel, so a plain binary or an ELF file is
      // refused instead of being laid out as flash.
      if (nand.kind != ImageKind::NandImage) {
        error = "--nand takes a NAND flash image (.nand) with --kernel ('" + o.nand_path + "' is not one)";
        return false;
      }
      o.board.nand_image = std::move(nand.bytes);
    }
    return true;
  }
  ImageFile image;
  if (!o.image_path.empty() && !read_image_file(o.image_path, image, error)) return false;
  if (image.load_address != 0) {  // an ELF file
    // --symbols takes precedence: an ELF IMAGE names the instructions only if no other symbol file
    // was given.
    if (o.symbols_path.empty()) o.elf_path = o.image_path;
    o.link_address = image.load_address;
  }
  const bool image_is_nand = !o.image_path.empty() && image.kind == ImageKind::NandImage;
  // The choice is stored in o.boot_name because the messages below quote it. "fw.bin --nand
  // flash.nand" becomes "nand"; "fw.bin --bad-blocks ..." becomes "nor" and is then refused as
  // having no effect with --boot nor.
  if (o.boot_name.empty()) o.boot_name = image_is_nand || !o.nand_path.empty() ? "nand" : "nor";
  BoardConfig& config = o.board;
  // Anything other than "nand" and "sdram" means NOR. The validator admits just the three names,
  // and the default above is one of them.
  config.boot = o.boot_name == "nand" ? BootMode::Nand : o.boot_name == "sdram" ? BootMode::Sdram : BootMode::Nor;
  if (config.boot != BootMode::Nand) {
    if (image_is_nand) {
      error = "'" + o.image_path + "' is a NAND flash image: it boots only with --boot nand";
      return false;
    }
    for (const auto& [given, name] :
         {std::pair{!o.nand_path.empty(), "--nand"}, std::pair{!o.nand.bad_blocks.empty(), "--bad-blocks"}}) {
      if (given) {
        error = std::string(name) + " has no effect with --boot " + o.boot_name + " (only with --boot nand)";
        return false;
      }
    }
  }
  // --nand comes before IMAGE. With "fw.elf --nand flash.nand" the board gets the flash file's
  // bytes, and the ELF contributes only its symbols and link address.
  if (config.boot == BootMode::Nand && !o.nand_path.empty()) {
    ImageFile nand;
    if (!read_image_file(o.nand_path, nand, error)) return false;
    config.nand_image = std::move(nand.bytes);
  } else if (config.boot == BootMode::Nand && image_is_nand) {
    config.nand_image = std::move(image.bytes);
  } else {
    config.image = std::move(image.bytes);  // for NAND boot the board lays it out as a flash programmer would
  }
  // Set only when there is an ELF file to take symbols from. The size is read from config.image
  // because image.bytes was moved from above and no longer has it.
  if (!o.elf_path.empty() && config.boot == BootMode::Nor)
    o.copy_at_zero = static_cast<std::uint32_t>(config.image.size());
  // For NAND boot the figure is the size of the boot SRAM, whatever the image's length; for SDRAM
  // boot neither line applies and copy_at_zero keeps its value.
  if (!o.elf_path.empty() && config.boot == BootMode::Nand) o.copy_at_zero = Board::kBootSramSize;
  return true;
}

}  // namespace vboard
