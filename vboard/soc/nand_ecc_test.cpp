#include "soc/nand_ecc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vboard {
namespace {

// The code by its definition, parity bit by parity bit: bit 2k (2k+1) of the line parities is the
// parity of every bit of the bytes whose position has bit k clear (set); the column parities the
// same over the bit number within the byte; every parity inverted.
std::uint32_t reference_code(const std::vector<std::uint8_t>& data, unsigned address_bits) {
  std::uint32_t code = 0;
  const unsigned line_bits = 2 * address_bits;
  for (unsigned i = 0; i < line_bits + 6; ++i) {
    const bool column = i >= line_bits;
    const unsigned selector = column ? (i - line_bits) / 2 : i / 2;
    const unsigned wanted = i % 2;
    unsigned parity = 0;
    for (std::size_t position = 0; position < data.size(); ++position)
      for (unsigned bit = 0; bit < 8; ++bit) {
        const unsigned index = column ? bit : static_cast<unsigned>(position);
        if (((index >> selector) & 1) == wanted) parity ^= (data[position] >> bit) & 1;
      }
    code |= std::uint32_t{!parity} << i;
  }
  return code;
}

std::vector<std::uint8_t> page_of(std::uint8_t fill, std::size_t size = 512) {
  return std::vector<std::uint8_t>(size, fill);
}
std::vector<std::uint8_t> with_bit(std::vector<std::uint8_t> data, std::size_t position, unsigned bit) {
  data[position] ^= static_cast<std::uint8_t>(1u << bit);
  return data;
}
std::vector<std::uint8_t> random_page(unsigned seed, std::size_t size = 512) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> data(size);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  return data;
}

struct CodeCase {
  const char* name;
  std::vector<std::uint8_t> data;
  unsigned address_bits;
  std::int64_t expected;  // worked out by hand, or -1: the reference alone
};

TEST(NandEcc, CodeMatchesTheParityDefinition) {
  const CodeCase cases[] = {
      {"erased page", page_of(0xFF), kMainEccAddressBits, 0xFFFFFF},
      {"zeros", page_of(0x00), kMainEccAddressBits, 0xFFFFFF},
      {"no bytes", {}, kMainEccAddressBits, 0xFFFFFF},
      // Position 0, bit 0: the "clear" parity of every pair flips.
      {"byte 0 bit 0", with_bit(page_of(0x00), 0, 0), kMainEccAddressBits, 0xAAAAAA},
      // Position 511, bit 7: the "set" parity of every pair flips.
      {"byte 511 bit 7", with_bit(page_of(0x00), 511, 7), kMainEccAddressBits, 0x555555},
      {"byte 0x155 bit 2 in an erased page", with_bit(page_of(0xFF), 0x155, 2), kMainEccAddressBits, -1},
      {"byte 256 bit 5", with_bit(page_of(0x00), 256, 5), kMainEccAddressBits, -1},
      {"random page 1", random_page(1), kMainEccAddressBits, -1},
      {"random page 2", random_page(2), kMainEccAddressBits, -1},
      {"alternating bytes",
       [] {
         std::vector<std::uint8_t> data(512);
         for (std::size_t i = 0; i < data.size(); ++i) data[i] = i % 2 ? 0x5A : 0xC3;
         return data;
       }(),
       kMainEccAddressBits, -1},
      {"erased spare area", page_of(0xFF, 16), kSpareEccAddressBits, 0x3FFF},
      {"random spare area", random_page(3, 16), kSpareEccAddressBits, -1},
      {"spare byte 15 bit 7", with_bit(page_of(0x00, 16), 15, 7), kSpareEccAddressBits, 0x3FFF & ~0x2AAA},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    NandEcc ecc(c.address_bits);
    ecc.init();
    for (const std::uint8_t byte : c.data) ecc.add(byte);
    EXPECT_EQ(ecc.code(), reference_code(c.data, c.address_bits)) << std::hex;
    if (c.expected >= 0) EXPECT_EQ(ecc.code(), static_cast<std::uint32_t>(c.expected)) << std::hex;
    if (c.address_bits == kMainEccAddressBits) EXPECT_EQ(page_ecc(c.data), ecc.code());
  }
}

