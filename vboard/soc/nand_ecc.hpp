// The Hamming code the S3C2440's NAND ECC generators compute over the bytes that pass through
// NFDATA: one bit error in the covered bytes can be corrected, two detected.
//
// For every address bit k of a byte's position (counted from the generator's initialisation) the
// code holds a pair of line parities: bit 2k the parity of all bits of the bytes whose position
// has bit k clear, bit 2k+1 of those whose position has it set. Six column parities follow, the
// same pairs over the bit number (0-7) within every byte. Every parity is stored inverted, so the
// code of erased bytes (0xFF) and of no bytes at all has every bit set. A single flipped bit flips
// exactly one parity of every pair: the odd bits of the difference then spell its position and
// bit number.
//
// The main-area generator covers 512 bytes (9 address bits, a 24-bit code: NFMECC0 bits 23:0,
// bytes 0-2 as the spare area of a page stores them); the spare-area one the 16 spare bytes
// (4 address bits, a 14-bit code: NFSECC bits 13:0). Positions beyond the covered range wrap.
#pragma once
#include <cstdint>
#include <span>

#include "sim/state.hpp"

namespace vboard {

class NandEcc {
 public:
  static constexpr unsigned kColumnParities = 6;

  // `address_bits`: how many low bits of a byte's position the line parities cover.
  explicit constexpr NandEcc(unsigned address_bits) : address_bits_(address_bits) {}

  void init() {
    parities_ = 0;
    position_ = 0;
  }
  void add(std::uint8_t byte);
  // The code over the bytes added since init(), inverted as the registers show it.
  std::uint32_t code() const { return ~parities_ & code_mask(); }

  unsigned address_bits() const { return address_bits_; }
  unsigned code_bits() const { return 2 * address_bits_ + kColumnParities; }
  std::uint32_t code_mask() const { return (1u << code_bits()) - 1; }

  void save(StateWriter& out) const {
    out.u32(parities_);
    out.u32(position_);
  }
  void load(StateReader& in) {
    parities_ = in.u32();
    position_ = in.u32();
  }

 private:
  unsigned address_bits_;
  std::uint32_t parities_ = 0;  // not yet inverted
  std::uint32_t position_ = 0;
};

inline constexpr unsigned kMainEccAddressBits = 9;   // 512 bytes
inline constexpr unsigned kSpareEccAddressBits = 4;  // 16 bytes

// The main-area code of one 512-byte page, as NFMECC0 reads after the page passed through NFDATA.
std::uint32_t page_ecc(std::span<const std::uint8_t> data);

// What comparing a stored code with the one computed over the data shows (NFESTAT0's findings).
struct EccCheck {
  enum Result : std::uint8_t {
    kNoError = 0,
    kCorrectable = 1,  // one data bit flipped, at `position` and `bit`
    kUncorrectable = 2,
    kCodeError = 3,  // a single bit of the code itself differs
  };
  Result result;
  std::uint32_t position;  // of the flipped byte (kCorrectable only)
  unsigned bit;            // within it
};
EccCheck check_ecc(std::uint32_t stored, std::uint32_t computed, unsigned address_bits);

}  // namespace vboard
