// An SD memory card on a raw image file, as the SD host interface sees it on its bus: commands
// with their responses, data blocks each way, and the busy signal while it programs.
//
// The size decides the kind: an image of up to 2 GiB is a standard-capacity card (SDSC: byte
// addresses, CSD version 1.0), a larger one a high-capacity card (SDHC, and SDXC past 32 GiB:
// block addresses, CSD version 2.0). The capacity is what the CSD can state: the image rounded
// down to the CSD's unit (at most 2 KiB for SDSC, 512 KiB for SDHC); the rest of the file is out
// of range. The CID, CSD, SCR and SD status follow from the kind and the size; a read-only card
// has the CSD's temporary write protection set and refuses writes (WP_VIOLATION), and its
// write-protect tab is locked.
//
// Modelled: the card's states and the commands CMD0, 2, 3, 6 (switch function: only the default
// functions, checked or selected), 7, 8, 9, 10, 12, 13, 16, 17, 18, 24, 25, 55 and the application
// commands ACMD6, 13, 41 and 51; the power-up time after the first ACMD41 (busy for 1 ms); a
// command the card does not know, or does not take in its state, gets no response and sets
// ILLEGAL_COMMAND in the next response; address, block-length and range errors in R1 as the
// card reports them. Writes: each block reaches the image as it arrives (the file is flushed at
// the end of each write command), then the card is busy programming.
// Not modelled: SDIO, SPI mode, locking (CMD42), erase (CMD32/33/38), write protection groups,
// the ultra-high-speed modes and voltage switching, the bits of the bus (CRC errors on the lines
// never happen).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/state.hpp"
#include "sim/time.hpp"
#include "soc/block_file.hpp"

namespace vboard {

// R1 card status bits.
namespace card_status {
inline constexpr std::uint32_t OUT_OF_RANGE = 1u << 31, ADDRESS_ERROR = 1u << 30, BLOCK_LEN_ERROR = 1u << 29,
                               WP_VIOLATION = 1u << 26, ILLEGAL_COMMAND = 1u << 22, ERROR = 1u << 19,
                               READY_FOR_DATA = 1u << 8, APP_CMD = 1u << 5;
constexpr unsigned state_of(std::uint32_t status) { return status >> 9 & 0xF; }
}  // namespace card_status

class SdCard {
 public:
  enum class State : std::uint8_t { Idle, Ready, Ident, Stby, Tran, Data, Rcv, Prg, Dis, Inactive };
  // A response as it comes off the command line: its index field (0x3F for R2 and R3), its
  // content (a short one's 32 bits in bits[0]; a long one's 128 bits, most significant word
  // first, its CRC7 and end bit in the last byte) and the CRC7 the card sent with a short one.
  struct Response {
    bool long_form = false;
    unsigned index = 0;
    std::array<std::uint32_t, 4> bits{};
    std::uint8_t crc = 0;
  };
  // What the card answers to a data block the host sent (its CRC status token).
  enum class BlockStatus : std::uint8_t { Accepted, CrcError, WriteError, NoToken };

  static constexpr Picos kPowerUp = kPicosPerMilli;
  static constexpr Picos kProgramTime = 20 * kPicosPerMicro;
  static constexpr std::uint16_t kRca = 0x1234;

  // The card on `path`; nullptr with a one-line reason when the file cannot be a card.
  static std::unique_ptr<SdCard> open(const std::string& path, bool read_only, Diagnostics& diagnostics,
                                      std::string& error);

  bool high_capacity() const { return high_capacity_; }
  std::uint64_t capacity_blocks() const { return capacity_; }
  bool read_only() const { return image_->read_only(); }
  State state(Picos now) const;

  // The command `index` with `argument`, fully received at `now`: the response, or nullopt where
  // the card does not answer.
  std::optional<Response> command(unsigned index, std::uint32_t argument, Picos now);
  // The next block the card sends on the data lines (data state), false when it sends none.
  bool send_block(std::vector<std::uint8_t>& block);
  // A data block from the host, complete at `now` (receive-data state).
  BlockStatus receive_block(std::span<const std::uint8_t> block, Picos now);
  // The card holds DAT0 low until then (programming); 0 when not busy.
  Picos busy_until() const { return busy_until_; }
  unsigned block_length() const { return block_length_; }
  bool wide_bus() const { return wide_bus_; }

  const std::array<std::uint32_t, 4>& cid() const { return cid_; }
  const std::array<std::uint32_t, 4>& csd() const { return csd_; }

  // The card's state; its image is the medium, which a snapshot does not hold.
  void save(StateWriter& out) const;
  void load(StateReader& in);

  static std::uint8_t crc7(std::span<const std::uint8_t> bytes);

 private:
  SdCard(std::unique_ptr<BlockFile> image, std::uint64_t capacity, bool high_capacity);
  void build_registers();
  void settle(Picos now);
  std::optional<Response> respond(unsigned index, std::uint32_t argument, Picos now);
  std::optional<Response> application_command(unsigned index, std::uint32_t argument, Picos now);
  std::optional<Response> illegal();
  Response r1(unsigned index, std::uint32_t errors = 0);
  Response r2(const std::array<std::uint32_t, 4>& bits) const;
  std::optional<Response> start_read(unsigned index, std::uint32_t argument, bool multiple);
  std::optional<Response> start_write(unsigned index, std::uint32_t argument, bool multiple);
  void start_register_read(std::vector<std::uint8_t> bytes);
  std::vector<std::uint8_t> switch_status(std::uint32_t argument) const;
  void end_write();

  std::unique_ptr<BlockFile> image_;
  std::uint64_t capacity_ = 0;  // 512-byte blocks the card reaches
  bool high_capacity_ = false;
  std::array<std::uint32_t, 4> cid_{}, csd_{};

  State state_ = State::Idle;
  State received_state_ = State::Idle;  // when the command being answered arrived
  bool handled_ = false;                // an application command was one
  bool app_command_ = false;            // the last command was CMD55
  std::uint32_t errors_ = 0;            // error bits for the next R1
  bool host_supports_v2_ = false;       // CMD8 answered since CMD0
  Picos ready_at_ = kNever;             // end of power-up (kNever: no ACMD41 with a voltage window yet)
  bool wide_bus_ = false;
  unsigned block_length_ = 512;
  // The data under way: from the image at `address_` (bytes; blocks on SDHC), or a register.
  bool multiple_ = false;
  std::uint64_t address_ = 0;
  bool writing_ = false;
  std::vector<std::uint8_t> register_data_;  // a register read (SCR, SD status, switch status)
  Picos busy_until_ = 0;
};

}  // namespace vboard
