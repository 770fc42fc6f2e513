/*
 * Models the LCD controller's scan by arithmetic instead of by an event per line. A write of
 * LCDCON1 starts a scan, which latches the panel timing and the start time; line counters, status
 * fields and finished frames are then worked out from the current time when they are asked for.
 * Scheduler events serve just the delayed stop at a frame's end and the frame interrupt while it
 * is unmasked. Finished frames pass through account_frames() and raise_pending() to the interrupt
 * controller. render() builds a picture from the registers and guest memory on request, apart from
 * the scan timing.
 */
#include "soc/lcd_controller.hpp"

#include <algorithm>
#include <string>

#include "sim/format.hpp"

namespace vboard {

namespace {

constexpr std::uint32_t kFrameInterrupt = lcdint::INT_FRSYN.mask(), kFifoInterrupt = lcdint::INT_FICNT.mask();
// The frame-buffer address counter: 21 bits of half-words inside a 4 MB bank.
constexpr std::uint32_t kBankHalfWords = 1u << lcdsaddr1::LCDBASEU.width;
// The counter's 2^21 half-words make 2^20 words of 32 bits, which is the 4 MB of a bank.
constexpr std::uint32_t kBankWords = kBankHalfWords / 2;
constexpr unsigned kBankShift = 22;  // LCDBANK holds address bits 30:22

// Writes the highest bit first, so 12 becomes "1100".
std::string bits4(unsigned value) {
  std::string text;
  for (int bit = 3; bit >= 0; --bit) text += ((value >> bit) & 1u) ? '1' : '0';
  return text;
}

// Copies the top bits into the empty low ones so that full scale stays full scale: the 5-bit 31
// gives 248 | 7 = 255, and 0 stays 0. Works for 4 to 8 bits; with fewer the right shift would be
// negative.
std::uint32_t expand(unsigned value, unsigned bits) {  // n-bit colour component to 8 bits
  return (value << (8 - bits)) | (value >> (2 * bits - 8));
}

// The 16-bpp pixel formats, and the 0x00RRGGBB of the picture.
namespace rgb565 {
VBOARD_FIELD(BLUE, 0, 5);
VBOARD_FIELD(GREEN, 5, 6);
VBOARD_FIELD(RED, 11, 5);
}  // namespace rgb565
namespace rgb555i {
VBOARD_FIELD(INTENSITY, 0, 1);
VBOARD_FIELD(BLUE, 1, 5);
VBOARD_FIELD(GREEN, 6, 5);
VBOARD_FIELD(RED, 11, 5);
}  // namespace rgb555i
namespace rgb888 {
VBOARD_FIELD(BLUE, 0, 8);
VBOARD_FIELD(GREEN, 8, 8);
VBOARD_FIELD(RED, 16, 8);
}  // namespace rgb888

std::uint32_t rgb_from_16bpp(std::uint16_t pixel, bool format565) {
  if (format565)
    return rgb888::RED.bits(expand(rgb565::RED.of(pixel), 5)) | rgb888::GREEN.bits(expand(rgb565::GREEN.of(pixel), 6)) |
           rgb888::BLUE.bits(expand(rgb565::BLUE.of(pixel), 5));
  // 5:5:5:I, the intensity bit is the common least significant bit of all three components.
  const unsigned intensity = rgb555i::INTENSITY.of(pixel);
  // Five bits and the intensity bit make a 6-bit component. A field of 31 gives 63 and then 255
  // with the intensity set, or 62 and then 251 without it.
  const auto component = [&](const Field& f) { return expand(f.of(pixel) << 1 | intensity, 6); };
  return rgb888::RED.bits(component(rgb555i::RED)) | rgb888::GREEN.bits(component(rgb555i::GREEN)) |
         rgb888::BLUE.bits(component(rgb555i::BLUE));
}

}  // namespace

LcdController::LcdController(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts,
                             Diagnostics& diagnostics, MemoryReader read_memory)
    : RegisterBlock("LCD", diagnostics, kRegisters),
      scheduler_(scheduler),
      clocks_(clocks),
      interrupts_(interrupts),
      read_memory_(std::move(read_memory)) {
  reset();
}

LcdController::~LcdController() {
  // Both events call back into this object, so they must not outlive it.
  scheduler_.cancel(stop_event_);
  scheduler_.cancel(frame_event_);
}

void LcdController::reset() {
  // The events go first, since they belong to the scan being dropped. notify_power() comes last
  // because the level depends on both scanning_ and the reset LCDCON5.
  scheduler_.cancel(stop_event_);
  scheduler_.cancel(frame_event_);
  reset_registers();
  scanning_ = stopping_ = false;
  frames_counted_ = 0;
  reported_stn_ = false;
  reported_modes_.reset();
  notify_power();
}

// ---- scan timing ----

LcdController::Timing LcdController::current_timing() const {
  Timing t;
  t.hclk_hz = clocks_.hclk_hz();
  // The registers hold each length less one. A CLKVAL of 4 gives (4 + 1) * 2 = 10 HCLK cycles per
  // VCLK. The horizontal lengths below count VCLKs and the vertical ones count lines.
  t.vclk_cycles = (field(LCDCON1, lcdcon1::CLKVAL) + 1) * 2;
  t.hsync = field(LCDCON4, lcdcon4::HSPW) + 1;
  t.hback = field(LCDCON3, lcdcon3::HBPD) + 1;
  t.hactive = field(LCDCON3, lcdcon3::HOZVAL) + 1;
  t.hfront = field(LCDCON3, lcdcon3::HFPD) + 1;
  t.vsync = field(LCDCON2, lcdcon2::VSPW) + 1;
  t.vback = field(LCDCON2, lcdcon2::VBPD) + 1;
  t.vactive = field(LCDCON2, lcdcon2::LINEVAL) + 1;
  t.vfront = field(LCDCON2, lcdcon2::VFPD) + 1;
  return t;
}

// HCLK cycles begun since the scan started, so that at a boundary's own time (frame_end_time
// rounds down) the boundary counts as reached.
std::uint64_t LcdController::cycles_since_start(Picos t) const {
  // Needs 128 bits: one second is 10^12 ps, and times a 100 MHz clock that is 10^20, more than 64
  // bits can hold.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(t - scan_start_) * timing_.hclk_hz;
  return static_cast<std::uint64_t>((scaled + kPicosPerSecond - 1) / kPicosPerSecond);
}

// Gives the first time at which cycles_since_start() returns at least this cycle. At 100 MHz cycle
// 2 begins 10001 ps after the start: 10000 ps still rounds up to 1, and one picosecond more gives
// 2.
Picos LcdController::time_of_cycle(std::uint64_t cycle) const {
  // Cycle 0 is reached at the start itself, and cycle - 1 below would wrap around.
  if (cycle == 0) return scan_start_;
  const unsigned __int128 picos = static_cast<unsigned __int128>(cycle - 1) * kPicosPerSecond / timing_.hclk_hz;
  return scan_start_ + static_cast<Picos>(picos) + 1;
}

Picos LcdController::frame_end_time(std::uint64_t frame) const {
  // Frames are numbered from 0, so frame 0 ends after one frame length. Counting from the scan
  // start keeps rounding errors from adding up over frames.
  return scan_start_ + cycles_to_picos((frame + 1) * timing_.frame_cycles(), timing_.hclk_hz);
}

std::uint64_t LcdController::frames_completed(Picos t) const {
  std::uint64_t frames = cycles_since_start(t) / timing_.frame_cycles();
  // Counting begun cycles can complete a frame up to one cycle early. At 100 MHz a 1000-cycle
  // frame ends at 10000000 ps, yet 9990001 ps already rounds up to 1000 cycles; comparing with the
  // real end time takes that frame back.
  if (frames > 0 && frame_end_time(frames - 1) > t) --frames;
  return frames;
}

LcdController::ScanPosition LcdController::position(Picos t) const {
  const std::uint64_t in_frame = cycles_since_start(t) % timing_.frame_cycles();
  ScanPosition p;
  p.line = static_cast<unsigned>(in_frame / timing_.line_cycles());
  p.vclk = static_cast<unsigned>(in_frame % timing_.line_cycles() / timing_.vclk_cycles);
  return p;
}

std::uint32_t LcdController::lcdcon1(Picos t) const {
  if (!scanning_) return value(LCDCON1);
  const unsigned line = position(t).line;
  const unsigned first_active = timing_.vsync + timing_.vback;
  const unsigned lineval = timing_.vactive - 1;
  unsigned linecnt = 0;  // front porch
  if (line < first_active) {
    // LINECNT counts down over the active lines and holds its start value through the sync and
    // back porch. With 240 lines it reads 239 up to and including the first active line, and 0 on
    // the last.
    linecnt = lineval;
  } else if (line < first_active + timing_.vactive) {
    linecnt = lineval - (line - first_active);
  }
  return value(LCDCON1) | lcdcon1::LINECNT.bits(linecnt);
}

std::optional<SteadyRead> LcdController::steady_read(std::uint32_t offset, unsigned size, Picos at) const {
  if (offset != LCDCON1 || !quiet_read(offset, size)) return std::nullopt;
  if (!scanning_) return SteadyRead{peek(offset, size), kNever};
  // LINECNT cannot change inside a line, so the value holds until the next line begins. At cycle
  // 2500 with lines of 1000 cycles that is cycle 3000. The second time is the start of the next
  // frame, found the same way.
  const std::uint64_t cycle = cycles_since_start(at);
  const std::uint64_t line_cycles = timing_.line_cycles(), frame_cycles = timing_.frame_cycles();
  return SteadyRead{lcdcon1(at), time_of_cycle((cycle / line_cycles + 1) * line_cycles),
                    time_of_cycle((cycle / frame_cycles + 1) * frame_cycles)};
}

std::uint32_t LcdController::lcdcon5() const {
  if (!scanning_) return value(LCDCON5);
  const ScanPosition p = position(scheduler_.now());
  // 00 sync, 01 back porch, 10 active, 11 front porch
  const auto phase = [](unsigned at, unsigned sync, unsigned back, unsigned active) -> std::uint32_t {
    // With a sync of 4, a back porch of 10 and 240 active, position 14 is the first to return 2
    // and position 254 the first to return 3.
    if (at < sync) return 0;
    if (at < sync + back) return 1;
    if (at < sync + back + active) return 2;
    return 3;
  };
  const std::uint32_t vstatus = phase(p.line, timing_.vsync, timing_.vback, timing_.vactive);
  const std::uint32_t hstatus = phase(p.vclk, timing_.hsync, timing_.hback, timing_.hactive);
  return value(LCDCON5) | lcdcon5::VSTATUS.bits(vstatus) | lcdcon5::HSTATUS.bits(hstatus);
}

// ---- register access ----

std::uint32_t LcdController::frame_pending() const {
  // Shows an uncounted frame end without recording it, so a peek leaves the state alone.
  // account_frames() does the recording.
  return scanning_ && frames_completed(scheduler_.now()) > frames_counted_ ? kFrameInterrupt : 0;
}

std::uint32_t LcdController::read_register(std::uint32_t offset) {
  // A real read records the frame ends first, which also requests INT_LCD if the frame interrupt
  // is unmasked. A frame event due at the same time then finds nothing new to count.
  if (offset == LCDINTPND || offset == LCDSRCPND) account_frames();
  return peek_register(offset);
}

// A frame end not yet accounted for shows in LCDSRCPND, and in LCDINTPND while it is unmasked.
std::uint32_t LcdController::peek_register(std::uint32_t offset) const {
  switch (offset) {
    case LCDCON1: return lcdcon1(scheduler_.now());
    case LCDCON5: return lcdcon5();
    case LCDSRCPND: return value(LCDSRCPND) | frame_pending();
    case LCDINTPND: return value(LCDINTPND) | (frame_pending() & ~value(LCDINTMSK));
    default: return value(offset);
  }
}

// Compares the written value with the register as it stands, so it must run before the store.
// Writing the same timing again does not count as a change.
bool LcdController::timing_differs(std::uint32_t offset, std::uint32_t written) const {
  const auto differs = [&](std::initializer_list<Field> fields) {
    for (const Field& f : fields)
      if (f.of(written) != field(offset, f)) return true;
    return false;
  };
  switch (offset) {
    case LCDCON1: return differs({lcdcon1::CLKVAL});
    case LCDCON2: return differs({lcdcon2::VSPW, lcdcon2::VFPD, lcdcon2::LINEVAL, lcdcon2::VBPD});
    case LCDCON3: return differs({lcdcon3::HFPD, lcdcon3::HOZVAL, lcdcon3::HBPD});
    case LCDCON4: return differs({lcdcon4::HSPW});
    default: return false;
  }
}

void LcdController::write_register(std::uint32_t offset, std::uint32_t written) {
  if (scanning_ && timing_differs(offset, written))
    mistake(register_name(offset) +
            ": panel timing changed while video is on; it takes effect when video is next started");
  switch (offset) {
    case LCDCON1: write_lcdcon1(written); break;
    case LCDCON5:
      store(offset, written);
      notify_power();
      break;
    case LCDSRCPND:
      account_frames();  // frame ends before this write are cleared by it
      store(offset, written);
      break;
    case LCDINTMSK: {
      // Frame ends up to now must be recorded under the old mask, before the store changes it.
      account_frames();
      const std::uint32_t unmasked = value(LCDINTMSK) & ~written;
      store(offset, written);
      if (unmasked & kFifoInterrupt) not_modelled("LCDINTMSK: the FIFO interrupt is not modelled (it is never raised)");
      // Adds no new bit, but carries a frame interrupt already waiting in LCDSRCPND over to
      // LCDINTPND and requests INT_LCD.
      if (unmasked & value(LCDSRCPND) & kFrameInterrupt) raise_pending(0);
      // The frame event exists only while its interrupt is unmasked, so a mask change has to
      // create or cancel it.
      schedule_frame_event();
      break;
    }
    case TCONSEL:
      // Reported when the bit goes from 0 to 1, so rewriting the register with the bit still set
      // stays quiet.
      if (tconsel::LPC_EN.set_in(written) && !flag(TCONSEL, tconsel::LPC_EN))
        not_modelled("TCONSEL: the LPC3600 timing-controller mode is not modelled");
      store(offset, written);
      break;
    default: store(offset, written); break;
  }
}

void LcdController::write_lcdcon1(std::uint32_t value) {
  // Has to be read before the store, to tell a change of mode from a rewrite.
  const unsigned old_bpp = field(LCDCON1, lcdcon1::BPPMODE);
  store(LCDCON1, value);
  if (lcdcon1::ENVID.set_in(value)) {
    if (!scanning_) {
      start_scan();
    } else if (stopping_) {  // switched on again before the frame ended: the scan goes on
      scheduler_.cancel(stop_event_);
      stopping_ = false;
    }
  } else if (scanning_ && !stopping_) {
    stopping_ = true;
    // The count of completed frames is also the number of the frame in progress: with two frames
    // done, the scan stops at the end of frame 2. Until then it still counts as running.
    stop_event_ = scheduler_.at(frame_end_time(frames_completed(scheduler_.now())), [this] { stop_scan(); });
  }
  if (scanning_ && field(LCDCON1, lcdcon1::BPPMODE) != old_bpp) check_mode();
  notify_power();
}

// Any early return leaves scanning_ false although ENVID is set, so the next write of LCDCON1 with
// ENVID tries again.
void LcdController::start_scan() {
  const unsigned panel = field(LCDCON1, lcdcon1::PNRMODE);
  if (panel != lcdcon1::kTftPanel) {
    if (!reported_stn_)
      not_modelled("LCDCON1: STN panel modes (PNRMODE " + std::to_string(panel) + ") are not modelled: no scan runs");
    reported_stn_ = true;
    return;
  }
  // Latched for the whole scan: positions already reported would jump if later register writes
  // changed it.
  timing_ = current_timing();
  // The time calculations divide by this clock, so a scan must not start with it at 0.
  if (timing_.hclk_hz == 0) {
    diagnostics().board_error("LCD: HCLK is 0 Hz, the controller has no clock");
    return;
  }
  scanning_ = true;
  stopping_ = false;
  scan_start_ = scheduler_.now();
  // Frames are counted from scan_start_, so the count must restart together with it.
  frames_counted_ = 0;
  check_mode();
  check_frame_setup();
  schedule_frame_event();
}

void LcdController::check_mode() {
  const unsigned bpp = field(LCDCON1, lcdcon1::BPPMODE);
  // Each mode is reported once until the next reset. The four bits of BPPMODE index the 16 flags.
  if (bpp == lcdcon1::kTft16Bpp || reported_modes_[bpp]) return;
  reported_modes_[bpp] = true;
  not_modelled("LCDCON1: BPPMODE " + bits4(bpp) +
               " is not decoded by the model (only 1100, 16 bpp TFT): the picture is black");
}

// Checks the frame-buffer registers when a scan starts. What it finds is reported as a guest
// mistake and does not stop the scan.
void LcdController::check_frame_setup() {
  const std::uint32_t page_width = field(LCDSADDR3, lcdsaddr3::PAGEWIDTH);
  const std::uint32_t offset_size = field(LCDSADDR3, lcdsaddr3::OFFSIZE);
  if (field(LCDCON1, lcdcon1::BPPMODE) == lcdcon1::kTft16Bpp && page_width != timing_.hactive)
    mistake("LCDSADDR3: PAGEWIDTH " + std::to_string(page_width) + " half-words, but a line has " +
            std::to_string(timing_.hactive) + " pixels of 16 bits");
  const std::uint32_t base_upper = field(LCDSADDR1, lcdsaddr1::LCDBASEU);
  const std::uint32_t span = (page_width + offset_size) * timing_.vactive;
  // Addresses here count half-words, and of() cuts the sum to the width of the field. For 320
  // lines of 240 half-words, no OFFSIZE and a base of 0 the span is 76800, so 0x00012C00 is
  // expected.
  const std::uint32_t expected_lower = lcdsaddr2::LCDBASEL.of(base_upper + span);
  if (value(LCDSADDR2) != expected_lower)
    mistake("LCDSADDR2: LCDBASEL " + hex(value(LCDSADDR2), 8) + " does not mark the end of the frame (LCDBASEU + " +
            "(PAGEWIDTH + OFFSIZE) x lines = " + hex(expected_lower, 8) + ")");
  const std::uint32_t start = field(LCDSADDR1, lcdsaddr1::LCDBANK) << kBankShift | base_upper << 1;
  // The OFFSIZE gap after the last line is not fetched, so it may lie past the end of the bank.
  if (base_upper + span - offset_size > kBankHalfWords)
    mistake("LCDSADDR1: the frame buffer at " + hex(start, 8) +
            " crosses a 4 MB bank boundary; the controller wraps to the start of the bank");
  std::uint16_t probe;
  // Reads one half-word at the start just to see whether the address answers; its value is not
  // used.
  if (!read_memory_(start, &probe, sizeof probe))
    mistake("LCDSADDR1: the frame buffer at " + hex(start, 8) + " is not in readable memory");
}

void LcdController::stop_scan() {
  // Must come before scanning_ is cleared, as account_frames() does nothing without a scan. The
  // stop falls on the end of a frame, whose interrupt would otherwise be lost.
  account_frames();
  scanning_ = stopping_ = false;
  scheduler_.cancel(frame_event_);
  notify_power();
}

// ---- frame interrupt ----

void LcdController::account_frames() {
  if (!scanning_) return;
  const std::uint64_t completed = frames_completed(scheduler_.now());
  if (completed <= frames_counted_) return;
  // However many frames have ended since the last call, they set one pending bit and make at most
  // one request.
  frames_counted_ = completed;
  raise_pending(kFrameInterrupt);
}

void LcdController::raise_pending(std::uint32_t bits) {
  set_value(LCDSRCPND, value(LCDSRCPND) | bits);
  // LCDSRCPND collects masked interrupts too, while LCDINTPND and the request to the interrupt
  // controller are for unmasked ones.
  const std::uint32_t pending = value(LCDSRCPND) & ~value(LCDINTMSK) & (kFrameInterrupt | kFifoInterrupt);
  if (pending == 0) return;
  set_value(LCDINTPND, value(LCDINTPND) | pending);
  interrupts_.request(INT_LCD);
}

// Board events only while the frame interrupt is unmasked; otherwise LCDSRCPND is brought up to
// date when it is read.
void LcdController::schedule_frame_event() {
  // Cancelling first keeps a single frame event in the queue, however often this is called.
  scheduler_.cancel(frame_event_);
  if (!scanning_ || (value(LCDINTMSK) & kFrameInterrupt)) return;
  // At the exact end of frame 0 the completed count is already 1, so the new event is set for the
  // end of frame 1 and not for the present moment again.
  frame_event_ = scheduler_.at(frame_end_time(frames_completed(scheduler_.now())), [this] { frame_ended(); });
}

// Books the next event even if a register read has already counted this frame, so the chain goes
// on until the interrupt is masked or the scan stops.
void LcdController::frame_ended() {
  account_frames();
  schedule_frame_event();
}

// ---- panel signals and picture ----

bool LcdController::power_enable_output() const {
  const bool active = scanning_ && flag(LCDCON5, lcdcon5::PWREN);
  // INVPWREN flips the level, so with it set the output is high while the panel is off.
  return active != flag(LCDCON5, lcdcon5::INVPWREN);
}

void LcdController::notify_power() {
  const bool level = power_enable_output();
  if (level == last_power_) return;
  // Stored before the callback, so a nested call sees the new level and does not report it again.
  last_power_ = level;
  if (on_power_change) on_power_change();
}

// Gives no picture when no scan runs, when the mode is not 16 bpp or when a line cannot be read
// from memory.
std::optional<Picture> LcdController::render() const {
  if (!scanning_ || field(LCDCON1, lcdcon1::BPPMODE) != lcdcon1::kTft16Bpp) return std::nullopt;
  const unsigned width = field(LCDCON3, lcdcon3::HOZVAL) + 1;
  const unsigned height = field(LCDCON2, lcdcon2::LINEVAL) + 1;
  Picture picture(width, height);
  // Used as an XOR mask: all ones inverts the colour, and 0 leaves it as it is.
  const std::uint32_t invert = flag(LCDCON5, lcdcon5::INVVD) ? tpal::TPALVAL.mask() : 0;  // all 24 colour bits
  // The single test colour replaces the frame buffer, so it is shown even if that memory is
  // unreadable.
  if (flag(TPAL, tpal::TPALEN)) {
    std::fill(picture.rgb.begin(), picture.rgb.end(), field(TPAL, tpal::TPALVAL) ^ invert);
    return picture;
  }
  const std::uint32_t bank = field(LCDSADDR1, lcdsaddr1::LCDBANK) << kBankShift;
  const std::uint32_t base_upper = field(LCDSADDR1, lcdsaddr1::LCDBASEU);
  const std::uint32_t stride = field(LCDSADDR3, lcdsaddr3::PAGEWIDTH) + field(LCDSADDR3, lcdsaddr3::OFFSIZE);
  const bool format565 = flag(LCDCON5, lcdcon5::FRM565);
  std::vector<std::uint8_t> bytes;
  for (unsigned y = 0; y < height; ++y) {
    const std::uint32_t first = (base_upper + y * stride) % kBankHalfWords;  // half-word in the bank
    const std::uint32_t first_word = first / 2;
    // Memory is fetched in whole words, so a line starting on an odd half-word may need one more:
    // 240 pixels take 120 words from an even start and (1 + 240 + 1) / 2 = 121 from an odd one.
    const std::uint32_t words = (first % 2 + width + 1) / 2;
    bytes.resize(std::size_t{words} * 4);
    // The line, read in at most two pieces where the address counter wraps inside the bank.
    for (std::uint32_t done = 0; done < words;) {
      const std::uint32_t word = (first_word + done) % kBankWords;
      // A line of 120 words that starts 10 words before the end of the bank is read as 10 words
      // there and then 110 from the start of the bank.
      const std::uint32_t piece = std::min(words - done, kBankWords - word);
      if (!read_memory_(bank + word * 4, bytes.data() + std::size_t{done} * 4, std::size_t{piece} * 4))
        return std::nullopt;
      done += piece;
    }
    for (unsigned x = 0; x < width; ++x) {
      const std::uint32_t slot = first % 2 + x;  // the pixel's place in the fetched words
      const std::uint8_t* b = &bytes[slot / 2 * 4];
      // Put together byte by byte as little-endian, so the result does not depend on the host.
      std::uint32_t word =
          std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
      // With both swaps on, the bytes change places within each half-word: 0x11223344 becomes
      // 0x44332211 and then 0x22114433.
      if (flag(LCDCON5, lcdcon5::BSWP)) word = __builtin_bswap32(word);
      if (flag(LCDCON5, lcdcon5::HWSWP)) word = word << 16 | word >> 16;
      // Without swaps the upper half-word of a word is shown first.
      const auto pixel = static_cast<std::uint16_t>(slot % 2 == 0 ? word >> 16 : word);
      picture.at(x, y) = rgb_from_16bpp(pixel, format565) ^ invert;
    }
  }
  return picture;
}

// The frame position is the scan's start time and its latched timing.
void LcdController::save(StateWriter& out) const {
  save_registers(out);
  out.boolean(scanning_);
  out.u64(scan_start_);
  out.u64(timing_.hclk_hz);
  out.u64(timing_.vclk_cycles);
  for (unsigned v : {timing_.hsync, timing_.hback, timing_.hactive, timing_.hfront, timing_.vsync, timing_.vback,
                     timing_.vactive, timing_.vfront})
    out.u32(v);
  out.u64(frames_counted_);
  // The events are saved as well, so a pending stop or frame interrupt is still due after loading.
  // load() must read everything in exactly this order.
  scheduler_.save_event(out, stop_event_);
  scheduler_.save_event(out, frame_event_);
  for (bool b : {stopping_, last_power_, reported_stn_}) out.boolean(b);
  out.u32(static_cast<std::uint32_t>(reported_modes_.to_ulong()));
}

void LcdController::load(StateReader& in) {
  load_registers(in);
  scanning_ = in.boolean();
  scan_start_ = in.u64();
  timing_.hclk_hz = in.u64();
  timing_.vclk_cycles = in.u64();
  for (unsigned* v : {&timing_.hsync, &timing_.hback, &timing_.hactive, &timing_.hfront, &timing_.vsync, &timing_.vback,
                      &timing_.vactive, &timing_.vfront})
    *v = in.u32();
  frames_counted_ = in.u64();
  // The callbacks are given anew because they capture this object. Each must match the event saved
  // in its place.
  stop_event_ = scheduler_.load_event(in, [this] { stop_scan(); });
  frame_event_ = scheduler_.load_event(in, [this] { frame_ended(); });
  // The last power level is restored as it was, and on_power_change is not called here.
  for (bool* b : {&stopping_, &last_power_, &reported_stn_}) *b = in.boolean();
  reported_modes_ = std::bitset<16>(in.u32() & 0xFFFFu);
}

}  // namespace vboard
