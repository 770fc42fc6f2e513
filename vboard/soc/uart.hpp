// One channel of the S3C2440 UART: line format, baud-rate generator, transmitter and receiver
// with their holding registers or 64-byte FIFOs, loop-back, status and interrupt requests.
//
// Modelled: timing from PCLK (baud = PCLK / ((UBRDIV + 1) x 16), one frame = start + data +
// parity + stop bits, taken when a byte starts to shift); the double-buffered transmitter
// (holding register + shift register) and, with UFCON bit 0, the 64-byte transmit and receive
// FIFOs with their trigger levels, UFSTAT, the FIFO reset bits and the receive time-out
// (3 frame times without a new byte); UTRSTAT and UERSTAT (overrun; cleared by reading);
// loop-back (UCON bit 5: the transmitter feeds the receiver, the TXD line stays idle); the
// receive, transmit and error interrupt requests (sub-sources RXDn, TXDn, ERRn) for the
// interrupt-request mode 01, and the UART's DMA request line for the DMA request modes (10 and
// 11: the UART's own DMA channel's code, 10 for UART0 and UART2, 11 for UART1; the other code is
// a guest mistake and requests the same line), held while a received byte waits (receive) or
// the transmitter has room (transmit). Pulse-type requests are raised when their condition becomes true;
// level-type requests on every change of state while it is true (the interrupt controller takes
// edges, so this is how a held level looks to it). Data widths of 5 to 7 bits mask the bytes.
//
// The host end of the line: typed bytes wait in a queue on the host side and go onto the line
// only while the receiver is enabled, not in loop-back, and has room (the buffer is empty, or the
// FIFO is not full); each arrives one frame time after it started, i.e. one frame after the
// previous byte arrived or, when the guest was slower, after the read that made room. Typed
// bytes are therefore never lost; an overrun happens only to bytes the line does not pace
// (loop-back). A non-FIFO overrun overwrites the buffer, a FIFO overrun loses the new byte.
//
// Not modelled (reported as mistakes): the UEXTCLK and FCLK/n clock sources (PCLK timing is
// used), sending a break, automatic flow control; parity, framing and break
// errors never occur (the host sends clean bytes). Infrared mode changes only the pulse shape on
// the pin, which a byte-level model does not show. The board has no modem lines: UMSTAT reads 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/scheduler.hpp"
#include "soc/register_block.hpp"
#include "soc/signals.hpp"

