// A chip block whose registers are declared in a register map (soc/register_map.hpp). The block
// decodes every access by the map: an offset with no register, an access size the register does
// not answer, a write to a read-only register or a read of a write-only one is reported as a guest
// mistake and has no effect (a read gives 0). It holds each register's value, applies the reset
// values and the access kinds (writable bits, write 1 to clear, read clears), and names its
// registers for messages, traces and the debugger. A model overrides the hooks only for the
// registers whose accesses do more than hold a value.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "soc/device.hpp"
#include "soc/register_map.hpp"

namespace vboard {

class RegisterBlock : public Device {
 public:
  // `register_suffix` follows every register name (the UART channel: "UTXH" + "0").
  RegisterBlock(std::string name, Diagnostics& diagnostics, RegisterMap map, std::string register_suffix = "");

  std::uint32_t read(std::uint32_t offset, unsigned size) final;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) final;
  std::uint32_t peek(std::uint32_t offset, unsigned size) const final;
  std::string register_name(std::uint32_t offset) const final;
  std::vector<RegisterValue> registers() const final;

  RegisterMap map() const { return map_; }
  // Whether a guest read of `size` bytes at `offset` gives its value and nothing else: a readable
  // register that answers that size and is not cleared by the read.
  bool quiet_read(std::uint32_t offset, unsigned size) const;
  // The declaration of the register holding `offset`, or nullptr.
  const Register* declaration_at(std::uint32_t offset) const;

 protected:
  // The hooks see an access the map allows, by the register's own offset (for a register of
  // several words, the word's). read_register may have side effects, peek_register must not;
  // write_register decides what a write does (store() is what a plain register does with it).
  virtual std::uint32_t read_register(std::uint32_t offset) { return peek_register(offset); }
  virtual std::uint32_t peek_register(std::uint32_t offset) const { return value(offset); }
  virtual void write_register(std::uint32_t offset, std::uint32_t written) { store(offset, written); }
  // The size in bytes of the access a hook serves (for a register that answers several sizes).
  unsigned access_size() const { return access_size_; }

  // Every register to its reset value.
  void reset_registers();
  // The registers' values, for a model's save() and load().
  void save_registers(StateWriter& out) const;
  void load_registers(StateReader& in);
  // The value held for the register at `offset` (a declared one: anything else is the model's
  // own fault and ends the process through the assertion in slot()).
  std::uint32_t value(std::uint32_t offset) const { return values_[slot(offset).index]; }
  void set_value(std::uint32_t offset, std::uint32_t value) { values_[slot(offset).index] = value; }
  // What a write does to a plain register of the declared kind: only the writable bits change;
  // write-one-to-clear clears the written 1s.
  void store(std::uint32_t offset, std::uint32_t written);
  std::uint32_t field(std::uint32_t offset, const Field& f) const { return f.of(value(offset)); }
  bool flag(std::uint32_t offset, const Field& f) const { return f.set_in(value(offset)); }
  void set_field(std::uint32_t offset, const Field& f, std::uint32_t v) { set_value(offset, f.with(value(offset), v)); }

 private:
  struct Slot {
    const Register* reg;
    std::uint32_t offset;  // the word's own offset
    unsigned element;      // which word of a register of several
    std::size_t index;     // into values_
  };
  const Slot* slot_at(std::uint32_t offset) const;
  const Slot& slot(std::uint32_t offset) const;
  std::string slot_name(const Slot& s) const;
  // The slot a guest access reaches, or nullptr after reporting why it reaches none.
  const Slot* decode(std::uint32_t offset, unsigned size, bool is_write) const;

  RegisterMap map_;
  std::string suffix_;
  std::vector<Slot> slots_;
  std::vector<int> slot_of_word_;  // by offset / 4; -1 where no register is
  std::vector<std::uint32_t> values_;
  mutable unsigned access_size_ = 4;
};

}  // namespace vboard
