#include "soc/lcd_controller.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace vboard {

namespace {

// LCDCON1
constexpr std::uint32_t kEnvid = 1u << 0;
constexpr unsigned kTftPanel = 3;
constexpr unsigned kBppTft16 = 0b1100;
// LCDCON5
constexpr std::uint32_t kHwswp = 1u << 0, kBswp = 1u << 1, kPwren = 1u << 3, kInvpwren = 1u << 5;
constexpr std::uint32_t kInvvd = 1u << 7, kFrm565 = 1u << 11;
// LCDINTPND, LCDSRCPND, LCDINTMSK
constexpr std::uint32_t kFifoInterrupt = 1u << 0, kFrameInterrupt = 1u << 1;
constexpr std::uint32_t kTpalEnable = 1u << 24;
constexpr std::uint32_t kLpcEnable = 1u << 0;  // TCONSEL
constexpr std::uint32_t kIntmskReset = 0x3, kTconselReset = 0xF84;
// The frame-buffer address counter: 21 bits of half-words inside a 4 MB bank.
constexpr std::uint32_t kBankHalfWords = 1u << 21;
constexpr std::uint32_t kBankWords = kBankHalfWords / 2;

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string bits4(unsigned value) {
  std::string text;
  for (int bit = 3; bit >= 0; --bit) text += ((value >> bit) & 1u) ? '1' : '0';
  return text;
}

std::uint32_t expand(unsigned value, unsigned bits) {  // n-bit colour component to 8 bits
  return (value << (8 - bits)) | (value >> (2 * bits - 8));
}

std::uint32_t rgb_from_16bpp(std::uint16_t pixel, bool format565) {
  if (format565)
    return expand(pixel >> 11, 5) << 16 | expand((pixel >> 5) & 63u, 6) << 8 | expand(pixel & 31u, 5);
  // 5:5:5:I, the intensity bit is the common least significant bit of all three components.
  const unsigned intensity = pixel & 1u;
  return expand(((pixel >> 11) << 1) | intensity, 6) << 16 | expand((((pixel >> 6) & 31u) << 1) | intensity, 6) << 8 |
         expand((((pixel >> 1) & 31u) << 1) | intensity, 6);
}

}  // namespace

LcdController::LcdController(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts,
                             Diagnostics& diagnostics, MemoryReader read_memory)
    : WordRegisterDevice("LCD", diagnostics),
      scheduler_(scheduler),
      clocks_(clocks),
      interrupts_(interrupts),
      read_memory_(std::move(read_memory)) {
  reset();
}

LcdController::~LcdController() {
  scheduler_.cancel(stop_event_);
  scheduler_.cancel(frame_event_);
}

void LcdController::reset() {
  scheduler_.cancel(stop_event_);
  scheduler_.cancel(frame_event_);
  lcdcon1_ = lcdcon2_ = lcdcon3_ = lcdcon4_ = lcdcon5_ = 0;
  lcdsaddr1_ = lcdsaddr2_ = lcdsaddr3_ = 0;
  redlut_ = greenlut_ = bluelut_ = dithmode_ = tpal_ = 0;
  lcdintpnd_ = lcdsrcpnd_ = 0;
  lcdintmsk_ = kIntmskReset;
  tconsel_ = kTconselReset;
  palette_.fill(0);
  scanning_ = stopping_ = false;
  frames_counted_ = 0;
  reported_stn_ = false;
  reported_modes_.reset();
  notify_power();
}

const char* LcdController::register_name(std::uint32_t offset) const {
  switch (offset) {
    case LCDCON1: return "LCDCON1";
    case LCDCON2: return "LCDCON2";
    case LCDCON3: return "LCDCON3";
    case LCDCON4: return "LCDCON4";
    case LCDCON5: return "LCDCON5";
    case LCDSADDR1: return "LCDSADDR1";
    case LCDSADDR2: return "LCDSADDR2";
    case LCDSADDR3: return "LCDSADDR3";
    case REDLUT: return "REDLUT";
    case GREENLUT: return "GREENLUT";
    case BLUELUT: return "BLUELUT";
    case DITHMODE: return "DITHMODE";
    case TPAL: return "TPAL";
    case LCDINTPND: return "LCDINTPND";
    case LCDSRCPND: return "LCDSRCPND";
    case LCDINTMSK: return "LCDINTMSK";
    case TCONSEL: return "TCONSEL";
    default:
      return offset >= PALETTE_FIRST && offset <= PALETTE_LAST && offset % 4 == 0 ? "palette" : nullptr;
  }
}

// ---- scan timing ----