namespace vboard {

namespace ulcon {
VBOARD_FIELD(WORD_LENGTH, 0, 2);  // 5 + n data bits
VBOARD_FIELD(STOP_BITS, 2, 1);    // 1 or 2
VBOARD_FIELD(PARITY_MODE, 3, 3);  // 0xx none, 1xx a parity bit
VBOARD_FIELD(INFRARED, 6, 1);
inline constexpr Field kFields[] = {WORD_LENGTH, STOP_BITS, PARITY_MODE, INFRARED};
inline constexpr Field PARITY_ON{"PARITY_ON", 5, 1};  // the top bit of PARITY_MODE
}  // namespace ulcon
namespace ucon {
VBOARD_FIELD(RECEIVE_MODE, 0, 2);
VBOARD_FIELD(TRANSMIT_MODE, 2, 2);
VBOARD_FIELD(SEND_BREAK, 4, 1);
VBOARD_FIELD(LOOP_BACK, 5, 1);
VBOARD_FIELD(RX_ERROR_INTERRUPT, 6, 1);
VBOARD_FIELD(RX_TIMEOUT, 7, 1);
VBOARD_FIELD(RX_INTERRUPT_TYPE, 8, 1);  // 1: level
VBOARD_FIELD(TX_INTERRUPT_TYPE, 9, 1);  // 1: level
VBOARD_FIELD(CLOCK_SELECT, 10, 2);      // 0 and 2 PCLK, 1 UEXTCLK, 3 FCLK/n
VBOARD_FIELD(FCLK_DIVIDER, 12, 4);
inline constexpr Field kFields[] = {RECEIVE_MODE,       TRANSMIT_MODE, SEND_BREAK,        LOOP_BACK,
                                    RX_ERROR_INTERRUPT, RX_TIMEOUT,    RX_INTERRUPT_TYPE, TX_INTERRUPT_TYPE,
                                    CLOCK_SELECT,       FCLK_DIVIDER};
inline constexpr unsigned kModeDisabled = 0, kModeInterruptOrPolling = 1, kModeDma0Or3 = 2, kModeDma1 = 3;
inline constexpr unsigned kClockUextclk = 1, kClockFclk = 3;
}  // namespace ucon
namespace ufcon {
VBOARD_FIELD(FIFO_ENABLE, 0, 1);
VBOARD_FIELD(RX_FIFO_RESET, 1, 1);
VBOARD_FIELD(TX_FIFO_RESET, 2, 1);
VBOARD_FIELD(RX_TRIGGER, 4, 2);
VBOARD_FIELD(TX_TRIGGER, 6, 2);
inline constexpr Field kFields[] = {FIFO_ENABLE, RX_FIFO_RESET, TX_FIFO_RESET, RX_TRIGGER, TX_TRIGGER};
}  // namespace ufcon
namespace umcon {
VBOARD_FIELD(REQUEST_TO_SEND, 0, 1);
VBOARD_FIELD(AUTO_FLOW, 4, 1);
inline constexpr Field kFields[] = {REQUEST_TO_SEND, AUTO_FLOW};
}  // namespace umcon
namespace utrstat {
VBOARD_FIELD(RX_READY, 0, 1);
VBOARD_FIELD(TX_BUFFER_EMPTY, 1, 1);
VBOARD_FIELD(TX_EMPTY, 2, 1);
inline constexpr Field kFields[] = {RX_READY, TX_BUFFER_EMPTY, TX_EMPTY};
}  // namespace utrstat
namespace uerstat {
VBOARD_FIELD(OVERRUN, 0, 1);
VBOARD_FIELD(PARITY_ERROR, 1, 1);
VBOARD_FIELD(FRAME_ERROR, 2, 1);
VBOARD_FIELD(BREAK_DETECT, 3, 1);
inline constexpr Field kFields[] = {OVERRUN, PARITY_ERROR, FRAME_ERROR, BREAK_DETECT};
}  // namespace uerstat
namespace ufstat {
VBOARD_FIELD(RX_COUNT, 0, 6);
VBOARD_FIELD(RX_FULL, 6, 1);
VBOARD_FIELD(TX_COUNT, 8, 6);
VBOARD_FIELD(TX_FULL, 14, 1);
inline constexpr Field kFields[] = {RX_COUNT, RX_FULL, TX_COUNT, TX_FULL};
}  // namespace ufstat
namespace umstat {
VBOARD_FIELD(CTS, 0, 1);
VBOARD_FIELD(DELTA_CTS, 4, 1);
inline constexpr Field kFields[] = {CTS, DELTA_CTS};
}  // namespace umstat

class Uart : public RegisterBlock {
 public:
  enum Offset : std::uint32_t {
    ULCON = 0x00,
    UCON = 0x04,
    UFCON = 0x08,
    UMCON = 0x0C,
    UTRSTAT = 0x10,
    UERSTAT = 0x14,
    UFSTAT = 0x18,
    UMSTAT = 0x1C,
    UTXH = 0x20,
    URXH = 0x24,
    UBRDIV = 0x28,
  };
  // The modem registers come last: channel 2 has none, and its map is the first nine.
  static constexpr Register kRegisters[] = {
      {.offset = ULCON, .name = "ULCON", .writable = 0x7F, .fields = ulcon::kFields},
      // SEND_BREAK clears itself once the break is sent.
      {.offset = UCON, .name = "UCON", .writable = 0xFFFF & ~ucon::SEND_BREAK.mask(), .fields = ucon::kFields},
      // The FIFO reset bits clear themselves.
      {.offset = UFCON, .name = "UFCON", .writable = 0xF1, .fields = ufcon::kFields},
      {.offset = UTRSTAT, .name = "UTRSTAT", .access = AccessKind::ReadOnly, .fields = utrstat::kFields},
      {.offset = UERSTAT, .name = "UERSTAT", .access = AccessKind::ReadClears, .fields = uerstat::kFields},
      {.offset = UFSTAT, .name = "UFSTAT", .access = AccessKind::ReadOnly, .fields = ufstat::kFields},
      {.offset = UTXH, .name = "UTXH", .access = AccessKind::WriteOnly, .sizes = Sizes::Byte},
      {.offset = URXH, .name = "URXH", .access = AccessKind::ReadOnly, .sizes = Sizes::Byte},
      {.offset = UBRDIV, .name = "UBRDIV", .writable = 0xFFFF},
      {.offset = UMCON, .name = "UMCON", .writable = 0x11, .fields = umcon::kFields},
      {.offset = UMSTAT, .name = "UMSTAT", .access = AccessKind::ReadOnly, .fields = umstat::kFields},
  };
  static constexpr RegisterMap register_map(int channel) {
    return channel == 2 ? RegisterMap(kRegisters).first(std::size(kRegisters) - 2) : RegisterMap(kRegisters);
  }

