// LCD module for the board's 320 x 240 TFT panel: the frame buffer the controller scans by DMA,
// the controller and pin set-up, drawing into the buffer, the start-up colour-bar pattern and the
// two console-driven LCD tests.
#include "LCD_TFT.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "2440addr.h"
#include "2440lib.h"
#include "2440slib.h"

// The first object of the zero-initialised region (the linker script places this input section
// there): one 4 MB bank, uncached SDRAM, all black when Main starts.
__attribute__((section(".bss.lcd_buffer"))) volatile std::uint16_t LCD_BUFFER[LCD_YSIZE_TFT][LCD_XSIZE_TFT];

namespace {

constexpr std::uint32_t FRAME_BYTES = LCD_XSIZE_TFT * LCD_YSIZE_TFT * sizeof(std::uint16_t);
constexpr std::uint32_t ROW_STRIDE_BYTES = LCD_XSIZE_TFT * sizeof(std::uint16_t);
static_assert(FRAME_BYTES == 153600 && sizeof(LCD_BUFFER) == FRAME_BYTES, "the buffer is one 16 bpp screen");
static_assert(sizeof(LCD_BUFFER[0]) == ROW_STRIDE_BYTES && ROW_STRIDE_BYTES == 640,
              "a buffer row is one screen line: LCDSADDR3 has offset 0");

// Largest view-port origin whose one-screen window still lies inside LCD_BUFFER.
constexpr int VIEW_X_MAX = static_cast<int>(std::extent_v<decltype(LCD_BUFFER), 1>) - LCD_XSIZE_TFT;
constexpr int VIEW_Y_MAX = static_cast<int>(std::extent_v<decltype(LCD_BUFFER), 0>) - LCD_YSIZE_TFT;

// RGB 5:6:5 colours.
constexpr std::uint16_t BLACK = 0x0000;
constexpr std::uint16_t BLUE = 0x001F;
constexpr std::uint16_t GREEN = 0x07E0;
constexpr std::uint16_t RED = 0xF800;
constexpr std::uint16_t YELLOW = 0xFFE0;
constexpr std::uint16_t MAGENTA = 0xF81F;
constexpr std::uint16_t CYAN = 0x07FF;

// ---- Controller programming -------------------------------------------------------------

// The address fields of LCDSADDR1/2 hold address bits 21:1.
constexpr std::uint32_t M5D(std::uint32_t n) { return n & LCDSADDR1.LCDBASEU.max; }

// LCDBANK (address bits 30:22) and LCDBASEU (bits 21:1) of the window's first byte.
constexpr std::uint32_t lcdsaddr1_for(std::uint32_t start) {
  return ((start >> 22) << LCDSADDR1.LCDBANK.lsb) | M5D(start >> 1);
}
// LCDBASEL: bits 21:1 of the address just past the one-screen window.
constexpr std::uint32_t lcdsaddr2_for(std::uint32_t start) { return M5D((start + FRAME_BYTES) >> 1); }
static_assert(lcdsaddr1_for(0x30800030) == 0x18400018 && lcdsaddr2_for(0x30800030) == 0x00012C18,
              "start-address fields for the buffer at the start of the data region");

// Panel timing. VCLK = HCLK / ((CLKVAL + 1) * 2); each field below is the length minus one.
constexpr std::uint32_t CLKVAL = 6;
constexpr std::uint32_t VBPD = 12, LINEVAL = LCD_YSIZE_TFT - 1, VFPD = 4, VSPW = 5;
constexpr std::uint32_t HBPD = 8, HOZVAL = LCD_XSIZE_TFT - 1, HFPD = 16, HSPW = 4;
constexpr std::uint32_t MVAL = 13;  // used by STN panels only: no effect on this TFT

constexpr std::uint32_t LCDCON1_CONTROL_FIELDS =
    LCDCON1.CLKVAL.mask | LCDCON1.MMODE.mask | LCDCON1.PNRMODE.mask | LCDCON1.BPPMODE.mask;

constexpr std::uint32_t LCDCON1_VALUE = LCDCON1.CLKVAL.of(CLKVAL) | LCDCON1.MMODE.of(LcdVmToggle::EVERY_FRAME) |
                                        LCDCON1.PNRMODE.of(LcdPanelMode::TFT) |
                                        LCDCON1.BPPMODE.of(LcdPixelFormat::TFT_16BPP);
constexpr std::uint32_t LCDCON2_VALUE =
    LCDCON2.VBPD.of(VBPD) | LCDCON2.LINEVAL.of(LINEVAL) | LCDCON2.VFPD.of(VFPD) | LCDCON2.VSPW.of(VSPW);
constexpr std::uint32_t LCDCON3_VALUE = LCDCON3.HBPD.of(HBPD) | LCDCON3.HOZVAL.of(HOZVAL) | LCDCON3.HFPD.of(HFPD);
constexpr std::uint32_t LCDCON4_VALUE = LCDCON4.MVAL.of(MVAL) | LCDCON4.HSPW.of(HSPW);
// Half-word swap puts the pixel at the lower address on the left, so LCD_BUFFER[y][x] shows at column x.
constexpr std::uint32_t LCDCON5_VALUE = LCDCON5.FRM565.of(Lcd16BppOutput::RGB_565) | LCDCON5.INVVCLK.mask |
                                        LCDCON5.INVVLINE.mask | LCDCON5.INVVFRAME.mask | LCDCON5.PWREN.mask |
                                        LCDCON5.HWSWP.mask;
// The virtual screen is one screen wide: no offset between lines, a page of one line of half-words.
constexpr std::uint32_t OFFSIZE = 0, PAGEWIDTH = LCD_XSIZE_TFT;
constexpr std::uint32_t LCDSADDR3_VALUE = LCDSADDR3.OFFSIZE.of(OFFSIZE) | LCDSADDR3.PAGEWIDTH.of(PAGEWIDTH);
static_assert(LCDCON1_VALUE == 0x00000678 && LCDCON2_VALUE == 0x0C3BC105 && LCDCON3_VALUE == 0x00413F10 &&
                  LCDCON4_VALUE == 0x00000D04 && LCDCON5_VALUE == 0x00000F09 && LCDSADDR3_VALUE == 0x140,
              "control words for the 320 x 240 16 bpp TFT panel");

constexpr std::uint32_t LCD_FRAME_AND_FIFO_INTERRUPTS = LCDINTMSK.INT_FRSYN.mask | LCDINTMSK.INT_FICNT.mask;

// GPC: GPC0 output, GPC1-4 VCLK/VLINE/VFRAME/VM, GPC5-7 inputs, GPC8-15 VD0-7. GPD: VD8-23.
constexpr std::uint32_t GPCCON_LCD = 0xAAAA02A9;
constexpr std::uint32_t GPDCON_LCD = 0xAAAAAAAA;
constexpr auto LCD_PWREN_FUNCTION = GPGCON.pin<4>;  // GPG4
constexpr auto LCD_PWREN_PULL_UP_OFF = GPGUP.pin<4>;
constexpr auto LCD_PWREN_LEVEL = GPGDAT.pin<4>;
constexpr PinFunction GPG4_LCD_PWREN = PinFunction::SPECIAL_2;

// One frame in HCLK cycles. Every poll of LCDCON1 is at least one HCLK bus cycle, so this many
// polls outlast two frames whatever the clocks: enough for a running line counter to leave 0.
constexpr std::uint32_t LINE_VCLKS = (HSPW + 1) + (HBPD + 1) + (HOZVAL + 1) + (HFPD + 1);
constexpr std::uint32_t FRAME_LINES = (VSPW + 1) + (VBPD + 1) + (LINEVAL + 1) + (VFPD + 1);
constexpr std::uint32_t FRAME_HCLKS = (CLKVAL + 1) * 2 * LINE_VCLKS * FRAME_LINES;
constexpr std::uint32_t LINE_COUNTER_POLLS = 2 * FRAME_HCLKS;
static_assert(LINE_VCLKS == 351 && FRAME_LINES == 264, "351 VCLK per line, 264 lines per frame");

inline std::uint32_t address_of(const volatile std::uint16_t* pixel) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pixel));
}