LcdController::Timing LcdController::current_timing() const {
  Timing t;
  t.hclk_hz = clocks_.hclk_hz();
  t.vclk_cycles = (field_of(lcdcon1_, 8, 10) + 1) * 2;
  t.hsync = field_of(lcdcon4_, 0, 8) + 1;
  t.hback = field_of(lcdcon3_, 19, 7) + 1;
  t.hactive = field_of(lcdcon3_, 8, 11) + 1;
  t.hfront = field_of(lcdcon3_, 0, 8) + 1;
  t.vsync = field_of(lcdcon2_, 0, 6) + 1;
  t.vback = field_of(lcdcon2_, 24, 8) + 1;
  t.vactive = field_of(lcdcon2_, 14, 10) + 1;
  t.vfront = field_of(lcdcon2_, 6, 8) + 1;
  return t;
}

// HCLK cycles begun since the scan started, so that at a boundary's own time (frame_end_time
// rounds down) the boundary counts as reached.
std::uint64_t LcdController::cycles_since_start(Picos t) const {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(t - scan_start_) * timing_.hclk_hz;
  return static_cast<std::uint64_t>((scaled + kPicosPerSecond - 1) / kPicosPerSecond);
}

Picos LcdController::frame_end_time(std::uint64_t frame) const {
  return scan_start_ + cycles_to_picos((frame + 1) * timing_.frame_cycles(), timing_.hclk_hz);
}

