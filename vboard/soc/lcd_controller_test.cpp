/*
 * Google Test cases that drive the LCD controller model only as a guest and a board would:
 * register reads and writes, a simulated clock, and a RAM array behind the DMA reader. A shared
 * fixture programs one panel set-up, starts the scan at a known time and turns HCLK cycle counts
 * into board times, so expected values can be worked out by hand from the timing constants. The
 * cases cover line counter and status, stopping, the power pin, the frame interrupt, decoding and
 * addressing of the picture, and the messages for guest mistakes and unmodelled features. Messages
 * are checked by count as well as by text, so an extra report fails a case too.
 */
#include "soc/lcd_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "soc/test_doubles.hpp"

namespace vboard {
namespace {

using LC = LcdController;
// The panel set-up of the board's firmware: 320 x 240 TFT, 16 bpp 5:6:5, half-word swap,
// VCLK = HCLK / 14, lines of 351 VCLK, frames of 264 lines, buffer at 0x30800030.
constexpr std::uint32_t kLcdcon1 = 0x00000678, kLcdcon2 = 0x0C3BC105, kLcdcon3 = 0x00413F10;
// PWREN (bit 3), FRM565 (bit 11) and HWSWP (bit 0) are set here; bits 8 to 10 only invert sync and
// clock polarity. The tests flip single bits of this value to change one property at a time.
constexpr std::uint32_t kLcdcon4 = 0x00000D04, kLcdcon5 = 0x00000F09;
constexpr std::uint32_t kBuffer = 0x30800030;
// LCDBASEU is a half-word address: 0x18 x 2 = 0x30 into the bank, and bank 0xC2 << 22 =
// 0x30800000. LCDBASEL is the half-word just after the frame: 0x18 + 320 x 240 = 0x12C18. If the
// buffer, PAGEWIDTH or OFFSIZE changes, this value must change with it.
constexpr std::uint32_t kSaddr1 = 0x18400018, kSaddr2 = 0x00012C18, kSaddr3 = 0x00000140;
// 351 VCLK is 5 + 9 + 320 + 17 (sync, back porch, active, front porch) and 264 lines is 6 + 13 +
// 240 + 5. Each register holds its count minus one.
constexpr std::uint64_t kLineCycles = 351 * 14, kFrameCycles = 264 * kLineCycles;  // HCLK 100 MHz
constexpr std::uint32_t kRamBase = 0x30800000, kRamSize = 0x400000;                // one 4 MB bank

// Owns the controller and its surroundings. The RAM, scheduler, clocks and recorders are declared
// before the controller because it is constructed with references to them; keep that order. Tests
// normally program the panel first, then set ENVID, since the timing is latched and the frame
// set-up checked when the scan starts.
class LcdControllerTest : public testing::Test {
 protected:
  // Records the board time of each power pin change, so tests can check when it moved and that it
  // moved no more often than expected.
  LcdControllerTest() {
    lcd.on_power_change = [this] { power_changes.push_back(scheduler.now()); };
  }
  bool read_ram(std::uint32_t addr, void* dst, std::size_t size) {
    // The lower bound is tested first, so the unsigned subtraction cannot wrap. A read that would
    // run past the bank fails as a whole and copies nothing.
    if (addr < kRamBase || addr - kRamBase + size > kRamSize) return false;
    std::memcpy(dst, &ram[addr - kRamBase], size);
    return true;
  }
  // Stores one little-endian half-word, with rows fixed at 640 bytes whatever stride the
  // controller is programmed with. Tests with another stride must convert y themselves.
  void pixel(unsigned x, unsigned y, std::uint16_t value, std::uint32_t buffer = kBuffer) {
    const std::uint32_t at = buffer - kRamBase + 640 * y + 2 * x;
    ram[at] = static_cast<std::uint8_t>(value);
    ram[at + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  void program_panel() {
    const std::pair<std::uint32_t, std::uint32_t> writes[] = {
        {LC::LCDCON1, kLcdcon1}, {LC::LCDCON2, kLcdcon2},  {LC::LCDCON3, kLcdcon3},  {LC::LCDCON4, kLcdcon4},
        {LC::LCDCON5, kLcdcon5}, {LC::LCDSADDR1, kSaddr1}, {LC::LCDSADDR2, kSaddr2}, {LC::LCDSADDR3, kSaddr3},
    };
    // kLcdcon1 has ENVID clear, so writing it first starts no scan and the timing registers that
    // follow are set while video is off.
    for (const auto& [offset, value] : writes) lcd.write(offset, 4, value);
  }
  // Changes ENVID alone by reading LCDCON1 back, so the mode and clock divider already programmed
  // are kept. Switching off does not stop the scan at once; the caller must advance time past the
  // frame end for that.
  void video(bool on) {
    const std::uint32_t con1 = lcd.read(LC::LCDCON1, 4);
    lcd.write(LC::LCDCON1, 4, on ? con1 | 1u : con1 & 0x3FFFEu);
  }
  // Board time of an HCLK cycle counted from the start of the scan. It holds only for a scan begun
  // at `start`, as start_video() does.
  Picos at_cycles(std::uint64_t cycles) const { return start + cycles_to_picos(cycles, clocks.hclk); }
  unsigned linecnt() { return lcd.read(LC::LCDCON1, 4) >> 18 & 0x3FF; }
  // Checks whether render() gave a picture, which is the real test when expect_ok is false: the
  // black frame returned then is made here, not by the controller.
  std::vector<std::uint32_t> picture(bool expect_ok = true) {
    const std::optional<Picture> shown = lcd.render();
    EXPECT_EQ(shown.has_value(), expect_ok);
    if (!shown) return std::vector<std::uint32_t>(320 * 240, 0);  // the panel shows black
    EXPECT_EQ(shown->width, 320u);
    EXPECT_EQ(shown->height, 240u);
    return shown->rgb;
  }
  void start_video() {
    program_panel();
    scheduler.advance_to(start);
    video(true);
  }

  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize, 0);
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  FixedClocks clocks;  // HCLK 100 MHz
  RecordedRequests interrupts{scheduler};
  LcdController lcd{scheduler, clocks, interrupts, diagnostics,
                    [this](std::uint32_t addr, void* dst, std::size_t size) { return read_ram(addr, dst, size); }};
  std::vector<Picos> power_changes;
  // Not zero, so a scan position or frame end wrongly counted from board time 0 would show up.
  const Picos start = 5 * kPicosPerMilli;
};

TEST_F(LcdControllerTest, LineCounterCountsDownOverTheActiveLinesOfEachFrame) {
  start_video();
  struct Case {
    unsigned line;  // of the frame, from the start of vertical sync
    unsigned linecnt, vstatus;
  } cases[] = {
      {0, 239, 0},   {5, 239, 0}, {6, 239, 1}, {18, 239, 1}, {19, 239, 2},  {20, 238, 2},
      {138, 120, 2}, {258, 0, 2}, {259, 0, 3}, {263, 0, 3},  {264, 239, 0}, {264 + 20, 238, 2},
  };
  for (const Case& c : cases) {
    scheduler.advance_to(at_cycles(c.line * kLineCycles + 14 * 100));  // 100 VCLK into the line: active part
    EXPECT_EQ(linecnt(), c.linecnt) << "line " << c.line << " at " << format_time(scheduler.now());
    const std::uint32_t con5 = lcd.read(LC::LCDCON5, 4);
    EXPECT_EQ(con5 >> 15 & 3, c.vstatus) << "VSTATUS in line " << c.line;
    EXPECT_EQ(con5 >> 13 & 3, 2u) << "HSTATUS 100 VCLK into a line should be active";
    EXPECT_EQ(con5 & 0x1FFF, kLcdcon5) << "control bits of LCDCON5";
  }
  EXPECT_EQ(cycles_to_picos(kFrameCycles, clocks.hclk), 12'972'960'000u) << "a frame should take 12.97296 ms";
  EXPECT_TRUE(diagnostics.mistakes().empty()) << diagnostics.mistakes().front();
}

TEST_F(LcdControllerTest, VideoOffTakesEffectAtTheEndOfTheFrame) {
  start_video();
  EXPECT_TRUE(lcd.video_on());
  EXPECT_EQ(power_changes, std::vector<Picos>{start}) << "PWREN is set: the power pin goes active with the scan";
  scheduler.advance_to(at_cycles(kFrameCycles + 100 * kLineCycles));
  video(false);
  EXPECT_EQ(lcd.read(LC::LCDCON1, 4) & 1u, 0u) << "ENVID reads back as written";
  EXPECT_TRUE(lcd.video_on()) << "the scan should finish the frame";
  EXPECT_EQ(linecnt(), 239u - 81u);
  scheduler.advance_to(at_cycles(2 * kFrameCycles) - 1);
  EXPECT_TRUE(lcd.video_on());
  scheduler.advance_to(at_cycles(2 * kFrameCycles));
  EXPECT_FALSE(lcd.video_on());
  EXPECT_EQ(linecnt(), 0u) << "LINECNT reads 0 with the controller off";
  EXPECT_EQ(power_changes, (std::vector<Picos>{start, at_cycles(2 * kFrameCycles)}));
  EXPECT_FALSE(picture(false).empty());

  video(true);  // a new scan starts at once; switching off and on within a frame keeps it going
  scheduler.advance_to(scheduler.now() + kPicosPerMilli);
  video(false);
  video(true);
  // More than two frame lengths, so a stop left pending by the brief switch-off would have taken
  // effect by now.
  scheduler.advance_to(scheduler.now() + 30 * kPicosPerMilli);
  EXPECT_TRUE(lcd.video_on());
}

// The expected level is (video and PWREN) XOR INVPWREN. With the inversion set, the pin is
// therefore high while video is off.
TEST_F(LcdControllerTest, PowerEnablePinFollowsScanPwrenAndPolarity) {
  struct Case {
    bool video, pwren, invpwren, level;
  } cases[] = {
      {false, true, false, false}, {true, true, false, true}, {true, false, false, false},
      {true, true, true, false},   {false, true, true, true}, {true, false, true, true},
  };
  for (const Case& c : cases) {
    Scheduler s;
    Diagnostics d{s};
    // A new controller and scheduler for each case, so no scan or pin level carries over from the
    // case before.
    LcdController controller{s, clocks, interrupts, d, [](std::uint32_t, void*, std::size_t) { return true; }};
    controller.write(LC::LCDCON5, 4, (c.pwren ? 1u << 3 : 0) | (c.invpwren ? 1u << 5 : 0));
    controller.write(LC::LCDCON1, 4, kLcdcon1 | (c.video ? 1u : 0));
    EXPECT_EQ(controller.power_enable_output(), c.level)
        << "video " << c.video << " PWREN " << c.pwren << " INVPWREN " << c.invpwren;
  }
}

TEST_F(LcdControllerTest, FrameInterruptIsRaisedAtEachFrameEndOnlyWhenUnmasked) {
  start_video();
  EXPECT_EQ(scheduler.next_event_time(), kNever) << "masked frame interrupt: no per-frame board events";
  scheduler.advance_to(at_cycles(kFrameCycles) - 1);
  EXPECT_EQ(lcd.read(LC::LCDSRCPND, 4), 0u);
  scheduler.advance_to(at_cycles(kFrameCycles));
  EXPECT_EQ(lcd.read(LC::LCDSRCPND, 4), 2u) << "the source bit is set at frame end even while masked";
  EXPECT_EQ(lcd.read(LC::LCDINTPND, 4), 0u);
  EXPECT_TRUE(interrupts.times_of(INT_LCD).empty());

  // Clears the first frame's source bit before unmasking. The requests expected below begin with
  // the end of the second frame, so unmasking must not raise one for a frame already past.
  lcd.write(LC::LCDSRCPND, 4, 2);
  lcd.write(LC::LCDINTMSK, 4, 1);  // frame interrupt unmasked, FIFO interrupt masked
  scheduler.advance_to(at_cycles(4 * kFrameCycles));
  EXPECT_EQ(interrupts.times_of(INT_LCD), (std::vector<Picos>{at_cycles(2 * kFrameCycles), at_cycles(3 * kFrameCycles),
                                                              at_cycles(4 * kFrameCycles)}));
  EXPECT_EQ(lcd.read(LC::LCDINTPND, 4), 2u);
  lcd.write(LC::LCDINTPND, 4, 2);
  EXPECT_EQ(lcd.read(LC::LCDINTPND, 4), 0u) << "writing 1 should clear LCDINTPND";
  EXPECT_EQ(lcd.read(LC::LCDSRCPND, 4), 2u) << "LCDSRCPND is cleared separately";

  lcd.write(LC::LCDINTMSK, 4, 3);
  EXPECT_EQ(scheduler.next_event_time(), kNever) << "masking again should drop the per-frame event";
}

TEST_F(LcdControllerTest, PictureIsTheFrameBufferInScreenOrder) {
  pixel(0, 0, 0xF800);
  pixel(1, 0, 0x07E0);
  pixel(2, 0, 0x001F);
  pixel(319, 239, 0xFFFF);
  pixel(30, 56, 0x07FF);
  start_video();
  const auto rgb = picture();
  EXPECT_EQ(rgb[0], 0xFF0000u) << "(0,0) red";
  EXPECT_EQ(rgb[1], 0x00FF00u) << "(1,0) green: with HWSWP the lower half-word is shown first";
  EXPECT_EQ(rgb[2], 0x0000FFu) << "(2,0) blue";
  EXPECT_EQ(rgb[3], 0u);
  EXPECT_EQ(rgb[56 * 320 + 30], 0x00FFFFu) << "(30,56) cyan";
  EXPECT_EQ(rgb[239 * 320 + 319], 0xFFFFFFu) << "(319,239) white";

  lcd.write(LC::LCDCON5, 4, kLcdcon5 & ~1u);  // no half-word swap: the upper half-word first
  auto swapped = picture();
  EXPECT_EQ(swapped[0], 0x00FF00u);
  EXPECT_EQ(swapped[1], 0xFF0000u);

  // HWSWP is set again here, so pixel 0 is 0xF800 once more. Read as 5:5:5:I, its red is 31 x 2 +
  // 0 = 62 of 63, which scales to 0xFB.
  lcd.write(LC::LCDCON5, 4, (kLcdcon5 & ~(1u << 11)) | (1u << 7));  // 5:5:5:I and inverted video data
  const auto inverted = picture();
  EXPECT_EQ(inverted[0], 0xFFFFFFu ^ 0xFB0000u) << "5:5:5:I red with intensity 0 is 62 of 63, inverted";
  EXPECT_EQ(inverted[4], 0xFFFFFFu) << "black inverted";

  lcd.write(LC::LCDCON5, 4, kLcdcon5);
  lcd.write(LC::TPAL, 4, (1u << 24) | 0x123456);
  EXPECT_EQ(picture()[1000], 0x123456u) << "the temporary palette colour replaces the frame";
}

TEST_F(LcdControllerTest, VirtualScreenStrideAndBankWrap) {
  // 320-pixel window of a 640-pixel-wide virtual screen (PAGEWIDTH 320, OFFSIZE 320).
  pixel(0, 1, 0x001F);  // 640 bytes in: the right half of virtual row 0, outside the window
  // The screen's row 1 starts 640 half-words in, which is y = 2 for pixel(). If OFFSIZE were
  // ignored, the blue pixel above would appear there instead of this red one.
  pixel(0, 2, 0xF800);  // 1280 bytes in: virtual row 1
  program_panel();
  lcd.write(LC::LCDSADDR3, 4, 320u << 11 | 320u);
  // The frame end must count the full stride, 640 half-words a line, not the visible 320. The mask
  // removes the bank bits that kSaddr1 carries.
  lcd.write(LC::LCDSADDR2, 4, (kSaddr1 + 640 * 240) & 0x1FFFFF);
  video(true);
  auto rgb = picture();
  EXPECT_EQ(rgb[320], 0xFF0000u) << "row 1 should start 640 half-words after row 0";
  EXPECT_TRUE(diagnostics.mistakes().empty()) << diagnostics.mistakes().front();
  video(false);
  // 20 ms exceeds the 12.97 ms frame, so the scan has stopped and the next video(true) starts a
  // new one, with the set-up checked again.
  scheduler.advance_to(scheduler.now() + 20 * kPicosPerMilli);

  // A frame that starts 100 lines before the end of the bank wraps to the bank's start.
  const std::uint32_t near_end = kRamBase + kRamSize - 100 * 640;
  pixel(5, 0, 0x07E0, kRamBase);
  lcd.write(LC::LCDSADDR3, 4, kSaddr3);
  lcd.write(LC::LCDSADDR1, 4, (near_end >> 22) << 21 | ((near_end >> 1) & 0x1FFFFF));
  // The end address wraps in 21 bits as well: 0x1F8300 + 0x12C00 becomes 0xAF00. Without the mask
  // it would not fit the register field.
  lcd.write(LC::LCDSADDR2, 4, ((near_end >> 1) + 76800) & 0x1FFFFF);
  video(true);
  rgb = picture();
  EXPECT_EQ(rgb[100 * 320 + 5], 0x00FF00u) << "line 100 should come from the start of the bank";
  ASSERT_EQ(diagnostics.mistakes().size(), 1u);
  EXPECT_NE(diagnostics.mistakes()[0].find("crosses a 4 MB bank boundary"), std::string::npos);
}

TEST_F(LcdControllerTest, UnmodelledModesAreReportedOnceAndGiveNoPicture) {
  program_panel();
  lcd.write(LC::LCDCON1, 4, (kLcdcon1 & ~0x1Eu) | (0b1011u << 1) | 1u);  // 8 bpp palettised TFT
  EXPECT_TRUE(lcd.video_on()) << "the scan runs in any TFT mode";
  const auto rgb = picture(false);
  EXPECT_TRUE(std::all_of(rgb.begin(), rgb.end(), [](std::uint32_t p) { return p == 0; }));
  lcd.write(LC::LCDCON1, 4, (kLcdcon1 & ~0x1Eu) | (0b1011u << 1));
  scheduler.advance_to(scheduler.now() + 20 * kPicosPerMilli);
  // Starts a second scan in the same mode, to show that the colour depth is not reported again.
  lcd.write(LC::LCDCON1, 4, (kLcdcon1 & ~0x1Eu) | (0b1011u << 1) | 1u);
  video(false);
  scheduler.advance_to(scheduler.now() + 20 * kPicosPerMilli);
  for (int i = 0; i < 2; ++i) {
    lcd.write(LC::LCDCON1, 4, (kLcdcon1 & ~0x60u) | (1u << 5) | 1u);  // STN 8-bit single scan
    EXPECT_FALSE(lcd.video_on()) << "no scan runs in an STN mode";
  }
  EXPECT_TRUE(diagnostics.mistakes().empty()) << diagnostics.mistakes().front();
  ASSERT_EQ(diagnostics.not_modelled().size(), 2u);
  EXPECT_NE(diagnostics.not_modelled()[0].find("BPPMODE 1011 is not decoded"), std::string::npos);
  EXPECT_NE(diagnostics.not_modelled()[1].find("STN panel modes"), std::string::npos) << diagnostics.not_modelled()[1];
}

// Each case starts from a reset, correctly programmed panel and must give exactly one message, of
// the expected kind.
TEST_F(LcdControllerTest, GuestMistakesAndWhatIsNotModelledAreReported) {
  struct Case {
    std::function<void()> access;
    bool then_start_video;  // the frame set-up is checked when the scan starts
    const char* expected;
    Notice notice = Notice::GuestMistake;
  } cases[] = {
      {[this] { lcd.write(LC::LCDCON1, 2, 0); }, false, "LCDCON1 (+0x00): 2-byte access, register is 4-byte"},
      {[this] { lcd.read(0x64, 4); }, false, "4-byte read at unknown offset +0x64"},
      {[this] { lcd.write(LC::LCDSADDR2, 4, 0x12C17); }, true,
       "LCDBASEL 0x00012C17 does not mark the end of the frame"},
      {[this] {
         lcd.write(LC::LCDSADDR3, 4, 319);
         // LCDBASEL is matched to the 319 half-word stride, so that only the PAGEWIDTH message
         // appears and not the frame end one too.
         lcd.write(LC::LCDSADDR2, 4, 0x18 + 319 * 240);
       },
       true, "PAGEWIDTH 319 half-words, but a line has 320 pixels"},
      {[this] { lcd.write(LC::LCDINTMSK, 4, 2); }, false, "the FIFO interrupt is not modelled", Notice::NotModelled},
      {[this] { lcd.write(LC::TCONSEL, 4, 1); }, false, "LPC3600 timing-controller mode is not modelled",
       Notice::NotModelled},
      {[this] {
         video(true);
         lcd.write(LC::LCDCON2, 4, kLcdcon2 + 1);
       },
       false, "LCDCON2: panel timing changed while video is on"},
  };
  for (const Case& c : cases) {
    lcd.reset();
    diagnostics.clear();
    program_panel();
    c.access();
    if (c.then_start_video) video(true);
    const std::vector<std::string>& kept =
        c.notice == Notice::NotModelled ? diagnostics.not_modelled() : diagnostics.mistakes();
    ASSERT_EQ(diagnostics.mistakes().size() + diagnostics.not_modelled().size(), 1u) << c.expected;
    ASSERT_EQ(kept.size(), 1u) << c.expected << ": not reported as " << notice_label(c.notice);
    EXPECT_NE(kept[0].find(c.expected), std::string::npos) << kept[0];
    video(false);
    // Lets a scan started by this case run out before the next case resets the controller.
    scheduler.advance_to(scheduler.now() + 20 * kPicosPerMilli);
  }
  lcd.write(0x400 + 4 * 17, 4, 0x1234F81F);
  EXPECT_EQ(lcd.read(0x400 + 4 * 17, 4), 0xF81Fu) << "palette entries are 16 bits";
}

}  // namespace
}  // namespace vboard
