#include "soc/iic_bus.hpp"

namespace vboard {

bool Eeprom24c08::start(std::uint8_t address, bool read, Picos now) {
  if ((address & ~3u) != kBaseAddress || now < busy_until_) return false;
  const unsigned block = address & 3u;
  writing_ = !read;
  have_word_address_ = false;
  page_.clear();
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
  counter_ = (counter_ & ~(kPageSize - 1)) | ((counter_ + 1) & (kPageSize - 1));
  return true;
}

std::uint8_t Eeprom24c08::transmit(bool) {
  const std::uint8_t byte = memory_[counter_];
  counter_ = (counter_ + 1) % kSize;
  return byte;
}

void Eeprom24c08::stop(Picos now) {
  if (writing_ && !page_.empty()) {
    for (const auto& [address, byte] : page_) memory_[address] = byte;
    busy_until_ = now + kWriteCycle;
  }
  page_.clear();
  writing_ = false;
}

}  // namespace vboard
