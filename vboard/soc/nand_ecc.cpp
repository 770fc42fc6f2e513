/*
 * Folds a byte stream into a running parity word, one byte per add(), and finds a flipped bit from
 * two finished codes alone, without the data.
 */
#include "soc/nand_ecc.hpp"

#include <bit>

namespace vboard {

namespace {

// The bits of a byte whose bit number has bit m set: 1, 3, 5, 7; 2, 3, 6, 7; 4-7.
constexpr std::uint8_t kColumnMasks[3] = {0xAA, 0xCC, 0xF0};

std::uint32_t parity(unsigned bits) { return std::popcount(bits) & 1u; }

}  // namespace

void NandEcc::add(std::uint8_t byte) {
  const std::uint32_t odd = parity(byte);
  // A byte with odd parity flips one line parity of each pair, so position 5 (binary 101) flips
  // bits 1, 2 and 5, then 6, 8 and so on; an even one flips none.
  for (unsigned k = 0; k < address_bits_; ++k) parities_ ^= odd << (2 * k + ((position_ >> k) & 1));
  for (unsigned m = 0; m < 3; ++m) {
    const unsigned pair = 2 * (address_bits_ + m);
    parities_ ^= parity(byte & ~kColumnMasks[m] & 0xFFu) << pair;
    parities_ ^= parity(byte & kColumnMasks[m]) << (pair + 1);
  }
  position_ = (position_ + 1) & ((1u << address_bits_) - 1);
}

std::uint32_t page_ecc(std::span<const std::uint8_t> data) {
  NandEcc ecc(kMainEccAddressBits);
  ecc.init();
  for (const std::uint8_t byte : data) ecc.add(byte);
  return ecc.code();
}

EccCheck check_ecc(std::uint32_t stored, std::uint32_t computed, unsigned address_bits) {
  const unsigned pairs = address_bits + 3;
  const std::uint32_t difference = (stored ^ computed) & ((1u << (2 * pairs)) - 1);
  if (difference == 0) return {EccCheck::kNoError, 0, 0};
  // Has to precede the loop, where the other pairs would be 0 and give kUncorrectable.
  if (std::has_single_bit(difference)) return {EccCheck::kCodeError, 0, 0};
  std::uint32_t located = 0;  // the odd parity of every pair: position, then bit number
  for (unsigned i = 0; i < pairs; ++i) {
    const std::uint32_t pair = (difference >> (2 * i)) & 3;
    if (pair != 1 && pair != 2) return {EccCheck::kUncorrectable, 0, 0};
    located |= (pair >> 1) << i;
  }
  // With 9 address bits, byte 5 bit 2 gives located = 5 + 2 * 512 = 1029, split again here.
  return {EccCheck::kCorrectable, located & ((1u << address_bits) - 1), located >> address_bits};
}

}  // namespace vboard
