/*
 * Moves bytes through a UART channel as scheduler events, one event per character frame. Guest
 * writes fill the transmit buffer, the shifter takes one byte at a time, and the finished byte
 * goes to the callback or, in loop-back, to the receiver. Host bytes wait in their own queue and
 * enter the receive buffer one frame apart while there is room. Code that changes a buffer or a
 * mode then calls the start functions, which do nothing if their direction is busy or blocked, and
 * update_requests, which compares the new state with the last one seen to drive interrupts and
 * DMA.
 */
#include "soc/uart.hpp"

#include "sim/format.hpp"

namespace vboard {

namespace {

using ucon::kModeDisabled, ucon::kModeInterruptOrPolling, ucon::kModeDma0Or3, ucon::kModeDma1;
constexpr unsigned kReceiveTimeoutFrames = 3;

// Both tables are indexed by the two-bit trigger fields of UFCON. Receive requests at or above its
// level, transmit at or below, so transmit level 0 means a completely empty FIFO.
constexpr std::size_t kReceiveTrigger[4] = {1, 8, 16, 32};
constexpr std::size_t kTransmitTrigger[4] = {0, 16, 32, 48};

std::string hex_byte(std::uint8_t byte) { return hex(byte, 2); }

}  // namespace

Uart::Uart(int channel, Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts,
           Diagnostics& diagnostics)
    : RegisterBlock("UART" + std::to_string(channel), diagnostics, register_map(channel), std::to_string(channel)),
      channel_(channel),
      scheduler_(scheduler),
      clocks_(clocks),
      interrupts_(interrupts) {
  // Inside the constructor this virtual call runs Uart::reset itself, after all members have been
  // initialised.
  reset();
}

Uart::~Uart() {
  // The scheduled callbacks capture this, so none may stay queued once the object is gone.
  scheduler_.cancel(shift_event_);
  scheduler_.cancel(host_frame_event_);
  scheduler_.cancel(timeout_event_);
}

// Chip reset. Bytes typed on the host side stay queued: the host is not part of the chip.
void Uart::reset() {
  // A frame in progress is dropped with its event. Clearing shifting_ and host_frame_in_flight_
  // below without cancelling would let an old event finish a frame that no longer exists.
  scheduler_.cancel(shift_event_);
  scheduler_.cancel(host_frame_event_);
  scheduler_.cancel(timeout_event_);
  reset_registers();
  transmit_buffer_.clear();
  shifting_ = false;
  shift_register_ = 0;
  receive_buffer_.clear();
  last_received_ = 0;
  host_frame_in_flight_ = false;
  transmit_condition_ = receive_condition_ = false;
}

// Each bit lasts 16 x (UBRDIV + 1) PCLK cycles. With 8 data bits, no parity, one stop bit, UBRDIV
// 26 and PCLK 50 MHz, that is 10 x 16 x 27 = 4320 cycles, or 86.4 us. A stopped PCLK gives kNever,
// which callers must test before scheduling or multiplying.
Picos Uart::frame_time() const {
  const std::uint64_t pclk = clocks_.pclk_hz();
  if (pclk == 0) return kNever;
  const unsigned parity_bits = flag(ULCON, ulcon::PARITY_ON) ? 1 : 0;
  const unsigned stop_bits = flag(ULCON, ulcon::STOP_BITS) ? 2 : 1;
  const std::uint64_t bits = 1 + data_bits() + parity_bits + stop_bits;
  return cycles_to_picos(bits * 16 * (value(UBRDIV) + 1), pclk);
}

Picos Uart::bit_time() const {
  const std::uint64_t pclk = clocks_.pclk_hz();
  return pclk == 0 ? kNever : cycles_to_picos(16 * (value(UBRDIV) + 1), pclk);
}

// Levels are in line order, lowest data bit first. For 0x41 with 8 data bits there are two ones,
// so odd parity adds a 1 (three in total) and even parity adds a 0. Bits above the word length are
// neither sent nor counted.
std::vector<bool> Uart::line_levels(std::uint8_t byte) const {
  std::vector<bool> levels{false};  // the start bit
  const unsigned bits = data_bits();
  unsigned ones = 0;
  for (unsigned bit = 0; bit < bits; ++bit) {
    levels.push_back(((byte >> bit) & 1u) != 0);
    ones += (byte >> bit) & 1u;
  }
  switch (field(ULCON, ulcon::PARITY_MODE)) {
    case 4: levels.push_back(ones % 2 == 0); break;  // odd
    case 5: levels.push_back(ones % 2 != 0); break;  // even
    case 6: levels.push_back(true); break;           // forced 1
    case 7: levels.push_back(false); break;          // forced 0
    default: break;                                  // none
  }
  levels.insert(levels.end(), flag(ULCON, ulcon::STOP_BITS) ? 2 : 1, true);
  return levels;
}

// A host byte in flight stays in host_queue_ until it arrives, so it is counted exactly once.
std::size_t Uart::pending_input() const { return host_queue_.size() + receive_buffer_.size(); }

std::uint32_t Uart::read_register(std::uint32_t offset) {
  if (offset == URXH) return read_urxh();
  return peek_register(offset);
}

std::uint32_t Uart::peek_register(std::uint32_t offset) const {
  switch (offset) {
    case UTRSTAT: return utrstat();
    case UFSTAT: return ufstat();
    // Shows what a guest read would return, but without removing the byte or reporting an empty
    // read.
    case URXH: return receive_buffer_.empty() ? last_received_ : receive_buffer_.front();
    default: return value(offset);  // UMSTAT 0: no modem lines on the board, CTS inactive, no change
  }
}

std::optional<SteadyRead> Uart::steady_read(std::uint32_t offset, unsigned size, Picos) const {
  if ((offset != UTRSTAT && offset != UFSTAT) || !quiet_read(offset, size)) return std::nullopt;
  return SteadyRead{peek(offset, size), kNever};
}

void Uart::write_register(std::uint32_t offset, std::uint32_t written) {
  switch (offset) {
    case UCON: write_ucon(written); break;
    case UFCON: write_ufcon(written); break;
    case UMCON:
      // Reported only when the bit goes from 0 to 1, so rewriting the same setting does not repeat
      // the message. The old value must therefore be tested before the store.
      if (umcon::AUTO_FLOW.set_in(written) && !flag(UMCON, umcon::AUTO_FLOW))
        not_modelled(reg_name("UMCON") + ": automatic flow control is not modelled (the transmitter ignores nCTS)");
      store(offset, written);
      break;
    case UTXH: write_utxh(static_cast<std::uint8_t>(written)); break;
    case UBRDIV:
      // The check reads back the stored value, so only the register's writable bits count. A frame
      // already under way keeps the duration it was scheduled with.
      store(offset, written);
      if (value(UBRDIV) == 0) mistake(reg_name("UBRDIV") + ": divisor 0 is not allowed with PCLK as the clock source");
      break;
    default: store(offset, written); break;
  }
}

void Uart::write_ucon(std::uint32_t written) {
  // Kept so that the messages below appear only when a setting changes, not on each rewrite of
  // UCON.
  const std::uint32_t previous = value(UCON);
  // Tested in the written value because the break bit is not writable and would be lost after the
  // store.
  if (ucon::SEND_BREAK.set_in(written))
    not_modelled(reg_name("UCON") + ": sending a break is not modelled (nothing is sent)");
  store(UCON, written);
  const unsigned clock = field(UCON, ucon::CLOCK_SELECT);
  if (clock != ucon::CLOCK_SELECT.of(previous) && (clock == ucon::kClockUextclk || clock == ucon::kClockFclk))
    not_modelled(reg_name("UCON") +
                 (clock == ucon::kClockUextclk ? ": clock source UEXTCLK" : ": clock source FCLK/n") +
                 " is not modelled; timing follows PCLK");
  // The DMA request mode code of this UART's channel (DMA0, DMA1, DMA3).
  const unsigned own = channel_ == 1 ? kModeDma1 : kModeDma0Or3;
  for (const Field& f : {ucon::RECEIVE_MODE, ucon::TRANSMIT_MODE})
    if (const unsigned mode = field(UCON, f); mode > kModeInterruptOrPolling && mode != own && mode != f.of(previous))
      mistake(reg_name("UCON") + ": DMA request mode " + std::to_string(mode) + " is another UART's (this one's is " +
              std::to_string(own) + "): its requests go to this UART's DMA line");
  // The new mode may have enabled a direction or left loop-back, so bytes held back until now are
  // started before the request conditions are evaluated.
  start_shifting();
  start_host_frame();
  update_requests();
}

// Switching the FIFOs on or off empties them, as the FIFO reset bits do.
void Uart::write_ufcon(std::uint32_t written) {
  // Must be computed before the store, since fifo_mode() reads the stored UFCON.
  const bool toggled = ufcon::FIFO_ENABLE.set_in(written) != fifo_mode();
  store(UFCON, written);
  if (toggled || ufcon::RX_FIFO_RESET.set_in(written)) {
    receive_buffer_.clear();
    scheduler_.cancel(timeout_event_);
  }
  // Only the waiting bytes are discarded; a byte already in the shift register finishes its frame.
  if (toggled || ufcon::TX_FIFO_RESET.set_in(written)) transmit_buffer_.clear();
  start_shifting();
  start_host_frame();
  update_requests();
}

void Uart::write_utxh(std::uint8_t byte) {
  const std::string utxh = reg_name("UTXH");
  if (transmit_mode() == kModeDisabled) {
    mistake(utxh + ": written with the transmitter disabled (UCON transmit mode 00); byte " + hex_byte(byte) +
            " dropped");
    return;
  }
  // On overflow a full FIFO keeps its contents and loses the new byte, while the single holding
  // register keeps the new byte and loses the old one.
  if (transmit_buffer_.size() >= capacity()) {
    if (fifo_mode()) {
      mistake(utxh + ": written while the transmit FIFO is full; byte " + hex_byte(byte) + " lost");
    } else {
      mistake(utxh + ": written while the holding register is full; byte " + hex_byte(transmit_buffer_.back()) +
              " overwritten by " + hex_byte(byte));
      transmit_buffer_.back() = byte;
    }
    return;
  }
  // Without the first update, an idle non-FIFO transmitter would go from empty to empty unnoticed.
  // The first call records the condition as false, start_shifting empties the register, and the
  // second call sees it become true and raises a pulse request.
  transmit_buffer_.push_back(byte);
  update_requests();  // the holding register is full for a moment even if the shifter takes the byte at once
  start_shifting();
  update_requests();
}

std::uint8_t Uart::read_urxh() {
  if (receive_buffer_.empty()) {
    mistake(reg_name("URXH") + ": read with no byte received (UTRSTAT bit 0 clear)");
    return last_received_;
  }
  last_received_ = receive_buffer_.front();
  receive_buffer_.pop_front();
  // The read made room, so a host byte that was waiting can start its frame now and arrives one
  // frame time later.
  start_host_frame();
  update_requests();
  return last_received_;
}

// TX_BUFFER_EMPTY comes before TX_EMPTY: after one byte is written to an idle transmitter, the
// buffer is empty at once, but TX_EMPTY stays clear until the frame ends.
std::uint32_t Uart::utrstat() const {
  return utrstat::RX_READY.bits(!receive_buffer_.empty()) | utrstat::TX_BUFFER_EMPTY.bits(transmit_buffer_.empty()) |
         utrstat::TX_EMPTY.bits(transmit_buffer_.empty() && !shifting_);
}

// A full FIFO counts 0 with its full bit set.
std::uint32_t Uart::ufstat() const {
  if (!fifo_mode()) return 0;
  const auto rx = static_cast<std::uint32_t>(receive_buffer_.size());
  const auto tx = static_cast<std::uint32_t>(transmit_buffer_.size());
  return ufstat::RX_COUNT.bits(rx) | ufstat::RX_FULL.bits(rx == kFifoSize) | ufstat::TX_COUNT.bits(tx) |
         ufstat::TX_FULL.bits(tx == kFifoSize);
}

// Safe to call at any time: it takes a byte only if the shifter is idle, the transmitter is
// enabled and something is waiting. The frame length is fixed here, so later changes to ULCON or
// UBRDIV affect the next byte.
void Uart::start_shifting() {
  if (shifting_ || transmit_buffer_.empty() || transmit_mode() == kModeDisabled) return;
  const Picos frame = frame_time();
  if (frame == kNever) {
    diagnostics().board_error(name() + ": PCLK is 0 Hz, the transmitter has no clock");
    return;
  }
  shift_register_ = transmit_buffer_.front();
  transmit_buffer_.pop_front();
  shifting_ = true;
  shift_event_ = scheduler_.after(frame, [this] { shift_done(); });
  if (on_frame_start && !loop_back()) on_frame_start(line_levels(shift_register_));
}

void Uart::shift_done() {
  // Cleared first, otherwise start_shifting below would refuse the next byte. That byte starts at
  // this same instant, so queued frames follow each other without a gap.
  shifting_ = false;
  const std::uint8_t byte = shift_register_ & data_mask();
  if (loop_back()) {
    arrive(byte);
  } else if (on_transmit) {
    on_transmit(byte);
  }
  start_shifting();
  update_requests();
}

// Only one host frame is in flight at a time, and its byte is not removed from the queue here.
// That lets host_frame_arrived leave it in place if the receiver can no longer take it.
void Uart::start_host_frame() {
  if (host_frame_in_flight_ || host_queue_.empty() || receive_mode() == kModeDisabled || loop_back() ||
      receive_buffer_.size() >= capacity())
    return;
  const Picos frame = frame_time();
  if (frame == kNever) {
    diagnostics().board_error(name() + ": PCLK is 0 Hz, the receiver has no clock");
    return;
  }
  host_frame_in_flight_ = true;
  host_frame_event_ = scheduler_.after(frame, [this] { host_frame_arrived(); });
}

void Uart::host_frame_arrived() {
  host_frame_in_flight_ = false;
  // If the receiver was switched off or to loop-back meanwhile, the host sends the byte again later.
  if (receive_mode() != kModeDisabled && !loop_back() && receive_buffer_.size() < capacity()) {
    const std::uint8_t byte = host_queue_.front();
    host_queue_.pop_front();
    arrive(byte);
  }
  // Runs whether or not the byte was taken. In FIFO mode with room left it continues the stream;
  // without the FIFO the buffer is now full, so the next frame waits for read_urxh.
  start_host_frame();
}

void Uart::receive(std::uint8_t byte) {
  host_queue_.push_back(byte);
  start_host_frame();
}

// Common entry for loop-back and host bytes. Host frames are checked for room beforehand, so the
// overrun branch is reached from loop-back. The byte is cut to the word length: 0xE1 with 5 data
// bits becomes 0x01.
void Uart::arrive(std::uint8_t byte) {
  if (receive_mode() == kModeDisabled) return;  // a receiver that is off ignores the line
  byte &= data_mask();
  if (receive_buffer_.size() >= capacity()) {
    set_value(UERSTAT, value(UERSTAT) | uerstat::OVERRUN.mask());
    if (!fifo_mode()) receive_buffer_.back() = byte;
    raise_error();
  } else {
    receive_buffer_.push_back(byte);
  }
  arm_receive_timeout();
  update_requests();
}

void Uart::arm_receive_timeout() {
  // Each arrival restarts the wait, so the time-out measures silence since the last byte. At 86.4
  // us per frame it fires 259.2 us after that byte.
  scheduler_.cancel(timeout_event_);
  const Picos frame = frame_time();
  if (!fifo_mode() || !flag(UCON, ucon::RX_TIMEOUT) || receive_mode() != kModeInterruptOrPolling || frame == kNever)
    return;
  timeout_event_ = scheduler_.after(kReceiveTimeoutFrames * frame, [this] { receive_timed_out(); });
}

// Conditions are checked again because the guest may have emptied the FIFO or changed UCON since
// the timer was armed; neither cancels it. The request is made directly, so bytes below the
// trigger level still get noticed.
void Uart::receive_timed_out() {
  if (fifo_mode() && flag(UCON, ucon::RX_TIMEOUT) && receive_mode() == kModeInterruptOrPolling &&
      !receive_buffer_.empty())
    interrupts_.request_sub(SUB_RXD0 + 3 * channel_);
}

void Uart::raise_error() {
  if (flag(UCON, ucon::RX_ERROR_INTERRUPT)) interrupts_.request_sub(SUB_ERR0 + 3 * channel_);
}

// Must run after every change to a buffer or mode. A pulse-type request needs the condition to
// have been false at the previous call: with receive trigger 8, the eighth byte requests and the
// ninth does not, until reads bring the count below 8 again. Level-type requests repeat on each
// call while the condition holds.
void Uart::update_requests() {
  const bool transmit = transmit_mode() == kModeInterruptOrPolling &&
                        (fifo_mode() ? transmit_buffer_.size() <= kTransmitTrigger[field(UFCON, ufcon::TX_TRIGGER)]
                                     : transmit_buffer_.empty());
  const bool receive = receive_mode() == kModeInterruptOrPolling &&
                       (fifo_mode() ? receive_buffer_.size() >= kReceiveTrigger[field(UFCON, ufcon::RX_TRIGGER)]
                                    : !receive_buffer_.empty());
  if (transmit && (flag(UCON, ucon::TX_INTERRUPT_TYPE) || !transmit_condition_))
    interrupts_.request_sub(SUB_TXD0 + 3 * channel_);
  if (receive && (flag(UCON, ucon::RX_INTERRUPT_TYPE) || !receive_condition_))
    interrupts_.request_sub(SUB_RXD0 + 3 * channel_);
  transmit_condition_ = transmit;
  receive_condition_ = receive;
  // Modes 2 and 3 are treated alike: either one drives this channel's single line, which both
  // directions share.
  const bool dma = (receive_mode() > kModeInterruptOrPolling && !receive_buffer_.empty()) ||
                   (transmit_mode() > kModeInterruptOrPolling && transmit_buffer_.size() < capacity());
  if (dma != dma_request_) {
    // Stored before the callback, so if the callback leads back into this function, the comparison
    // uses the new level.
    dma_request_ = dma;
    if (on_dma_request) on_dma_request(dma);
  }
}

// The order and types of the fields must match load exactly.
void Uart::save(StateWriter& out) const {
  save_registers(out);
  out.byte_queue(transmit_buffer_);
  out.boolean(shifting_);
  out.u8(shift_register_);
  scheduler_.save_event(out, shift_event_);
  out.byte_queue(receive_buffer_);
  out.u8(last_received_);
  out.byte_queue(host_queue_);
  out.boolean(host_frame_in_flight_);
  scheduler_.save_event(out, host_frame_event_);
  scheduler_.save_event(out, timeout_event_);
  out.boolean(transmit_condition_);
  out.boolean(receive_condition_);
  out.boolean(dma_request_);
}

void Uart::load(StateReader& in) {
  load_registers(in);
  transmit_buffer_ = in.byte_queue(kFifoSize);
  shifting_ = in.boolean();
  shift_register_ = in.u8();
  // Callbacks are supplied again on loading; each must be the same handler that the event had when
  // it was first scheduled.
  shift_event_ = scheduler_.load_event(in, [this] { shift_done(); });
  receive_buffer_ = in.byte_queue(kFifoSize);
  last_received_ = in.u8();
  host_queue_ = in.byte_queue(std::size_t{1} << 30);
  host_frame_in_flight_ = in.boolean();
  host_frame_event_ = scheduler_.load_event(in, [this] { host_frame_arrived(); });
  timeout_event_ = scheduler_.load_event(in, [this] { receive_timed_out(); });
  // Restoring the last seen conditions keeps a pulse request that was already raised from being
  // raised again at the next update.
  transmit_condition_ = in.boolean();
  receive_condition_ = in.boolean();
  dma_request_ = in.boolean();
}

}  // namespace vboard
