/*
 * Decodes hand-assembled ARM and Thumb encodings and compares access counts, access addresses and
 * written-back bases with numbers worked out by hand from a fixed register pattern. That pattern
 * takes the place of the register file in the address and write-back calls, so an expected value
 * follows from the encoding, the address and the pattern alone. One block of mixed instructions
 * checks slots and flag setters instead, and the last test hands raw bytes to the load extension
 * without decoding anything.
 */
#include "cpu/memory_instruction.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vboard {
namespace {

// Word-aligned, so rounding the Thumb pc changes nothing: pc-relative loads start from 0x1004 in
// Thumb state and from 0x1008 in ARM state.
constexpr std::uint32_t kAt = 0x1000;

// r0..r15 = 0x100 * n, except r2 = 2 (an offset) and r3 = 0x80000001 (a shifted offset).
std::uint32_t reg(unsigned n) { return n == 2 ? 2 : n == 3 ? 0x80000001u : 0x100 * n; }

struct ArmCase {
  const char* what;
  std::uint32_t word;
  unsigned accesses;
  std::uint32_t first_address;  // of access 0
  std::uint32_t last_address;   // of the last access
  // Empty when the instruction leaves its base alone, which differs from writing back an unchanged
  // value.
  std::optional<std::uint32_t> written_back;
};

// Two rows traced: ldmia r5!,{r0,r1,r4} moves three words from 0x500 to 0x508 and leaves r5 at
// 0x50C; stmda r5!,{r0,r1} starts at 0x500 - 8 + 4 = 0x4FC, ends at 0x500 and leaves 0x4F8. The r3
// rows tell the shifts apart: asr #1 gives 0xC0000000, lsr #31 gives 1.
const ArmCase kArmCases[] = {
    {"ldr r1,[r5,#4]", 0xe5951004, 1, 0x504, 0x504, std::nullopt},
    {"ldr r1,[r5],#-4", 0xe4151004, 1, 0x500, 0x500, 0x4FC},
    {"str r1,[r5,#-8]!", 0xe5251008, 1, 0x4F8, 0x4F8, 0x4F8},
    {"ldr r1,[r5,r2,lsl #3]", 0xe7951182, 1, 0x510, 0x510, std::nullopt},
    {"ldr r1,[r5,r3,asr #1]", 0xe79510c3, 1, 0x500 + 0xC0000000, 0x500 + 0xC0000000, std::nullopt},
    {"ldr r1,[r5,-r3,lsr #31]!", 0xe7351fa3, 1, 0x4FF, 0x4FF, 0x4FF},
    {"ldr r1,[pc,#8]", 0xe59f1008, 1, kAt + 16, kAt + 16, std::nullopt},
    {"ldrh r1,[r5,#0x12]", 0xe1d511b2, 1, 0x512, 0x512, std::nullopt},
    {"strh r1,[r5],-r2", 0xe00510b2, 1, 0x500, 0x500, 0x4FE},
    {"ldrsb r1,[r5,#-1]!", 0xe17510d1, 1, 0x4FF, 0x4FF, 0x4FF},
    {"ldmia r5!,{r0,r1,r4}", 0xe8b50013, 3, 0x500, 0x508, 0x50C},
    {"ldmib r5,{r0,r1}", 0xe9950003, 2, 0x504, 0x508, std::nullopt},
    {"stmda r5!,{r0,r1}", 0xe8250003, 2, 0x4FC, 0x500, 0x4F8},
    {"stmdb sp!,{r4,lr}", 0xe92d4010, 2, 0xCF8, 0xCFC, 0xCF8},
    {"swp r1,r0,[r5]", 0xe1051090, 2, 0x500, 0x500, std::nullopt},
};

TEST(MemoryInstruction, ArmAccessesAndWriteBack) {
  for (const ArmCase& c : kArmCases) {
    SCOPED_TRACE(c.what);
    std::uint8_t code[4];
    std::memcpy(code, &c.word, 4);
    const BlockMemoryInstructions block = decode_memory_instructions(kAt, code, 4, false);
    // Must be an ASSERT, because the next line indexes the vector and would read past the end of
    // an empty one.
    ASSERT_EQ(block.instructions.size(), 1u);
    const MemoryInstruction& m = block.instructions[0];
    EXPECT_EQ(m.accesses(), c.accesses);
    // A CPSR of zero is enough here: the shifts in the table do not take the carry flag as input,
    // as RRX would.
    EXPECT_EQ(access_address(m, 0, 0, reg), c.first_address);
    EXPECT_EQ(access_address(m, c.accesses - 1, 0, reg), c.last_address);
    EXPECT_EQ(written_back_base(m, 0, reg), c.written_back);
  }
}

// Data processing, multiplies, branches and coprocessor transfers are no memory instructions;
// which of them may change the flags decides whether a conditional load's condition can be known.
TEST(MemoryInstruction, OthersAreSkippedAndFlagSettersNoted) {
  const std::uint32_t words[] = {
      0xe0921003,  // adds r1,r2,r3     sets flags
      0xe0000291,  // mul r0,r1,r2
      0x05951000,  // ldreq r1,[r5]
      0xe3500000,  // cmp r0,#0         sets flags
      0xeafffffe,  // b .
      0xee110f10,  // mrc p15,0,r0,c1,c0,0
      0xe1c020d0,  // ldrd r2,[r0]      (ARMv5: undefined on the ARM920T)
  };
  // The array index of a word is its slot, so the ldreq is expected at slot 2.
  const BlockMemoryInstructions block =
      decode_memory_instructions(kAt, reinterpret_cast<const std::uint8_t*>(words), sizeof words, false);
  ASSERT_EQ(block.instructions.size(), 1u);
  EXPECT_EQ(block.instructions[0].slot, 2u);
  EXPECT_TRUE(block.instructions[0].conditional());
  // The cmp at slot 3 follows the load; the adds at slot 0 comes before it and does not count.
  EXPECT_TRUE(block.flags_change_after(2));
  // The slot asked about is itself excluded, and the branch, mrc and ldrd behind the cmp set no
  // flags.
  EXPECT_FALSE(block.flags_change_after(3));
}

TEST(MemoryInstruction, ThumbForms) {
  struct Case {
    const char* what;
    std::uint16_t half;
    unsigned size, accesses;
    bool load;
    std::uint32_t first_address;
    std::optional<std::uint32_t> written_back;
  };
  // With sp at 0xD00, the push of three registers starts at 0xD00 - 12 = 0xCF4 and the pop of two
  // ends with sp at 0xD08. In the last row r5 is both base and loaded register, so the loaded
  // value stands and no write-back is expected.
  const Case cases[] = {
      {"ldr r1,[pc,#8]", 0x4902, 4, 1, true, ((kAt + 4) & ~3u) + 8, std::nullopt},
      {"strb r1,[r5,r2]", 0x54a9, 1, 1, false, 0x502, std::nullopt},
      {"ldrsh r1,[r5,r2]", 0x5ea9, 2, 1, true, 0x502, std::nullopt},
      {"ldr r1,[r5,#4]", 0x6869, 4, 1, true, 0x504, std::nullopt},
      {"ldrb r1,[r5,#3]", 0x78e9, 1, 1, true, 0x503, std::nullopt},
      {"strh r1,[r5,#6]", 0x80e9, 2, 1, false, 0x506, std::nullopt},
      {"str r1,[sp,#8]", 0x9102, 4, 1, false, 0xD08, std::nullopt},
      {"push {r1,r2,lr}", 0xb506, 4, 3, false, 0xCF4, 0xCF4},
      {"pop {r1,pc}", 0xbd02, 4, 2, true, 0xD00, 0xD08},
      {"stmia r5!,{r0,r1}", 0xc503, 4, 2, false, 0x500, 0x508},
      {"ldmia r5!,{r1,r5}", 0xcd22, 4, 2, true, 0x500, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint8_t code[2];
    std::memcpy(code, &c.half, 2);
    const BlockMemoryInstructions block = decode_memory_instructions(kAt, code, 2, true);
    ASSERT_EQ(block.instructions.size(), 1u);
    const MemoryInstruction& m = block.instructions[0];
    // Multiple transfers move whole words, so their rows say 4 and m.size is compared for single
    // transfers only.
    EXPECT_EQ(m.kind == MemoryInstruction::Multiple ? 4u : m.size, c.size);
    EXPECT_EQ(m.accesses(), c.accesses);
    EXPECT_EQ(m.load, c.load);
    EXPECT_EQ(access_address(m, 0, 0, reg), c.first_address);
    EXPECT_EQ(written_back_base(m, 0, reg), c.written_back);
  }
}

// The inputs carry bits above the access size, which must be dropped before extending: 0x1280 as a
// signed byte is 0x80, hence 0xFFFFFF80. 0x2345 has bit 15 clear, so sign extension leaves it as
// it is, while 0x8765 stays positive because the load is unsigned.
TEST(MemoryInstruction, LoadedValuesAreExtendedBySize) {
  MemoryInstruction m;
  m.size = 1;
  m.sign_extend = true;
  EXPECT_EQ(loaded_value(m, 0x1280), 0xFFFFFF80u);
  m.size = 2;
  EXPECT_EQ(loaded_value(m, 0x12345), 0x2345u);
  m.sign_extend = false;
  EXPECT_EQ(loaded_value(m, 0x18765), 0x8765u);
}

}  // namespace
}  // namespace vboard