std::uint64_t LcdController::frames_completed(Picos t) const {
  std::uint64_t frames = cycles_since_start(t) / timing_.frame_cycles();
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

std::uint32_t LcdController::lcdcon1() const {
  if (!scanning_) return lcdcon1_;
  const unsigned line = position(scheduler_.now()).line;
  const unsigned first_active = timing_.vsync + timing_.vback;
  const unsigned lineval = timing_.vactive - 1;
  unsigned linecnt = 0;  // front porch
  if (line < first_active) {
    linecnt = lineval;
  } else if (line < first_active + timing_.vactive) {
    linecnt = lineval - (line - first_active);
  }
  return lcdcon1_ | linecnt << 18;
}

std::uint32_t LcdController::lcdcon5() const {
  if (!scanning_) return lcdcon5_;
  const ScanPosition p = position(scheduler_.now());
  // 00 sync, 01 back porch, 10 active, 11 front porch
  const auto phase = [](unsigned at, unsigned sync, unsigned back, unsigned active) -> std::uint32_t {
    if (at < sync) return 0;
    if (at < sync + back) return 1;
    if (at < sync + back + active) return 2;
    return 3;
  };
  const std::uint32_t vstatus = phase(p.line, timing_.vsync, timing_.vback, timing_.vactive);
  const std::uint32_t hstatus = phase(p.vclk, timing_.hsync, timing_.hback, timing_.hactive);
  return lcdcon5_ | vstatus << 15 | hstatus << 13;
}

// ---- register access ----

std::uint32_t LcdController::read_register(std::uint32_t offset) {
  if (offset >= PALETTE_FIRST) return palette_[(offset - PALETTE_FIRST) / 4];
  switch (offset) {
    case LCDCON1: return lcdcon1();
    case LCDCON2: return lcdcon2_;
    case LCDCON3: return lcdcon3_;
    case LCDCON4: return lcdcon4_;
    case LCDCON5: return lcdcon5();
    case LCDSADDR1: return lcdsaddr1_;
    case LCDSADDR2: return lcdsaddr2_;
    case LCDSADDR3: return lcdsaddr3_;
    case REDLUT: return redlut_;
    case GREENLUT: return greenlut_;
    case BLUELUT: return bluelut_;
    case DITHMODE: return dithmode_;
    case TPAL: return tpal_;
    case LCDINTPND: account_frames(); return lcdintpnd_;
    case LCDSRCPND: account_frames(); return lcdsrcpnd_;
    case LCDINTMSK: return lcdintmsk_;
    default: return tconsel_;
  }
}

bool LcdController::timing_differs(std::uint32_t offset, std::uint32_t value) const {
  switch (offset) {
    case LCDCON1: return field_of(value, 8, 10) != field_of(lcdcon1_, 8, 10);
    case LCDCON2: return value != lcdcon2_;
    case LCDCON3: return (value & 0x3FFFFFFu) != lcdcon3_;
    case LCDCON4: return field_of(value, 0, 8) != field_of(lcdcon4_, 0, 8);
    default: return false;
  }
}

void LcdController::write_register(std::uint32_t offset, std::uint32_t value) {
  if (offset >= PALETTE_FIRST) {
    palette_[(offset - PALETTE_FIRST) / 4] = static_cast<std::uint16_t>(value);
    return;
  }
  if (scanning_ && timing_differs(offset, value))
    mistake(std::string(register_name(offset)) + ": panel timing changed while video is on; it takes effect when video is next started");
  switch (offset) {
    case LCDCON1: write_lcdcon1(value); break;
    case LCDCON2: lcdcon2_ = value; break;
    case LCDCON3: lcdcon3_ = value & 0x3FFFFFFu; break;
    case LCDCON4: lcdcon4_ = value & 0xFFFFu; break;
    case LCDCON5:
      lcdcon5_ = value & 0x1FFFu;  // bits 16:13 are the read-only scan status
      notify_power();
      break;
    case LCDSADDR1: lcdsaddr1_ = value & 0x3FFFFFFFu; break;
    case LCDSADDR2: lcdsaddr2_ = value & 0x1FFFFFu; break;
    case LCDSADDR3: lcdsaddr3_ = value & 0x3FFFFFu; break;
    case REDLUT: redlut_ = value; break;
    case GREENLUT: greenlut_ = value; break;
    case BLUELUT: bluelut_ = value & 0xFFFFu; break;
    case DITHMODE: dithmode_ = value & 0x7FFFFu; break;
    case TPAL: tpal_ = value & 0x1FFFFFFu; break;
    case LCDINTPND: lcdintpnd_ &= ~value; break;
    case LCDSRCPND:
      account_frames();  // frame ends before this write are cleared by it
      lcdsrcpnd_ &= ~value;
      break;
    case LCDINTMSK: {
      account_frames();
      const std::uint32_t unmasked = lcdintmsk_ & ~value;
      lcdintmsk_ = value & 0x7u;
      if (unmasked & kFifoInterrupt)
        mistake("LCDINTMSK: the FIFO interrupt is not modelled (it is never raised)");
      if (unmasked & lcdsrcpnd_ & kFrameInterrupt) raise_pending(0);
      schedule_frame_event();
      break;
    }
    default:
      if ((value & kLpcEnable) && !(tconsel_ & kLpcEnable))
        mistake("TCONSEL: the LPC3600 timing-controller mode is not modelled");
      tconsel_ = value & 0xFFFu;
      break;
  }
}

void LcdController::write_lcdcon1(std::uint32_t value) {
  const unsigned old_bpp = field_of(lcdcon1_, 1, 4);
  lcdcon1_ = value & 0x3FFFFu;  // LINECNT (bits 27:18) is read-only
  if (value & kEnvid) {
    if (!scanning_) {
      start_scan();
    } else if (stopping_) {  // switched on again before the frame ended: the scan goes on
      scheduler_.cancel(stop_event_);
      stopping_ = false;
    }
  } else if (scanning_ && !stopping_) {
    stopping_ = true;
    stop_event_ = scheduler_.at(frame_end_time(frames_completed(scheduler_.now())), [this] { stop_scan(); });
  }
  if (scanning_ && field_of(lcdcon1_, 1, 4) != old_bpp) check_mode();
  notify_power();
}

void LcdController::start_scan() {
  const unsigned panel = field_of(lcdcon1_, 5, 2);
  if (panel != kTftPanel) {
    if (!reported_stn_)
      mistake("LCDCON1: STN panel modes (PNRMODE " + std::to_string(panel) + ") are not modelled: no scan runs");
    reported_stn_ = true;
    return;
  }
  timing_ = current_timing();
  if (timing_.hclk_hz == 0) {
    diagnostics().board_error("LCD: HCLK is 0 Hz, the controller has no clock");
    return;
  }
  scanning_ = true;
  stopping_ = false;
  scan_start_ = scheduler_.now();
  frames_counted_ = 0;
  check_mode();
  check_frame_setup();
  schedule_frame_event();
}

void LcdController::check_mode() {
  const unsigned bpp = field_of(lcdcon1_, 1, 4);
  if (bpp == kBppTft16 || reported_modes_[bpp]) return;
  reported_modes_[bpp] = true;
  mistake("LCDCON1: BPPMODE " + bits4(bpp) + " is not decoded by the model (only 1100, 16 bpp TFT): the picture is black");
}

void LcdController::check_frame_setup() {
  const std::uint32_t page_width = field_of(lcdsaddr3_, 0, 11), offset_size = field_of(lcdsaddr3_, 11, 11);
  if (field_of(lcdcon1_, 1, 4) == kBppTft16 && page_width != timing_.hactive)
    mistake("LCDSADDR3: PAGEWIDTH " + std::to_string(page_width) + " half-words, but a line has " +
            std::to_string(timing_.hactive) + " pixels of 16 bits");
  const std::uint32_t base_upper = lcdsaddr1_ & 0x1FFFFFu;
  const std::uint32_t span = (page_width + offset_size) * timing_.vactive;
  const std::uint32_t expected_lower = (base_upper + span) & 0x1FFFFFu;
  if (lcdsaddr2_ != expected_lower)
    mistake("LCDSADDR2: LCDBASEL " + hex(lcdsaddr2_) + " does not mark the end of the frame (LCDBASEU + " +
            "(PAGEWIDTH + OFFSIZE) x lines = " + hex(expected_lower) + ")");
  const std::uint32_t start = field_of(lcdsaddr1_, 21, 9) << 22 | base_upper << 1;
  if (base_upper + span - offset_size > kBankHalfWords)
    mistake("LCDSADDR1: the frame buffer at " + hex(start) +
            " crosses a 4 MB bank boundary; the controller wraps to the start of the bank");
  std::uint16_t probe;
  if (!read_memory_(start, &probe, sizeof probe))
    mistake("LCDSADDR1: the frame buffer at " + hex(start) + " is not in readable memory");
}

void LcdController::stop_scan() {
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
  frames_counted_ = completed;
  raise_pending(kFrameInterrupt);
}

void LcdController::raise_pending(std::uint32_t bits) {
  lcdsrcpnd_ |= bits;
  const std::uint32_t pending = lcdsrcpnd_ & ~lcdintmsk_ & (kFrameInterrupt | kFifoInterrupt);
  if (pending == 0) return;
  lcdintpnd_ |= pending;
  interrupts_.request(INT_LCD);
}

// Board events only while the frame interrupt is unmasked; otherwise LCDSRCPND is brought up to
// date when it is read.
void LcdController::schedule_frame_event() {
  scheduler_.cancel(frame_event_);
  if (!scanning_ || (lcdintmsk_ & kFrameInterrupt)) return;
  frame_event_ = scheduler_.at(frame_end_time(frames_completed(scheduler_.now())), [this] {
    account_frames();
    schedule_frame_event();
  });
}

// ---- panel signals and picture ----

bool LcdController::power_enable_output() const {
  const bool active = scanning_ && (lcdcon5_ & kPwren);
  return active != ((lcdcon5_ & kInvpwren) != 0);
}

void LcdController::notify_power() {
  const bool level = power_enable_output();
  if (level == last_power_) return;
  last_power_ = level;
  if (on_power_change) on_power_change();
}

bool LcdController::render(std::vector<std::uint32_t>& rgb, unsigned& width, unsigned& height) const {
  width = field_of(lcdcon3_, 8, 11) + 1;
  height = field_of(lcdcon2_, 14, 10) + 1;
  rgb.assign(std::size_t{width} * height, 0);
  if (!scanning_ || field_of(lcdcon1_, 1, 4) != kBppTft16) return false;
  const std::uint32_t invert = (lcdcon5_ & kInvvd) ? 0xFFFFFFu : 0;
  if (tpal_ & kTpalEnable) {
    std::fill(rgb.begin(), rgb.end(), (tpal_ & 0xFFFFFFu) ^ invert);
    return true;
  }
  const std::uint32_t bank = field_of(lcdsaddr1_, 21, 9) << 22;
  const std::uint32_t base_upper = lcdsaddr1_ & 0x1FFFFFu;
  const std::uint32_t stride = field_of(lcdsaddr3_, 0, 11) + field_of(lcdsaddr3_, 11, 11);
  const bool format565 = (lcdcon5_ & kFrm565) != 0;
  std::vector<std::uint8_t> bytes;
  for (unsigned y = 0; y < height; ++y) {
    const std::uint32_t first = (base_upper + y * stride) % kBankHalfWords;  // half-word in the bank
    const std::uint32_t first_word = first / 2;
    const std::uint32_t words = (first % 2 + width + 1) / 2;
    bytes.resize(std::size_t{words} * 4);
    // The line, read in at most two pieces where the address counter wraps inside the bank.
    for (std::uint32_t done = 0; done < words;) {
      const std::uint32_t word = (first_word + done) % kBankWords;
      const std::uint32_t piece = std::min(words - done, kBankWords - word);
      if (!read_memory_(bank + word * 4, bytes.data() + std::size_t{done} * 4, std::size_t{piece} * 4)) {
        std::fill(rgb.begin(), rgb.end(), 0);
        return false;
      }
      done += piece;
    }
    for (unsigned x = 0; x < width; ++x) {
      const std::uint32_t slot = first % 2 + x;  // the pixel's place in the fetched words
      const std::uint8_t* b = &bytes[slot / 2 * 4];
      std::uint32_t word = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                           std::uint32_t{b[3]} << 24;
      if (lcdcon5_ & kBswp) word = __builtin_bswap32(word);
      if (lcdcon5_ & kHwswp) word = word << 16 | word >> 16;
      // Without swaps the upper half-word of a word is shown first.
      const auto pixel = static_cast<std::uint16_t>(slot % 2 == 0 ? word >> 16 : word);
      rgb[std::size_t{y} * width + x] = rgb_from_16bpp(pixel, format565) ^ invert;
    }
  }
  return true;
}

}  // namespace vboard
