// The S3C2440 LCD controller at 0x4D000000: it fetches a frame buffer from memory by DMA and
// scans it out to a TFT panel with the programmed timing, and drives the panel's power-enable.
//
// Modelled: the TFT scan in board time from the moment ENVID goes to 1: VCLK = HCLK /
// ((CLKVAL + 1) x 2), a line of (HSPW+1) + (HBPD+1) + (HOZVAL+1) + (HFPD+1) VCLK, a frame of
// (VSPW+1) + (VBPD+1) + (LINEVAL+1) + (VFPD+1) lines, taken (with HCLK) when the scan starts.
// The line counter LINECNT (LCDCON1 bits 27:18) is loaded with LINEVAL at vertical sync, holds
// it through sync and back porch, counts down by one per active line (LINEVAL during the first,
// 0 during the last) and holds 0 through the front porch; it reads 0 while the controller is
// off. VSTATUS and HSTATUS (LCDCON5 bits 16:13) follow the same scan. Clearing ENVID stops the
// scan at the end of the current frame, as the chip does; setting it again before that keeps
// the scan going. The frame-sync interrupt: LCDSRCPND bit 1 is set as each frame ends, and
// while LCDINTMSK bit 1 is clear also LCDINTPND bit 1 with a request for INT_LCD (board events
// are scheduled only while it is unmasked; the masked source bit is brought up to date when
// read). LCD_PWREN = scanning and PWREN, inverted by INVPWREN. The picture: 16 bpp TFT
// (BPPMODE 1100) in 5:6:5 (FRM565 = 1) or 5:5:5:I, BSWP and HWSWP, INVVD, the temporary palette
// colour (TPAL), fetched from LCDSADDR1 with the line stride PAGEWIDTH + OFFSIZE and wrapping
// inside the 4 MB bank LCDBANK selects, as the chip's 21-bit address counter does.
//
// Reported once and not modelled: STN panels (no scan runs), the other TFT colour depths (no
// picture), the FIFO interrupt, the LPC3600 timing-controller mode. Reported as guest mistakes:
// timing changed while the scan runs (it takes effect at the next start), a frame buffer that
// crosses a 4 MB bank, an LCDBASEL that does not mark the end of the frame, a PAGEWIDTH that is
// not the line length. The palette RAM (+0x400..+0x7FC) holds its 16-bit entries.
#pragma once
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/scheduler.hpp"
#include "soc/picture.hpp"
#include "soc/register_block.hpp"
#include "soc/signals.hpp"