TEST(NandEcc, InitStartsAfreshAndPositionsWrapPastTheCoveredRange) {
  NandEcc ecc(kMainEccAddressBits);
  ecc.init();
  for (const std::uint8_t byte : random_page(4)) ecc.add(byte);
  ecc.init();
  EXPECT_EQ(ecc.code(), 0xFFFFFFu) << "InitECC: the code of no bytes";
  // A byte at position 512 counts as one at position 0.
  const std::vector<std::uint8_t> data = with_bit(page_of(0x00, 513), 512, 0);
  for (const std::uint8_t byte : data) ecc.add(byte);
  EXPECT_EQ(ecc.code(), 0xAAAAAAu);
}

// Linux's s3c2410 driver locates a single flipped bit from the three bytes of stored and computed
// code as they sit in the spare area: every pair of each difference byte must differ in one bit,
// then bits 1, 3, 5, 7 of byte 0 give position bits 0-3, those of byte 1 position bits 4-7, bit 1
// of byte 2 position bit 8 and its bits 3, 5, 7 the bit number.
struct DriverLocation {
  bool correctable;
  unsigned position, bit;
};
DriverLocation locate_as_the_driver(std::uint32_t stored, std::uint32_t computed) {
  const std::uint32_t difference = stored ^ computed;
  const auto byte = [difference](int n) { return (difference >> (8 * n)) & 0xFF; };
  const auto odd_bits = [](std::uint32_t d) { return (d >> 1 & 1) | (d >> 2 & 2) | (d >> 3 & 4) | (d >> 4 & 8); };
  for (int n = 0; n < 3; ++n)
    if (((byte(n) ^ (byte(n) >> 1)) & 0x55) != 0x55) return {false, 0, 0};
  return {true, odd_bits(byte(0)) | odd_bits(byte(1)) << 4 | (byte(2) >> 1 & 1) << 8, odd_bits(byte(2)) >> 1};
}

TEST(NandEcc, OneFlippedBitIsLocatedFromTheCodeDifference) {
  struct Flip {
    std::size_t position;
    unsigned bit;
  };
  const std::vector<std::uint8_t> written = random_page(5);
  const std::uint32_t stored = page_ecc(written);
  for (const Flip flip : {Flip{0, 0}, Flip{511, 7}, Flip{0x100, 3}, Flip{0xAA, 6}, Flip{0x155, 1}, Flip{37, 4}}) {
    SCOPED_TRACE("byte " + std::to_string(flip.position) + " bit " + std::to_string(flip.bit));
    const std::uint32_t computed = page_ecc(with_bit(written, flip.position, flip.bit));
    const DriverLocation driver = locate_as_the_driver(stored, computed);
    EXPECT_TRUE(driver.correctable);
    EXPECT_EQ(driver.position, flip.position);
    EXPECT_EQ(driver.bit, flip.bit);
    const EccCheck check = check_ecc(stored, computed, kMainEccAddressBits);
    EXPECT_EQ(check.result, EccCheck::kCorrectable);
    EXPECT_EQ(check.position, flip.position);
    EXPECT_EQ(check.bit, flip.bit);
  }
}

TEST(NandEcc, CheckTellsNoErrorTwoFlippedBitsAndACodeError) {
  const std::vector<std::uint8_t> written = random_page(6);
  const std::uint32_t stored = page_ecc(written);
  EXPECT_EQ(check_ecc(stored, stored, kMainEccAddressBits).result, EccCheck::kNoError);
  const std::uint32_t two_bits = page_ecc(with_bit(with_bit(written, 3, 1), 200, 6));
  EXPECT_EQ(check_ecc(stored, two_bits, kMainEccAddressBits).result, EccCheck::kUncorrectable);
  EXPECT_FALSE(locate_as_the_driver(stored, two_bits).correctable);
  for (unsigned bit : {0u, 9u, 23u})
    EXPECT_EQ(check_ecc(stored ^ (1u << bit), stored, kMainEccAddressBits).result, EccCheck::kCodeError) << bit;
}

}  // namespace
}  // namespace vboard
