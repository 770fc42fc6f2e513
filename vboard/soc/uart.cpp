#include "soc/uart.hpp"

#include <cstdio>

namespace vboard {

namespace {

constexpr std::uint32_t kUconBreak = 1u << 4;
constexpr std::uint32_t kUconErrorInterrupt = 1u << 6;
constexpr std::uint32_t kUconReceiveTimeout = 1u << 7;
constexpr std::uint32_t kUconReceiveLevel = 1u << 8;
constexpr std::uint32_t kUconTransmitLevel = 1u << 9;
constexpr std::uint32_t kUfconEnable = 1u << 0;
constexpr std::uint32_t kUfconReceiveReset = 1u << 1;
constexpr std::uint32_t kUfconTransmitReset = 1u << 2;
constexpr std::uint32_t kUmconAutoFlow = 1u << 4;
constexpr std::uint32_t kUerstatOverrun = 1u << 0;

constexpr unsigned kModeDisabled = 0, kModeInterruptOrPolling = 1;
constexpr unsigned kReceiveTimeoutFrames = 3;

constexpr std::size_t kReceiveTrigger[4] = {1, 8, 16, 32};
constexpr std::size_t kTransmitTrigger[4] = {0, 16, 32, 48};

std::string hex_byte(std::uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

}  // namespace

Uart::Uart(int channel, Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts,
           Diagnostics& diagnostics)
    : Device("UART" + std::to_string(channel), diagnostics),
      channel_(channel),
      scheduler_(scheduler),
      clocks_(clocks),
      interrupts_(interrupts) {
  reset();
}

Uart::~Uart() {
  scheduler_.cancel(shift_event_);
  scheduler_.cancel(host_frame_event_);
  scheduler_.cancel(timeout_event_);
}

// Chip reset. Bytes typed on the host side stay queued: the host is not part of the chip.
void Uart::reset() {
  scheduler_.cancel(shift_event_);
  scheduler_.cancel(host_frame_event_);
  scheduler_.cancel(timeout_event_);
  ulcon_ = ucon_ = ufcon_ = umcon_ = ubrdiv_ = uerstat_ = 0;
  transmit_buffer_.clear();
  shifting_ = false;
  shift_register_ = 0;
  receive_buffer_.clear();
  last_received_ = 0;
  host_frame_in_flight_ = false;
  transmit_condition_ = receive_condition_ = false;
}

Picos Uart::frame_time() const {
  const std::uint64_t pclk = clocks_.pclk_hz();
  if (pclk == 0) return kNever;
  const unsigned data_bits = 5 + (ulcon_ & 3u);
  const unsigned parity_bits = (ulcon_ & (1u << 5)) ? 1 : 0;  // parity modes are 1xx
  const unsigned stop_bits = (ulcon_ & (1u << 2)) ? 2 : 1;
  const std::uint64_t bits = 1 + data_bits + parity_bits + stop_bits;
  return cycles_to_picos(bits * 16 * (ubrdiv_ + 1), pclk);
}

std::size_t Uart::pending_input() const { return host_queue_.size() + receive_buffer_.size(); }

const char* Uart::register_base_name(std::uint32_t offset) const {
  switch (offset) {
    case ULCON: return "ULCON";
    case UCON: return "UCON";
    case UFCON: return "UFCON";
    case UMCON: return has_modem_registers() ? "UMCON" : nullptr;
    case UTRSTAT: return "UTRSTAT";
    case UERSTAT: return "UERSTAT";
    case UFSTAT: return "UFSTAT";
    case UMSTAT: return has_modem_registers() ? "UMSTAT" : nullptr;
    case UTXH: return "UTXH";
    case URXH: return "URXH";
    case UBRDIV: return "UBRDIV";
    default: return nullptr;
  }
}

// The data registers are byte registers; the others are accessed as words.
bool Uart::access_ok(std::uint32_t offset, unsigned size, bool is_write) {
  const char* base = register_base_name(offset);
  if (base == nullptr) {
    unknown_offset(offset, size, is_write);
    return false;
  }
  const unsigned width = (offset == UTXH || offset == URXH) ? 1 : 4;
  if (size != width) {
    wrong_width(reg_name(base).c_str(), offset, size, width);
    return false;
  }
  return true;
}

std::uint32_t Uart::read(std::uint32_t offset, unsigned size) {
  if (!access_ok(offset, size, false)) return 0;
  switch (offset) {
    case ULCON: return ulcon_;
    case UCON: return ucon_;
    case UFCON: return ufcon_;
    case UMCON: return umcon_;
    case UTRSTAT: return utrstat();
    case UERSTAT: {
      const std::uint32_t errors = uerstat_;
      uerstat_ = 0;  // reading clears the error status
      return errors;
    }
    case UFSTAT: return ufstat();
    case UMSTAT: return 0;  // no modem lines on the board: CTS inactive, no change
    case UTXH: mistake(reg_name("UTXH") + " (+0x20): read of a write-only register"); return 0;
    case URXH: return read_urxh();
    default: return ubrdiv_;
  }
}

void Uart::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (!access_ok(offset, size, true)) return;
  switch (offset) {
    case ULCON: ulcon_ = value & 0x7Fu; break;
    case UCON: write_ucon(value); break;
    case UFCON: write_ufcon(value); break;
    case UMCON:
      if ((value & kUmconAutoFlow) && !(umcon_ & kUmconAutoFlow))
        mistake(reg_name("UMCON") + ": automatic flow control is not modelled (the transmitter ignores nCTS)");
      umcon_ = value & 0x11u;
      break;
    case UTXH: write_utxh(static_cast<std::uint8_t>(value)); break;
    case UBRDIV:
      ubrdiv_ = value & 0xFFFFu;
      if (ubrdiv_ == 0) mistake(reg_name("UBRDIV") + ": divisor 0 is not allowed with PCLK as the clock source");
      break;
    default: read_only(reg_name(register_base_name(offset)).c_str(), offset, value); break;
  }
}

void Uart::write_ucon(std::uint32_t value) {
  const std::uint32_t previous = ucon_;
  if (value & kUconBreak) mistake(reg_name("UCON") + ": sending a break is not modelled (nothing is sent)");
  ucon_ = value & 0xFFFFu & ~kUconBreak;  // the break bit clears itself once the break is sent
  const unsigned clock = (ucon_ >> 10) & 3u;
  if (clock != ((previous >> 10) & 3u) && (clock == 1 || clock == 3))
    mistake(reg_name("UCON") + (clock == 1 ? ": clock source UEXTCLK" : ": clock source FCLK/n") +
            " is not modelled; timing follows PCLK");
  const bool dma = receive_mode() > kModeInterruptOrPolling || transmit_mode() > kModeInterruptOrPolling;
  const bool had_dma = (previous & 3u) > kModeInterruptOrPolling || ((previous >> 2) & 3u) > kModeInterruptOrPolling;
  if (dma && !had_dma) mistake(reg_name("UCON") + ": DMA request modes are not modelled (no requests are made)");
  start_shifting();
  start_host_frame();
  update_requests();
}

// Switching the FIFOs on or off empties them, as the FIFO reset bits do.
void Uart::write_ufcon(std::uint32_t value) {
  const bool toggled = ((value ^ ufcon_) & kUfconEnable) != 0;
  ufcon_ = value & 0xF1u;  // the reset bits clear themselves
  if (toggled || (value & kUfconReceiveReset)) {
    receive_buffer_.clear();
    scheduler_.cancel(timeout_event_);
  }
  if (toggled || (value & kUfconTransmitReset)) transmit_buffer_.clear();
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
  start_host_frame();
  update_requests();
  return last_received_;
}

std::uint32_t Uart::utrstat() const {
  std::uint32_t status = 0;
  if (!receive_buffer_.empty()) status |= 1u << 0;
  if (transmit_buffer_.empty()) status |= 1u << 1;
  if (transmit_buffer_.empty() && !shifting_) status |= 1u << 2;
  return status;
}

std::uint32_t Uart::ufstat() const {
  if (!fifo_mode()) return 0;
  const std::size_t rx = receive_buffer_.size(), tx = transmit_buffer_.size();
  return static_cast<std::uint32_t>((rx & 63) | (rx == kFifoSize ? 1u << 6 : 0) | (tx & 63) << 8 |
                                    (tx == kFifoSize ? 1u << 14 : 0));
}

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
}

