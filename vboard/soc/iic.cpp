#include "soc/iic.hpp"

namespace vboard {

namespace {
constexpr unsigned kBitsPerByte = 9;  // eight data bits and the acknowledge
}

Iic::Iic(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts, Diagnostics& diagnostics)
    : RegisterBlock("IIC", diagnostics, kRegisters), scheduler_(scheduler), clocks_(clocks), interrupts_(interrupts) {
  reset();
}

Iic::~Iic() { scheduler_.cancel(event_); }

void Iic::reset() {
  scheduler_.cancel(event_);
  event_ = 0;
  reset_registers();
  if (bus_busy_ && target_ != nullptr) target_->stop(scheduler_.now());
  target_ = nullptr;
  bus_busy_ = reading_ = address_phase_ = false;
  requested_ = running_ = Operation::None;
}

Picos Iic::scl_period() const {
  const std::uint64_t divider =
      (flag(IICCON, iiccon::CLOCK_SOURCE) ? 512 : 16) * (field(IICCON, iiccon::CLOCK_VALUE) + 1ull);
  const std::uint64_t pclk = clocks_.pclk_hz();
  return pclk == 0 ? kPicosPerSecond : cycles_to_picos(divider, pclk);
}

std::uint32_t Iic::peek_register(std::uint32_t offset) const {
  if (offset == IICSTAT) return iicstat::BUSY.with(value(IICSTAT), bus_busy_ ? 1 : 0);
  return value(offset);
}

void Iic::write_register(std::uint32_t offset, std::uint32_t written) {
  switch (offset) {
    case IICCON: {
      // Writing 1 to the pending flag does nothing; writing 0 clears it and lets the bus go on.
      const bool was_pending = pending();
      store(IICCON, iiccon::INTERRUPT_PENDING.with(written, was_pending && iiccon::INTERRUPT_PENDING.set_in(written)));
      if (was_pending && !pending()) {
        if (requested_ == Operation::None && bus_busy_ && master()) requested_ = Operation::Byte;
        begin();
      }
      break;
    }
    case IICSTAT: {
      const bool start = iicstat::BUSY.set_in(written);
      store(IICSTAT, written);
      if (!master()) {
        if (bus_busy_) mistake("IICSTAT: slave mode selected while this interface holds the bus as master");
        break;
      }
      if (!flag(IICSTAT, iicstat::OUTPUT_ENABLE)) {
        if (start) mistake("IICSTAT: START with the serial output disabled (bit 4 = 0): no bus cycle");
        break;
      }
      if (start)
        requested_ = Operation::Start;
      else if (bus_busy_)
        requested_ = Operation::Stop;
      begin();
      break;
    }
    default: store(offset, written); break;
  }
}

void Iic::begin() {
  if (running_ != Operation::None || requested_ == Operation::None || pending()) return;
  running_ = requested_;
  requested_ = Operation::None;
  const Picos period = scl_period();
  Picos duration = period;  // a start or a stop
  if (running_ == Operation::Start) {
    bus_busy_ = true;
    address_phase_ = true;
    duration += kBitsPerByte * period;
  } else if (running_ == Operation::Byte) {
    address_phase_ = false;
    duration = kBitsPerByte * period;
  }
  event_ = scheduler_.after(duration, [this] {
    event_ = 0;
    finish();
  });
}

void Iic::finish() {
  const Picos now = scheduler_.now();
  const Operation done = running_;
  running_ = Operation::None;
  if (done == Operation::Stop) {
    if (target_ != nullptr) target_->stop(now);
    target_ = nullptr;
    bus_busy_ = false;
    begin();
    return;
  }
  bool acknowledged = false;
  if (done == Operation::Start) {
    const std::uint8_t address = static_cast<std::uint8_t>(value(IICDS));
    reading_ = address & 1u;
    if (target_ != nullptr) target_->stop(now);  // a repeated start ends the previous transfer
    target_ = nullptr;
    for (IicDevice* device : devices_) {
      if (device->start(address >> 1, reading_, now)) {
        target_ = device;
        break;
      }
    }
    acknowledged = target_ != nullptr;
  } else if (reading_) {
    // Master receive: the device drives the byte, the interface the acknowledge.
    acknowledged = flag(IICCON, iiccon::ACK_ENABLE);
    set_value(IICDS, target_ != nullptr ? target_->transmit(acknowledged) : 0xFF);  // nobody: SDA stays high
  } else {
    acknowledged = target_ != nullptr && target_->receive(static_cast<std::uint8_t>(value(IICDS)), now);
  }
  set_field(IICSTAT, iicstat::LAST_BIT, acknowledged ? 0 : 1);
  set_field(IICCON, iiccon::INTERRUPT_PENDING, 1);
  if (flag(IICCON, iiccon::INTERRUPT_ENABLE)) interrupts_.request(INT_IIC);
}

}  // namespace vboard