void point_controller_at(std::uint32_t start) {
  LCDSADDR1 = lcdsaddr1_for(start);
  LCDSADDR2 = lcdsaddr2_for(start);
}

// Waits for the scan to be inside the active lines (LINECNT non-zero). A stopped scan (ENVID 0)
// cannot tear, so there is nothing to wait for; the bound keeps a controller whose counter does
// not run (clock gated) from holding the caller with interrupts masked for ever.
void wait_for_active_line() {
  for (std::uint32_t polls = 0; polls < LINE_COUNTER_POLLS; ++polls) {
    const std::uint32_t con1 = LCDCON1;
    if (LCDCON1.ENVID.in(con1) == 0 || (con1 >> LCDCON1.LINECNT.lsb) != 0) return;
  }
}

// ---- Drawing ------------------------------------------------------------------------------

// The one clipping test: negative coordinates arrive as huge unsigned values and fail it too.
[[gnu::always_inline]] inline void plot(std::uint32_t x, std::uint32_t y, std::uint16_t colour) {
  if (x < LCD_XSIZE_TFT && y < LCD_YSIZE_TFT) LCD_BUFFER[y][x] = colour;
}

// `count` (at least 1) pixels from `p` on, `stride` pixels apart, one half-word store each.
// Eight stores a pass, so that the loop costs little beside the stores; `p` moves only onto a
// pixel still to be stored. Out of line, so that it runs in registers whatever its caller holds.
[[gnu::noinline]] void store_run(volatile std::uint16_t* p, std::uint32_t count, int stride, std::uint16_t colour) {
  for (; count >= 8; p += 8 * stride) {
    p[0] = colour;
    p[stride] = colour;
    p[2 * stride] = colour;
    p[3 * stride] = colour;
    p[4 * stride] = colour;
    p[5 * stride] = colour;
    p[6 * stride] = colour;
    p[7 * stride] = colour;
    count -= 8;
    if (count == 0) return;
  }
  for (;; p += stride) {
    *p = colour;
    if (--count == 0) return;
  }
}

