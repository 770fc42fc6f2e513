// A memory-mapped register as a zero-cost object: its address and width are template
// parameters, so every access compiles to one load or store of exactly that width.
// Read-modify-writes are single named operations (no compound operators on volatile). A field
// of a register (Field below) has its position in its type in the same way.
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
};

// Bits `Lsb` to `Lsb + Width - 1` of register `R`, declared once by the chip's name beside its
// register (2440addr.h) and reached as a member of it: `TCFG1.MUX3.write(TimerDivider::DIV_2)`.
// `V` is the type of the field's values: an enum declared beside the field where the chip gives
// the values meanings (so that a value of another field, or a bare number, does not compile),
// the register's own unsigned type where the field holds a number. Values are the field's own,
// not shifted into place. Each operation is one access, or one read and one write.
template <typename R, unsigned Lsb, unsigned Width, typename V = typename R::value_type>
struct Field {
  using value_type = typename R::value_type;
  using field_type = V;
  static_assert(Width >= 1 && Lsb + Width <= 8 * sizeof(value_type), "the field lies inside its register");
  static constexpr unsigned lsb = Lsb;
  static constexpr unsigned width = Width;
  static constexpr value_type max =
      static_cast<value_type>(value_type(~value_type{0}) >> (8 * sizeof(value_type) - Width));
  static constexpr value_type mask = static_cast<value_type>(max << Lsb);

  // `value` in the field's place of a register value; bits beyond the field's width are dropped.
  static constexpr value_type of(V value) {
    return static_cast<value_type>((static_cast<value_type>(value) << Lsb) & mask);
  }
  // The field of a register value read before.
  static constexpr V in(value_type register_value) { return static_cast<V>((register_value & mask) >> Lsb); }

  V read() const { return in(R::cell()); }
  // Read-modify-write: the field replaced by `value`.
  void write(V value) const {
    const value_type old = R::cell();
    // (old & ~mask) | ((value << Lsb) & mask) as old ^ ((old ^ (value << Lsb)) & mask): the shift
    // folds into the first EOR, one instruction fewer than clearing and ORing.
    R::cell() = static_cast<value_type>(old ^ ((old ^ (static_cast<value_type>(value) << Lsb)) & mask));
  }
  // Read-modify-write: `value`'s bits ORed into the field / cleared from it (all of them by default).
  void set(V value = static_cast<V>(max)) const { R::cell() = static_cast<value_type>(R::cell() | of(value)); }
  void clear(V value = static_cast<V>(max)) const { R::cell() = static_cast<value_type>(R::cell() & ~of(value)); }
};

// A register without named fields.
template <typename R>
struct NoFields {};

// A register of width T at `Address` with the fields that `Fields` declares: `Fields<R>` is a struct
// of Field<R, ...> members over the plain register R, written once for every register it fits
// (2440addr.h). The register's assignment and read-modify-writes are Reg's.
template <std::uintptr_t Address, typename T, template <typename> class Fields = NoFields>
struct Register : Reg<Address, T>, Fields<Reg<Address, T>> {
  using Reg<Address, T>::operator=;
};

template <std::uintptr_t Address, template <typename> class Fields = NoFields>
using Reg32 = Register<Address, std::uint32_t, Fields>;
template <std::uintptr_t Address, template <typename> class Fields = NoFields>
using Reg16 = Register<Address, std::uint16_t, Fields>;
template <std::uintptr_t Address, template <typename> class Fields = NoFields>
using Reg8 = Register<Address, std::uint8_t, Fields>;
