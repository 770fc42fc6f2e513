/*
 * Writes and reads saved state as a flat run of bytes without tags, so the reader must ask for
 * fields in the order and sizes they were written. Numbers go low byte first whatever the host,
 * and blobs, texts and byte queues share one layout: a 64-bit length, then the bytes. Reads check
 * what is left before they move at_, and a failed check ends in fail(), which throws.
 */
#include "sim/state.hpp"

#include <cstring>

namespace vboard {

void StateWriter::little_endian(std::uint64_t v, unsigned size) {
  for (unsigned i = 0; i < size; ++i) data_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void StateWriter::bytes(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  data_.insert(data_.end(), p, p + size);
}

void StateWriter::blob(std::span<const std::uint8_t> data) {
  u64(data.size());
  bytes(data.data(), data.size());
}

void StateWriter::text(const std::string& s) {
  u64(s.size());
  bytes(s.data(), s.size());
}

void StateWriter::byte_queue(const std::deque<std::uint8_t>& q) {
  u64(q.size());
  for (std::uint8_t b : q) u8(b);
}

std::uint64_t StateReader::little_endian(unsigned size) {
  if (left() < size) fail("it ends early");
  std::uint64_t v = 0;
  // Widened before the shift, which can reach 56 bits; the bytes 34 12 give 0x34 + 0x1200 =
  // 0x1234.
  for (unsigned i = 0; i < size; ++i) v |= std::uint64_t{data_[at_ + i]} << (8 * i);
  at_ += size;
  return v;
}

bool StateReader::boolean() {
  const std::uint8_t v = u8();
  if (v > 1) fail("a flag holds " + std::to_string(v));
  return v != 0;
}

void StateReader::bytes(void* data, std::size_t size) {
  if (left() < size) fail("it ends early");
  if (size != 0) std::memcpy(data, data_.data() + at_, size);
  at_ += size;
}

std::vector<std::uint8_t> StateReader::blob(std::size_t at_most) {
  const std::uint64_t size = u64();
  // Checked before the vector is built, so a damaged length can neither ask for a huge allocation
  // nor read past the end.
  if (size > at_most || size > left()) fail("a block of " + std::to_string(size) + " bytes does not fit");
  std::vector<std::uint8_t> v(data_.begin() + static_cast<std::ptrdiff_t>(at_),
                              data_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
  at_ += size;
  return v;
}

std::string StateReader::text(std::size_t at_most) {
  const std::vector<std::uint8_t> v = blob(at_most);
  return std::string(v.begin(), v.end());
}

std::deque<std::uint8_t> StateReader::byte_queue(std::size_t at_most) {
  const std::vector<std::uint8_t> v = blob(at_most);
  return std::deque<std::uint8_t>(v.begin(), v.end());
}

std::uint32_t StateReader::below(std::uint32_t limit, const char* name) {
  const std::uint32_t v = u32();
  if (v >= limit) fail(std::string(name) + " " + std::to_string(v) + " is out of range");
  return v;
}

// Belongs after the last field: bytes left over mean that reader and writer disagree on the
// layout.
void StateReader::finish() const {
  if (left() != 0) fail(std::to_string(left()) + " bytes are left over");
}

void StateReader::fail(const std::string& why) const { throw StateError(what_ + ": " + why); }

}  // namespace vboard
