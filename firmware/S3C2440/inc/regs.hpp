// A memory-mapped register as a zero-cost object: its address and width are template
// parameters, so every access compiles to one load or store of exactly that width.
// Read-modify-writes are single named operations (no compound operators on volatile).
#pragma once
#include <cstdint>

template <std::uintptr_t Address, typename T>
struct Reg {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "registers are 8, 16 or 32 bits");
  using value_type = T;
  static constexpr std::uintptr_t address = Address;

  static volatile T& cell() { return *reinterpret_cast<volatile T*>(Address); }

  T read() const { return cell(); }
  operator T() const { return cell(); }
  const Reg& operator=(T value) const {
    cell() = value;
    return *this;
  }
  // Read-modify-write: ORs `mask` in / clears `mask`.
  void set(T mask) const { cell() = static_cast<T>(cell() | mask); }
  void clear(T mask) const { cell() = static_cast<T>(cell() & ~mask); }
  // Read-modify-write: clears `clear_mask` and ORs in `set_mask`, with one store.
  void modify(T clear_mask, T set_mask) const { cell() = static_cast<T>((cell() & ~clear_mask) | set_mask); }
  // Read-modify-write of the `width`-bit field at `lsb`: clears it, then ORs in `value`.
  void set_field(unsigned lsb, unsigned width, T value) const {
    const T mask = static_cast<T>(((T{1} << width) - 1u) << lsb);
    cell() = static_cast<T>((cell() & ~mask) | ((value << lsb) & mask));
  }
  T field(unsigned lsb, unsigned width) const {
    return static_cast<T>((cell() >> lsb) & ((T{1} << width) - 1u));
  }
};

template <std::uintptr_t Address>
using Reg32 = Reg<Address, std::uint32_t>;
template <std::uintptr_t Address>
using Reg16 = Reg<Address, std::uint16_t>;
template <std::uintptr_t Address>
using Reg8 = Reg<Address, std::uint8_t>;
