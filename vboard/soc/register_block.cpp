/*
 * Implements a device whose registers are described by a declared map. The constructor expands the
 * map into slots, one per register or array element, and a table from word offset to slot; the
 * held values lie in a parallel array. Guest reads and writes are first decoded and checked
 * against the register's width and access kind, then handed to the virtual read_register() and
 * write_register(), so a model sees only valid accesses. peek() and registers() give a view that
 * reports no mistakes and clears nothing.
 */
#include "soc/register_block.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace vboard {

RegisterBlock::RegisterBlock(std::string name, Diagnostics& diagnostics, RegisterMap map, std::string register_suffix)
    : Device(std::move(name), diagnostics), map_(map), suffix_(std::move(register_suffix)) {
  // The table spans up to the end of the highest register; words without a register keep -1.
  std::uint32_t end = 0;
  for (const Register& r : map_) end = std::max(end, r.end());
  slot_of_word_.assign(end / 4, -1);
  for (const Register& r : map_) {
    for (unsigned element = 0; element < r.count; ++element) {
      const std::uint32_t offset = r.offset + 4 * element;
      // An entry already set means two declarations claim the same word.
      assert(offset % 4 == 0 && slot_of_word_[offset / 4] < 0 && "registers declared twice or unaligned");
      slot_of_word_[offset / 4] = static_cast<int>(slots_.size());
      // A slot points at its declaration, so the map's registers must stay in place as long as the
      // block lives.
      slots_.push_back(Slot{&r, offset, element, slots_.size()});
    }
  }
  values_.assign(slots_.size(), 0);
  // Needs the slots and the sized value array, so it comes last.
  reset_registers();
}

// Rounds down to the word: 0x0E finds the register at 0x0C. Callers that need the exact start
// compare the slot's offset themselves.
const RegisterBlock::Slot* RegisterBlock::slot_at(std::uint32_t offset) const {
  const std::uint32_t word = offset / 4;
  if (word >= slot_of_word_.size() || slot_of_word_[word] < 0) return nullptr;
  return &slots_[static_cast<std::size_t>(slot_of_word_[word])];
}

const RegisterBlock::Slot& RegisterBlock::slot(std::uint32_t offset) const {
  const Slot* s = slot_at(offset);
  if (s == nullptr || s->offset != offset) std::abort();  // a model naming a register its map lacks
  return *s;
}

std::string RegisterBlock::slot_name(const Slot& s) const {
  std::string text = s.reg->name + suffix_;
  // Only array registers get an index, which tells their elements apart in reports.
  if (s.reg->count > 1) text += "[" + std::to_string(s.element) + "]";
  return text;
}

const Register* RegisterBlock::declaration_at(std::uint32_t offset) const {
  const Slot* s = slot_at(offset);
  return s ? s->reg : nullptr;
}

std::string RegisterBlock::register_name(std::uint32_t offset) const {
  const Slot* s = slot_at(offset);
  return s && s->offset == offset ? slot_name(*s) : "";
}

std::vector<RegisterValue> RegisterBlock::registers() const {
  std::vector<RegisterValue> list;
  list.reserve(slots_.size());
  // Walking the word table rather than the slots lists the registers by ascending offset, whatever
  // order the map declares them in.
  for (const int index : slot_of_word_) {
    if (index < 0) continue;
    const Slot& s = slots_[static_cast<std::size_t>(index)];
    list.push_back(RegisterValue{s.offset, slot_name(s), peek(s.offset, s.reg->width()), s.reg});
  }
  return list;
}

// Sets the held values directly, without going through write_register().
void RegisterBlock::reset_registers() {
  for (const Slot& s : slots_) values_[s.index] = s.reg->reset;
}

// Only writable bits change: 0x14584 written to a register with writable 0xFFFF is held as 0x4584.
// For WriteOneToClear, held 6 written with 2 becomes 4.
void RegisterBlock::store(std::uint32_t offset, std::uint32_t written) {
  const Slot& s = slot(offset);
  std::uint32_t& held = values_[s.index];
  const std::uint32_t bits = written & s.reg->writable;
  if (s.reg->access == AccessKind::WriteOneToClear)
    held &= ~bits;
  else
    held = (held & ~s.reg->writable) | bits;
}

// A narrow access inside a word register is a width mistake; any other access that does not
// start at a register is at an unknown offset.
const RegisterBlock::Slot* RegisterBlock::decode(std::uint32_t offset, unsigned size, bool is_write) const {
  const Slot* s = slot_at(offset);
  if (s == nullptr || (s->offset != offset && !(s->reg->sizes == Sizes::Word && size < 4))) {
    unknown_offset(offset, size, is_write);
    return nullptr;
  }
  // A two-byte access at 0x0C or 0x0E of a word-only register ends here, while a four-byte one at
  // 0x0E was rejected above as an unknown offset.
  if (!s->reg->answers(size)) {
    wrong_width(slot_name(*s), offset, size, s->reg->width());
    return nullptr;
  }
  return s;
}

std::uint32_t RegisterBlock::read(std::uint32_t offset, unsigned size) {
  const Slot* s = decode(offset, size, false);
  if (s == nullptr) return 0;
  if (s->reg->access == AccessKind::WriteOnly) {
    write_only(slot_name(*s), offset);
    return 0;
  }
  // Set before the virtual call, so that an override can tell the access width.
  access_size_ = size;
  const std::uint32_t v = read_register(s->offset);
  // Cleared only after the value was fetched, so the reader still gets the old contents.
  if (s->reg->access == AccessKind::ReadClears) values_[s->index] = 0;
  return v;
}

void RegisterBlock::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const Slot* s = decode(offset, size, true);
  if (s == nullptr) return;
  if (s->reg->access == AccessKind::ReadOnly || s->reg->access == AccessKind::ReadClears) {
    read_only(slot_name(*s), offset, value);
    return;
  }
  access_size_ = size;
  // The value is passed on unmasked; the writable mask applies when the model calls store().
  write_register(s->offset, value);
}

// True when a read here would neither be reported as a mistake nor clear the register.
bool RegisterBlock::quiet_read(std::uint32_t offset, unsigned size) const {
  const Slot* s = slot_at(offset);
  return s != nullptr && s->offset == offset && s->reg->answers(size) && s->reg->access != AccessKind::WriteOnly &&
         s->reg->access != AccessKind::ReadClears;
}

std::uint32_t RegisterBlock::peek(std::uint32_t offset, unsigned size) const {
  const Slot* s = slot_at(offset);
  if (s == nullptr || s->offset != offset || s->reg->access == AccessKind::WriteOnly) return 0;
  // A request wider than the register is cut down to the register's width.
  access_size_ = std::min(size, s->reg->width());
  return peek_register(s->offset);
}

void RegisterBlock::save_registers(StateWriter& out) const {
  out.u32(static_cast<std::uint32_t>(values_.size()));
  // Values go out in slot order, which follows the map's declaration order; reordering the map
  // changes what a saved state means.
  for (std::uint32_t v : values_) out.u32(v);
}

void RegisterBlock::load_registers(StateReader& in) {
  // The count must match before any value is taken over by position.
  if (in.u32() != values_.size()) in.fail("the register count differs");
  for (std::uint32_t& v : values_) v = in.u32();
}

}  // namespace vboard
