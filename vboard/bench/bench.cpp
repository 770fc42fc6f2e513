// The virtual board's speed figures, each beside its goal, measured in one run:
//   - boot to "the end", wall time of the whole vboard process, per boot case (median of 5);
//   - idle after the banner (timer 0 blinking the LEDs): board time over wall time;
//   - firmware code on the board against the bare engine in this process (plain RAM, no hooks,
//     the same SDRAM contents): CPU-bound (__aeabi_uidiv) and store-heavy (Lcd_ClearScr);
//   - the live view (--view): idle board time over wall time, unpaced, with the frame buffer
//     changing every slice, without the view, with it and no page, and with a page reading every
//     frame; then, paced to real time, the wall time from a change in the frame buffer to the
//     frame at the page's socket, and from a key press sent by a page to the pin's change;
//   - snapshots: saving and restoring in memory a board booted to "the end" and one 2.5 s into
//     the Linux boot (when BUILD/linux/zImage is there), median of 5, and the booted board's
//     state as a file;
//   - Linux's zImage (BUILD/linux/zImage) to "init: hello": wall time against board time;
//   - an SD card read through the SD host interface's registers as a PIO driver reads it: board
//     time and wall time per MiB, and the resident size after 8 MiB and after 64 MiB;
//   - the peak resident size of whole vboard runs: a long idle run, a guest that executes 16 M
//     one-instruction blocks, and one that writes and runs 64 MB of code;
//   - the debugger (vboard --gdb over its socket): continue to a breakpoint and back with ten
//     set, the resident size a debugging session adds, SIGTERM to exit with 1000 breakpoints;
//   - reverse execution (vboard --gdb over its socket): after a second of board time run forward
//     from breakpoint to breakpoint, a reverse step, a reverse continue back over the whole second
//     against the forward run's wall time, and the memory of the history's snapshots;
//   - the whole test suite on two cores: taskset -c 0,1 ctest --test-dir BUILD -j2, with every test
//     through the usage launcher (test_usage.cpp): its five slowest tests and its largest test
//     process (peak resident size), a goal.
// The CPU engine's, the debugger's, reverse execution's and the suite's memory goals are marked met
// or MISSED, and any miss makes the exit status 1. Run from the build tree:
//
//   build/vboard/vboard-bench build/firmware/firmware.elf build/firmware/firmware.nand
//       [--no-suite | --view-only | --debugger-only | --suite-only | --sd-only]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <unicorn/unicorn.h>
#include <unistd.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/board.hpp"
#include "board/image.hpp"
#include "board/snapshot_file.hpp"
#include "cpu/cpu.hpp"
#include "gdb/packet.hpp"
#include "host/pacer.hpp"
#include "view/live_view.hpp"

namespace {

using namespace vboard;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void print_figure(const char* what, const std::string& figure, const char* goal) {
  std::printf("%-58s %14s   goal %s\n", what, figure.c_str(), goal);
}

int goals_missed = 0;

// A figure against one of the CPU engine's goals.
void print_goal(const char* what, const std::string& figure, const char* goal, bool met) {
  std::printf("%-58s %14s   goal %-14s %s\n", what, figure.c_str(), goal, met ? "met" : "MISSED");
  if (!met) ++goals_missed;
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Starts argv with its output discarded; the child's pid, or -1 when it could not be started.
pid_t start_quietly(const std::vector<std::string>& argv) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
    _exit(127);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Wall time of a child process with its output discarded; negative when it could not run.
double run_process(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  const pid_t pid = start_quietly(argv);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double wall = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wall : -1;
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void boot_walls(const std::string& vboard, const std::string& elf, const std::string& nand) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"boot to \"the end\", NOR, whole process (median of 5)", {vboard, "--boot", "nor", elf}},
      {"boot to \"the end\", SDRAM, whole process (median of 5)", {vboard, "--boot", "sdram", elf}},
      {"boot to \"the end\", NAND, whole process (median of 5)", {vboard, "--boot", "nand", nand}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    for (const char* a : {"--until", "the end", "--quiet"}) argv.push_back(a);
    std::vector<double> walls;
    for (int i = 0; i < 5; ++i) walls.push_back(run_process(argv));
    std::sort(walls.begin(), walls.end());
    print_goal(c.what, walls.front() < 0 ? "failed" : format("%.3f s", walls[2]), "<= 0.030 s",
               walls.front() >= 0 && walls[2] <= 0.030);
  }
}

BoardConfig config_of(const std::vector<std::uint8_t>& image) {
  BoardConfig config;
  config.image = image;
  return config;
}

void idle(const std::vector<std::uint8_t>& image) {
  Board board(config_of(image));
  board.stop_on_console("the end");
  board.run_until(kPicosPerSecond);
  board.stop_on_console("");
  const Picos from = board.now();
  const auto start = Clock::now();
  board.run_until(from + 60 * kPicosPerSecond);
  const double wall = seconds_since(start);
  const double factor = static_cast<double>(board.now() - from) / kPicosPerSecond / wall;
  print_goal("idle after the banner, board time / wall time (60 s)", format("%.0f x", factor), ">= 10000 x",
             factor >= 10000);
}

// ---- The live view --------------------------------------------------------------------------

// A page as the bench plays it: a WebSocket client on the view's socket, in its own thread, that
// reads every message (recording when each frame came and its first pixel's red) and sends the
// key presses it is asked to.
class BenchPage {
 public:
  // Connects in its own thread; the view, served by the board's thread, answers while `view`
  // is served here until the page is on.
  BenchPage(const std::string& url, view::LiveView& view) {
    const std::size_t port_at = url.find(':', 7), path_at = url.find('/', port_at);
    const std::string port = url.substr(port_at + 1, path_at - port_at - 1);
    const std::string token = url.substr(url.find("token=") + 6);
    reader_ = std::thread([this, port, token] {
      boost::asio::ip::tcp::resolver resolver(io_);
      boost::beast::get_lowest_layer(ws_).connect(resolver.resolve("127.0.0.1", port));
      ws_.handshake("127.0.0.1:" + port, "/socket?token=" + token);
      read();
    });
    while (view.pages() == 0) view.serve();
  }
  ~BenchPage() {
    stop_ = true;
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
    reader_.join();
  }
  struct Frame {
    Clock::time_point at;
    bool red;
  };
  std::vector<Frame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  void send(const std::string& text) {
    std::lock_guard lock(write_mutex_);
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }

