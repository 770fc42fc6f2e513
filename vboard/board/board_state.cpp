// The board's snapshot: every part writes its own section. A section is read back by the part of
// the same name, which must read all of it.
#include <algorithm>
#include <array>
#include <cstring>

#include "board/board.hpp"
#include "board/patterned_memory.hpp"

namespace vboard {

namespace {

// Gives each part a writer of its own, so that its bytes end where the section ends. Sections are
// stored in the order of the calls, and load_state() relies on that order.
template <class Save>
void add_section(BoardState& state, std::string name, Save save) {
  StateWriter out;
  save(out);
  state.sections.push_back({std::move(name), out.take()});
}

void raw_memory(BoardState& state, std::string name, const std::uint8_t* data, std::size_t size) {
  state.sections.push_back({std::move(name), std::vector<std::uint8_t>(data, data + size)});
}

// SDRAM as the 4 KB pages that differ from its power-on fill: a booted firmware has written a
// few hundred KB of its 64 MB. Only pages with a copy of their own are compared, and pages left
// as filled are not touched by a load either, so the memory's untouched tiles stay shared and
// uncounted (board/patterned_memory.hpp).
constexpr std::size_t kPage = PatternedMemory::kPage;

// One page of the fill pattern to compare against and copy from; without a fill it is all zeros,
// as SDRAM then starts.
std::array<std::uint32_t, kPage / 4> filled_page(std::optional<std::uint32_t> fill) {
  std::array<std::uint32_t, kPage / 4> page;
  page.fill(fill.value_or(0));
  return page;
}

// Writes the count of changed pages, then each page's number and contents in ascending order,
// which load_sdram() insists on. A page with its own copy is still left out if its bytes equal the
// fill.
void save_sdram(StateWriter& out, const PatternedMemory& memory, std::optional<std::uint32_t> fill) {
  const auto filled = filled_page(fill);
  const std::uint8_t* data = memory.data();
  const std::vector<bool> own = memory.pages_of_their_own();
  std::vector<std::uint32_t> written;
  for (std::size_t page = 0; page < own.size(); ++page)
    if (own[page] && std::memcmp(data + page * kPage, filled.data(), kPage) != 0)
      written.push_back(static_cast<std::uint32_t>(page));
  // Four bytes for the count and, for each page, four for its number plus the contents: three 4 KB
  // pages take 4 + 3 * 4100 = 12304 bytes.
  out.reserve(4 + written.size() * (4 + kPage));
  out.u32(static_cast<std::uint32_t>(written.size()));
  for (const std::uint32_t page : written) {
    out.u32(page);
    out.bytes(data + std::size_t{page} * kPage, kPage);
  }
}

// Works upwards through memory in one pass. With pages 2 and 5 saved, it refills 0 and 1, reads 2,
// refills 3 and 4, reads 5 and refills the rest, so nothing this board wrote before the load
// survives.
void load_sdram(StateReader& in, PatternedMemory& memory, std::optional<std::uint32_t> fill) {
  const auto filled = filled_page(fill);
  std::uint8_t* data = memory.data();
  const std::vector<bool> own = memory.pages_of_their_own();
  const std::size_t pages = own.size();
  // The limit is one above the number of pages because a state in which every page was written is
  // valid.
  const std::uint32_t written = in.below(static_cast<std::uint32_t>(pages) + 1, "the count of SDRAM pages");
  std::size_t next = 0;  // pages below it are as the state has them
  // Puts the pages from next up to end back to the fill, writing only those that have their own
  // copy and differ. The list of such pages was taken before the load, which is enough because
  // pages read from the state are stepped over.
  const auto refill_to = [&](std::size_t end) {
    for (; next < end; ++next)
      if (own[next] && std::memcmp(data + next * kPage, filled.data(), kPage) != 0)
        std::memcpy(data + next * kPage, filled.data(), kPage);
  };
  for (std::uint32_t i = 0; i < written; ++i) {
    const std::uint32_t page = in.below(static_cast<std::uint32_t>(pages), "an SDRAM page");
    // A repeated page fails too: after page 5, next is 6.
    if (page < next) in.fail("the SDRAM pages are out of order");
    refill_to(page);
    in.bytes(data + std::size_t{page} * kPage, kPage);
    next = page + 1;
  }
  refill_to(pages);
}

}  // namespace

// The fields have no tags, so their order and widths must match load_access() exactly.
void save_access(StateWriter& out, const IoAccess& a) {
  out.u64(a.time);
  out.u32(a.pc);
  out.u32(a.address);
  out.u32(a.size);
  out.u32(a.value);
  out.boolean(a.is_write);
}

IoAccess load_access(StateReader& in) {
  IoAccess a;
  a.time = in.u64();
  a.pc = in.u32();
  a.address = in.u32();
  a.size = in.u32();
  a.value = in.u32();
  a.is_write = in.boolean();
  return a;
}

// The sections must come in the same order as the loads in load_state(); a part added here needs
// its load at the same place there. NOR flash has no section, since a board of the same
// configuration already holds its image.
BoardState Board::save_state() const {
  BoardState state;
  add_section(state, "scheduler", [&](StateWriter& out) { scheduler_.save(out); });
  add_section(state, "core", [&](StateWriter& out) { cpu_.save(out); });
  Board& self = const_cast<Board&>(*this);  // the table's accessors take the board as it is built
  for (const BoardBlock& block : board_blocks())
    if (block.modelled()) add_section(state, block.name, [&](StateWriter& out) { block.device(self)->save(out); });
  for (std::size_t i = 0; i < unmodelled_.size(); ++i)
    add_section(state, unmodelled_[i]->name(), [&](StateWriter& out) { unmodelled_[i]->save(out); });
  add_section(state, "NAND flash", [&](StateWriter& out) { nand_flash_.save(out); });
  add_section(state, "IIC bus", [&](StateWriter& out) { iic_bus_.save(out); });
  // The section is written even with no device plugged in, and is then empty, so the sequence of
  // names does not depend on it.
  add_section(state, "USB storage", [&](StateWriter& out) {
    if (usb_storage_) usb_storage_->save(out);
  });
  add_section(state, "SD card", [&](StateWriter& out) {
    if (sd_card_) sd_card_->save(out);
  });
  add_section(state, "SDRAM", [&](StateWriter& out) { save_sdram(out, *sdram_, config_.sdram_fill); });
  raw_memory(state, "boot SRAM", boot_sram_.data(), boot_sram_.size());
  add_section(state, "board", [&](StateWriter& out) {
    out.text(console_);
    out.boolean(sleep_entered_);
    for (bool held : keys_held_) out.boolean(held);
    timeline_.save(out);
    // The tracing kind goes with the state because set_tracing() can change it after the board is
    // built.
    out.u8(static_cast<std::uint8_t>(config_.trace));
    out.u64(trace_.size());
    for (const IoAccess& access : trace_) save_access(out, access);
  });
  // The waveform's own section: a board that draws none ignores it.
  add_section(state, "waveform", [&](StateWriter& out) {
    if (waves_) waves_->save(out);
  });
  return state;
}

// Loads straight into the live parts, one section after another, so a throw halfway leaves some
// parts loaded and others not.
void Board::load_state(const BoardState& state) {
  std::size_t next = 0;
  // Takes the next section and requires its name to match; it does not search, so a section that
  // is present but out of place is refused as well.
  const auto section = [&](const std::string& name) {
    if (next >= state.sections.size() || state.sections[next].name != name)
      throw StateError("the snapshot has no section " + name + " where this board has one");
    return StateReader(state.sections[next++].data, "the section " + name);
  };
  const auto load = [&](const std::string& name, auto&& read) {
    StateReader in = section(name);
    read(in);
    // Refuses bytes the part did not read, which would mean that the saved and loading layouts
    // differ.
    in.finish();
  };
  load("scheduler", [&](StateReader& in) { scheduler_.load(in); });
  load("core", [&](StateReader& in) { cpu_.load(in); });
  for (const BoardBlock& block : board_blocks())
    if (block.modelled()) load(block.name, [&](StateReader& in) { block.device(*this)->load(in); });
  for (const auto& block : unmodelled_) load(block->name(), [&](StateReader& in) { block->load(in); });
  load("NAND flash", [&](StateReader& in) { nand_flash_.load(in); });
  load("IIC bus", [&](StateReader& in) { iic_bus_.load(in); });
  load("USB storage", [&](StateReader& in) {
    if (usb_storage_) usb_storage_->load(in);
  });
  load("SD card", [&](StateReader& in) {
    if (sd_card_) sd_card_->load(in);
  });
  const auto memory = [&](const std::string& name, std::uint8_t* data, std::size_t size) {
    StateReader in = section(name);
    in.bytes(data, size);
    in.finish();
  };
  load("SDRAM", [&](StateReader& in) { load_sdram(in, *sdram_, config_.sdram_fill); });
  memory("boot SRAM", boot_sram_.data(), boot_sram_.size());
  load("board", [&](StateReader& in) {
    console_ = in.text(std::size_t{1} << 32);
    sleep_entered_ = in.boolean();
    for (bool& held : keys_held_) held = in.boolean();
    // The configuration has its own flag for the GPF0 key, which has to agree with the loaded key.
    config_.key_held = keys_held_[static_cast<int>(BoardKey::Gpf0)];
    timeline_.load(in);
    const std::uint8_t kept = in.u8();
    // Checked before the cast, so that no value outside the enum reaches the configuration.
    if (kept > static_cast<std::uint8_t>(Tracing::Accesses)) in.fail("no tracing kind " + std::to_string(kept));
    config_.trace = static_cast<Tracing>(kept);
    const std::uint64_t accesses = in.u64();
    // An access takes more than one byte, so a count above the bytes left cannot be right; this
    // stops it before the loop adds anything.
    if (accesses > in.left()) in.fail("more register accesses than bytes");
    trace_.clear();
    for (std::uint64_t i = 0; i < accesses; ++i) trace_.push_back(load_access(in));
  });
  StateReader waveform = section("waveform");
  // The section is passed over, unread, when this board draws no waveform or the saved one drew
  // none.
  if (waves_ && waveform.left() != 0) {
    waves_->load(waveform);
    waveform.finish();
  }
  if (next != state.sections.size())
    throw StateError("the snapshot has a section " + state.sections[next].name + " this board does not have");
  // The stop text belongs to this board and not to the state, so whether it has been seen is
  // worked out again from the loaded console. An empty text never counts as seen.
  console_text_seen_ = !stop_text_.empty() && console_.find(stop_text_) != std::string::npos;
  reset_pending_ = false;
  // Comes last, when the chip blocks and the memory already have their loaded state.
  update_sdram_access();
}

}  // namespace vboard