constexpr std::uint32_t as_unsigned(int v) { return static_cast<std::uint32_t>(v); }

// n / d for a quotient below 2^32 (n < d * 2^32), by shift and subtract in 32-bit steps: the
// line walk's one division of a 64-bit number needs no more.
std::uint32_t divide_below_2_32(std::uint64_t n, std::uint32_t d) {
  std::uint32_t remainder = static_cast<std::uint32_t>(n >> 32);
  std::uint32_t low = static_cast<std::uint32_t>(n);
  std::uint32_t quotient = 0;
  for (int bit = 0; bit < 32; ++bit) {
    const bool carry = (remainder >> 31) != 0;
    remainder = (remainder << 1) | (low >> 31);
    low <<= 1;
    quotient <<= 1;
    if (carry || remainder >= d) {
      remainder -= d;
      quotient |= 1;
    }
  }
  return quotient;
}

// The line walk along its major axis (x when `x_major`): deltas a (major) >= b (minor), error
// term e = b - a/2 at the start; after each plot, if e > 0 the minor coordinate steps and e -= a,
// then the major coordinate steps and e += b. e stays in (b - a, b], so it is kept as u = b - e in
// [0, a), which fits an unsigned word for any int end points: "e > 0" is "u < b", and a tie
// (e == 0) does not step the minor coordinate.
// Only the steps whose major coordinate is on the screen can plot anything, so the walk starts
// at the first of them (with u and the minor coordinate that many steps on) and stops after the
// last: at most one screen width or height of steps, however far off the screen the ends are.
void walk_line(bool x_major, int major_start, int minor_start, bool major_down, bool minor_down, std::uint32_t a,
               std::uint32_t b, std::uint16_t colour) {
  // Steps first to last (at most a) have their major coordinate on the screen, in unsigned
  // arithmetic: a start beyond the screen's far edge in the walk's direction reaches nothing, and
  // the distance from the start to either edge is below 2^31 + LCD_XSIZE_TFT.
  const int major_last = (x_major ? LCD_XSIZE_TFT : LCD_YSIZE_TFT) - 1;
  if (major_down ? major_start < 0 : major_start > major_last) return;
  const std::uint32_t first = major_down ? (major_start > major_last ? as_unsigned(major_start) - major_last : 0)
                                         : (major_start < 0 ? 0u - as_unsigned(major_start) : 0);
  const std::uint32_t last =
      std::min(major_down ? as_unsigned(major_start) : as_unsigned(major_last) - as_unsigned(major_start), a);
  if (first > last) return;

  const std::uint32_t major_step = major_down ? ~0u : 1u;
  const std::uint32_t minor_step = minor_down ? ~0u : 1u;
  const std::uint32_t skipped = first;  // at most a
  std::uint32_t major = as_unsigned(major_start) + major_step * skipped;
  std::uint32_t minor = as_unsigned(minor_start);
  std::uint32_t u = a / 2;
  if (skipped > 0) {
    // After i steps the minor coordinate has stepped ceil((i*b - a/2) / a) times; i*b + a < a * 2^32.
    const std::uint32_t minor_steps = divide_below_2_32(static_cast<std::uint64_t>(skipped) * b + (a - 1 - a / 2), a);
    u = a / 2 + minor_steps * a - skipped * b;  // in [0, a): the low 32 bits are enough
    minor += minor_step * minor_steps;
  }
  std::uint32_t count = last - first + 1;

  if (b == 0) {
    // Axis-parallel: the minor coordinate never steps, so what is on the screen is one run.
    const std::uint32_t minor_size = x_major ? LCD_YSIZE_TFT : LCD_XSIZE_TFT;
    if (minor >= minor_size) return;
    const int stride = (major_down ? -1 : 1) * (x_major ? 1 : LCD_XSIZE_TFT);
    store_run(x_major ? &LCD_BUFFER[minor][major] : &LCD_BUFFER[major][minor], count, stride, colour);
    return;
  }
  for (;;) {
    plot(x_major ? major : minor, x_major ? minor : major, colour);
    if (--count == 0) return;
    if (u < b) {
      minor += minor_step;
      u += a - b;
    } else {
      u -= b;
    }
    major += major_step;
  }
}