void Uart::shift_done() {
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
  start_host_frame();
}

void Uart::receive(std::uint8_t byte) {
  host_queue_.push_back(byte);
  start_host_frame();
}

void Uart::arrive(std::uint8_t byte) {
  if (receive_mode() == kModeDisabled) return;  // a receiver that is off ignores the line
  byte &= data_mask();
  if (receive_buffer_.size() >= capacity()) {
    uerstat_ |= kUerstatOverrun;
    if (!fifo_mode()) receive_buffer_.back() = byte;
    raise_error();
  } else {
    receive_buffer_.push_back(byte);
  }
  arm_receive_timeout();
  update_requests();
}

void Uart::arm_receive_timeout() {
  scheduler_.cancel(timeout_event_);
  const Picos frame = frame_time();
  if (!fifo_mode() || !(ucon_ & kUconReceiveTimeout) || receive_mode() != kModeInterruptOrPolling ||
      frame == kNever)
    return;
  timeout_event_ = scheduler_.after(kReceiveTimeoutFrames * frame, [this] { receive_timed_out(); });
}

void Uart::receive_timed_out() {
  if (fifo_mode() && (ucon_ & kUconReceiveTimeout) && receive_mode() == kModeInterruptOrPolling &&
      !receive_buffer_.empty())
    interrupts_.request_sub(SUB_RXD0 + 3 * channel_);
}

void Uart::raise_error() {
  if (ucon_ & kUconErrorInterrupt) interrupts_.request_sub(SUB_ERR0 + 3 * channel_);
}

void Uart::update_requests() {
  const bool transmit = transmit_mode() == kModeInterruptOrPolling &&
                        (fifo_mode() ? transmit_buffer_.size() <= kTransmitTrigger[(ufcon_ >> 6) & 3u]
                                     : transmit_buffer_.empty());
  const bool receive = receive_mode() == kModeInterruptOrPolling &&
                       (fifo_mode() ? receive_buffer_.size() >= kReceiveTrigger[(ufcon_ >> 4) & 3u]
                                    : !receive_buffer_.empty());
  if (transmit && ((ucon_ & kUconTransmitLevel) || !transmit_condition_))
    interrupts_.request_sub(SUB_TXD0 + 3 * channel_);
  if (receive && ((ucon_ & kUconReceiveLevel) || !receive_condition_))
    interrupts_.request_sub(SUB_RXD0 + 3 * channel_);
  transmit_condition_ = transmit;
  receive_condition_ = receive;
}

}  // namespace vboard
