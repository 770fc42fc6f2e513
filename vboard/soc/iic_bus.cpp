/*
 * Settles which master owns the bus, passes that owner's bytes to the device that acknowledged the
 * address, and stores what is written to the EEPROM. A transfer runs start, address, then write or
 * read for each byte, then stop; the calling master supplies the timing between these calls, since
 * nothing here schedules an event. The claim in owner_ decides whose address and stop count, so
 * calls from a master that lost arbitration fall through. EEPROM data bytes are only queued until
 * a stop or repeated start reaches the device.
 */
#include "soc/iic_bus.hpp"

#include <algorithm>

namespace vboard {

namespace {
// Runs and empties `waiters`; an action may queue a new wait, which waits for the next time.
void run(std::vector<std::function<void()>>& waiters) {
  std::vector<std::function<void()>> due;
  due.swap(waiters);
  for (auto& action : due) action();
}
}  // namespace

bool IicBus::busy_for(const IicMaster& asking) const {
  // With a START at 0 and a 10 us period, another master asking at 6 us still sees a free bus;
  // from 10 us on it sees it busy.
  return owner_ && (owner_->master == &asking || scheduler_.now() >= owner_->started + owner_->period);
}

std::optional<Picos> IicBus::start(IicMaster& master, std::uint8_t address_byte, Picos period) {
  const Picos now = scheduler_.now();
  const Claim mine{&master, address_byte, now, period};
  if (!owner_) {
    owner_ = mine;
    return std::nullopt;
  }
  if (owner_->master == &master) {  // a repeated start: the bus stays claimed since the first
    // The claim's start time stays as it was; renewing it would make the bus look free to others
    // for one more period.
    owner_->address_byte = address_byte;
    return std::nullopt;
  }
  if (now >= owner_->started + owner_->period) return now;  // the other START is on the wire
  // Both started before seeing each other's START.
  const Claim other = *owner_;
  const unsigned differ = other.address_byte ^ address_byte;
  if (differ == 0) return now + (1 + kBitsPerByte) * period;
  // The highest differing bit decides, and differ is nonzero here, so the loop ends. For 0xA2
  // against 0xA0 it is bit 1, lost 1 + 7 = 8 periods after the loser's START.
  unsigned bit = 7;
  while (!(differ >> bit & 1u)) --bit;
  // Bit 7 goes first, in the SCL period after the start's.
  const std::uint64_t bits_to_loss = 1 + (8 - bit);
  if (address_byte >> bit & 1u) return now + bits_to_loss * period;
  owner_ = mine;
  // The loser's time counts from its own START and period, hence the copy taken before owner_ was
  // replaced.
  other.master->arbitration_lost(other.started + bits_to_loss * other.period);
  return std::nullopt;
}

bool IicBus::address(IicMaster& master) {
  if (!owner_ || owner_->master != &master) return false;  // it lost the bus
  const Picos now = scheduler_.now();
  // If data bytes were queued, this stop begins the EEPROM's write cycle, and the address that
  // follows goes unacknowledged.
  if (target_ != nullptr) target_->stop(now);  // a repeated start ends the previous transfer
  target_ = nullptr;
  reading_ = owner_->address_byte & 1u;
  for (IicDevice* device : devices_) {
    // The call stands left of the target_ test so that every device sees the address; the first
    // attached one to acknowledge is kept.
    if (device->start(owner_->address_byte >> 1, reading_, now) && target_ == nullptr) target_ = device;
  }
  return target_ != nullptr;
}

bool IicBus::write(std::uint8_t byte) { return target_ != nullptr && target_->receive(byte, scheduler_.now()); }

std::uint8_t IicBus::read(bool acknowledge) {
  // Nobody drives SDA: it stays high.
  return target_ != nullptr ? target_->transmit(acknowledge, scheduler_.now()) : 0xFF;
}

void IicBus::stop(IicMaster& master) {
  if (!owner_ || owner_->master != &master) return;
  for (IicDevice* device : devices_) device->stop(scheduler_.now());
  target_ = nullptr;
  owner_.reset();
  // Runs last, so that a waiter starting a transfer at once finds the bus unclaimed.
  run(free_waiters_);
}

void IicBus::release_clock() {
  clock_held_ = false;
  run(clock_waiters_);
}

bool Eeprom24c08::start(std::uint8_t address, bool read, Picos now) {
  if ((address & ~3u) != kBaseAddress || now < busy_until_) return false;
  const unsigned block = address & 3u;
  writing_ = !read;
  have_word_address_ = false;
  page_.clear();
  // A read keeps the counter, so a word address written before a repeated start selects where the
  // read begins.
  if (!read) counter_ = (block << 8) | (counter_ & 0xFF);  // the word address follows
  return true;
}

bool Eeprom24c08::receive(std::uint8_t byte, Picos) {
  if (!writing_) return false;
  if (!have_word_address_) {
    counter_ = (counter_ & 0x300) | byte;
    have_word_address_ = true;
    return true;
  }
  // Within the 16-byte page of the counter, wrapping.
  page_.push_back({counter_, byte});
  // From 0x10F the low four bits wrap to 0, giving 0x100.
  counter_ = (counter_ & ~(kPageSize - 1)) | ((counter_ + 1) & (kPageSize - 1));
  return true;
}

std::uint8_t Eeprom24c08::transmit(bool, Picos) {
  const std::uint8_t byte = memory_[counter_];
  counter_ = (counter_ + 1) % kSize;
  return byte;
}

void Eeprom24c08::stop(Picos now) {
  // A write that sent only the word address starts no write cycle.
  if (writing_ && !page_.empty()) {
    // In order of arrival, so after a wrap the later byte for an address wins.
    for (const auto& [address, byte] : page_) memory_[address] = byte;
    busy_until_ = now + kWriteCycle;
  }
  page_.clear();
  writing_ = false;
}

void IicBus::save(StateWriter& out) const {
  if (!clock_waiters_.empty() || !free_waiters_.empty())
    throw StateError("the IIC bus: a master waits for the clock or the bus, which a snapshot cannot hold");
  out.boolean(owner_.has_value());
  if (owner_) {
    // Pointers are saved as positions in the attach order, so the loading board must attach its
    // masters and devices in the same order.
    const auto master = std::find(masters_.begin(), masters_.end(), owner_->master);
    if (master == masters_.end()) throw StateError("the IIC bus: held by a master not attached to it");
    out.u32(static_cast<std::uint32_t>(master - masters_.begin()));
    out.u8(owner_->address_byte);
    out.u64(owner_->started);
    out.u64(owner_->period);
  }
  const auto target = std::find(devices_.begin(), devices_.end(), target_);
  out.u32(target_ == nullptr ? ~0u : static_cast<std::uint32_t>(target - devices_.begin()));
  out.boolean(reading_);
  out.boolean(clock_held_);
  out.u32(static_cast<std::uint32_t>(devices_.size()));
  for (const IicDevice* device : devices_) device->save(out);
}

void IicBus::load(StateReader& in) {
  owner_.reset();
  if (in.boolean()) {
    IicMaster* master = masters_[in.below(static_cast<std::uint32_t>(masters_.size()), "the IIC master")];
    const std::uint8_t address_byte = in.u8();
    const Picos started = in.u64();
    owner_ = Claim{master, address_byte, started, in.u64()};
  }
  const std::uint32_t target = in.u32();
  if (target != ~0u && target >= devices_.size()) in.fail("the IIC target is no device on the bus");
  target_ = target == ~0u ? nullptr : devices_[target];
  reading_ = in.boolean();
  clock_held_ = in.boolean();
  if (in.u32() != devices_.size()) in.fail("the devices on the IIC bus differ");
  for (IicDevice* device : devices_) device->load(in);
}

void Eeprom24c08::save(StateWriter& out) const {
  out.bytes(memory_.data(), memory_.size());
  out.u32(counter_);
  out.boolean(writing_);
  out.boolean(have_word_address_);
  out.u32(static_cast<std::uint32_t>(page_.size()));
  for (const auto& [address, byte] : page_) {
    out.u32(address);
    out.u8(byte);
  }
  out.u64(busy_until_);
}

void Eeprom24c08::load(StateReader& in) {
  in.bytes(memory_.data(), memory_.size());
  counter_ = in.below(kSize, "the EEPROM address counter");
  writing_ = in.boolean();
  have_word_address_ = in.boolean();
  // More than kPageSize entries are possible, as each data byte received before the stop is
  // queued, wrapped or not.
  page_.resize(in.below(1u << 16, "the EEPROM's page of bytes"));
  for (auto& [address, byte] : page_) {
    address = in.below(kSize, "an EEPROM address");
    byte = in.u8();
  }
  busy_until_ = in.u64();
}

}  // namespace vboard
