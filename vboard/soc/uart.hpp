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
// interrupt-request mode 01. Pulse-type requests are raised when their condition becomes true;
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
// used), DMA request modes, sending a break, automatic flow control; parity, framing and break
// errors never occur (the host sends clean bytes). Infrared mode changes only the pulse shape on
// the pin, which a byte-level model does not show. The board has no modem lines: UMSTAT reads 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "sim/scheduler.hpp"
#include "soc/device.hpp"
#include "soc/signals.hpp"

namespace vboard {

class Uart : public Device {
 public:
  enum Offset : std::uint32_t {
    ULCON = 0x00, UCON = 0x04, UFCON = 0x08, UMCON = 0x0C, UTRSTAT = 0x10, UERSTAT = 0x14,
    UFSTAT = 0x18, UMSTAT = 0x1C, UTXH = 0x20, URXH = 0x24, UBRDIV = 0x28,
  };

  Uart(int channel, Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts,
       Diagnostics& diagnostics);
  ~Uart() override;

  // A byte has left the transmitter (its stop bit ended): the console shows it.
  std::function<void(std::uint8_t)> on_transmit;
  // The host types a byte (see the file comment for when it reaches URXH).
  void receive(std::uint8_t byte);
  // Bytes typed but not yet read by the guest (on the host side or waiting in URXH / the FIFO).
  std::size_t pending_input() const;
  // One character frame at the current settings.
  Picos frame_time() const;

  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

 private:

  const char* register_base_name(std::uint32_t offset) const;  // nullptr: no register there
  std::string reg_name(const char* base) const { return base + std::to_string(channel_); }
  bool access_ok(std::uint32_t offset, unsigned size, bool is_write);
  bool has_modem_registers() const { return channel_ != 2; }
  bool fifo_mode() const { return (ufcon_ & 1u) != 0; }
  std::size_t capacity() const { return fifo_mode() ? kFifoSize : 1; }
  unsigned receive_mode() const { return ucon_ & 3u; }
  unsigned transmit_mode() const { return (ucon_ >> 2) & 3u; }
  bool loop_back() const { return (ucon_ & (1u << 5)) != 0; }  // UCON bit 5
  std::uint8_t data_mask() const { return static_cast<std::uint8_t>(0xFFu >> (3 - (ulcon_ & 3u))); }

  void write_ucon(std::uint32_t value);
  void write_ufcon(std::uint32_t value);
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

  std::uint32_t ulcon_ = 0, ucon_ = 0, ufcon_ = 0, umcon_ = 0, ubrdiv_ = 0;
  std::uint32_t uerstat_ = 0;

  std::deque<std::uint8_t> transmit_buffer_;  // the holding register, or the transmit FIFO
  bool shifting_ = false;
  std::uint8_t shift_register_ = 0;
  Scheduler::EventId shift_event_ = 0;

  std::deque<std::uint8_t> receive_buffer_;  // the receive buffer register, or the receive FIFO
  std::uint8_t last_received_ = 0;
  std::deque<std::uint8_t> host_queue_;      // typed, not yet on the line
  bool host_frame_in_flight_ = false;
  Scheduler::EventId host_frame_event_ = 0;
  Scheduler::EventId timeout_event_ = 0;

  bool transmit_condition_ = false, receive_condition_ = false;  // request conditions last seen
};

}  // namespace vboard
