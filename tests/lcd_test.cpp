// The LCD module of the real firmware on the virtual board: the start-up pattern as the panel
// shows it and as LCD_BUFFER holds it after a real boot, the controller and pin set-up, the
// video, power and view-port switches called by symbol, the two console-driven LCD tests, the
// PNG the command line writes, and what Lcd_TFT_Init costs in instructions.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chip_registers.hpp"
#include "lcd_board.hpp"

namespace vboard {
namespace {

using lcd::Pixel;
using lcd::text;

using namespace chip;

// LCDCON1
constexpr std::uint32_t kEnvid = 1u << 0;
// LINECNT starts at bit 18, just above these fields, so the mask also removes the part of LCDCON1
// that changes while a frame is scanned. ENVID, bit 0, is left out because the tests check it
// separately.
constexpr std::uint32_t kControlFields = 0x0003FFFE;       // CLKVAL, MMODE, PNRMODE, BPPMODE (bits 17:1)
constexpr std::uint32_t kLinecntAndReserved = 0xFFFC0000;  // bits 31:18
// Ten bits are kept, so bits 31:28 drop out of the result. The value changes as the frame is
// scanned, so two reads of LCDCON1 may give different counts even when nothing has been programmed
// in between.
std::uint32_t linecnt(std::uint32_t lcdcon1) { return (lcdcon1 >> 18) & 0x3FF; }
// LCDCON5
constexpr std::uint32_t kLcdcon5ControlBits = 0x1FFF;  // bits 16:13 are the scan status
constexpr std::uint32_t kPwren = 1u << 3, kInvpwren = 1u << 5;
// GPG4, the panel's power enable
constexpr unsigned kGpg4 = 4;
// A value for one two-bit field of GPGCON, so it must be shifted by 2 * kGpg4 = 8 before it is
// compared with the register: 3 << 8 is 0x300.
constexpr std::uint32_t kGpg4FunctionLcdPwren = 3;
// CPSR
constexpr std::uint32_t kIrqFiqDisabled = kCpsrIrqDisable | kCpsrFiqDisable;

// At worst a change is made just after a frame has begun: the rest of that frame and one whole
// frame after it take about 25.94 ms, which fits into these 30 ms. A shorter wait could look at a
// frame begun under the old setting.
constexpr Picos kTwoFrames = 30 * kPicosPerMilli;  // a frame lasts about 12.97 ms at HCLK 100 MHz

// The bytes [first, end) the controller fetches a frame from, as LCDSADDR1 and LCDSADDR2 say:
// LCDBANK holds address bits 30:22, LCDBASEU and LCDBASEL bits 21:1.
struct Window {
  std::uint32_t first, end;
};
// Both ends take their bank from LCDSADDR1, so a window cannot describe a frame that crosses a 4
// MB boundary. For a buffer at 0x30100000, LCDSADDR1 is 0x18080000: the bank is 0xC0 << 22 =
// 0x30000000 and LCDBASEU 0x80000 doubles to 0x100000. LCDBASEL is 76800 half-words more, 0x92C00,
// which gives the end 0x30125800, 153600 bytes after the start.
Window window(std::uint32_t lcdsaddr1, std::uint32_t lcdsaddr2) {
  const std::uint32_t bank = (lcdsaddr1 >> 21 & 0x1FF) << 22;
  return {bank | (lcdsaddr1 & 0x1FFFFF) << 1, bank | (lcdsaddr2 & 0x1FFFFF) << 1};
}

std::string text(const Window& w) { return "[" + hex(w.first, 8) + ", " + hex(w.end, 8) + ")"; }

// The latest pin-timeline event that starts with `what` ("LCD video": "LCD video on" or off).
std::string last_event_of(const Harness& board, const std::string& what) {
  // The search runs from the newest event backwards, and an event from long before the current
  // step matches too. The result therefore tells the present state of the video or the power, not
  // that the last step changed it.
  const auto& timeline = board.timeline();
  const auto found = std::find_if(timeline.rbegin(), timeline.rend(),
                                  [&](const TimelineEvent& e) { return e.what.starts_with(what); });
  // With no match the text begins with "no", so a comparison with "LCD video on" fails and its
  // message says that the event is absent.
  return found == timeline.rend() ? "no \"" + what + "\" event" : found->what;
}

// ---- The start-up pattern and set-up after a real boot ------------------------------------

class LcdStartUp : public lcd::BootedBoard {};

struct NamedPixel {
  int x, y;
  std::uint16_t colour;
  const char* why;
};

// The coordinates and colours are written out by hand and do not come from lcd::startup_pattern(),
// so this test also guards the oracle that the whole-screen comparisons rely on. The tests of this
// suite only read the board, which lets them share one boot in any order.
TEST_F(LcdStartUp, PatternPixelsOnThePanelAndInTheBuffer) {
  // The samples have to keep clear of the diagonals. In column 30 these pass through rows 25 and
  // 215, because 18 columns from the corner the walk has moved 18 * 216 / 296 = 13.1, so 13 rows.
  // In column 159 they are at rows 119 and 121, which leaves (159, 120) yellow. Check this before
  // adding a point inside the bars.
  std::vector<NamedPixel> pixels = {
      {0, 0, lcd::kBlack, "top-left corner of the screen"},
      {319, 0, lcd::kBlack, "top-right corner of the screen"},
      {0, 239, lcd::kBlack, "bottom-left corner of the screen"},
      {319, 239, lcd::kBlack, "bottom-right corner of the screen"},
      {5, 5, lcd::kBlack, "outer margin"},
      {20, 20, lcd::kBlack, "inside the black area, above and left of the bars"},
      {12, 12, lcd::kBlack, "corner of the black area"},
      {308, 228, lcd::kBlack, "corner of the black area"},
      {12, 228, lcd::kBlack, "corner of the black area"},
      {308, 12, lcd::kBlack, "corner of the black area"},
      {30, 23, lcd::kBlack, "the row above the bars"},
      {23, 30, lcd::kBlack, "the column left of the bars"},
      {24, 30, lcd::kBlue, "the bars' first column"},
      {296, 30, lcd::kBlue, "the bars' last column"},
      {297, 100, lcd::kBlack, "the column right of the bars"},
      {30, 24, lcd::kBlue, "first row of the blue bar"},
      {30, 30, lcd::kBlue, "blue bar"},
      {30, 55, lcd::kBlue, "last blue row"},
      {30, 56, lcd::kGreen, "row 56, shared by the blue and green bars, drawn green last"},
      {30, 87, lcd::kGreen, "last green row"},
      {30, 88, lcd::kRed, "first red row"},
      {30, 119, lcd::kRed, "last red row"},
      {30, 120, lcd::kYellow, "first yellow row"},
      {30, 151, lcd::kYellow, "last yellow row"},
      {30, 152, lcd::kMagenta, "first magenta row"},
      {30, 183, lcd::kMagenta, "last magenta row"},
      {30, 184, lcd::kCyan, "first cyan row"},
      {30, 216, lcd::kCyan, "row 216: the cyan bar is one row taller"},
      {30, 217, lcd::kBlack, "the row below the bars"},
      {160, 120, lcd::kBlack, "centre, where the diagonals and column 160 cross"},
      {159, 120, lcd::kYellow, "beside the centre"},
  };
  // Both ends are included, so this adds 193 pixels: the six bars reach from row 24 to row 24 + 6
  // * 32 = 216. Row 120 is already in the list as the centre, and checking it twice does no harm.
  for (int y = 24; y <= 216; ++y) pixels.push_back({160, y, lcd::kBlack, "column 160 over the bars"});

  // The buffer and the panel are each read once before the loop, so every named pixel is judged on
  // the same copy and the whole frame is not fetched again for each entry.
  const lcd::Buffer buffer = lcd::read_buffer(board());
  const Picture panel = lcd::read_panel(board());
  for (const NamedPixel& p : pixels) {
    EXPECT_EQ(hex(buffer[{p.x, p.y}], 4), hex(p.colour, 4))
        << "LCD_BUFFER at " << text(Pixel{p.x, p.y}) << ", " << p.why;
    // The panel holds 8 bits per component, so the expected colour is widened first: yellow 0xFFE0
    // has red 31, green 63 and blue 0, and becomes 0xFFFF00. Comparing the hex texts makes a
    // failure readable.
    EXPECT_EQ(hex(lcd::pixel_at(panel, {p.x, p.y}), 6), hex(lcd::panel_colour(p.colour), 6))
        << "the panel at " << text(Pixel{p.x, p.y}) << ", " << p.why;
  }
}

// The two comparisons separate the causes of a failure. A wrong buffer points to the drawing
// routines, while a right buffer with a wrong panel points to the controller, its addresses or the
// pins.
TEST_F(LcdStartUp, WholeScreenIsThePattern) {
  const lcd::Buffer pattern = lcd::startup_pattern();
  EXPECT_EQ(lcd::differences(lcd::read_buffer(board()), pattern, 4), "") << "LCD_BUFFER after the boot";
  EXPECT_EQ(lcd::differences(lcd::read_panel(board()), lcd::as_panel(pattern), 6), "") << "the panel after the boot";
}

TEST_F(LcdStartUp, ControllerAndPinsAreProgrammedForThePanel) {
  const std::uint32_t buffer = board().symbol("LCD_BUFFER");
  // The expected LCDSADDR2 is built from the LCDSADDR1 actually read. If the start address is
  // wrong, only its own row fails, and the LCDSADDR2 row still tells whether the frame has the
  // right length.
  const std::uint32_t lcdsaddr1 = board().read_register(LCDSADDR1);
  struct Expected {
    RegisterAddress address;
    std::uint32_t mask, value;
    const char* meaning;
  };
  // The masks leave out what a boot does not fix: 0x3FFFF drops LINECNT from LCDCON1, and the
  // LCDCON5 mask drops the scan status. Values are the listed fields put together, for example 12
  // << 24 | 239 << 14 | 4 << 6 | 5 = 0x0C3BC105 for LCDCON2. Sizes are stored less one there, so
  // 239 stands for 240 lines. LCDSADDR1 is the reverse of what window() takes apart.
  const Expected registers[] = {
      {LCDCON1, 0x3FFFF, 0x679, "CLKVAL 6, TFT, 16 bpp, ENVID 1"},
      {LCDCON2, ~0u, 0x0C3BC105, "VBPD 12, LINEVAL 239, VFPD 4, VSPW 5"},
      {LCDCON3, ~0u, 0x00413F10, "HBPD 8, HOZVAL 319, HFPD 16"},
      {LCDCON4, ~0u, 0x00000D04, "MVAL 13, HSPW 4"},
      {LCDCON5, kLcdcon5ControlBits, 0xF09, "FRM565, inverted VCLK, VLINE and VFRAME, PWREN, HWSWP"},
      {LCDSADDR1, ~0u, (buffer >> 22) << 21 | ((buffer >> 1) & 0x1FFFFF), "LCD_BUFFER's bank and bits 21:1"},
      {LCDSADDR2, ~0u, (lcdsaddr1 & 0x1FFFFF) + 76800, "LCDBASEU + 320 x 240"},
      {LCDSADDR3, ~0u, 0x140, "no offset, page width 320 half-words"},
      {LCDINTMSK, 0x3, 0x3, "frame and FIFO interrupts masked"},
      {TCONSEL, 0x7, 0x0, "LPC3600 mode and its selection bits off"},
      {TPAL, ~0u, 0x0, "no temporary palette colour"},
      {GPCUP, ~0u, 0x0, "pull-ups on"},
      {GPCCON, ~0u, 0xAAAA02A9, "GPC0 output, VCLK, VLINE, VFRAME, VM, three inputs, VD0-VD7"},
      {GPDUP, ~0u, 0x0, "pull-ups on"},
      {GPDCON, ~0u, 0xAAAAAAAA, "VD8-VD23"},
      {GPGCON, 3u << 2 * kGpg4, kGpg4FunctionLcdPwren << 2 * kGpg4, "GPG4 is LCD_PWREN"},
      {GPGUP, 1u << kGpg4, 1u << kGpg4, "GPG4 pull-up off"},
  };
  for (const Expected& r : registers)
    EXPECT_EQ(hex(board().read_register(r.address) & r.mask, 8), hex(r.value & r.mask, 8))
        << register_text(r.address) << " (bits " << hex(r.mask, 8) << "): " << r.meaning;
  const Window w = window(lcdsaddr1, board().read_register(LCDSADDR2));
  EXPECT_EQ(text(w), text(Window{buffer, buffer + lcd::kBufferBytes})) << "the frame the controller fetches";
  EXPECT_EQ(last_event_of(board(), "LCD panel power"), "LCD panel power on") << "at the end of the boot";
  EXPECT_EQ(last_event_of(board(), "LCD video"), "LCD video on") << "at the end of the boot";
  // SetUp() counts the diagnostics that exist before a test, so TearDown() reports only those
  // added during it. Mistakes made in the boot itself are therefore looked for here, and only the
  // ones about the LCD count.
  for (const std::string& mistake : board().board().diagnostics().mistakes())
    EXPECT_FALSE(mistake.starts_with("LCD")) << "the boot programmed the LCD controller wrongly: " << mistake;
  for (const std::string& gap : board().board().diagnostics().not_modelled())
    EXPECT_FALSE(gap.starts_with("LCD")) << "the boot used what the LCD model does not cover: " << gap;
}

TEST_F(LcdStartUp, FrameBufferIsTheFirstZeroInitialisedObjectInOneUncachedBank) {
  const std::uint32_t buffer = board().symbol("LCD_BUFFER");
  const std::uint32_t last = buffer + lcd::kBufferBytes - 1;
  EXPECT_EQ(buffer, board().symbol("Image$$RW_RAM1$$ZI$$Base")) << "LCD_BUFFER does not start the ZI region";
  EXPECT_EQ(buffer % 2, 0u) << "LCD_BUFFER at " << hex(buffer, 8) << " is not at an even address";
  // The address registers keep one bank for the whole frame, and window() decodes them that way.
  // The first and the last byte must therefore agree in all bits from 22 up. The last byte is used
  // and not the end, because a buffer that ends exactly on a boundary still fits.
  EXPECT_EQ(buffer >> 22, last >> 22) << "LCD_BUFFER " << hex(buffer, 8) << "-" << hex(last, 8)
                                      << " crosses a 4 MB bank boundary";
  // The translation table's section descriptors for the buffer: flat, C and B clear.
  const std::uint32_t table = board().board().cpu().cp15(2) & 0xFFFFC000;
  // A section covers 1 MB and has a four-byte descriptor at index address >> 20. The buffer's
  // 153600 bytes touch one section, or two when they straddle a boundary, and each has to be
  // checked.
  for (std::uint32_t section = buffer >> 20; section <= last >> 20; ++section) {
    const std::uint32_t descriptor = board().read32(table + 4 * section);
    EXPECT_EQ(descriptor & 3, 2u) << "the descriptor of section " << hex(section << 20, 8) << " is not a section";
    EXPECT_EQ(descriptor >> 20, section) << "section " << hex(section << 20, 8) << " is not mapped to itself";
    // Bit 3 is C and bit 2 is B. The LCD controller reads SDRAM without going through the CPU's
    // cache, so pixels held back in a cache or write buffer could be missing from the panel.
    EXPECT_EQ(descriptor & 0xC, 0u) << "section " << hex(section << 20, 8) << " of LCD_BUFFER is cached or buffered";
  }
}

// ---- Lcd_Init, the video and power switches and the view port, by symbol -------------------

class LcdControl : public lcd::BootedBoard {
 protected:
  // The accesses to the given registers while `step` runs.
  template <typename Step>
  static std::vector<IoAccess> accesses_during(Step step, const std::vector<std::uint32_t>& addresses) {
    // The accesses come back in the order they happened, reads and writes together. Filtering by
    // address keeps other registers out, such as the GPBDAT writes of the timer interrupt, so a
    // test can count and index the entries.
    board().start_trace();
    step();
    board().stop_trace();
    std::vector<IoAccess> accesses;
    for (const IoAccess& a : board().trace())
      if (std::find(addresses.begin(), addresses.end(), a.address) != addresses.end()) accesses.push_back(a);
    return accesses;
  }