// ---- Start-up pattern -----------------------------------------------------------------------

constexpr int LCD_BLANK = 12;                                 // outer margin
constexpr int C_RIGHT = LCD_XSIZE_TFT - LCD_BLANK * 2;        // right edge column of the bars
constexpr int C_UP = LCD_XSIZE_TFT - LCD_BLANK * 2;           // same definition as C_RIGHT
constexpr int V_BLACK = (LCD_YSIZE_TFT - LCD_BLANK * 4) / 6;  // height step of one bar
static_assert(C_RIGHT == 296 && C_UP == C_RIGHT && V_BLACK == 32, "pattern geometry");

constexpr std::uint16_t BAR_COLOURS[] = {BLUE, GREEN, RED, YELLOW, MAGENTA, CYAN};

// The view-port test's instructions, printed by one Uart_Printf (at most 255 characters).
constexpr char VIEW_PORT_TEST_HEADER[] =
    "\n*Move the LCD view windos:\n"
    " press 8 is up\n"
    " press 2 is down\n"
    " press 4 is left\n"
    " press 6 is right\n"
    " press Enter to exit!\n";
static_assert(sizeof VIEW_PORT_TEST_HEADER <= 256, "the header fits one Uart_Printf");

}  // namespace

extern "C" {

void Lcd_Init() {
  GPCUP = 0x00000000;
  GPCCON = GPCCON_LCD;
  GPDUP = 0x00000000;
  GPDCON = GPDCON_LCD;

  LCDCON1 = LCDCON1_VALUE;  // ENVID 0: the scan stays off until Lcd_EnvidOnOff(1)
  LCDCON2 = LCDCON2_VALUE;
  LCDCON3 = LCDCON3_VALUE;
  LCDCON4 = LCDCON4_VALUE;
  LCDCON5 = LCDCON5_VALUE;
  point_controller_at(address_of(&LCD_BUFFER[0][0]));
  LCDSADDR3 = LCDSADDR3_VALUE;

  LCDINTMSK.set(LCD_FRAME_AND_FIFO_INTERRUPTS);  // nothing here serves an LCD interrupt
  TCONSEL.LPC3600.clear();
  TPAL = 0;
}

void Lcd_EnvidOnOff(int onoff) {
  if (onoff == 1) {
    LCDCON1.ENVID.set();
  } else {
    // Zeros land in the read-only line counter and reserved bits, which ignore them.
    LCDCON1 = LCDCON1 & LCDCON1_CONTROL_FIELDS;
  }
}

void Lcd_PowerEnable(int invpwren, int pwren) {
  LCD_PWREN_PULL_UP_OFF.set();
  LCD_PWREN_FUNCTION.write(GPG4_LCD_PWREN);
  LCD_PWREN_LEVEL.set();
  LCDCON5.PWREN.write(static_cast<std::uint32_t>(pwren));
  LCDCON5.INVPWREN.write(static_cast<std::uint32_t>(invpwren));
}

void Lcd_MoveViewPort(int vx, int vy) {
  SET_IF();
  // A window reaching outside LCD_BUFFER would make the controller fetch other memory: such an
  // origin leaves the start addresses as they are.
  if (vx >= 0 && vx <= VIEW_X_MAX && vy >= 0 && vy <= VIEW_Y_MAX) {
    wait_for_active_line();
    point_controller_at(address_of(&LCD_BUFFER[vy][vx]));
  }
  CLR_IF();
}

void PutPixel(unsigned int x, unsigned int y, unsigned int c) { plot(x, y, static_cast<std::uint16_t>(c)); }

void Lcd_ClearScr(unsigned int c) {
  store_run(&LCD_BUFFER[0][0], LCD_XSIZE_TFT * LCD_YSIZE_TFT, 1, static_cast<std::uint16_t>(c));
}

void Glib_Line(int x1, int y1, int x2, int y2, int color) {
  const bool x_down = x2 < x1;
  const bool y_down = y2 < y1;
  const std::uint32_t a = x_down ? as_unsigned(x1) - as_unsigned(x2) : as_unsigned(x2) - as_unsigned(x1);
  const std::uint32_t b = y_down ? as_unsigned(y1) - as_unsigned(y2) : as_unsigned(y2) - as_unsigned(y1);
  const auto colour = static_cast<std::uint16_t>(color);
  if (a >= b) {
    walk_line(true, x1, y1, x_down, y_down, a, b, colour);
  } else {
    walk_line(false, y1, x1, y_down, x_down, b, a, colour);
  }
}

void Glib_Rectangle(int x1, int y1, int x2, int y2, int color) {
  Glib_Line(x1, y1, x2, y1, color);
  Glib_Line(x2, y1, x2, y2, color);
  Glib_Line(x1, y2, x2, y2, color);
  Glib_Line(x1, y1, x1, y2, color);
}

void Glib_FilledRectangle(int x1, int y1, int x2, int y2, int color) {
  // Rows off the screen draw nothing, so only the screen's rows are walked.
  const int top = std::max(y1, 0);
  const int bottom = std::min(y2, LCD_YSIZE_TFT - 1);
  for (int y = top; y <= bottom; ++y) Glib_Line(x1, y, x2, y, color);
}

// The picture is l rows of h pixels, two bytes each (high byte first), placed with its top-left
// pixel at (x0, y0). Pixels off the screen are skipped without being stored, keeping later rows
// aligned with the array.
void Paint_Bmp(int x0, int y0, int h, int l, const unsigned char* bmp) {
  if (h <= 0 || l <= 0 || x0 >= LCD_XSIZE_TFT || y0 >= LCD_YSIZE_TFT) return;
  // A picture that would run past the top of the address space is no picture.
  const std::uint64_t picture_bytes = 2ull * static_cast<std::uint32_t>(h) * static_cast<std::uint32_t>(l);
  if (picture_bytes - 1 > UINTPTR_MAX - reinterpret_cast<std::uintptr_t>(bmp)) return;

  // The picture's columns and rows on the screen, [first, end), in unsigned arithmetic: a
  // coordinate left of or above the screen skips its distance from the edge (below 2^31 + 1),
  // and the screen ends within LCD_XSIZE_TFT - x0 columns (below 2^31 + 320).
  const std::uint32_t col_first = x0 < 0 ? 0u - as_unsigned(x0) : 0;
  const std::uint32_t col_end = std::min(as_unsigned(h), LCD_XSIZE_TFT - as_unsigned(x0));
  const std::uint32_t row_first = y0 < 0 ? 0u - as_unsigned(y0) : 0;
  const std::uint32_t row_end = std::min(as_unsigned(l), LCD_YSIZE_TFT - as_unsigned(y0));
  if (col_first >= col_end || row_first >= row_end) return;

  const std::uint32_t columns = col_end - col_first;
  for (std::uint32_t row = row_first; row < row_end; ++row) {
    const unsigned char* source = bmp + 2 * (row * as_unsigned(h) + col_first);
    volatile std::uint16_t* target = &LCD_BUFFER[as_unsigned(y0) + row][as_unsigned(x0) + col_first];
    for (std::uint32_t n = columns; n != 0; --n) {
      *target++ = static_cast<std::uint16_t>((source[0] << 8) | source[1]);
      source += 2;
    }
  }
}

void Lcd_TFT_Init() {
  Lcd_Init();
  LcdBkLtSet(70);
  Lcd_PowerEnable(0, 1);
  Lcd_EnvidOnOff(1);

  Lcd_ClearScr(BLACK);
  Glib_FilledRectangle(LCD_BLANK, LCD_BLANK, LCD_XSIZE_TFT - LCD_BLANK, LCD_YSIZE_TFT - LCD_BLANK, BLACK);
  // Each bar's last row is the next bar's first, so the lower bar wins the shared row.
  int top = 2 * LCD_BLANK;
  for (const std::uint16_t colour : BAR_COLOURS) {
    Glib_FilledRectangle(2 * LCD_BLANK, top, C_RIGHT, top + V_BLACK, colour);
    top += V_BLACK;
  }
  Glib_Line(LCD_BLANK, LCD_BLANK, LCD_XSIZE_TFT - LCD_BLANK, LCD_YSIZE_TFT - LCD_BLANK, BLACK);
  Glib_Line(LCD_BLANK, LCD_YSIZE_TFT - LCD_BLANK, LCD_XSIZE_TFT - LCD_BLANK, LCD_BLANK, BLACK);
  Glib_Line(LCD_XSIZE_TFT / 2, 2 * LCD_BLANK, LCD_XSIZE_TFT / 2, 2 * LCD_BLANK + 6 * V_BLACK, BLACK);
}

void Lcd_TFT_Test() {
  Uart_Printf("\nTest TFT LCD!\n");
  Lcd_ClearScr(BLACK);
  Uart_Printf("\nDisplay Black! Press any key to continue!\n");
  Uart_Getch();
  Uart_Printf(
      "LCD Test Complete!\n"
      "Press any key to quit!\n");
  Uart_Getch();
}

void MoveViewPort() {
  int vx = 0;
  int vy = 0;
  const int vd = 1;
  Uart_Printf(VIEW_PORT_TEST_HEADER);
  for (;;) {
    switch (Uart_GetKey()) {
      case '8':
        if (vy >= vd) vy -= vd;
        break;
      case '4':
        if (vx >= vd) vx -= vd;
        break;
      case '6':
        if (vx <= VIEW_X_MAX - vd) vx += vd;
        break;
      case '2':
        if (vy <= VIEW_Y_MAX - vd) vy += vd;
        break;
      case '\r': return;
      default: break;
    }
    Uart_Printf("vx=%3d,vy=%3d\n", vx, vy);
    Lcd_MoveViewPort(vx, vy);
  }
}

}  // extern "C"