 private:
  void read() {
    boost::beast::flat_buffer buffer;
    while (!stop_) {
      boost::beast::error_code error;
      ws_.read(buffer, error);
      if (error) return;
      const auto data = static_cast<const unsigned char*>(buffer.data().data());
      if (!ws_.got_text() && buffer.size() > 28 && std::memcmp(data, "VBF1", 4) == 0) {
        std::lock_guard lock(mutex_);
        frames_.push_back(Frame{Clock::now(), data[28] > 128});
      }
      buffer.consume(buffer.size());
    }
  }
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_, write_mutex_;
  std::vector<Frame> frames_;
};

constexpr std::uint32_t kLcdsaddr1 = 0x4D000014, kGpfdat = 0x56000054;
constexpr Picos kViewSlice = kPicosPerMilli;  // the run loop's with --view

// The frame buffer's first pixel, in RGB 5:6:5.
void set_first_pixel(Board& board, std::uint16_t pixel) {
  const std::uint32_t saddr1 = board.peek_register(kLcdsaddr1).value_or(0);
  const std::uint32_t address = ((saddr1 >> 21) & 0x1FF) << 22 | (saddr1 & 0x1FFFFF) << 1;
  board.write_memory(address, &pixel, sizeof pixel);
}
void set_first_pixel(Board& board, bool red) {
  set_first_pixel(board, static_cast<std::uint16_t>(red ? 0xF800u : 0x001Fu));
}

// Board time over wall time for 1 s of wall time in the run loop's slices, unpaced, the first
// pixel another colour in every slice, so that every frame the view takes is a new picture;
// `view` served after each when given.
double idle_factor(Board& board, view::LiveView* view) {
  const Picos from = board.now();
  const auto start = Clock::now();
  std::uint16_t colour = 0;
  while (Clock::now() - start < std::chrono::seconds(1)) {
    set_first_pixel(board, ++colour);
    board.run_until(board.now() + kViewSlice);
    if (view) view->serve();
  }
  return static_cast<double>(board.now() - from) / kPicosPerSecond / seconds_since(start);
}

std::string median_and_max(std::vector<double> ms) {
  if (ms.empty()) return "none";
  std::sort(ms.begin(), ms.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f ms", ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
  return text;
}

void live_view(const std::vector<std::uint8_t>& image) {
  const auto booted = [&] {
    auto board = std::make_unique<Board>(config_of(image));
    board->stop_on_console("the end");
    board->run_until(kPicosPerSecond);
    board->stop_on_console("");
    return board;
  };
  {
    // Each case three times, in turns, the best of each: the machine's other load varies.
    auto board = booted();
    view::LiveView view(*board, 0);
    double without = 0, no_page = 0, with_page = 0;
    for (int i = 0; i < 3; ++i) {
      without = std::max(without, idle_factor(*board, nullptr));
      no_page = std::max(no_page, idle_factor(*board, &view));
    }
    BenchPage page(view.url(), view);
    for (int i = 0; i < 3; ++i) with_page = std::max(with_page, idle_factor(*board, &view));
    const std::size_t frames = page.frames().size();
    print_figure("idle, frame buffer changing, without the view (1 s, best of 3)", format("%.0f x", without), "-");
    print_figure("idle, frame buffer changing, --view, no page", format("%.0f x", no_page), "-");
    print_figure("idle, frame buffer changing, a page reading the frames",
                 format("%.0f x", with_page) + format(" (%.1f%% less)", 100 * (1 - with_page / no_page)),
                 "<= 10 % less than no page");
    print_figure("  frames the page got per second of wall time", format("%.0f", frames / 3.0), "<= the panel's rate");
  }
  // Paced to real time, as --view runs by default.
  auto board = booted();
  view::LiveView view(*board, 0);
  BenchPage page(view.url(), view);
  Pacer pacer;
  pacer.start(board->now());
  std::vector<double> frame_ms, key_ms;
  std::vector<Clock::time_point> changes;
  std::atomic<bool> presses_done{false};
  std::vector<Clock::time_point> sent;
  std::mutex sent_mutex;
  std::thread presser([&] {
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(73));  // a person's presses, off the slices' beat
      {
        std::lock_guard lock(sent_mutex);
        sent.push_back(Clock::now());
      }
      page.send(std::string(R"({"type":"key","name":"GPF0","down":)") + (i % 2 == 0 ? "true" : "false") + "}");
    }
    presses_done = true;
  });
  bool red = false, level = true;
  auto next_change = Clock::now();
  std::vector<std::pair<Clock::time_point, bool>> pixel_changes;
  std::optional<Clock::time_point> end;  // 200 ms after the last press
  while (!end || Clock::now() < *end) {
    if (presses_done && !end) end = Clock::now() + std::chrono::milliseconds(200);
    if (Clock::now() >= next_change) {  // a change every 100 ms of wall time
      set_first_pixel(*board, red = !red);
      pixel_changes.emplace_back(Clock::now(), red);
      next_change = Clock::now() + std::chrono::milliseconds(100);
    }
    board->run_until(board->now() + kViewSlice);
    view.serve();
    const bool now_level = (board->peek_register(kGpfdat).value_or(1) & 1u) != 0;
    if (now_level != level) changes.push_back(Clock::now());
    level = now_level;
    pacer.wait_until(board->now(), {});
  }
  presser.join();
  const std::vector<BenchPage::Frame> frames = page.frames();
  for (const auto& [at, colour] : pixel_changes) {
    const auto shown = std::find_if(frames.begin(), frames.end(),
                                    [&](const BenchPage::Frame& f) { return f.at >= at && f.red == colour; });
    if (shown != frames.end()) frame_ms.push_back(std::chrono::duration<double, std::milli>(shown->at - at).count());
  }
  for (std::size_t i = 0; i < std::min(sent.size(), changes.size()); ++i)
    key_ms.push_back(std::chrono::duration<double, std::milli>(changes[i] - sent[i]).count());
  const Picos period = board->lcd().frame_period();
  print_figure("frame buffer change -> frame at the page, median/p90/max", median_and_max(frame_ms),
               format("<= %.1f ms (2 frames)", 2.0 * static_cast<double>(period) / kPicosPerMilli).c_str());
  print_figure("key press by a page -> GPF0 changes, median/p90/max", median_and_max(key_ms), "<= 50 ms");
}