  Uart(int channel, Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts,
       Diagnostics& diagnostics);
  ~Uart() override;

  // A byte has left the transmitter (its stop bit ended): the console shows it.
  std::function<void(std::uint8_t)> on_transmit;
  // The DMA request line, as it changes.
  std::function<void(bool)> on_dma_request;
  // A byte starts to shift out on TXD (not in loop-back): its levels, one per bit (start bit,
  // data bits from bit 0, parity bit, stop bits), each bit_time() long.
  std::function<void(const std::vector<bool>& levels)> on_frame_start;
  Picos bit_time() const;
  std::vector<bool> line_levels(std::uint8_t byte) const;
  // The host types a byte (see the file comment for when it reaches URXH).
  void receive(std::uint8_t byte);
  // Bytes typed but not yet read by the guest (on the host side or waiting in URXH / the FIFO).
  std::size_t pending_input() const;
  // One character frame at the current settings.
  Picos frame_time() const;

  void reset() override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;
  // UTRSTAT and UFSTAT change only at the UART's events.
  std::optional<SteadyRead> steady_read(std::uint32_t offset, unsigned size, Picos at) const override;

 protected:
  std::uint32_t read_register(std::uint32_t offset) override;
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  std::string reg_name(const char* base) const { return base + std::to_string(channel_); }
  bool fifo_mode() const { return flag(UFCON, ufcon::FIFO_ENABLE); }
  std::size_t capacity() const { return fifo_mode() ? kFifoSize : 1; }
  unsigned receive_mode() const { return field(UCON, ucon::RECEIVE_MODE); }
  unsigned transmit_mode() const { return field(UCON, ucon::TRANSMIT_MODE); }
  bool loop_back() const { return flag(UCON, ucon::LOOP_BACK); }
  unsigned data_bits() const { return 5 + field(ULCON, ulcon::WORD_LENGTH); }
  std::uint8_t data_mask() const { return static_cast<std::uint8_t>(low_mask(data_bits())); }

  void write_ucon(std::uint32_t written);
  void write_ufcon(std::uint32_t written);
  void write_utxh(std::uint8_t byte);
  std::uint8_t read_urxh();
  std::uint32_t utrstat() const;
  std::uint32_t ufstat() const;

  void start_shifting();
  void shift_done();
  void start_host_frame();
  void host_frame_arrived();
  void arrive(std::uint8_t byte);
  void arm_receive_timeout();
  void receive_timed_out();
  void update_requests();
  void raise_error();

  static constexpr std::size_t kFifoSize = 64;

  const int channel_;
  Scheduler& scheduler_;
  const ClockTree& clocks_;
  InterruptRequests& interrupts_;

  std::deque<std::uint8_t> transmit_buffer_;  // the holding register, or the transmit FIFO
  bool shifting_ = false;
  std::uint8_t shift_register_ = 0;
  Scheduler::EventId shift_event_ = 0;

  std::deque<std::uint8_t> receive_buffer_;  // the receive buffer register, or the receive FIFO
  std::uint8_t last_received_ = 0;
  std::deque<std::uint8_t> host_queue_;  // typed, not yet on the line
  bool host_frame_in_flight_ = false;
  Scheduler::EventId host_frame_event_ = 0;
  Scheduler::EventId timeout_event_ = 0;

  bool transmit_condition_ = false, receive_condition_ = false;  // request conditions last seen
  bool dma_request_ = false;
};

}  // namespace vboard