  static std::uint32_t cpsr() { return board().board().cpu().cpsr(); }

  // This looks at the panel at once and does not let the board run. After switching video on, run
  // kTwoFrames first, or the panel may still show the earlier frame. It also needs an LCD_BUFFER
  // that still holds the start-up pattern.
  static void expect_the_pattern_shows(const std::string& when) {
    EXPECT_EQ(lcd::differences(lcd::read_panel(board()), lcd::as_panel(lcd::startup_pattern()), 6), "")
        << "the panel " << when;
  }
};

TEST_F(LcdControl, LcdInitProgramsThePinsThenTheControllerAndLeavesVideoOff) {
  // The boot's own start addresses serve as the expected values, since Lcd_Init must point the
  // controller at the same buffer again.
  const std::uint32_t lcdsaddr1 = board().read_register(LCDSADDR1), lcdsaddr2 = board().read_register(LCDSADDR2);
  // Bits that Lcd_Init must set or clear, changed from their reset values first: the frame
  // interrupt unmasked, both selection bits of TCONSEL set (the LPC3600 enable, bit 0, would
  // start a mode the board does not model).
  board().write_register(LCDINTMSK, 0x1);
  board().write_register(TCONSEL, board().read_register(TCONSEL) | 0x6);
  // Both registers are read back after the change, and the expected writes are derived from these
  // values: with LCDINTMSK at 1, Lcd_Init has to write 1 | 3 = 3. Had they kept the boot's values,
  // a routine that only wrote back what it read would pass too.
  const std::uint32_t intmsk = board().read_register(LCDINTMSK), tconsel = board().read_register(TCONSEL);
  const std::vector<std::uint32_t> watched = {GPCUP,     GPCCON,    GPDUP,   GPDCON,    LCDCON1,
                                              LCDCON2,   LCDCON3,   LCDCON4, LCDCON5,   LCDSADDR1,
                                              LCDSADDR2, LCDSADDR3, TPAL,    LCDINTMSK, TCONSEL};
  const std::vector<IoAccess> accesses = accesses_during([] { board().call("Lcd_Init"); }, watched);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  for (const IoAccess& a : accesses)
    if (a.is_write) writes.emplace_back(a.address, a.value);
  // The order matters as much as the values: the pins come first, and LCDCON1 gets 0x678, which is
  // the boot's 0x679 without ENVID. A register added to Lcd_Init is noticed here only if it is
  // also in `watched`.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {GPCUP, 0},
      {GPCCON, 0xAAAA02A9},
      {GPDUP, 0},
      {GPDCON, 0xAAAAAAAA},
      {LCDCON1, 0x678},
      {LCDCON2, 0x0C3BC105},
      {LCDCON3, 0x00413F10},
      {LCDCON4, 0xD04},
      {LCDCON5, 0xF09},
      {LCDSADDR1, lcdsaddr1},
      {LCDSADDR2, lcdsaddr2},
      {LCDSADDR3, 0x140},
      {LCDINTMSK, intmsk | 3},
      {TCONSEL, tconsel & ~7u},
      {TPAL, 0},
  };
  // Joining the writes into one text lets a single comparison cover address, value, order and
  // number, and a failure shows both whole sequences.
  std::string seen, wanted;
  for (const auto& [address, value] : writes) seen += " " + register_text(address) + "=" + hex(value, 8);
  for (const auto& [address, value] : expected) wanted += " " + register_text(address) + "=" + hex(value, 8);
  EXPECT_EQ(seen, wanted) << "the register writes of Lcd_Init, in order";

