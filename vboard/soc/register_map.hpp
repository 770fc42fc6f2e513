// The declaration of a chip block's registers: each register once, with its offset, the chip's
// name, width, reset value, writable bits, access kind and named fields. The models read and write
// fields by these names, Device applies the reset values and the access rules, and traces, board
// errors, test messages and the debugger take register and field names from here.
//
//   namespace wtcon {
//   VBOARD_FIELD(RESET_ENABLE, 0, 1);
//   VBOARD_FIELD(PRESCALER, 8, 8);
//   inline constexpr Field kFields[] = {RESET_ENABLE, PRESCALER};
//   }
//   inline constexpr Register kWatchdogRegisters[] = {
//       {.offset = 0x00, .name = "WTCON", .reset = 0x8021, .writable = 0xFF3D, .fields = wtcon::kFields},
//       ...
//   };
//   ... field(WTCON, wtcon::PRESCALER) ...
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace vboard {

constexpr std::uint32_t low_mask(unsigned width) { return width >= 32 ? ~0u : (1u << width) - 1u; }

// A named bit field of a register: `width` bits from bit `lsb`.
struct Field {
  const char* name;
  unsigned lsb;
  unsigned width;

  constexpr std::uint32_t mask() const { return low_mask(width) << lsb; }
  constexpr std::uint32_t of(std::uint32_t value) const { return (value >> lsb) & low_mask(width); }
  constexpr bool set_in(std::uint32_t value) const { return (value & mask()) != 0; }
  // `field` placed at the field's bits.
  constexpr std::uint32_t bits(std::uint32_t field) const { return (field << lsb) & mask(); }
  // `value` with this field replaced by `field`.
  constexpr std::uint32_t with(std::uint32_t value, std::uint32_t field) const {
    return (value & ~mask()) | bits(field);
  }
  // The same field `n` places of `stride` bits further up (a field repeated per channel or line).
  constexpr Field shifted(unsigned n, unsigned stride) const { return Field{name, lsb + n * stride, width}; }
};

// One declaration gives the field its C++ name and its name in messages.
#define VBOARD_FIELD(NAME, LSB, WIDTH) \
  inline constexpr ::vboard::Field NAME { #NAME, LSB, WIDTH }

enum class AccessKind : std::uint8_t {
  ReadWrite,
  ReadOnly,         // a write is a guest mistake and changes nothing
  WriteOneToClear,  // written 1s clear the bits, written 0s leave them
  ReadClears,       // read-only, and a read clears it (peek does not)
  WriteOnly,        // a read is a guest mistake and gives 0
};

// The access sizes a register answers; any other size is a guest mistake.
enum class Sizes : std::uint8_t {
  Word,  // 4-byte accesses only
  Byte,  // 1-byte accesses only
  Any,   // 1, 2 or 4 bytes (a 4-byte register on a byte-wide bus behind it)
};

struct Register {
  std::uint32_t offset;
  const char* name;
  std::uint32_t reset = 0;
  std::uint32_t writable = ~0u;  // bits a write changes; the others keep their value (or the model's)
  AccessKind access = AccessKind::ReadWrite;
  std::span<const Field> fields = {};
  Sizes sizes = Sizes::Word;
  unsigned count = 1;  // consecutive words of the same kind (a RAM such as a palette)

  constexpr unsigned width() const { return sizes == Sizes::Byte ? 1 : 4; }
  constexpr bool answers(unsigned size) const {
    switch (sizes) {
      case Sizes::Word: return size == 4;
      case Sizes::Byte: return size == 1;
      case Sizes::Any: return size == 1 || size == 2 || size == 4;
    }
    return false;
  }
  constexpr std::uint32_t end() const { return offset + 4 * count; }
  const Field* field_named(std::string_view field_name) const {
    for (const Field& f : fields)
      if (field_name == f.name) return &f;
    return nullptr;
  }
};

using RegisterMap = std::span<const Register>;

// A register's value, as the debugger and the traces show it.
struct RegisterValue {
  std::uint32_t offset;
  std::string name;  // the block's name for it ("UTRSTAT0", "palette[3]")
  std::uint32_t value;
  const Register* declaration;
};

}  // namespace vboard