// Calls `routine` `count` times with four argument words, from a loop placed in unused SDRAM:
//   push {r4-r10,lr}; mov r4,r0; mov r10,r1; ldm r10,{r5-r9}
//   loop: mov r0,r6; mov r1,r7; mov r2,r8; mov r3,r9; mov lr,pc; bx r5; subs r4,r4,#1; bne loop
//   pop {r4-r10,pc}
constexpr std::uint32_t kDriver = 0x33F00000, kDriverTable = 0x33F00100, kMarker = 0x33FFFFA0;
constexpr std::uint32_t kDriverCode[] = {0xe92d47f0, 0xe1a04000, 0xe1a0a001, 0xe89a03e0, 0xe1a00006,
                                         0xe1a01007, 0xe1a02008, 0xe1a03009, 0xe1a0e00f, 0xe12fff15,
                                         0xe2544001, 0x1afffff7, 0xe8bd87f0};

struct Workload {
  const char* what;
  const char* routine;
  std::uint32_t args[4];
  std::uint32_t count;
  const char* goal;
  double ratio_goal;
  double ns_per_store_goal;  // 0: none
};

// The same calls on the engine alone: SDRAM as the board left it, MMU off (the firmware maps
// SDRAM onto itself), no hooks.
// With `stores`, a second, untimed run counts the stores (through a memory hook).
double bare_engine_wall(const std::vector<std::uint8_t>& sdram, std::uint32_t sp, std::uint32_t count,
                        std::uint64_t* stores = nullptr) {
  std::vector<std::uint8_t> ram = sdram;
  uc_engine* uc = nullptr;
  uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc);
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_920T);
  uc_mem_map_ptr(uc, Board::kSdramBase, Board::kSdramSize, UC_PROT_ALL, ram.data());
  if (stores != nullptr) {
    auto count_store = +[](uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void* user) {
      ++*static_cast<std::uint64_t*>(user);
    };
    uc_hook hook;
    uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(count_store), stores, 1, 0);
  }
  const std::uint32_t regs[] = {count, kDriverTable, sp, kMarker, kModeSvc | kCpsrIrqDisable | kCpsrFiqDisable};
  const int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_CPSR};
  for (std::size_t i = 0; i < std::size(ids); ++i) uc_reg_write(uc, ids[i], &regs[i]);
  const auto start = Clock::now();
  const uc_err err = uc_emu_start(uc, kDriver, kMarker, 0, 0);
  const double wall = seconds_since(start);
  uc_close(uc);
  return err == UC_ERR_OK ? wall : -1;
}