namespace vboard {

using MemoryReader = std::function<bool(std::uint32_t phys_addr, void* dst, std::size_t size)>;

namespace lcdcon1 {
VBOARD_FIELD(ENVID, 0, 1);
VBOARD_FIELD(BPPMODE, 1, 4);
VBOARD_FIELD(PNRMODE, 5, 2);
VBOARD_FIELD(MMODE, 7, 1);
VBOARD_FIELD(CLKVAL, 8, 10);
VBOARD_FIELD(LINECNT, 18, 10);  // read-only
inline constexpr Field kFields[] = {ENVID, BPPMODE, PNRMODE, MMODE, CLKVAL, LINECNT};
inline constexpr unsigned kTftPanel = 3;
inline constexpr unsigned kTft16Bpp = 0b1100;
}  // namespace lcdcon1
namespace lcdcon2 {
VBOARD_FIELD(VSPW, 0, 6);
VBOARD_FIELD(VFPD, 6, 8);
VBOARD_FIELD(LINEVAL, 14, 10);
VBOARD_FIELD(VBPD, 24, 8);
inline constexpr Field kFields[] = {VSPW, VFPD, LINEVAL, VBPD};
}  // namespace lcdcon2
namespace lcdcon3 {
VBOARD_FIELD(HFPD, 0, 8);
VBOARD_FIELD(HOZVAL, 8, 11);
VBOARD_FIELD(HBPD, 19, 7);
inline constexpr Field kFields[] = {HFPD, HOZVAL, HBPD};
}  // namespace lcdcon3
namespace lcdcon4 {
VBOARD_FIELD(HSPW, 0, 8);
VBOARD_FIELD(MVAL, 8, 8);
inline constexpr Field kFields[] = {HSPW, MVAL};
}  // namespace lcdcon4
namespace lcdcon5 {
VBOARD_FIELD(HWSWP, 0, 1);
VBOARD_FIELD(BSWP, 1, 1);
VBOARD_FIELD(ENLEND, 2, 1);
VBOARD_FIELD(PWREN, 3, 1);
VBOARD_FIELD(INVLEND, 4, 1);
VBOARD_FIELD(INVPWREN, 5, 1);
VBOARD_FIELD(INVVDEN, 6, 1);
VBOARD_FIELD(INVVD, 7, 1);
VBOARD_FIELD(INVVFRAME, 8, 1);
VBOARD_FIELD(INVVLINE, 9, 1);
VBOARD_FIELD(INVVCLK, 10, 1);
VBOARD_FIELD(FRM565, 11, 1);
VBOARD_FIELD(BPP24BL, 12, 1);
VBOARD_FIELD(HSTATUS, 13, 2);  // read-only
VBOARD_FIELD(VSTATUS, 15, 2);  // read-only
inline constexpr Field kFields[] = {HWSWP,     BSWP,     ENLEND,  PWREN,  INVLEND, INVPWREN, INVVDEN, INVVD,
                                    INVVFRAME, INVVLINE, INVVCLK, FRM565, BPP24BL, HSTATUS,  VSTATUS};
}  // namespace lcdcon5
namespace lcdsaddr1 {
VBOARD_FIELD(LCDBASEU, 0, 21);  // half-word address in the bank
VBOARD_FIELD(LCDBANK, 21, 9);   // address bits 30:22
inline constexpr Field kFields[] = {LCDBASEU, LCDBANK};
}  // namespace lcdsaddr1
namespace lcdsaddr2 {
VBOARD_FIELD(LCDBASEL, 0, 21);
inline constexpr Field kFields[] = {LCDBASEL};
}  // namespace lcdsaddr2
namespace lcdsaddr3 {
VBOARD_FIELD(PAGEWIDTH, 0, 11);
VBOARD_FIELD(OFFSIZE, 11, 11);
inline constexpr Field kFields[] = {PAGEWIDTH, OFFSIZE};
}  // namespace lcdsaddr3
namespace tpal {
VBOARD_FIELD(TPALVAL, 0, 24);
VBOARD_FIELD(TPALEN, 24, 1);
inline constexpr Field kFields[] = {TPALVAL, TPALEN};
}  // namespace tpal
namespace lcdint {              // LCDINTPND, LCDSRCPND, LCDINTMSK
VBOARD_FIELD(INT_FICNT, 0, 1);  // FIFO
VBOARD_FIELD(INT_FRSYN, 1, 1);  // frame sync
VBOARD_FIELD(FIWSEL, 2, 1);     // LCDINTMSK only
inline constexpr Field kFields[] = {INT_FICNT, INT_FRSYN};
inline constexpr Field kMaskFields[] = {INT_FICNT, INT_FRSYN, FIWSEL};
}  // namespace lcdint
namespace tconsel {
VBOARD_FIELD(LPC_EN, 0, 1);
inline constexpr Field kFields[] = {LPC_EN};
}  // namespace tconsel

class LcdController : public RegisterBlock {
 public:
  enum Offset : std::uint32_t {
    LCDCON1 = 0x00,
    LCDCON2 = 0x04,
    LCDCON3 = 0x08,
    LCDCON4 = 0x0C,
    LCDCON5 = 0x10,
    LCDSADDR1 = 0x14,
    LCDSADDR2 = 0x18,
    LCDSADDR3 = 0x1C,
    REDLUT = 0x20,
    GREENLUT = 0x24,
    BLUELUT = 0x28,
    DITHMODE = 0x4C,
    TPAL = 0x50,
    LCDINTPND = 0x54,
    LCDSRCPND = 0x58,
    LCDINTMSK = 0x5C,
    TCONSEL = 0x60,
    PALETTE_FIRST = 0x400,
    PALETTE_LAST = 0x7FC,
  };
  static constexpr unsigned kPaletteEntries = 256;
  static constexpr Register kRegisters[] = {
      {.offset = LCDCON1, .name = "LCDCON1", .writable = 0x3FFFF, .fields = lcdcon1::kFields},
      {.offset = LCDCON2, .name = "LCDCON2", .fields = lcdcon2::kFields},
      {.offset = LCDCON3, .name = "LCDCON3", .writable = 0x3FFFFFF, .fields = lcdcon3::kFields},
      {.offset = LCDCON4, .name = "LCDCON4", .writable = 0xFFFF, .fields = lcdcon4::kFields},
      {.offset = LCDCON5, .name = "LCDCON5", .writable = 0x1FFF, .fields = lcdcon5::kFields},
      {.offset = LCDSADDR1, .name = "LCDSADDR1", .writable = 0x3FFFFFFF, .fields = lcdsaddr1::kFields},
      {.offset = LCDSADDR2, .name = "LCDSADDR2", .writable = 0x1FFFFF, .fields = lcdsaddr2::kFields},
      {.offset = LCDSADDR3, .name = "LCDSADDR3", .writable = 0x3FFFFF, .fields = lcdsaddr3::kFields},
      {.offset = REDLUT, .name = "REDLUT"},
      {.offset = GREENLUT, .name = "GREENLUT"},
      {.offset = BLUELUT, .name = "BLUELUT", .writable = 0xFFFF},
      {.offset = DITHMODE, .name = "DITHMODE", .writable = 0x7FFFF},
      {.offset = TPAL, .name = "TPAL", .writable = 0x1FFFFFF, .fields = tpal::kFields},
      {.offset = LCDINTPND, .name = "LCDINTPND", .access = AccessKind::WriteOneToClear, .fields = lcdint::kFields},
      {.offset = LCDSRCPND, .name = "LCDSRCPND", .access = AccessKind::WriteOneToClear, .fields = lcdint::kFields},
      {.offset = LCDINTMSK, .name = "LCDINTMSK", .reset = 0x3, .writable = 0x7, .fields = lcdint::kMaskFields},
      {.offset = TCONSEL, .name = "TCONSEL", .reset = 0xF84, .writable = 0xFFF, .fields = tconsel::kFields},
      {.offset = PALETTE_FIRST, .name = "palette", .writable = 0xFFFF, .count = kPaletteEntries},
  };

