// A small-page NAND flash device on an 8-bit bus (the 64 MB part by default): 528-byte pages
// (512 data + 16 spare bytes), 32 pages to a block, one page register, the R/nB line. It has no
// registers: the NAND controller drives its command, address and data cycles.
//
// Modelled: read ID (0x90, address 0x00: maker, device code, then the 64 MB part's 0xA5 0xC0,
// repeating); read status (0x70: bit 7 not write-protected, bit 6 ready, bit 0 fail), which
// stays on the data output until the next command; the three read pointers (0x00 area A,
// columns 0-255; 0x01 area B, columns 256-511, for one operation; 0x50 area C, spare columns
// 0-15) with a page load of tR after the last address cycle; a read pointer command with no
// address returns the output to the page register where it left off (what a status poll during
// a read relies on); sequential reading past column 527 loads the next page (busy tR again) and
// goes on at its column 0, or at its spare column 0 under 0x50; page program (0x80 ... 0x10, bits
// only go from 1 to 0, busy tPROG), block erase (0x60 ... 0xD0, busy tBERS) and reset (0xFF, busy
// tRST). Address cycles: column, then 2 row bytes on 0xEC73/0xEC75 devices, 3 on all others; row
// bits above the device size wrap (reported).
//
// Busy: while it loads a page after the address cycles, programs, erases or resets, the device
// takes only read status (the load goes on) and reset; any other command or cycle is ignored and
// reported. The load that sequential reading starts past column 527 is the part's sequential row
// read, which lasts only while the host goes on reading: taking nCE high ends it (the device is
// ready at once, as the part's read cycle with CE high during tR shows), and so does any command
// but read status, which the device then takes (Linux's bad-block scan reads page 0's spare bytes
// to the end and sends the read for page 1 at once). Program, erase and reset go on whatever CE does.
//
// Not modelled: write protection (never protected), program/erase failures (status bit 0 stays 0),
// the copy-back, multi-plane and cache commands (reported as unsupported). Guest mistakes (data read while busy, a
// command the device does not know, an address cycle nobody asked for) go to `on_mistake`, which the controller turns
// into Diagnostics.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/state.hpp"
#include "sim/time.hpp"

namespace vboard {

class NandFlash {
 public:
  static constexpr unsigned kPageData = 512, kPageSpare = 16, kPageRaw = 528, kPagesPerBlock = 32;
  static constexpr unsigned kBadBlockMarkerColumn = 5;  // in the spare area of a block's first page
  // Datasheet timing of the 64 MB part: page load (max), program and erase (typical), reset.
  static constexpr Picos kReadBusy = 12 * kPicosPerMicro;
  static constexpr Picos kProgramBusy = 200 * kPicosPerMicro;
  static constexpr Picos kEraseBusy = 2 * kPicosPerMilli;
  static constexpr Picos kResetBusy = 5 * kPicosPerMicro;

  // 0xEC76: 64 MB (4096 blocks), all bytes 0xFF (erased). Throws std::invalid_argument for 0 blocks.
  explicit NandFlash(std::uint16_t id = 0xEC76, std::size_t blocks = 4096);

  // The block count of the Samsung small-page device with this ID, or 0 for an ID not known.
  static std::size_t standard_blocks(std::uint16_t id);

  // Loads a raw image (pages of 512 data + 16 spare bytes). A size that is not a whole number of
  // 528-byte pages, or larger than the device, returns false with a clear message in `error`;
  // a smaller image leaves the rest erased.
  bool load_image(const std::vector<std::uint8_t>& raw, std::string& error);
  // Writes 0x00 at spare column 5 of the block's first page. False for a block beyond the device.
  bool mark_bad(unsigned block);
  bool block_is_bad(unsigned block) const;

  std::uint16_t id() const { return id_; }
  std::size_t blocks() const { return blocks_; }
  std::size_t pages() const { return pages_.size(); }
  bool three_address_cycles() const { return id_ == 0xEC73 || id_ == 0xEC75; }
  // 528 bytes (data then spare), for the board's boot-SRAM copy; nullptr beyond the device.
  const std::uint8_t* raw_page(unsigned page) const;

  // Bus side, called by the controller.
  void command(std::uint8_t cmd, Picos now);
  void address(std::uint8_t byte, Picos now);
  std::uint8_t read_data(Picos now);
  // The byte the `ahead`-th read_data() from now would give (0: the next), without reading it.
  // Past the end of the page register the device is busy loading the next page, and while it is
  // busy or has nothing on its output a read gives 0xFF.
  std::uint8_t peek_data(Picos now, unsigned ahead) const;
  void write_data(std::uint8_t byte, Picos now);
  bool ready(Picos now) const { return now >= busy_until_; }  // the R/nB line
  // After a read-status command: a data read gives the status byte, with no other effect.
  bool status_output() const { return output_ == Output::Status; }
  Picos busy_until() const { return busy_until_; }
  void reset_device();  // power-on state (contents kept)
  // nCE went high: true when that ended a page load (R/nB rose now).
  bool deselected(Picos now);

  std::function<void(const std::string&)> on_mistake;

  // The bus state, the page register and every page that is not erased.
  void save(StateWriter& out) const;
  void load(StateReader& in);

 private:
  using Page = std::array<std::uint8_t, kPageRaw>;
  enum class Phase { Idle, ReadAddress, IdAddress, ProgramAddress, ProgramData, EraseAddress, EraseConfirm };
  enum class Output { None, PageData, Id, Status };
  enum Area : unsigned { kAreaA = 0, kAreaB = 256, kAreaC = 512 };  // first column of each read pointer

  unsigned row_cycles() const { return three_address_cycles() ? 2 : 3; }
  Page& writable_page(std::size_t page);
  std::size_t wrap_row(std::uint32_t row);
  void load_page_register(std::size_t page, Picos now);
  void end_load(Picos now);
  void start_sequence(Phase phase);
  void report(const std::string& what) const;

  std::uint16_t id_;
  std::size_t blocks_;
  std::vector<std::unique_ptr<Page>> pages_;  // null: erased

  Phase phase_ = Phase::Idle;
  Output output_ = Output::None;
  Area pointer_ = kAreaA;          // where the next column address points
  Area sequential_area_ = kAreaA;  // where a read that runs past the page goes on in the next page
  unsigned address_cycles_ = 0;
  std::uint32_t column_address_ = 0, row_address_ = 0;
  Page page_register_{};
  bool page_register_loaded_ = false;
  bool loading_page_ = false;     // the busy time is a page load for a read
  bool sequential_load_ = false;  // that load is the sequential row read's next page
  std::size_t register_page_ = 0;
  unsigned column_ = 0;  // next byte of the page register the output gives or the input takes
  unsigned id_index_ = 0;
  Picos busy_until_ = 0;
};

}  // namespace vboard