  EXPECT_EQ(board().read_register(LCDCON1) & kEnvid, 0u) << "ENVID after Lcd_Init";
  board().run_for(kTwoFrames);
  EXPECT_EQ(lcd::differences(lcd::read_panel(board()), lcd::black_panel(), 6), "")
      << "the panel two frames after Lcd_Init (video should be off)";
  // Lcd_Init leaves video off, and the suite shares its board, so video is switched on again. The
  // pattern must come back without being redrawn, which also shows that the buffer was left alone.
  board().call("Lcd_EnvidOnOff", {1});
  board().run_for(kTwoFrames);
  expect_the_pattern_shows("after Lcd_Init and Lcd_EnvidOnOff(1)");
}

TEST_F(LcdControl, EnvidOnOffStopsVideoForAnyValueButOneKeepingTheControlFields) {
  // The values 2 and -1 tell a test for exactly 1 from a test for non-zero: either would switch
  // video on if the routine accepted every value but 0.
  for (const int onoff : {0, 2, -1}) {
    const std::string what = "Lcd_EnvidOnOff(" + std::to_string(onoff) + ")";
    const std::vector<IoAccess> off =
        accesses_during([&] { board().call("Lcd_EnvidOnOff", {static_cast<std::uint32_t>(onoff)}); }, {LCDCON1});
    // The count is asserted, not just expected, because the lines below index both entries.
    ASSERT_EQ(off.size(), 2u) << what << ": accesses to LCDCON1 (a read, then a write)";
    ASSERT_TRUE(!off[0].is_write && off[1].is_write) << what << ": LCDCON1 is not read, then written";
    // The expected write comes from the value the routine itself read, since LINECNT may have
    // moved on since any earlier read. For example, 0x03BC0679, with LINECNT at 239, must be
    // written back as 0x678.
    EXPECT_EQ(hex(off[1].value, 8), hex(off[0].value & kControlFields, 8))
        << what << ": LCDCON1 read as " << hex(off[0].value, 8)
        << " was not written back with bits 17:1 kept and ENVID and bits 31:18 cleared";
    EXPECT_EQ(off[1].value & kLinecntAndReserved, 0u) << what << ": bits 31:18 written";
    board().run_for(kTwoFrames);
    EXPECT_EQ(last_event_of(board(), "LCD video"), "LCD video off") << "two frames after " << what;
    EXPECT_EQ(lcd::differences(lcd::read_panel(board()), lcd::black_panel(), 6), "")
        << "the panel two frames after " << what;

    const std::vector<IoAccess> on = accesses_during([] { board().call("Lcd_EnvidOnOff", {1}); }, {LCDCON1});
    ASSERT_EQ(on.size(), 2u) << "Lcd_EnvidOnOff(1) after " << what << ": accesses to LCDCON1";
    // Switching on is held to a different rule than switching off: everything that was read goes
    // back unchanged with bit 0 added, so bits 31:18 are not expected to be cleared here.
    EXPECT_EQ(hex(on[1].value, 8), hex(on[0].value | kEnvid, 8)) << "Lcd_EnvidOnOff(1) after " << what;
    board().run_for(kTwoFrames);
    expect_the_pattern_shows("two frames after Lcd_EnvidOnOff(1) followed " + what);
  }
}

TEST_F(LcdControl, PowerEnableMakesGpg4ThePowerEnableAndSetsItsEnableAndPolarity) {
  struct PowerCase {
    int invpwren, pwren;
  };
  // The start-up's own setting last, so that the panel is left as the boot left it.
  for (const PowerCase c : {PowerCase{1, 0}, PowerCase{1, 1}, PowerCase{0, 0}, PowerCase{0, 1}}) {
    const std::string what = "Lcd_PowerEnable(" + std::to_string(c.invpwren) + ", " + std::to_string(c.pwren) + ")";
    // GPG4 an input with its pull-up on, as if nothing had set it up.
    board().write_register(GPGCON, board().read_register(GPGCON) & ~(3u << 2 * kGpg4));
    board().write_register(GPGUP, board().read_register(GPGUP) & ~(1u << kGpg4));
    // The other control bits are noted before each call. With the boot's LCDCON5 of 0xF09 this
    // gives 0xF01, so the case (1, 1) must end at 0xF29 and the last case, (0, 1), at 0xF09 again.
    const std::uint32_t other_lcdcon5 = board().read_register(LCDCON5) & kLcdcon5ControlBits & ~(kPwren | kInvpwren);
    board().call("Lcd_PowerEnable", {static_cast<std::uint32_t>(c.invpwren), static_cast<std::uint32_t>(c.pwren)});
    EXPECT_EQ(board().read_register(GPGCON) >> 2 * kGpg4 & 3, kGpg4FunctionLcdPwren) << what << ": GPG4's function";
    // A set bit in GPGUP switches the pull-up off, so non-zero is the wanted result.
    EXPECT_NE(board().read_register(GPGUP) & 1u << kGpg4, 0u) << what << ": GPG4's pull-up is on";
    EXPECT_NE(board().read_register(GPGDAT) & 1u << kGpg4, 0u) << what << ": GPGDAT bit 4";
    const std::uint32_t lcdcon5 = board().read_register(LCDCON5) & kLcdcon5ControlBits;
    EXPECT_EQ((lcdcon5 & kPwren) != 0, c.pwren == 1) << what << ": PWREN in LCDCON5 " << hex(lcdcon5, 8);
    EXPECT_EQ((lcdcon5 & kInvpwren) != 0, c.invpwren == 1) << what << ": INVPWREN in LCDCON5 " << hex(lcdcon5, 8);
    EXPECT_EQ(lcdcon5 & ~(kPwren | kInvpwren), other_lcdcon5) << what << ": other LCDCON5 bits changed";
  }
  expect_the_pattern_shows("after Lcd_PowerEnable(0, 1)");
}

TEST_F(LcdControl, MoveViewPortToTheOriginWaitsForAnActiveLineAndEnablesInterrupts) {
  const std::uint32_t lcdsaddr1 = board().read_register(LCDSADDR1), lcdsaddr2 = board().read_register(LCDSADDR2);
  // Into the part of the frame where the line counter reads 0 (last line, front porch).
  for (Picos waited = 0; linecnt(board().read_register(LCDCON1)) != 0 && waited < kTwoFrames;
       waited += 10 * kPicosPerMicro)
    board().run_for(10 * kPicosPerMicro);
  // The call has to begin while the counter reads 0, or the routine would have nothing to wait for
  // and the check on its polling would prove nothing. The search above moves in steps of 10
  // microseconds and gives up after 30 ms.
  ASSERT_EQ(linecnt(board().read_register(LCDCON1)), 0u) << "the line counter never read 0 during two frames";

  // IRQ and FIQ are masked on purpose beforehand. Finding them enabled after the call then shows
  // that Lcd_MoveViewPort enabled them, and not that they had been on all along.
  board().call("SET_IF");
  ASSERT_EQ(cpsr() & kIrqFiqDisabled, kIrqFiqDisabled) << "SET_IF did not mask IRQ and FIQ";
  const std::vector<IoAccess> accesses = accesses_during(
      [] {
        board().call("Lcd_MoveViewPort", {0, 0});
      },
      {LCDCON1, LCDSADDR1, LCDSADDR2});
  EXPECT_EQ(cpsr() & kIrqFiqDisabled, 0u) << "Lcd_MoveViewPort(0, 0) returned with IRQ or FIQ masked";

  std::vector<std::uint32_t> polls;  // LCDCON1 reads before the first address write
  std::vector<IoAccess> writes;
  // Reads are collected only until the first write, so polls.back() is the line count on which the
  // routine decided to go ahead. A write to LCDCON1 would land in `writes` as well and break the
  // count of two.
  for (const IoAccess& a : accesses) {
    if (a.is_write)
      writes.push_back(a);
    else if (writes.empty())
      polls.push_back(a.value);
  }
  ASSERT_EQ(writes.size(), 2u) << "Lcd_MoveViewPort(0, 0): writes to LCDSADDR1 and LCDSADDR2";
  EXPECT_EQ(register_text(writes[0].address) + "=" + hex(writes[0].value, 8), "LCDSADDR1=" + hex(lcdsaddr1, 8));
  EXPECT_EQ(register_text(writes[1].address) + "=" + hex(writes[1].value, 8), "LCDSADDR2=" + hex(lcdsaddr2, 8));
  ASSERT_GE(polls.size(), 2u) << "Lcd_MoveViewPort(0, 0) called with LINECNT 0 did not wait for it";
  EXPECT_EQ(linecnt(polls.front()), 0u) << "the first poll of LCDCON1 (called where LINECNT reads 0)";
  EXPECT_NE(linecnt(polls.back()), 0u) << "the start addresses were written after LCDCON1 read " << hex(polls.back(), 8)
                                       << " (LINECNT 0)";
  expect_the_pattern_shows("after Lcd_MoveViewPort(0, 0)");
}

TEST_F(LcdControl, MoveViewPortNeverPointsTheControllerOutsideTheBuffer) {
  const std::uint32_t buffer = board().symbol("LCD_BUFFER");
  const Window start_up = window(board().read_register(LCDSADDR1), board().read_register(LCDSADDR2));
  ASSERT_EQ(start_up.first, buffer) << "the window at the start " << text(start_up);
  struct Origin {
    int vx, vy;
  };
  // The buffer is exactly one screen, so any origin but (0, 0) would fetch outside it: (1, 0)
  // would end 2 bytes beyond the buffer and (0, 1) 640 bytes beyond. At the int limits a product
  // such as 320 * vy no longer fits an int, so a range check made after multiplying could be
  // misled.
  const Origin origins[] = {{1, 0},       {0, 1},      {-1, 0},     {0, -1},
                            {319, 239},   {320, 240},  {-320, 240}, {INT_MAX, INT_MAX},
                            {INT_MIN, 0}, {0, INT_MIN}};
  for (const Origin o : origins) {
    const std::string what = "Lcd_MoveViewPort(" + std::to_string(o.vx) + ", " + std::to_string(o.vy) + ")";
    // The interrupts are masked again for every origin, so that the path which rejects an origin
    // is also shown to enable them before it returns.
    board().call("SET_IF");
    board().call("Lcd_MoveViewPort", {static_cast<std::uint32_t>(o.vx), static_cast<std::uint32_t>(o.vy)});
    EXPECT_EQ(cpsr() & kIrqFiqDisabled, 0u) << what << " returned with IRQ or FIQ masked";
    const Window w = window(board().read_register(LCDSADDR1), board().read_register(LCDSADDR2));
    // This is the hard rule, that the fetched range lies within the buffer and is not empty. The
    // comparison below is stricter, and is the one to change if the firmware ever accepts other
    // origins.
    EXPECT_TRUE(w.first >= buffer && w.end <= buffer + lcd::kBufferBytes && w.first < w.end)
        << what << ": the controller fetches " << text(w) << ", LCD_BUFFER is "
        << text(Window{buffer, buffer + lcd::kBufferBytes});
    // The firmware's choice: such an origin leaves the controller as it is.
    EXPECT_EQ(text(w), text(start_up)) << what << " moved the window";
  }
  board().run_for(kTwoFrames);
  expect_the_pattern_shows("after the rejected origins");
}

TEST_F(LcdControl, MoveViewPortWithVideoOffReturns) {
  const std::uint32_t lcdsaddr1 = board().read_register(LCDSADDR1), lcdsaddr2 = board().read_register(LCDSADDR2);
  board().call("Lcd_EnvidOnOff", {0});
  board().run_for(kTwoFrames);
  ASSERT_EQ(last_event_of(board(), "LCD video"), "LCD video off") << "two frames after Lcd_EnvidOnOff(0)";
  // With video off, a wait for a non-zero line count might never end. The 100 ms limit turns such
  // a hang into a failure of this call.
  board().call("Lcd_MoveViewPort", {0, 0}, 100 * kPicosPerMilli);
  EXPECT_EQ(cpsr() & kIrqFiqDisabled, 0u) << "Lcd_MoveViewPort(0, 0) with video off returned with IRQ or FIQ masked";
  EXPECT_EQ(hex(board().read_register(LCDSADDR1), 8), hex(lcdsaddr1, 8))
      << "LCDSADDR1 after Lcd_MoveViewPort(0, 0), video off";
  EXPECT_EQ(hex(board().read_register(LCDSADDR2), 8), hex(lcdsaddr2, 8))
      << "LCDSADDR2 after Lcd_MoveViewPort(0, 0), video off";
  board().call("Lcd_EnvidOnOff", {1});
  board().run_for(kTwoFrames);
  expect_the_pattern_shows("after video off, Lcd_MoveViewPort and video on");
}

// ---- The console-driven tests --------------------------------------------------------------

class LcdConsoleTests : public lcd::BootedBoard {
 protected:
  // Types `key` at board time `when`; `console_then`, when given, gets how much the console had
  // shown by then.
  static void type_at(Picos when, const std::string& key, std::size_t* console_then = nullptr) {
    // The key is captured by value because the event fires after this function has returned.
    // `console_then` is only a pointer, so the caller's variable must live until then. The size is
    // taken before typing, so output that answers the key is not included.
    board().board().scheduler().at(when, [key, console_then] {
      if (console_then) *console_then = board().console().size();
      board().type(key);
    });
  }
};

TEST_F(LcdConsoleTests, LcdTftTestPrintsItsMessagesAroundTwoKeysAndLeavesTheScreenBlack) {
  const std::size_t start = board().console().size();
  // Both keys are scheduled before the call, because Lcd_TFT_Test does not return until it has
  // them. The gap of 20 ms gives the second message time to go out, which the split of the console
  // text below relies on.
  const Picos first_key = board().now() + 20 * kPicosPerMilli, second_key = first_key + 20 * kPicosPerMilli;
  std::size_t at_first = 0, at_second = 0;
  bool black_at_first_key = false;
  type_at(first_key, "a", &at_first);
  board().board().scheduler().at(
      first_key, [&] { black_at_first_key = lcd::differences(lcd::read_buffer(board()), lcd::Buffer{}, 4).empty(); });
  type_at(second_key, "b", &at_second);
  board().call("Lcd_TFT_Test", {}, 200 * kPicosPerMilli);
  const Picos returned = board().now();
  // The time of return is saved first. The extra run then lets late output reach the console, so
  // that the check for silence after the second key can see it.
  board().run_for(console::kDrain);

  const std::string before_keys = "\r\nTest TFT LCD!\r\n\r\nDisplay Black! Press any key to continue!\r\n";
  const std::string after_first = "LCD Test Complete!\r\nPress any key to quit!\r\n";
  const std::string& console = board().console();
  EXPECT_EQ(console::escaped(console.substr(start, at_first - start)), console::escaped(before_keys))
      << "the console before the first key";
  EXPECT_EQ(console::escaped(console.substr(at_first, at_second - at_first)), console::escaped(after_first))
      << "the console between the two keys";
  EXPECT_EQ(console::escaped(console.substr(at_second)), console::escaped("")) << "the console after the second key";
  EXPECT_GT(returned, second_key) << "Lcd_TFT_Test returned at " << format_time(returned)
                                  << ", before the second key was typed at " << format_time(second_key);
  EXPECT_TRUE(black_at_first_key) << "LCD_BUFFER was not all black when the first key was typed";
  // The screen stays black for the rest of this suite, so a test added here cannot count on the
  // start-up pattern. The MoveViewPort test below checks registers and console text only.
  EXPECT_EQ(lcd::differences(lcd::read_buffer(board()), lcd::Buffer{}, 4), "") << "LCD_BUFFER after Lcd_TFT_Test";
  EXPECT_EQ(lcd::differences(lcd::read_panel(board()), lcd::black_panel(), 6), "") << "the panel after Lcd_TFT_Test";
}

TEST_F(LcdConsoleTests, MoveViewPortKeepsTheOriginAndEndsOnlyOnACarriageReturn) {
  const std::uint32_t lcdsaddr1 = board().read_register(LCDSADDR1), lcdsaddr2 = board().read_register(LCDSADDR2);
  // What the routine reads and prints, and where it points the controller.
  std::vector<IoAccess> keys_read, bytes_sent, addresses_written;
  // The hook writes to local vectors, so it has to be removed before the test ends. No assertion
  // that could leave the function early stands between setting it and clearing it.
  board().board().on_io_access = [&](const IoAccess& a) {
    if (a.address == URXH0 && !a.is_write) keys_read.push_back(a);
    if (a.address == UTXH0 && a.is_write) bytes_sent.push_back(a);
    if ((a.address == LCDSADDR1 || a.address == LCDSADDR2) && a.is_write) addresses_written.push_back(a);
  };
  // The four direction keys come first, and each must leave the origin at (0, 0). The line feed
  // and then the carriage return follow, to show that only the latter ends the routine. The keys
  // arrive 10 ms apart, from 10 ms to 60 ms after the start.
  const std::string keys = "6284\n\r";
  const Picos start = board().now();
  for (std::size_t i = 0; i < keys.size(); ++i) type_at(start + (i + 1) * 10 * kPicosPerMilli, keys.substr(i, 1));
  const std::size_t console_start = board().console().size();
  board().call("MoveViewPort", {}, 200 * kPicosPerMilli);
  board().run_for(console::kDrain);
  board().board().on_io_access = nullptr;

  const std::string header =
      "\r\n*Move the LCD view windos:\r\n press 8 is up\r\n press 2 is down\r\n press 4 is left\r\n"
      " press 6 is right\r\n press Enter to exit!\r\n";
  const std::string status = "vx=  0,vy=  0\r\n";
  const std::string printed = board().console().substr(console_start);
  ASSERT_EQ(console::escaped(printed.substr(0, header.size())), console::escaped(header)) << "MoveViewPort's header";
  std::size_t status_lines = 0;
  // The text after the header is cut into pieces of 15 characters, the length of one status line.
  // A changed coordinate, a stray byte or an unfinished last line therefore stops the test at that
  // piece.
  for (std::size_t at = header.size(); at < printed.size(); at += status.size(), ++status_lines)
    ASSERT_EQ(console::escaped(printed.substr(at, status.size())), console::escaped(status))
        << "status line " << status_lines + 1 << " of MoveViewPort";

  std::string read;
  for (const IoAccess& a : keys_read) read += static_cast<char>(a.value);
  EXPECT_EQ(console::escaped(read), console::escaped(keys)) << "the keys MoveViewPort read from URXH0";
  // This must hold before the next line picks the times by position: with six keys, index 4 is the
  // line feed and the last entry the carriage return.
  ASSERT_EQ(keys_read.size(), keys.size());
  const Picos carriage_return_read = keys_read.back().time, line_feed_read = keys_read[keys.size() - 2].time;

  // Each pass prints a status line and then writes both start addresses with their first values.
  EXPECT_EQ(addresses_written.size(), 2 * status_lines) << "start-address writes for " << status_lines << " passes";
  for (const IoAccess& a : addresses_written)
    EXPECT_EQ(hex(a.value, 8), hex(a.address == LCDSADDR1 ? lcdsaddr1 : lcdsaddr2, 8))
        << register_text(a.address) << " written at " << format_time(a.time);

  std::size_t lines_after_line_feed = 0, bytes_after_carriage_return = 0;
  for (const IoAccess& a : bytes_sent) {
    // Each status line ends in one '\n', so counting these bytes between the two key reads counts
    // the lines printed while no further key was there.
    if (a.time > line_feed_read && a.time < carriage_return_read && a.value == '\n') ++lines_after_line_feed;
    if (a.time > carriage_return_read) ++bytes_after_carriage_return;
  }
  EXPECT_GE(lines_after_line_feed, 3u) << "status lines between the line feed and the carriage return: a line feed "
                                          "must not end the test, and the line repeats without a key";
  EXPECT_EQ(bytes_after_carriage_return, 0u)
      << "bytes sent after the carriage return was read at " << format_time(carriage_return_read);
  EXPECT_EQ(hex(board().read_register(LCDSADDR1), 8), hex(lcdsaddr1, 8)) << "LCDSADDR1 after MoveViewPort";
  EXPECT_EQ(hex(board().read_register(LCDSADDR2), 8), hex(lcdsaddr2, 8)) << "LCDSADDR2 after MoveViewPort";
  EXPECT_EQ(board().board().cpu().cpsr() & kIrqFiqDisabled, 0u) << "MoveViewPort returned with IRQ or FIQ masked";
}

// ---- The picture the command line writes ----------------------------------------------------

TEST(LcdPicture, CommandLinePngOfABootShowsThePattern) {
  const std::string png_path = ::testing::TempDir() + "lcd_start_up_pattern.png";
  // A picture left by an earlier run must not pass for the result of this one.
  std::remove(png_path.c_str());
  const std::string command = std::string("'") + VBOARD_EXE + "' --boot nor '" + FIRMWARE_BIN +
                              "' --until 'the end' --lcd-png '" + png_path + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  png_image image{};
  // libpng's simplified interface needs a zeroed structure with its version set before the first
  // call.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, png_path.c_str())) << png_path << ": " << image.message;
  ASSERT_EQ(image.width, unsigned{lcd::kWidth}) << png_path;
  ASSERT_EQ(image.height, unsigned{lcd::kHeight}) << png_path;
  // The format must be set before PNG_IMAGE_SIZE is used, because the size depends on it: three
  // bytes per pixel give 320 * 240 * 3 = 230400. The asserted width and height keep the index 3 *
  // i + 2 below within that.
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << png_path << ": " << image.message;
  Picture picture = lcd::black_panel();
  for (std::size_t i = 0; i < picture.rgb.size(); ++i)
    picture.rgb[i] = std::uint32_t{rgb[3 * i]} << 16 | std::uint32_t{rgb[3 * i + 1]} << 8 | rgb[3 * i + 2];
  EXPECT_EQ(lcd::differences(picture, lcd::as_panel(lcd::startup_pattern()), 6), "") << png_path;
}

// ---- What Lcd_TFT_Init costs -----------------------------------------------------------------

// Prints the instructions Lcd_TFT_Init and its biggest part, Lcd_ClearScr, execute, with the
// timer interrupt held off so that only the routine counts. A figure, not a limit.
class LcdCost : public lcd::BootedBoard {};

TEST_F(LcdCost, InstructionsOfLcdTftInit) {
  const auto instructions_of = [](const char* routine, const std::vector<std::uint32_t>& args) {
    std::uint64_t count = 0;
    without_interrupts([&] {
      // Both readings are taken while the interrupts are already held off, so the SET_IF and WR_IF
      // calls around the step are not part of the count.
      const std::uint64_t before = board().board().cpu().instructions();
      board().call(routine, args);
      count = board().board().cpu().instructions() - before;
    });
    return count;
  };
  // Clearing comes first for a second reason: it wipes the boot's pattern, so the comparison at
  // the end passes only if Lcd_TFT_Init has drawn the whole pattern again.
  const std::uint64_t clear = instructions_of("Lcd_ClearScr", {0});
  const std::uint64_t init = instructions_of("Lcd_TFT_Init", {});
  std::printf("Lcd_TFT_Init: %llu instructions, of which Lcd_ClearScr %llu\n", static_cast<unsigned long long>(init),
              static_cast<unsigned long long>(clear));
  RecordProperty("Lcd_TFT_Init_instructions", std::to_string(init));
  RecordProperty("Lcd_ClearScr_instructions", std::to_string(clear));
  EXPECT_EQ(lcd::differences(lcd::read_buffer(board()), lcd::startup_pattern(), 4), "")
      << "LCD_BUFFER after a second Lcd_TFT_Init";
}

}  // namespace
}  // namespace vboard
