/*
 * Models a NAND flash device at the level of its bus cycles, with the current time passed in by
 * the caller. A command byte opens a sequence, address cycles complete it, and phase_ decides what
 * the next cycle means, while output_ separately selects what a data read returns. Reads and
 * programs share one page register: a read copies a page into it, a program gathers bytes there
 * and merges them into the array at the confirm. Contents change at once, and busy_until_ merely
 * makes the operation appear to take time. Pages that hold nothing but erased bytes need no
 * storage: a null entry in pages_ reads as 0xFF.
 */
#include "soc/nand_flash.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "sim/format.hpp"

namespace vboard {

namespace {

enum Command : std::uint8_t {
  kReadA = 0x00,
  kReadB = 0x01,
  kReadSpare = 0x50,
  kReadId = 0x90,
  kReadStatus = 0x70,
  kReset = 0xFF,
  kProgramSetup = 0x80,
  kProgramConfirm = 0x10,
  kEraseSetup = 0x60,
  kEraseConfirm = 0xD0,
};

// Third and fourth bytes of the ID, the same whichever id the device was built with.
constexpr std::uint8_t kIdTail[2] = {0xA5, 0xC0};
// The status byte is built from these two bits alone, 0xC0 when ready and 0x80 when busy; no
// program or erase failure is modelled.
constexpr std::uint8_t kStatusNotProtected = 0x80, kStatusReady = 0x40;

// One shared page stands in for all unwritten ones, so it must stay const: a write through it
// would show up in each of them.
const std::array<std::uint8_t, NandFlash::kPageRaw>& erased_page() {
  static const auto page = [] {
    std::array<std::uint8_t, NandFlash::kPageRaw> p;
    p.fill(0xFF);
    return p;
  }();
  return page;
}

}  // namespace

// The new entries in pages_ are null, so the device starts erased. Zero blocks are refused because
// row addresses are later reduced modulo pages_.size().
NandFlash::NandFlash(std::uint16_t id, std::size_t blocks) : id_(id), blocks_(blocks) {
  if (blocks == 0) throw std::invalid_argument("a NAND flash device needs at least one block");
  pages_.resize(blocks * kPagesPerBlock);
}

// A block holds 16 KB of main data, so 1024 blocks make 16 MB. An unknown id gives 0, which the
// constructor rejects.
std::size_t NandFlash::standard_blocks(std::uint16_t id) {
  switch (id) {
    case 0xEC73: return 1024;  // 16 MB
    case 0xEC75: return 2048;  // 32 MB
    case 0xEC76: return 4096;  // 64 MB
    case 0xEC79: return 8192;  // 128 MB
    default: return 0;
  }
}

// Both size checks come before any change, so a refused image leaves the device as it was. A short
// image leaves the remaining pages erased, and an empty one erases them all.
bool NandFlash::load_image(const std::vector<std::uint8_t>& raw, std::string& error) {
  if (raw.size() % kPageRaw != 0) {
    error = "NAND image of " + std::to_string(raw.size()) + " bytes is not a whole number of " +
            std::to_string(kPageRaw) + "-byte pages (512 data + 16 spare bytes)";
    return false;
  }
  const std::size_t page_count = raw.size() / kPageRaw;
  if (page_count > pages_.size()) {
    error = "NAND image of " + std::to_string(page_count) + " pages does not fit the device's " +
            std::to_string(pages_.size()) + " pages (" + std::to_string(blocks_) + " blocks)";
    return false;
  }
  for (auto& page : pages_) page.reset();
  for (std::size_t p = 0; p < page_count; ++p) {
    const auto first = raw.begin() + static_cast<std::ptrdiff_t>(p * kPageRaw);
    // Erased pages stay null, which keeps memory use and saved states small.
    if (std::all_of(first, first + kPageRaw, [](std::uint8_t b) { return b == 0xFF; })) continue;
    std::copy(first, first + kPageRaw, writable_page(p).begin());
  }
  return true;
}

// The mark is an ordinary spare byte in the block's first page, so erasing the block removes it.
bool NandFlash::mark_bad(unsigned block) {
  if (block >= blocks_) return false;
  writable_page(std::size_t{block} * kPagesPerBlock)[kPageData + kBadBlockMarkerColumn] = 0x00;
  return true;
}

// Any marker value but 0xFF counts as bad. The range check must come first, since raw_page()
// returns null beyond the device.
bool NandFlash::block_is_bad(unsigned block) const {
  return block < blocks_ && raw_page(block * kPagesPerBlock)[kPageData + kBadBlockMarkerColumn] != 0xFF;
}

// For an unwritten page the pointer leads to the shared erased page and will not show a later
// program; for a written one it dangles once the page is erased or replaced.
const std::uint8_t* NandFlash::raw_page(unsigned page) const {
  if (page >= pages_.size()) return nullptr;
  return pages_[page] ? pages_[page]->data() : erased_page().data();
}

// Gives the page its own storage on first use, filled with 0xFF so that it still reads as erased.
// The index is not checked here: callers pass one within the device.
NandFlash::Page& NandFlash::writable_page(std::size_t page) {
  if (!pages_[page]) pages_[page] = std::make_unique<Page>(erased_page());
  return *pages_[page];
}

// Resets the interface state and leaves the array alone. The page register keeps its bytes, but
// with page_register_loaded_ false a bare read command cannot bring them out.
void NandFlash::reset_device() {
  phase_ = Phase::Idle;
  output_ = Output::None;
  pointer_ = sequential_area_ = kAreaA;
  address_cycles_ = 0;
  column_address_ = row_address_ = 0;
  page_register_loaded_ = false;
  register_page_ = 0;
  column_ = 0;
  id_index_ = 0;
  busy_until_ = 0;
  loading_page_ = false;
  sequential_load_ = false;
}

void NandFlash::report(const std::string& what) const {
  if (on_mistake) on_mistake(what);
}

// On a device of 32768 pages, row 32769 is reported and becomes page 1.
std::size_t NandFlash::wrap_row(std::uint32_t row) {
  if (row >= pages_.size())
    report("page " + hex(row, 5) + " is beyond the device (" + std::to_string(pages_.size()) +
           " pages): address wraps");
  return row % pages_.size();
}

// The row must start at zero because address() ORs its bytes in. The read pointer is kept, so 0x50
// before 0x80 directs the program to the spare area.
void NandFlash::start_sequence(Phase phase) {
  phase_ = phase;
  address_cycles_ = 0;
  column_address_ = row_address_ = 0;
}

// The register is filled immediately, so a load that end_load() cuts short still leaves the whole
// page in it. The page must lie within the device.
void NandFlash::load_page_register(std::size_t page, Picos now) {
  register_page_ = page;
  const std::uint8_t* raw = raw_page(static_cast<unsigned>(page));
  std::copy(raw, raw + kPageRaw, page_register_.begin());
  page_register_loaded_ = true;
  busy_until_ = now + kReadBusy;
  loading_page_ = true;
  sequential_load_ = false;
}

// Returns true if a page load was cut short. Program, erase and reset clear loading_page_, so
// their busy time runs on.
bool NandFlash::deselected(Picos now) {
  if (!loading_page_ || ready(now)) return false;
  end_load(now);
  return true;
}

void NandFlash::end_load(Picos now) {
  busy_until_ = now;
  loading_page_ = false;
  sequential_load_ = false;
}

void NandFlash::command(std::uint8_t cmd, Picos now) {
  // A new command ends a sequential row read: the load of the next page was not asked for.
  if (!ready(now) && sequential_load_ && cmd != kReadStatus) end_load(now);
  // Status and reset are the two commands accepted while busy.
  if (!ready(now) && cmd != kReadStatus && cmd != kReset) {
    report("command " + hex(cmd, 2) + " while the device is busy (R/nB low): ignored");
    return;
  }
  switch (cmd) {
    case kReadA:
    case kReadB:
    case kReadSpare:
      pointer_ = cmd == kReadA ? kAreaA : cmd == kReadB ? kAreaB : kAreaC;
      start_sequence(Phase::ReadAddress);
      // Without an address the output returns to the page register where it left off.
      output_ = page_register_loaded_ ? Output::PageData : Output::None;
      break;
    // phase_ and the page register are untouched, so polling the status does not break a sequence
    // in progress.
    case kReadStatus: output_ = Output::Status; break;
    case kReadId:
      start_sequence(Phase::IdAddress);
      output_ = Output::None;
      break;
    case kReset:
      reset_device();
      // Must follow reset_device(), which zeroes busy_until_.
      busy_until_ = now + kResetBusy;
      loading_page_ = sequential_load_ = false;
      break;
    case kProgramSetup:
      start_sequence(Phase::ProgramAddress);
      output_ = Output::None;
      // Columns that receive no data stay 0xFF and so leave their cells unchanged by the AND at
      // the confirm: 0xF0 & 0xFF is 0xF0, while writing 0x3C gives 0x30.
      page_register_.fill(0xFF);
      // The register now belongs to the program. Otherwise a bare 0x00 would put its data on the
      // output, with column_ possibly already at the end of the register.
      page_register_loaded_ = false;
      break;
    case kProgramConfirm:
      if (phase_ != Phase::ProgramData) {
        report("program confirm (0x10) without a program sequence (0x80, address): ignored");
        return;
      }
      {
        Page& page = writable_page(register_page_);
        for (unsigned i = 0; i < kPageRaw; ++i) page[i] &= page_register_[i];  // programming only clears bits
      }
      phase_ = Phase::Idle;
      busy_until_ = now + kProgramBusy;
      // Both flags may still be set from an earlier read. Left so, deselected() or the next
      // command would end the program's busy time early.
      loading_page_ = sequential_load_ = false;
      break;
    case kEraseSetup:
      start_sequence(Phase::EraseAddress);
      output_ = Output::None;
      break;
    case kEraseConfirm:
      if (phase_ != Phase::EraseConfirm) {
        report("erase confirm (0xD0) without a complete erase sequence (0x60, row address): ignored");
        return;
      }
      {
        // Rounds down to the block's first page: with 32 pages to a block, row 70 erases pages 64
        // to 95.
        const std::size_t first = row_address_ / kPagesPerBlock * kPagesPerBlock;
        for (std::size_t p = first; p < first + kPagesPerBlock; ++p) pages_[p].reset();
      }
      phase_ = Phase::Idle;
      busy_until_ = now + kEraseBusy;
      loading_page_ = sequential_load_ = false;
      break;
    default: report("command " + hex(cmd, 2) + " is not supported by the model: ignored"); break;
  }
}

void NandFlash::address(std::uint8_t byte, Picos now) {
  if (!ready(now)) {
    report("address cycle " + hex(byte, 2) + " while the device is busy (R/nB low): ignored");
    return;
  }
  switch (phase_) {
    case Phase::IdAddress:
      if (byte != 0x00) report("read ID address " + hex(byte, 2) + " (the ID is read at address 0x00)");
      output_ = Output::Id;
      id_index_ = 0;
      phase_ = Phase::Idle;
      return;
    case Phase::ReadAddress:
    case Phase::ProgramAddress:
      if (address_cycles_ == 0) {
        column_address_ = byte;
      } else {
        // Row bytes follow the column byte, lowest first: cycles 0x05, 0x34, 0x12 give column 5
        // and row 0x1234.
        row_address_ |= std::uint32_t{byte} << (8 * (address_cycles_ - 1));
      }
      if (++address_cycles_ < 1 + row_cycles()) return;
      {
        const std::size_t page = wrap_row(row_address_);
        // Under 0x50 only the low four column bits address the 16 spare bytes.
        column_ = pointer_ + (pointer_ == kAreaC ? (column_address_ & 0x0Fu) : column_address_);
        // Where a sequential read resumes on the next page: a spare-area read stays in the spare
        // area, the others start at the beginning of the page.
        sequential_area_ = pointer_ == kAreaC ? kAreaC : kAreaA;
        pointer_ = pointer_ == kAreaB ? kAreaA : pointer_;  // 0x01 holds for one operation
        if (phase_ == Phase::ReadAddress) {
          load_page_register(page, now);
          output_ = Output::PageData;
          phase_ = Phase::Idle;
        } else {
          register_page_ = page;
          phase_ = Phase::ProgramData;
        }
      }
      return;
    case Phase::EraseAddress:
      // Erase takes no column cycle, so the first byte is already the low row byte: 0x40, 0x01
      // give row 0x140.
      row_address_ |= std::uint32_t{byte} << (8 * address_cycles_);
      if (++address_cycles_ == row_cycles()) {
        row_address_ = static_cast<std::uint32_t>(wrap_row(row_address_));
        phase_ = Phase::EraseConfirm;
      }
      return;
    default: report("address cycle " + hex(byte, 2) + " with no command expecting an address: ignored"); return;
  }
}

std::uint8_t NandFlash::read_data(Picos now) {
  switch (output_) {
    case Output::Status: return kStatusNotProtected | (ready(now) ? kStatusReady : 0);
    case Output::Id: {
      // The four ID bytes repeat for as long as they are read: id 0xEC73 gives 0xEC, 0x73, 0xA5,
      // 0xC0, then 0xEC again.
      const unsigned index = id_index_++ % 4;
      if (index == 0) return static_cast<std::uint8_t>(id_ >> 8);  // maker code
      if (index == 1) return static_cast<std::uint8_t>(id_);
      return kIdTail[index - 2];
    }
    case Output::PageData: {
      if (!ready(now)) {
        report("page data read while the device is busy loading the page (R/nB low)");
        return 0xFF;
      }
      // Taken before the load below overwrites the register.
      const std::uint8_t byte = page_register_[column_++];
      if (column_ == kPageRaw) {  // sequential row read: the next page follows
        load_page_register((register_page_ + 1) % pages_.size(), now);
        // Set after load_page_register(), which clears it. It lets command() drop this load
        // instead of refusing the command as busy.
        sequential_load_ = true;
        column_ = sequential_area_;
      }
      return byte;
    }
    default: report("data read with nothing on the output (no read, read ID or status command before it)"); return 0xFF;
  }
}

// Shows what read_data() would return `ahead` bytes later, without advancing or reporting
// anything. It does not follow a sequential read: with 528-byte pages, column 520 and `ahead` 8
// give 0xFF.
std::uint8_t NandFlash::peek_data(Picos now, unsigned ahead) const {
  switch (output_) {
    case Output::Status: return kStatusNotProtected | (ready(now) ? kStatusReady : 0);
    case Output::Id: {
      const unsigned index = (id_index_ + ahead) % 4;
      if (index == 0) return static_cast<std::uint8_t>(id_ >> 8);
      if (index == 1) return static_cast<std::uint8_t>(id_);
      return kIdTail[index - 2];
    }
    case Output::PageData: {
      if (!ready(now)) return 0xFF;
      const unsigned column = column_ + ahead;
      return column < kPageRaw ? page_register_[column] : 0xFF;
    }
    default: return 0xFF;
  }
}

void NandFlash::write_data(std::uint8_t byte, Picos now) {
  if (!ready(now)) {
    report("data written while the device is busy (R/nB low): ignored");
    return;
  }
  if (phase_ != Phase::ProgramData) {
    report("data " + hex(byte, 2) + " written outside a program sequence (0x80, address, data, 0x10): ignored");
    return;
  }
  // Unlike reading, programming does not run on into the next page.
  if (column_ >= kPageRaw) {
    report("program data " + hex(byte, 2) + " beyond the end of the page register: ignored");
    return;
  }
  page_register_[column_++] = byte;
}

// load() must read the fields in this same order. Unwritten pages are left out, so the count goes
// first and each stored page carries its index.
void NandFlash::save(StateWriter& out) const {
  out.u32(static_cast<std::uint32_t>(phase_));
  out.u32(static_cast<std::uint32_t>(output_));
  out.u32(pointer_);
  out.u32(sequential_area_);
  out.u32(address_cycles_);
  out.u32(column_address_);
  out.u32(row_address_);
  out.bytes(page_register_.data(), page_register_.size());
  out.boolean(page_register_loaded_);
  out.boolean(loading_page_);
  out.boolean(sequential_load_);
  out.u64(register_page_);
  out.u32(column_);
  out.u32(id_index_);
  out.u64(busy_until_);
  std::uint64_t written = 0;
  for (const auto& page : pages_) written += page ? 1 : 0;
  out.u64(written);
  for (std::size_t n = 0; n < pages_.size(); ++n) {
    if (!pages_[n]) continue;
    out.u64(n);
    out.bytes(pages_[n]->data(), kPageRaw);
  }
}

void NandFlash::load(StateReader& in) {
  // The bounds rely on EraseConfirm and Status being the last enumerators of their types.
  phase_ = static_cast<Phase>(in.below(static_cast<std::uint32_t>(Phase::EraseConfirm) + 1, "the NAND phase"));
  output_ = static_cast<Output>(in.below(static_cast<std::uint32_t>(Output::Status) + 1, "the NAND output"));
  const auto area = [&in](const char* name) {
    const std::uint32_t v = in.u32();
    if (v != kAreaA && v != kAreaB && v != kAreaC) in.fail(std::string(name) + " is no read pointer");
    return static_cast<Area>(v);
  };
  pointer_ = area("the read pointer");
  sequential_area_ = area("the sequential read area");
  address_cycles_ = in.u32();
  column_address_ = in.u32();
  row_address_ = in.u32();
  in.bytes(page_register_.data(), page_register_.size());
  page_register_loaded_ = in.boolean();
  loading_page_ = in.boolean();
  sequential_load_ = in.boolean();
  register_page_ = in.u64();
  column_ = in.below(kPageRaw + 1, "the page register column");
  id_index_ = in.u32();
  busy_until_ = in.u64();
  const std::uint64_t written = in.u64();
  if (written > pages_.size()) in.fail("more written pages than the device has");
  // The state lists written pages only, so the rest must be erased here or they would keep their
  // old contents.
  for (auto& page : pages_) page.reset();
  for (std::uint64_t i = 0; i < written; ++i) {
    const std::uint64_t n = in.u64();
    if (n >= pages_.size()) in.fail("page " + std::to_string(n) + " is beyond the device");
    pages_[n] = std::make_unique<Page>();
    in.bytes(pages_[n]->data(), kPageRaw);
  }
}

}  // namespace vboard
