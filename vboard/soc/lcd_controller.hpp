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
#include <vector>

#include "sim/scheduler.hpp"
#include "soc/register_bits.hpp"
#include "soc/signals.hpp"

namespace vboard {

using MemoryReader = std::function<bool(std::uint32_t phys_addr, void* dst, std::size_t size)>;

class LcdController : public WordRegisterDevice {
 public:
  enum Offset : std::uint32_t {
    LCDCON1 = 0x00, LCDCON2 = 0x04, LCDCON3 = 0x08, LCDCON4 = 0x0C, LCDCON5 = 0x10, LCDSADDR1 = 0x14,
    LCDSADDR2 = 0x18, LCDSADDR3 = 0x1C, REDLUT = 0x20, GREENLUT = 0x24, BLUELUT = 0x28, DITHMODE = 0x4C,
    TPAL = 0x50, LCDINTPND = 0x54, LCDSRCPND = 0x58, LCDINTMSK = 0x5C, TCONSEL = 0x60,
    PALETTE_FIRST = 0x400, PALETTE_LAST = 0x7FC,
  };

  LcdController(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts,
                Diagnostics& diagnostics, MemoryReader read_memory);
  ~LcdController() override;

  bool video_on() const { return scanning_; }  // the controller is scanning out (ENVID took effect)
  bool power_enable_output() const;            // the LCD_PWREN signal level
  std::function<void()> on_power_change;       // power_enable_output() changed

  // The picture the controller sends now, (HOZVAL+1) x (LINEVAL+1) pixels of 0x00RRGGBB, row by
  // row. False (and all black) while video is off, in a mode the model does not decode, or when
  // the frame buffer is not readable memory.
  bool render(std::vector<std::uint32_t>& rgb, unsigned& width, unsigned& height) const;

  void reset() override;

 private:

  // The scan timing, in HCLK cycles, latched when the scan starts.
  struct Timing {
    std::uint64_t hclk_hz = 0;
    std::uint64_t vclk_cycles = 0;  // HCLK cycles per VCLK
    unsigned hsync = 0, hback = 0, hactive = 0, hfront = 0;  // VCLK
    unsigned vsync = 0, vback = 0, vactive = 0, vfront = 0;  // lines
    std::uint64_t line_cycles() const { return vclk_cycles * (hsync + hback + hactive + hfront); }
    std::uint64_t frame_cycles() const { return line_cycles() * (vsync + vback + vactive + vfront); }
  };
  struct ScanPosition {
    unsigned line = 0;  // in the frame, from the start of vertical sync
    unsigned vclk = 0;  // in the line, from the start of horizontal sync
  };

  const char* register_name(std::uint32_t offset) const override;
  std::uint32_t read_register(std::uint32_t offset) override;
  void write_register(std::uint32_t offset, std::uint32_t value) override;
  Timing current_timing() const;
  std::uint64_t cycles_since_start(Picos t) const;
  Picos frame_end_time(std::uint64_t frame) const;  // end of frame `frame` (0 = the first)
  std::uint64_t frames_completed(Picos t) const;
  ScanPosition position(Picos t) const;
  std::uint32_t lcdcon1() const;
  std::uint32_t lcdcon5() const;

  void write_lcdcon1(std::uint32_t value);
  void start_scan();
  void check_frame_setup();
  void check_mode();
  void stop_scan();
  void account_frames();
  void schedule_frame_event();
  void raise_pending(std::uint32_t bits);
  void notify_power();
  bool timing_differs(std::uint32_t offset, std::uint32_t value) const;

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  InterruptRequests& interrupts_;
  MemoryReader read_memory_;

  std::uint32_t lcdcon1_ = 0, lcdcon2_ = 0, lcdcon3_ = 0, lcdcon4_ = 0, lcdcon5_ = 0;
  std::uint32_t lcdsaddr1_ = 0, lcdsaddr2_ = 0, lcdsaddr3_ = 0;
  std::uint32_t redlut_ = 0, greenlut_ = 0, bluelut_ = 0, dithmode_ = 0, tpal_ = 0;
  std::uint32_t lcdintpnd_ = 0, lcdsrcpnd_ = 0, lcdintmsk_ = 0, tconsel_ = 0;
  std::array<std::uint16_t, 256> palette_{};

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
