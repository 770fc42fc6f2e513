// A board's state as bytes, and back: what a model writes of itself (its registers, FIFOs,
// counters, pending events with their board times) and reads again into a board built with the
// same configuration. Values are little-endian and fixed-width whatever the host, so a file
// written on one machine loads on another. A reader that runs past its data or finds a value the
// model cannot hold throws StateError naming what it was reading: a load that fails leaves
// nothing half-done behind in the caller's view (the caller throws the board away).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vboard {

class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StateWriter {
 public:
  void u8(std::uint8_t v) { data_.push_back(v); }
  void u16(std::uint16_t v) { little_endian(v, 2); }
  void u32(std::uint32_t v) { little_endian(v, 4); }
  void u64(std::uint64_t v) { little_endian(v, 8); }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void bytes(const void* data, std::size_t size);
  // A length, then the bytes.
  void blob(std::span<const std::uint8_t> data);
  void text(const std::string& s);
  void byte_queue(const std::deque<std::uint8_t>& q);
  // Room for `more` bytes at once: a large section grown by doubling holds twice its size meanwhile.
  void reserve(std::size_t more) { data_.reserve(data_.size() + more); }

  const std::vector<std::uint8_t>& data() const { return data_; }
  std::vector<std::uint8_t> take() { return std::move(data_); }

 private:
  void little_endian(std::uint64_t v, unsigned size);
  std::vector<std::uint8_t> data_;
};

class StateReader {
 public:
  // `what` names the data in messages ("the state of UART0").
  StateReader(std::span<const std::uint8_t> data, std::string what) : data_(data), what_(std::move(what)) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(little_endian(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(little_endian(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }
  std::uint64_t u64() { return little_endian(8); }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  bool boolean();
  void bytes(void* data, std::size_t size);
  std::vector<std::uint8_t> blob(std::size_t at_most);
  std::string text(std::size_t at_most);
  std::deque<std::uint8_t> byte_queue(std::size_t at_most);
  // A value read as a u32 that must be below `limit` (an enum, an index).
  std::uint32_t below(std::uint32_t limit, const char* name);

  // Throws unless every byte was read: a model that reads less than it wrote is out of step.
  void finish() const;
  [[noreturn]] void fail(const std::string& why) const;
  std::size_t left() const { return data_.size() - at_; }

 private:
  std::uint64_t little_endian(unsigned size);
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
  std::string what_;
};

}  // namespace vboard