void board_against_engine(const std::vector<std::uint8_t>& image, const std::string& elf_path) {
  ElfSymbols symbols;
  std::string error;
  if (!symbols.load(elf_path, error)) {
    std::printf("board/engine ratios: %s\n", error.c_str());
    return;
  }
  const Workload workloads[] = {
      // 1e9 / 7 by the firmware's division routine: ALU work and branches, no memory.
      {"CPU-bound firmware code (__aeabi_uidiv), board / bare engine",
       "__aeabi_uidiv",
       {1'000'000'000, 7, 0, 0},
       2'000'000,
       "<= 1.10 x",
       1.10,
       0},
      {"store-heavy firmware code (Lcd_ClearScr), board / bare engine",
       "Lcd_ClearScr",
       {0x1234, 0, 0, 0},
       40,
       "<= 1.10 x",
       1.10,
       5.0},
  };
  for (const Workload& w : workloads) {
    Board board(config_of(image));
    board.stop_on_console("the end");
    board.run_until(kPicosPerSecond);
    const auto routine = symbols.find(w.routine);
    if (!routine) {
      print_figure(w.what, "no symbol", w.goal);
      continue;
    }
    const std::uint32_t table[] = {*routine, w.args[0], w.args[1], w.args[2], w.args[3]};
    board.write_memory(kDriver, kDriverCode, sizeof kDriverCode);
    board.write_memory(kDriverTable, table, sizeof table);
    Cpu& cpu = board.cpu();
    cpu.set_reg(UC_ARM_REG_CPSR, cpu.cpsr() | kCpsrIrqDisable | kCpsrFiqDisable);  // no timer interrupts
    const std::uint32_t sp = cpu.reg(UC_ARM_REG_SP);
    std::vector<std::uint8_t> sdram(Board::kSdramSize);
    board.read_memory(Board::kSdramBase, sdram.data(), sdram.size());

    const std::uint64_t before = cpu.instructions();
    const auto start = Clock::now();
    const Cpu::CallResult result =
        cpu.call(kDriver, {w.count, kDriverTable}, kMarker, board.now() + 100 * kPicosPerSecond);
    const double board_wall = seconds_since(start);
    const double bare_wall = bare_engine_wall(sdram, sp, w.count);
    if (!result.returned || bare_wall <= 0) {
      print_figure(w.what, "failed", w.goal);
      continue;
    }
    const double instructions = static_cast<double>(cpu.instructions() - before);
    char figure[64];
    std::snprintf(figure, sizeof figure, "%.2f x", board_wall / bare_wall);
    print_goal(w.what, figure, w.goal, board_wall / bare_wall <= w.ratio_goal);
    std::printf("    %.0f instructions: board %.1f MIPS, bare engine %.1f MIPS\n", instructions,
                instructions / board_wall / 1e6, instructions / bare_wall / 1e6);
    if (w.ns_per_store_goal > 0) {
      std::uint64_t stores = 0;
      bare_engine_wall(sdram, sp, w.count, &stores);
      const double ns = stores == 0 ? 0 : board_wall * 1e9 / static_cast<double>(stores);
      char goal[32];
      std::snprintf(goal, sizeof goal, "<= %.0f ns", w.ns_per_store_goal);
      print_goal("    the same, board wall time per store", format("%.2f ns", ns), goal,
                 stores != 0 && ns <= w.ns_per_store_goal);
    }
  }
}

// Median wall time of saving the board's state and of loading it back, in ms.
std::pair<double, double> save_and_restore_ms(Board& board) {
  std::vector<double> saves, loads;
  for (int i = 0; i < 5; ++i) {
    const Clock::time_point start = Clock::now();
    const BoardState state = board.save_state();
    saves.push_back(1e3 * seconds_since(start));
    const Clock::time_point loaded = Clock::now();
    board.load_state(state);
    loads.push_back(1e3 * seconds_since(loaded));
  }
  std::sort(saves.begin(), saves.end());
  std::sort(loads.begin(), loads.end());
  return {saves[saves.size() / 2], loads[loads.size() / 2]};
}

void snapshots(const std::vector<std::uint8_t>& image, const std::string& build_dir) {
  BoardConfig config;
  config.image = image;
  Board booted(config);
  booted.stop_on_console("the end");
  booted.run_until(2 * kPicosPerSecond);
  const auto [save_ms, load_ms] = save_and_restore_ms(booted);
  print_figure("snapshot of a booted board: save, in memory", format("%.1f ms", save_ms), "<= 5 ms");
  print_figure("snapshot of a booted board: restore, in memory", format("%.1f ms", load_ms), "<= 5 ms");
  const Clock::time_point start = Clock::now();
  const std::vector<std::uint8_t> file = encode_snapshot(booted.save_state(), config);
  std::printf("    as a file: %.0f KB in %.1f ms\n", file.size() / 1024.0, 1e3 * seconds_since(start));

  ImageFile kernel;
  std::string error;
  if (!read_image_file(build_dir + "/linux/zImage", kernel, error)) {
    std::printf("snapshot 2.5 s into the Linux boot: %s\n", error.c_str());
    return;
  }
  BoardConfig linux_config;
  linux_config.kernel = KernelBoot{};
  linux_config.kernel->kernel = std::move(kernel.bytes);
  linux_config.unmodelled_warn = true;
  Board linux_board(std::move(linux_config));
  linux_board.run_until(2500 * kPicosPerMilli);
  const auto [linux_save_ms, linux_load_ms] = save_and_restore_ms(linux_board);
  print_figure("snapshot 2.5 s into the Linux boot: save, in memory", format("%.1f ms", linux_save_ms), "<= 50 ms");
  print_figure("snapshot 2.5 s into the Linux boot: restore, in memory", format("%.1f ms", linux_load_ms), "<= 50 ms");
}

void linux_boot(const std::string& zimage, const std::string& nand) {
  ImageFile kernel, flash;
  std::string error;
  if (!read_image_file(zimage, kernel, error) || !read_image_file(nand, flash, error)) {
    print_goal("Linux zImage to \"init: hello\", wall / board time", "no kernel", "<= 1.00 x", false);
    return;
  }
  BoardConfig config;
  config.kernel = KernelBoot{};
  config.kernel->kernel = std::move(kernel.bytes);
  config.unmodelled_warn = true;
  config.nand_image = flash.bytes;
  Board board(std::move(config));
  board.stop_on_console("init: hello");
  const auto start = Clock::now();
  const BoardStop stop = board.run_until(20 * kPicosPerSecond);
  const double wall = seconds_since(start), board_time = static_cast<double>(board.now()) / kPicosPerSecond;
  const bool reached = stop == BoardStop::ConsoleText;
  print_goal("Linux zImage to \"init: hello\", wall / board time",
             reached ? format("%.2f x", wall / board_time) : "failed", "<= 1.00 x", reached && wall <= board_time);
  std::printf("    board time %.3f s, wall %.2f s\n", board_time, wall);
}

double resident_mb() {
  long pages = 0, resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The board's SD card (a sparse 1 GiB image) read through the SDI's registers as a PIO driver
// reads it, without the core: CMD18 runs of 2048 blocks on the 4-bit bus at 25 MHz (PCLK 50 MHz
// from the loader's clocks, SDIPRE 1), the FIFO emptied a word at a time as it fills.
void sd_card_reads(const std::vector<std::uint8_t>& image) {
  char path[] = "/tmp/vboard-bench-sd-XXXXXX";
  const int fd = mkstemp(path);
  const bool made = fd >= 0 && ftruncate(fd, 1ll << 30) == 0;
  if (fd >= 0) close(fd);
  if (!made) {
    print_goal("SD card reads, resident after 64 MiB", "no scratch", "<= 256 MB", false);
    return;
  }
  BoardConfig config = config_of(image);
  config.sd_card = path;
  Board board(std::move(config));
  Scheduler& scheduler = board.scheduler();
  constexpr std::uint32_t kSdi = 0x5A000000, kClock = 0x4C000000;
  const auto set = [&board](std::uint32_t address, std::uint32_t v) { board.write_register(address, v); };
  const auto get = [&board](std::uint32_t address) { return board.read_register(address).value_or(0); };
  const auto step = [&scheduler] { scheduler.advance_to(scheduler.next_event_time()); };
  set(0x53000000, 0);  // WTCON: the watchdog off
  for (const auto& [offset, v] : {std::pair{ClockPower::LOCKTIME, 0xFFFu}, std::pair{ClockPower::CLKDIVN, 5u},
                                  std::pair{ClockPower::MPLLCON, 0x5C011u}})
    set(kClock + offset, v);
  scheduler.advance_to(scheduler.now() + kPicosPerMilli);
  set(kSdi + Sdi::SDIPRE, 1);
  set(kSdi + Sdi::SDICON, 1);
  const auto command = [&](unsigned index, std::uint32_t argument, std::uint32_t flags) {
    set(kSdi + Sdi::SDICSTA, 0x1E00);
    set(kSdi + Sdi::SDIDSTA, 0x6F8);
    set(kSdi + Sdi::SDICARG, argument);
    set(kSdi + Sdi::SDICCON, flags | 0x140 | index);
    while (get(kSdi + Sdi::SDICSTA) & 0x100) step();
    return get(kSdi + Sdi::SDIRSP0);
  };
  constexpr std::uint32_t kShort = 0x200, kLong = 0x600, kRca = std::uint32_t{SdCard::kRca} << 16;
  command(0, 0, 0);
  command(8, 0x1AA, kShort);
  while (command(55, 0, kShort), !(command(41, 0x40FF8000, kShort) & 0x80000000u))
    scheduler.advance_to(scheduler.now() + 100 * kPicosPerMicro);
  command(2, 0, kLong);
  command(3, 0, kShort);
  command(7, kRca, kShort);
  command(55, kRca, kShort);
  command(6, 2, kShort);
  constexpr unsigned kRunBlocks = 2048;  // 1 MiB
  std::uint64_t words = 0;
  double resident_at_8 = 0;
  const Picos board_start = scheduler.now();
  const auto wall_start = Clock::now();
  for (unsigned run = 0; run < 64; ++run) {
    if (run == 8) resident_at_8 = resident_mb();
    set(kSdi + Sdi::SDIBSIZE, 512);
    set(kSdi + Sdi::SDIDCON, 2u << 22 | 1u << 19 | 1u << 17 | 1u << 16 | 1u << 14 | 2u << 12 | kRunBlocks);
    command(18, run * kRunBlocks * 512, kShort);
    for (;;) {
      if ((get(kSdi + Sdi::SDIFSTA) & 0x7F) >= 4) {
        get(kSdi + Sdi::SDIDAT);
        ++words;
      } else if (get(kSdi + Sdi::SDIDSTA) & 0xF0) {
        break;
      } else {
        step();
      }
    }
    command(12, 0, kShort);
  }
  const double wall = seconds_since(wall_start);
  const double mib = static_cast<double>(words) * 4 / (1 << 20);
  const double board_ms = static_cast<double>(scheduler.now() - board_start) / kPicosPerMilli;
  std::remove(path);
  print_figure("SD card reads (PIO, 4-bit, 25 MHz), board time per MiB", format("%.1f ms", board_ms / mib),
               "(the bus: 41.7 us a block)");
  print_figure("SD card reads, wall time per MiB (the model alone)", format("%.3f s", wall / mib), "-");
  const double resident_at_64 = resident_mb();
  print_goal("SD card reads, resident after 8 MiB / after 64 MiB",
             format("%.0f MB", resident_at_8) + " / " + format("%.0f MB", resident_at_64), "<= 256 MB",
             mib == 64 && resident_at_64 <= 256 && resident_at_64 <= resident_at_8 + 1);
}

// Peak resident size in MB of a vboard run, whatever its exit status; negative when it did not run.
double peak_resident_mb(const std::vector<std::string>& argv) {
  const pid_t pid = start_quietly(argv);
  if (pid < 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

bool write_words(const std::string& path, const std::vector<std::uint32_t>& words) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(words.data(), 4, words.size(), file) == words.size();
  return std::fclose(file) == 0 && written;
}

void resident(const std::string& vboard, const std::string& elf) {
  char scratch[] = "/tmp/vboard-bench-XXXXXX";
  if (mkdtemp(scratch) == nullptr) {
    print_goal("resident memory", "no scratch", "<= 256 MB", false);
    return;
  }
  const std::string blocks = std::string(scratch) + "/blocks.bin", smc = std::string(scratch) + "/smc.bin";
  // Each started as a kernel (SDRAM set up, at 0x30008000). Fills SDRAM from 0x30010000 to its
  // end with "b next" and jumps there: 16 M blocks of one instruction each, to a board error.
  const bool blocks_written = write_words(blocks, {
                                                      0xE3A04203,  // mov r4,#0x30000000
                                                      0xE2844801,  // add r4,r4,#0x10000
                                                      0xE3A05434,  // mov r5,#0x34000000
                                                      0xE59F6010,  // ldr r6,=0xEAFFFFFF
                                                      0xE1A07004,  // mov r7,r4
                                                      0xE4876004,  // fill: str r6,[r7],#4
                                                      0xE1570005,  // cmp r7,r5
                                                      0x3AFFFFFC,  // blo fill
                                                      0xE1A0F004,  // mov pc,r4
                                                      0xEAFFFFFF,  // b next
                                                  });
  // Writes "mov r0,#1; bx lr" at every 8 bytes from 0x30100000 to the end of SDRAM and calls each.
  const bool smc_written = write_words(smc, {
                                                0xE3A04203,  // mov r4,#0x30000000
                                                0xE2844601,  // add r4,r4,#0x100000
                                                0xE3A05434,  // mov r5,#0x34000000
                                                0xE59F6020,  // ldr r6,=0xE3A00001
                                                0xE59F7020,  // ldr r7,=0xE12FFF1E
                                                0xE5846000,  // loop: str r6,[r4]
                                                0xE5847004,  // str r7,[r4,#4]
                                                0xE1A0E00F,  // mov lr,pc
                                                0xE1A0F004,  // mov pc,r4
                                                0xE2844008,  // add r4,r4,#8
                                                0xE1540005,  // cmp r4,r5
                                                0x3AFFFFF8,  // blo loop
                                                0xEAFFFFFE,  // b .
                                                0xE3A00001,  // mov r0,#1
                                                0xE12FFF1E,  // bx lr
                                            });
  struct Case {
    const char* what;
    bool ready;
    std::vector<std::string> argv;
  } cases[] = {
      {"peak resident size, idle with the LEDs blinking (300 s)",
       true,
       {vboard, elf, "--time-limit", "300", "--quiet"}},
      {"peak resident size, 16 M one-instruction blocks",
       blocks_written,
       {vboard, "--kernel", blocks, "--time-limit", "10", "--quiet"}},
      {"peak resident size, 64 MB of code written and run",
       smc_written,
       {vboard, "--kernel", smc, "--time-limit", "10", "--quiet"}},
  };
  for (const Case& c : cases) {
    const double mb = c.ready ? peak_resident_mb(c.argv) : -1;
    print_goal(c.what, mb < 0 ? "failed" : format("%.0f MB", mb), "<= 256 MB", mb >= 0 && mb <= 256);
  }
  std::remove(blocks.c_str());
  std::remove(smc.c_str());
  rmdir(scratch);
}

// A debugger's figures, against `vboard --gdb` driven over its socket as GDB drives it (in
// no-ack mode): `continue` to a breakpoint and back with ten set, the resident size a session
// with breakpoints, a watchpoint and steps adds to a run without a debugger, and the exit on
// SIGTERM with 1000 breakpoints set.
class StubClient {
 public:
  // Starts `vboard` on the firmware, held at reset for the debugger, and attaches.
  StubClient(const std::string& vboard, const std::string& elf) {
    int err_pipe[2];
    if (pipe(err_pipe) != 0) return;
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err_pipe[1], STDERR_FILENO);
      close(err_pipe[0]);
      execl(vboard.c_str(), vboard.c_str(), "--gdb", "0", "--gdb-wait", "--quiet", "--time-limit", "1000", elf.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err_pipe[1]);
    stderr_ = err_pipe[0];
    std::string text;
    char buffer[256];
    ssize_t n;
    std::size_t at;
    while ((at = text.find("127.0.0.1:")) == std::string::npos || text.find('\n', at) == std::string::npos) {
      if ((n = read(stderr_, buffer, sizeof buffer)) <= 0) return;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(at + 10))));
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    ask("QStartNoAckMode");
  }
  ~StubClient() {
    if (fd_ >= 0) close(fd_);
    if (stderr_ >= 0) close(stderr_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }

  // One packet and its reply's payload.
  std::string ask(const std::string& payload) {
    const std::string packet = gdb::frame(payload);
    if (send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) return "";
    std::string reply;
    char buffer[4096];
    for (;;) {
      const std::size_t start = reply.find('$'), hash = reply.find('#', start == std::string::npos ? 0 : start);
      if (start != std::string::npos && hash != std::string::npos && reply.size() >= hash + 3)
        return reply.substr(start + 1, hash - start - 1);
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return "";
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // A monitor command's text (its console packets, up to the OK that ends them).
  std::string monitor(const std::string& command) {
    const std::string packet = gdb::frame("qRcmd," + gdb::to_hex(command));
    if (send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) return "";
    std::string received, text;
    char buffer[4096];
    for (;;) {
      std::size_t start;
      while ((start = received.find('$')) != std::string::npos) {
        const std::size_t hash = received.find('#', start);
        if (hash == std::string::npos || received.size() < hash + 3) break;
        const std::string payload = received.substr(start + 1, hash - start - 1);
        received.erase(0, hash + 3);
        if (payload == "OK") return text;
        std::vector<std::uint8_t> bytes;
        if (payload[0] == 'O' && gdb::from_hex(std::string_view(payload).substr(1), bytes))
          text.append(bytes.begin(), bytes.end());
      }
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return text;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Sends a packet whose reply comes later (a resume).
  void send_only(const std::string& payload) {
    const std::string packet = gdb::frame(payload);
    (void)send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
  }
  // Waits for the process to end; its peak resident size in KB (0 when it did not end normally).
  long wait_peak_kb() {
    int status = 0;
    rusage usage{};
    if (wait4(pid_, &status, 0, &usage) != pid_) return 0;
    pid_ = -1;
    return usage.ru_maxrss;
  }

 private:
  pid_t pid_ = -1;
  int stderr_ = -1, fd_ = -1;
};

std::string hex_of(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

void debugger(const std::string& vboard, const std::string& elf_path) {
  ElfSymbols symbols;
  std::string error;
  std::optional<std::uint32_t> isr, counter;
  if (symbols.load(elf_path, error)) {
    isr = symbols.find("Timer0_ISR");
    counter = symbols.find("IntCnt");
  }
  if (!isr || !counter) {
    std::printf("debugger figures: the firmware's Timer0_ISR or IntCnt not found\n");
    return;
  }
  constexpr std::uint32_t kNeverRun = 0x30200000;  // SDRAM beyond the image: never executed
  {
    StubClient gdb(vboard, elf_path);
    if (!gdb.ok()) return std::printf("debugger figures: vboard --gdb did not start\n"), void();
    gdb.ask("Z0," + hex_of(*isr) + ",4");
    for (std::uint32_t n = 1; n < 10; ++n) gdb.ask("Z0," + hex_of(kNeverRun + 4 * n) + ",4");
    gdb.ask("c");  // to the first interrupt
    std::vector<double> ms;
    for (int n = 0; n < 20; ++n) {
      const auto start = Clock::now();
      const std::string stop = gdb.ask("c");
      ms.push_back(1e3 * seconds_since(start));
      if (stop.rfind("T05", 0) != 0)
        return std::printf("debugger figures: no breakpoint stop (%s)\n", stop.c_str()), void();
    }
    std::sort(ms.begin(), ms.end());
    print_goal("continue to a breakpoint and back, 10 set (median of 20)", format("%.2f ms", ms[ms.size() / 2]),
               "<= 5 ms", ms[ms.size() / 2] <= 5);
  }
  {
    long free_kb = 0, debugged_kb = 0;
    std::fflush(stdout);
    const pid_t free_run = fork();
    if (free_run == 0) {
      execl(vboard.c_str(), vboard.c_str(), "--quiet", "--time-limit", "2", elf_path.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    rusage usage{};
    int status = 0;
    if (wait4(free_run, &status, 0, &usage) == free_run) free_kb = usage.ru_maxrss;
    StubClient gdb(vboard, elf_path);
    for (std::uint32_t n = 0; n < 10; ++n) gdb.ask("Z0," + hex_of(n == 0 ? *isr : kNeverRun + 4 * n) + ",4");
    gdb.ask("c");
    gdb.ask("Z2," + hex_of(*counter) + ",1");
    for (int n = 0; n < 20; ++n) gdb.ask(n % 2 ? "s" : "c");
    gdb.ask("z2," + hex_of(*counter) + ",1");
    for (int n = 0; n < 50; ++n) gdb.ask("c");
    kill(gdb.pid(), SIGTERM);
    debugged_kb = gdb.wait_peak_kb();
    const double above_mb = (debugged_kb - free_kb) / 1024.0;
    print_goal("resident with breakpoints, a watchpoint and steps, above a free run",
               free_kb && debugged_kb ? format("%.1f MB", above_mb) : "failed", "<= 64 MB",
               free_kb && debugged_kb && above_mb <= 64);
  }
  {
    StubClient gdb(vboard, elf_path);
    const auto insert_start = Clock::now();
    for (std::uint32_t n = 0; n < 1000; ++n) gdb.ask("Z0," + hex_of(kNeverRun + 4 * n) + ",4");
    const double insert_ms = 1e3 * seconds_since(insert_start);
    gdb.send_only("c");  // the board runs
    const auto start = Clock::now();
    kill(gdb.pid(), SIGTERM);
    const long peak = gdb.wait_peak_kb();
    const double exit_ms = 1e3 * seconds_since(start);
    print_goal("SIGTERM to exit with 1000 breakpoints set", peak ? format("%.1f ms", exit_ms) : "failed", "<= 100 ms",
               peak && exit_ms <= 100);
    std::printf("    (inserting the 1000 breakpoints took %.1f ms)\n", insert_ms);
  }
}

// Standard output of a child process, or nullopt when it did not run to a zero exit status.
std::optional<std::string> output_of(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::nullopt;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string text;
  char chunk[65536];
  for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

struct TestUsage {
  std::string name;
  double wall_s;
  double cpu_s;
  double peak_mb;
};

// What the usage launcher recorded of each test of the suite (its lines in `usage_path`), named as
// CTest names them: a line's command is the test's command without the launcher in front.
std::vector<TestUsage> tests_used(const std::string& build_dir, const std::string& usage_path, std::size_t& tests) {
  std::map<std::vector<std::string>, std::string> names;
  if (const auto listing = output_of({"ctest", "--test-dir", build_dir, "--show-only=json-v1"})) {
    const nlohmann::json listed = nlohmann::json::parse(*listing, nullptr, false);
    if (listed.is_object())
      for (const auto& test : listed.value("tests", nlohmann::json::array())) {
        auto command = test.value("command", std::vector<std::string>{});
        if (command.empty()) continue;
        command.erase(command.begin());
        names.emplace(std::move(command), test.value("name", ""));
      }
  }
  tests = names.size();
  std::vector<TestUsage> used;
  std::ifstream lines(usage_path);
  for (std::string text; std::getline(lines, text);) {
    const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
    if (!line.is_object()) continue;
    const auto name = names.find(line.value("command", std::vector<std::string>{}));
    if (name == names.end()) continue;  // a test executable listing its cases
    used.push_back(
        {name->second, line.value("wall_s", 0.0), line.value("cpu_s", 0.0), line.value("peak_kb", 0.0) / 1024});
  }
  return used;
}

// Board time in seconds as `monitor time` gives it ("board time 140.374608 ms, ..."), or -1.
double board_seconds(StubClient& gdb) {
  double ms = -1;
  return std::sscanf(gdb.monitor("time").c_str(), "board time %lf ms", &ms) == 1 ? ms / 1e3 : -1;
}

void reverse_debugging(const std::string& vboard, const std::string& elf_path) {
  ElfSymbols symbols;
  std::string error;
  std::optional<std::uint32_t> isr;
  if (symbols.load(elf_path, error)) isr = symbols.find("Timer0_ISR");
  if (!isr) return std::printf("reverse execution figures: the firmware's Timer0_ISR not found\n"), void();
  StubClient gdb(vboard, elf_path);
  if (!gdb.ok()) return std::printf("reverse execution figures: vboard --gdb did not start\n"), void();
  // Forward from reset, timer interrupt by timer interrupt, to a second of board time.
  const auto forward_start = Clock::now();
  gdb.ask("Z0," + hex_of(*isr) + ",4");
  double board_s = 0;
  while (board_s >= 0 && board_s < 1) {
    if (gdb.ask("c").rfind("T05", 0) != 0) board_s = -1;
    if (board_s >= 0) board_s = board_seconds(gdb);
  }
  const double forward_s = seconds_since(forward_start);
  gdb.ask("z0," + hex_of(*isr) + ",4");
  if (board_s < 0) return std::printf("reverse execution figures: no breakpoint stops\n"), void();
  double megabytes = -1;
  const std::string history = gdb.monitor("history");
  const std::size_t in = history.find("snapshots in ");
  if (in != std::string::npos) megabytes = std::atof(history.c_str() + in + 13) / 1024;  // given in KB
  std::vector<double> step_ms;
  for (int n = 0; n < 5; ++n) {
    const auto start = Clock::now();
    const bool stepped = gdb.ask("bs").rfind("T05", 0) == 0;
    step_ms.push_back(stepped ? 1e3 * seconds_since(start) : 1e9);
  }
  std::sort(step_ms.begin(), step_ms.end());
  const auto back_start = Clock::now();
  const bool began = gdb.ask("bc").find("replaylog:begin") != std::string::npos;
  const double back_s = seconds_since(back_start);
  print_goal("reverse-stepi at 1 s of board time (median of 5)",
             step_ms[2] < 1e9 ? format("%.1f ms", step_ms[2]) : "failed", "<= 100 ms", step_ms[2] <= 100);
  std::printf("    (forward from reset, breakpoint by breakpoint: %.3f s)\n", forward_s);
  print_goal("reverse-continue over 1 s of board time, / the forward run",
             began ? format("%.2f x", back_s / forward_s) : "failed", "<= 2 x", began && back_s <= 2 * forward_s);
  print_goal("memory of the history's snapshots after 1 s of board time",
             megabytes >= 0 ? format("%.2f MB", megabytes) : "failed", "<= 256 MB", megabytes >= 0 && megabytes <= 256);
}

// The whole suite as a person runs it on two cores, every test through the usage launcher: the
// wall time, the five slowest tests and the largest test process.
void suite(const std::string& build_dir) {
  char usage_path[] = "/tmp/vboard-bench-usage-XXXXXX";
  const int fd = mkstemp(usage_path);
  if (fd < 0) {
    print_goal("largest test process (peak resident)", "no scratch", "<= 256 MB", false);
    return;
  }
  close(fd);
  setenv("VBOARD_TEST_USAGE", usage_path, 1);
  const double wall = run_process({"taskset", "-c", "0,1", "ctest", "--test-dir", build_dir, "-j2"});
  unsetenv("VBOARD_TEST_USAGE");
  print_figure("whole suite on 2 cores (taskset -c 0,1 ctest -j2)", wall < 0 ? "failed" : format("%.1f s", wall),
               "<= 30 s");
  std::size_t tests = 0;
  std::vector<TestUsage> used = tests_used(build_dir, usage_path, tests);
  unlink(usage_path);
  std::sort(used.begin(), used.end(), [](const TestUsage& a, const TestUsage& b) { return a.wall_s > b.wall_s; });
  double cpu = 0;
  for (const TestUsage& test : used) cpu += test.cpu_s;
  // What a loaded machine changes least: on two cores the suite takes at least half of it.
  std::printf("    processor time of the tests: %.1f s; the five slowest tests:\n", cpu);
  for (std::size_t i = 0; i < used.size() && i < 5; ++i)
    std::printf("    %5.2f s  %s\n", used[i].wall_s, used[i].name.c_str());
  const auto largest = std::max_element(used.begin(), used.end(),
                                        [](const TestUsage& a, const TestUsage& b) { return a.peak_mb < b.peak_mb; });
  // A test that did not start through the launcher is not measured: that misses the goal too.
  const bool all_measured = tests != 0 && used.size() == tests;
  print_goal("largest test process (peak resident)",
             largest == used.end() ? "not measured" : format("%.0f MB", largest->peak_mb), "<= 256 MB",
             all_measured && largest->peak_mb <= 256);
  if (largest != used.end()) std::printf("    %s\n", largest->name.c_str());
  if (!all_measured) std::printf("    %zu of %zu tests measured\n", used.size(), tests);
}

}  // namespace

int main(int argc, char** argv) {
  const bool view_only = argc == 4 && std::strcmp(argv[3], "--view-only") == 0;
  const bool debugger_only = argc == 4 && std::strcmp(argv[3], "--debugger-only") == 0;
  const bool suite_only = argc == 4 && std::strcmp(argv[3], "--suite-only") == 0;
  const bool sd_only = argc == 4 && std::strcmp(argv[3], "--sd-only") == 0;
  const bool run_suite =
      !(argc == 4 && (std::strcmp(argv[3], "--no-suite") == 0 || view_only || debugger_only || sd_only)) || suite_only;
  if (argc != 3 && !(argc == 4 && (!run_suite || suite_only))) {
    std::fprintf(stderr,
                 "usage: %s FIRMWARE.elf FIRMWARE.nand [--no-suite | --view-only | --debugger-only | --suite-only | "
                 "--sd-only]\n",
                 argv[0]);
    return 64;
  }
  ImageFile elf;
  std::string error;
  if (!read_image_file(argv[1], elf, error)) {
    std::fprintf(stderr, "vboard-bench: %s\n", error.c_str());
    return 64;
  }
  const std::string bench_dir = directory_of(argv[0]);
  if (view_only) {
    live_view(elf.bytes);
    return 0;
  }
  if (debugger_only) {
    debugger(bench_dir + "/vboard", argv[1]);
    reverse_debugging(bench_dir + "/vboard", argv[1]);
    return goals_missed == 0 ? 0 : 1;
  }
  if (suite_only) {
    suite(directory_of(bench_dir));
    return goals_missed == 0 ? 0 : 1;
  }
  if (sd_only) {
    sd_card_reads(elf.bytes);
    return goals_missed == 0 ? 0 : 1;
  }
  boot_walls(bench_dir + "/vboard", argv[1], argv[2]);
  idle(elf.bytes);
  live_view(elf.bytes);
  board_against_engine(elf.bytes, argv[1]);
  snapshots(elf.bytes, directory_of(bench_dir));
  linux_boot(directory_of(bench_dir) + "/linux/zImage", argv[2]);
  sd_card_reads(elf.bytes);
  resident(bench_dir + "/vboard", argv[1]);
  debugger(bench_dir + "/vboard", argv[1]);
  reverse_debugging(bench_dir + "/vboard", argv[1]);
  if (run_suite) suite(directory_of(bench_dir));
  std::printf("%d of the CPU engine's goals missed\n", goals_missed);
  return goals_missed == 0 ? 0 : 1;
}
