// The small named interfaces through which chip blocks signal each other and the board.
// The board wires them; the timeline and the tests observe the same signals the firmware drives.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/time.hpp"

namespace vboard {

// Interrupt requests into the interrupt controller, by the chip's source numbers
// (SRCPND bit n) and sub-source numbers (SUBSRCPND bit n).
class InterruptRequests {
 public:
  virtual ~InterruptRequests() = default;
  virtual void request(int source) = 0;         // an edge: sets the source's pending bit
  virtual void request_sub(int subsource) = 0;  // sets SUBSRCPND bit; reaches its parent source
  // The source's pending bit is set: a request now would change nothing.
  virtual bool pending(int source) const {
    static_cast<void>(source);
    return false;
  }
  // The source is masked: a request now would only set its pending bit, which the controller
  // looks at again before anything can see it (InterruptController::on_look), so a block may
  // make such requests then rather than at their time.
  virtual bool masked(int source) const {
    static_cast<void>(source);
    return false;
  }
};

// Interrupt source numbers of the S3C2440.
enum InterruptSource : int {
  INT_EINT0 = 0,
  INT_EINT1 = 1,
  INT_EINT2 = 2,
  INT_EINT3 = 3,
  INT_EINT4_7 = 4,
  INT_EINT8_23 = 5,
  INT_CAM = 6,
  INT_BAT_FLT = 7,
  INT_TICK = 8,
  INT_WDT_AC97 = 9,
  INT_TIMER0 = 10,
  INT_TIMER1 = 11,
  INT_TIMER2 = 12,
  INT_TIMER3 = 13,
  INT_TIMER4 = 14,
  INT_UART2 = 15,
  INT_LCD = 16,
  INT_DMA0 = 17,
  INT_DMA1 = 18,
  INT_DMA2 = 19,
  INT_DMA3 = 20,
  INT_SDI = 21,
  INT_SPI0 = 22,
  INT_UART1 = 23,
  INT_NFCON = 24,
  INT_USBD = 25,
  INT_USBH = 26,
  INT_IIC = 27,
  INT_UART0 = 28,
  INT_SPI1 = 29,
  INT_RTC = 30,
  INT_ADC = 31,
};

enum InterruptSubSource : int {
  SUB_RXD0 = 0,
  SUB_TXD0 = 1,
  SUB_ERR0 = 2,
  SUB_RXD1 = 3,
  SUB_TXD1 = 4,
  SUB_ERR1 = 5,
  SUB_RXD2 = 6,
  SUB_TXD2 = 7,
  SUB_ERR2 = 8,
  SUB_TC = 9,
  SUB_ADC = 10,
  SUB_CAM_C = 11,
  SUB_CAM_P = 12,
  SUB_WDT = 13,
  SUB_AC97 = 14,
};

// The clocks the clock-and-power block produces, read by the blocks they drive.
class ClockTree {
 public:
  virtual ~ClockTree() = default;
  virtual std::uint64_t fclk_hz() const = 0;
  virtual std::uint64_t hclk_hz() const = 0;
  virtual std::uint64_t pclk_hz() const = 0;
  virtual std::uint64_t uclk_hz() const = 0;
};

// A PWM timer's output waveform (TOUTn before the pin), as the timer block drives it.
struct PwmWaveform {
  bool running = false;  // counting; when false the output holds `level`
  Picos period = 0;      // one full period (count buffer + 1 ticks)
  Picos high = 0;        // time the output is high within a period (after the inverter)
  bool level = false;    // static level when not running
};

}  // namespace vboard
