#include "soc/iic.hpp"

namespace vboard {

Iic::Iic(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts, Diagnostics& diagnostics,
         IicBus& bus)
    : RegisterBlock("IIC", diagnostics, kRegisters),
      scheduler_(scheduler),
      clocks_(clocks),
      interrupts_(interrupts),
      bus_(bus) {
  bus_.attach(slave_side_);
  bus_.attach_master(*this);
  reset();
}

// The scheduled callbacks capture `this`, so none may outlive the object.
Iic::~Iic() { scheduler_.cancel(event_); }

void Iic::reset() {
  scheduler_.cancel(event_);
  event_ = 0;
  reset_registers();
  // Gives back the bus and the clock while the flags still say they are held; clearing the flags
  // first would leave both taken.
  if (holding_bus_) bus_.stop(*this);
  if (holding_clock_) bus_.release_clock();
  holding_bus_ = reading_ = addressed_ = holding_clock_ = false;
  requested_ = running_ = Operation::None;
}

// With the clock source bit clear and a clock value of 4, the divider is 16 * (4 + 1) = 80 PCLK
// cycles, or 1.6 us at 50 MHz. A stopped PCLK gives a period of one second.
Picos Iic::scl_period() const {
  const std::uint64_t divider =
      (flag(IICCON, iiccon::CLOCK_SOURCE) ? 512 : 16) * (field(IICCON, iiccon::CLOCK_VALUE) + 1ull);
  const std::uint64_t pclk = clocks_.pclk_hz();
  return pclk == 0 ? kPicosPerSecond : cycles_to_picos(divider, pclk);
}

std::uint32_t Iic::peek_register(std::uint32_t offset) const {
  // BUSY is worked out on each read, because another master can take or free the bus without
  // touching this register.
  if (offset == IICSTAT) return iicstat::BUSY.with(value(IICSTAT), holding_bus_ || bus_.busy_for(*this) ? 1 : 0);
  return value(offset);
}

void Iic::write_register(std::uint32_t offset, std::uint32_t written) {
  switch (offset) {
    case IICCON: {
      // Writing 1 to the pending flag does nothing; writing 0 clears it and lets the bus go on.
      const bool was_pending = pending();
      store(IICCON, iiccon::INTERRUPT_PENDING.with(written, was_pending && iiccon::INTERRUPT_PENDING.set_in(written)));
      // Only a change from pending to not pending moves the bus on; other IICCON writes just store
      // their settings.
      if (!was_pending || pending()) break;
      if (holding_clock_) {
        holding_clock_ = false;
        // Captured before the clock is released, so that transmit() returns the byte the guest
        // loaded while the clock was held.
        slave_byte_ = static_cast<std::uint8_t>(value(IICDS));
        bus_.release_clock();
      }
      // A Start or Stop written to IICSTAT while the flag was pending takes precedence; without
      // one, the transfer goes on with the next byte.
      if (requested_ == Operation::None && holding_bus_ && master()) requested_ = Operation::Byte;
      begin();
      break;
    }
    case IICSTAT: {
      const bool start = iicstat::BUSY.set_in(written);
      store(IICSTAT, written);
      if (!master()) {
        if (holding_bus_) mistake("IICSTAT: slave mode selected while this interface holds the bus as master");
        break;
      }
      if (!output_enabled()) {
        if (start) mistake("IICSTAT: START with the serial output disabled (bit 4 = 0): no bus cycle");
        break;
      }
      // A start while the bus is held is a repeated start. Without the start bit, a write means
      // stop, but only if there is a bus to give up.
      if (start)
        requested_ = Operation::Start;
      else if (holding_bus_)
        requested_ = Operation::Stop;
      begin();
      break;
    }
    case IICADD:
      if (output_enabled()) {
        mistake("IICADD written with the serial output enabled (IICSTAT bit 4 = 1): ignored");
        break;
      }
      store(offset, written);
      break;
    case IICDS:
      if (!output_enabled()) {
        mistake("IICDS written with the serial output disabled (IICSTAT bit 4 = 0): ignored");
        break;
      }
      store(offset, written);
      break;
    default: store(offset, written); break;
  }
}

void Iic::begin() {
  // One operation runs at a time, and none starts while the flag is pending. The request is kept,
  // and the IICCON write that clears the flag calls this again.
  if (running_ != Operation::None || requested_ == Operation::None || pending()) return;
  running_ = requested_;
  requested_ = Operation::None;
  const Picos period = scl_period();
  Picos duration = period;  // a start or a stop
  if (running_ == Operation::Start) {
    // A new transfer: the status of the last one clears.
    set_value(IICSTAT, value(IICSTAT) & ~(iicstat::ARBITRATION_FAILED.mask() | iicstat::ADDRESSED_AS_SLAVE.mask() |
                                          iicstat::ADDRESS_ZERO.mask()));
    if (const auto lost = bus_.start(*this, static_cast<std::uint8_t>(value(IICDS)), period)) {
      // Keeps BUSY reading 1 until the moment arbitration is lost.
      holding_bus_ = true;  // until the loss
      arbitration_lost(*lost);
      return;
    }
    holding_bus_ = true;
    // A start also sends the address byte, so it lasts one period plus a byte.
    duration += IicBus::kBitsPerByte * period;
  } else if (running_ == Operation::Byte) {
    duration = IicBus::kBitsPerByte * period;
  }
  event_ = scheduler_.after(duration, [this] {
    event_ = 0;
    finish();
  });
}

void Iic::finish() {
  const Operation done = running_;
  running_ = Operation::None;
  if (done == Operation::Stop) {
    bus_.stop(*this);
    holding_bus_ = false;
    // A stop raises no pending flag, so anything requested while it ran has to be started here.
    begin();
    return;
  }
  bool acknowledged = false;
  if (done == Operation::Start) {
    // Bit 0 of the address byte sets the direction of the bytes that follow: 0xA1 reads, 0xA0
    // writes.
    reading_ = value(IICDS) & 1u;
    acknowledged = bus_.address(*this);
  } else if (reading_) {
    // Master receive: the device drives the byte, the interface the acknowledge.
    acknowledged = flag(IICCON, iiccon::ACK_ENABLE);
    set_value(IICDS, bus_.read(acknowledged));
  } else {
    acknowledged = bus_.write(static_cast<std::uint8_t>(value(IICDS)));
  }
  byte_done(acknowledged);
}

void Iic::arbitration_lost(Picos at) {
  scheduler_.cancel(event_);
  running_ = Operation::None;
  event_ = scheduler_.at(at, [this] { lose_arbitration(); });
}

void Iic::lose_arbitration() {
  event_ = 0;
  holding_bus_ = false;
  set_field(IICSTAT, iicstat::ARBITRATION_FAILED, 1);
  set_field(IICCON, iiccon::INTERRUPT_PENDING, 1);
  if (flag(IICCON, iiccon::INTERRUPT_ENABLE)) interrupts_.request(INT_IIC);
}

// LAST_BIT is inverted: 0 means acknowledged. The pending flag is set even with the interrupt
// disabled, so a guest can poll for it.
void Iic::byte_done(bool acknowledged) {
  set_field(IICSTAT, iicstat::LAST_BIT, acknowledged ? 0 : 1);
  set_field(IICCON, iiccon::INTERRUPT_PENDING, 1);
  if (flag(IICCON, iiccon::INTERRUPT_ENABLE)) interrupts_.request(INT_IIC);
}

bool Iic::SlaveSide::start(std::uint8_t address, bool read, Picos) {
  Iic& iic = iic_;
  iic.addressed_ = false;
  iic.set_value(IICSTAT, iic.value(IICSTAT) & ~(iicstat::ADDRESSED_AS_SLAVE.mask() | iicstat::ADDRESS_ZERO.mask()));
  if (iic.master() || !iic.output_enabled()) return false;
  const bool general_call = address == 0 && !read;
  // IICADD holds the address in its upper seven bits: 0x20 there answers to address 0x10. A read
  // from address 0 is no general call and has to match like any other.
  if (!general_call && address != iic.value(IICADD) >> 1) return false;
  iic.addressed_ = true;
  iic.set_field(IICSTAT, general_call ? iicstat::ADDRESS_ZERO : iicstat::ADDRESSED_AS_SLAVE, 1);
  // Rebuilds the byte as sent on the bus: address 0x10 with a read gives 0x21, so the guest can
  // see the direction in bit 0.
  iic.set_value(IICDS, static_cast<std::uint32_t>(address) << 1 | (read ? 1u : 0u));
  const bool acknowledged = iic.flag(IICCON, iiccon::ACK_ENABLE);
  iic.byte_done(acknowledged);
  // Makes the master wait until the guest has handled this byte; the IICCON write that clears the
  // pending flag releases the clock.
  iic.holding_clock_ = true;
  iic.bus_.hold_clock();
  return acknowledged;
}

bool Iic::SlaveSide::receive(std::uint8_t byte, Picos) {
  Iic& iic = iic_;
  if (!iic.addressed_) return false;
  if (iic.mode() != SlaveReceive) {
    iic.mistake("IICSTAT: a master writes to this interface while it is not in slave receive mode: no acknowledge");
    return false;
  }
  iic.set_value(IICDS, byte);
  const bool acknowledged = iic.flag(IICCON, iiccon::ACK_ENABLE);
  iic.byte_done(acknowledged);
  iic.holding_clock_ = true;
  iic.bus_.hold_clock();
  return acknowledged;
}

std::uint8_t Iic::SlaveSide::transmit(bool acknowledged, Picos) {
  Iic& iic = iic_;
  // 0xFF is what a master reads when nobody pulls SDA low.
  if (!iic.addressed_) return 0xFF;
  if (iic.mode() != SlaveTransmit) {
    iic.mistake("IICSTAT: a master reads from this interface while it is not in slave transmit mode: SDA stays high");
    return 0xFF;
  }
  // `acknowledged` goes into LAST_BIT, where the guest can read it before loading the next byte.
  iic.byte_done(acknowledged);
  iic.holding_clock_ = true;
  iic.bus_.hold_clock();
  return iic.slave_byte_;
}

// Ends the slave transfer without raising the pending flag, so the guest gets no interrupt for a
// stop.
void Iic::SlaveSide::stop(Picos) {
  Iic& iic = iic_;
  iic.addressed_ = false;
  iic.set_value(IICSTAT, iic.value(IICSTAT) & ~(iicstat::ADDRESSED_AS_SLAVE.mask() | iicstat::ADDRESS_ZERO.mask()));
}

// The pending event is the operation's end while one runs, else a lost arbitration's.
void Iic::save(StateWriter& out) const {
  save_registers(out);
  for (bool b : {holding_bus_, reading_, addressed_, holding_clock_}) out.boolean(b);
  out.u8(slave_byte_);
  out.u32(static_cast<std::uint32_t>(requested_));
  out.u32(static_cast<std::uint32_t>(running_));
  scheduler_.save_event(out, event_);
}

void Iic::load(StateReader& in) {
  load_registers(in);
  for (bool* b : {&holding_bus_, &reading_, &addressed_, &holding_clock_}) *b = in.boolean();
  slave_byte_ = in.u8();
  requested_ = static_cast<Operation>(in.below(4, "the requested IIC operation"));
  running_ = static_cast<Operation>(in.below(4, "the running IIC operation"));
  if (running_ != Operation::None)
    event_ = scheduler_.load_event(in, [this] {
      event_ = 0;
      finish();
    });
  else
    event_ = scheduler_.load_event(in, [this] { lose_arbitration(); });
}

}  // namespace vboard