  LcdController(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts, Diagnostics& diagnostics,
                MemoryReader read_memory);
  ~LcdController() override;

  bool video_on() const { return scanning_; }  // the controller is scanning out (ENVID took effect)
  // The frames the scan has completed by `now` since it started (0 while video is off), and the
  // length of one in board time (0 while video is off).
  std::uint64_t frames_scanned(Picos now) const { return scanning_ ? frames_completed(now) : 0; }
  Picos frame_period() const { return scanning_ ? cycles_to_picos(timing_.frame_cycles(), timing_.hclk_hz) : 0; }
  bool power_enable_output() const;       // the LCD_PWREN signal level
  std::function<void()> on_power_change;  // power_enable_output() changed

  // The picture the controller sends now, (HOZVAL+1) x (LINEVAL+1) pixels. None while video is
  // off, in a mode the model does not decode, or when the frame buffer is not readable memory.
  std::optional<Picture> render() const;

  void reset() override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;
  // LCDCON1, whose line counter changes at the start of a line and falls through a frame.
  std::optional<SteadyRead> steady_read(std::uint32_t offset, unsigned size, Picos at) const override;

 private:
  // The scan timing, in HCLK cycles, latched when the scan starts.
  struct Timing {
    std::uint64_t hclk_hz = 0;
    std::uint64_t vclk_cycles = 0;                           // HCLK cycles per VCLK
    unsigned hsync = 0, hback = 0, hactive = 0, hfront = 0;  // VCLK
    unsigned vsync = 0, vback = 0, vactive = 0, vfront = 0;  // lines
    std::uint64_t line_cycles() const { return vclk_cycles * (hsync + hback + hactive + hfront); }
    std::uint64_t frame_cycles() const { return line_cycles() * (vsync + vback + vactive + vfront); }
  };
  struct ScanPosition {
    unsigned line = 0;  // in the frame, from the start of vertical sync
    unsigned vclk = 0;  // in the line, from the start of horizontal sync
  };

  std::uint32_t read_register(std::uint32_t offset) override;
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;
  Timing current_timing() const;
  std::uint64_t cycles_since_start(Picos t) const;
  Picos time_of_cycle(std::uint64_t cycle) const;   // the first time cycles_since_start() reaches it
  Picos frame_end_time(std::uint64_t frame) const;  // end of frame `frame` (0 = the first)
  std::uint64_t frames_completed(Picos t) const;
  ScanPosition position(Picos t) const;
  std::uint32_t lcdcon1(Picos t) const;
  std::uint32_t lcdcon5() const;
  std::uint32_t frame_pending() const;  // the frame-sync bit LCDSRCPND has by now

  void write_lcdcon1(std::uint32_t value);
  void start_scan();
  void check_frame_setup();
  void check_mode();
  void stop_scan();
  void account_frames();
  void schedule_frame_event();
  void frame_ended();
  void raise_pending(std::uint32_t bits);
  void notify_power();
  bool timing_differs(std::uint32_t offset, std::uint32_t written) const;

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  InterruptRequests& interrupts_;
  MemoryReader read_memory_;

  bool scanning_ = false;
  Picos scan_start_ = 0;
  Timing timing_;
  std::uint64_t frames_counted_ = 0;  // frame ends already in LCDSRCPND
  Scheduler::EventId stop_event_ = 0, frame_event_ = 0;
  bool stopping_ = false;
  bool last_power_ = false;
  bool reported_stn_ = false;
  std::bitset<16> reported_modes_;
};

}  // namespace vboard
