// Reading the files the board boots: each bad input gives a one-line reason, and nothing is
// copied from an ELF file before all of it has been checked.
#include "board/image.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "board/test_elf.hpp"

namespace vboard {
namespace {

// The stream is a temporary, so its destructor has flushed and closed the file before the path is
// returned, and the caller can read or truncate it at once.
std::string write_temp(const std::string& name, const std::string& content) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(ImageFile, BadFilesGiveAOneLineReason) {
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::string dir = ::testing::TempDir();
  const std::string fifo = dir + "image_test.fifo";
  ::unlink(fifo.c_str());
  // mkfifo fails with EEXIST when the name is taken, hence the unlink before it, which clears a
  // FIFO that an aborted run left behind.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A sparse file one byte larger than the SDRAM: refused by its size, without reading it.
  const std::string huge = write_temp("huge.bin", "");
  // truncate sets the length without writing data: 67108864 + 1 gives the 67108865 bytes in the
  // expected reason.
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxLoadImageFile + 1)), 0);
  // The write_temp calls run while the table is built, so their files exist before the loop reads
  // the first case.
  const Case cases[] = {
      {dir + "missing.bin", "cannot read image '" + dir + "missing.bin': No such file or directory"},
      {write_temp("empty.bin", ""), "image '" + dir + "empty.bin' is empty"},
      {write_temp("text.elf", "not an ELF file at all"), "'" + dir + "text.elf' is not an ELF file"},
      {dir, "image '" + dir + "' is a directory, not a regular file"},
      {"/dev/zero", "image '/dev/zero' is not a regular file (a device, pipe or socket)"},
      {fifo, "image '" + fifo + "' is not a regular file (a device, pipe or socket)"},
      {huge, "image '" + huge + "' of 67108865 bytes is larger than 64 MB, more than the board can hold"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a message left from the case before cannot pass for this one's.
    ImageFile image;
    std::string error;
    EXPECT_FALSE(read_image_file(c.path, image, error)) << c.path;
    EXPECT_EQ(error, c.reason);
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  ::unlink(fifo.c_str());
  ::unlink(huge.c_str());
}

TEST(ImageFile, KindFollowsTheExtension) {
  ImageFile image;
  std::string error;
  ASSERT_TRUE(read_image_file(write_temp("flash.nand", std::string(528, '\xFF')), image, error)) << error;
  EXPECT_EQ(image.kind, ImageKind::NandImage);
  // The literal ends at its first zero byte when it becomes a std::string, so test bytes written
  // this way must not hold one. Reusing `image` lets the exact comparison below show too that the
  // second read keeps nothing of the first.
  ASSERT_TRUE(read_image_file(write_temp("load.bin", "\x01\x02\x03\x04"), image, error)) << error;
  EXPECT_EQ(image.kind, ImageKind::LoadImage);
  EXPECT_EQ(image.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// Copies the half-open range [offset, offset + size) as unsigned bytes. The range must lie inside
// `file`, since the iterators are not checked.
std::vector<std::uint8_t> file_bytes(const std::string& file, std::size_t offset, std::size_t size) {
  return {file.begin() + static_cast<std::ptrdiff_t>(offset),
          file.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

TEST(ElfImage, SegmentsArePlacedByPhysicalAddressWithZeroGaps) {
  TestElf elf;
  // The numbers are address, file offset, bytes in the file and bytes in memory. The higher
  // segment comes first, so the parser has to go by address and not by the order of the program
  // headers.
  elf.segments = {TestSegment{0x30000020, 0x200, 0x10}, TestSegment{0x30000000, 0x100, 0x8, 0x18}};
  const std::string file = build_elf(elf);
  ImageFile image;
  std::string error;
  // Named .bin: the magic number makes it an ELF file all the same.
  ASSERT_TRUE(parse_image("load.bin", file, image, error)) << error;
  EXPECT_EQ(image.load_address, 0x30000000u);
  // The expected bytes are taken from the built file, so the test does not depend on what
  // build_elf fills the segments with.
  std::vector<std::uint8_t> expected = file_bytes(file, 0x100, 0x8);
  // 8 bytes from the file, then zeros up to 0x20: 16 belong to the first segment (0x18 in memory),
  // the last 8 are the gap before 0x30000020. The second segment's 16 bytes make the image 0x30
  // long.
  expected.resize(0x20, 0);
  const std::vector<std::uint8_t> second = file_bytes(file, 0x200, 0x10);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(image.bytes, expected);
}

struct ElfCase {
  // Becomes part of the test's name through the lambda at the end of the suite, so it must be
  // unique and hold only letters, digits or underscores.
  const char* name;
  TestElf elf;
  const char* reason;  // after "'x.elf'"
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in ElfCase's namespace;
// without it a failure would print the parameter as raw bytes.
void PrintTo(const ElfCase& c, std::ostream* os) { *os << c.name; }

class ElfRefused : public ::testing::TestWithParam<ElfCase> {};

TEST_P(ElfRefused, BeforeAnythingIsCopied) {
  ImageFile image;
  std::string error;
  EXPECT_FALSE(parse_image("x.elf", build_elf(GetParam().elf), image, error));
  // The reason follows the closing quote directly, so each one in the table starts with its own
  // space or colon.
  EXPECT_EQ(error, std::string("'x.elf'") + GetParam().reason);
  EXPECT_TRUE(image.bytes.empty());
}

// The file size bounds the segments: with the default 0x400, a segment at offset 0x3F0 with 0x20
// bytes would end at 0x410 and is refused.
TestElf elf_with(std::vector<TestSegment> segments, std::size_t file_size = 0x400) {
  TestElf elf;
  elf.segments = std::move(segments);
  elf.file_size = file_size;
  return elf;
}

TestElf elf_with_phentsize(std::uint16_t size) {
  TestElf elf;
  elf.phentsize = size;
  return elf;
}

// `elf_class` and `data` share a type, as do `machine` and `type`, so arguments swapped within a
// pair still compile.
TestElf elf_of(unsigned char elf_class, unsigned char data, std::uint16_t machine, std::uint16_t type) {
  TestElf elf;
  elf.elf_class = elf_class;
  elf.data = data;
  elf.machine = machine;
  elf.type = type;
  return elf;
}

// Some of the sums behind the rows: OverlappingSegments has the first segment end at 0x30000020, 8
// bytes after the second starts. RunningPastTheEndOfSdram ends at 0x34000010, 16 bytes beyond the
// SDRAM's end at 0x34000000. ZeroFilledPartPastTheEndOfSdram needs 0x04000001 bytes, one more than
// 64 MB. NotAtTheImageAddress lies wholly inside the SDRAM and is refused only for where it
// starts. A segment without a fourth number takes as much memory as it has file bytes, as the 32
// bytes reported for BelowSdram show.
INSTANTIATE_TEST_SUITE_P(
    BadElfFiles, ElfRefused,
    ::testing::Values(
        ElfCase{"Elf64", elf_of(ELFCLASS64, ELFDATA2LSB, EM_ARM, ET_EXEC),
                " is not a 32-bit ELF file: the board's ARM920T runs 32-bit ARM code"},
        ElfCase{"BigEndian", elf_of(ELFCLASS32, ELFDATA2MSB, EM_ARM, ET_EXEC),
                " is not a little-endian ELF file: the board runs the ARM920T little-endian"},
        ElfCase{"X86", elf_of(ELFCLASS32, ELFDATA2LSB, EM_386, ET_EXEC), " is an ELF file for machine 3, not ARM (40)"},
        ElfCase{"SharedObject", elf_of(ELFCLASS32, ELFDATA2LSB, EM_ARM, ET_DYN),
                " is not an executable ELF file (type 3)"},
        ElfCase{"Relocatable", elf_of(ELFCLASS32, ELFDATA2LSB, EM_ARM, ET_REL),
                " is not an executable ELF file (type 1)"},
        // Nested: the image size came from the last-sorted segment and the first one's copy
        // overflowed the buffer.
        ElfCase{"NestedSegments", elf_with({{0x30000000, 0x100, 0x200}, {0x30000010, 0x300, 0x10}}),
                ": loadable segments at 0x30000000 and 0x30000010 overlap"},
        ElfCase{"OverlappingSegments", elf_with({{0x30000000, 0x100, 0x20}, {0x30000018, 0x200, 0x20}}),
                ": loadable segments at 0x30000000 and 0x30000018 overlap"},
        ElfCase{"SegmentPastTheEndOfTheFile", elf_with({{0x30000000, 0x3F0, 0x20}}),
                ": loadable segment 0 lies beyond the end of the file"},
        // 32-bit offset + size wraps to 0x10: must not pass as inside the file.
        ElfCase{"OffsetPlusSizeWraps", elf_with({{0x30000000, 0xFFFFFFF0, 0x20}}),
                ": loadable segment 0 lies beyond the end of the file"},
        ElfCase{"MoreInTheFileThanInMemory", elf_with({{0x30000000, 0x100, 0x20, 0x10}}),
                ": loadable segment 0 has more bytes in the file than in memory"},
        ElfCase{"BelowSdram", elf_with({{0x00000000, 0x100, 0x20}}),
                ": loadable segment 0 at 0x00000000 (32 bytes) lies outside the 64 MB SDRAM at 0x30000000, "
                "where the board places the image"},
        ElfCase{"RunningPastTheEndOfSdram", elf_with({{0x30000000, 0x100, 0x10}, {0x33FFFFF0, 0x200, 0x20}}),
                ": loadable segment 1 at 0x33FFFFF0 (32 bytes) lies outside the 64 MB SDRAM at 0x30000000, "
                "where the board places the image"},
        // Only the file's bytes are copied, but the zero-filled rest of a segment is the
        // program's memory too: it must be SDRAM as well.
        ElfCase{"ZeroFilledPartPastTheEndOfSdram", elf_with({{0x30000000, 0x100, 0x10, 0x04000001}}),
                ": loadable segment 0 at 0x30000000 (67108865 bytes) lies outside the 64 MB SDRAM at 0x30000000, "
                "where the board places the image"},
        ElfCase{"ProgramHeadersOfSizeZero", elf_with_phentsize(0),
                " has program headers of 0 bytes, not the 32 of an ELF32 file"},
        ElfCase{"NotAtTheImageAddress", elf_with({{0x30001000, 0x100, 0x10}}),
                " loads at 0x30001000, not at the board's image address 0x30000000"},
        ElfCase{"NoLoadableSegment", elf_with({{0x30000000, 0x100, 0x10, 0, PT_NOTE}}), " has no loadable contents"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElfImage, Elf64AddressAbove4GbIsRefusedNotTruncated) {
  TestElf elf = elf_of(ELFCLASS64, ELFDATA2LSB, EM_ARM, ET_EXEC);
  // Cut to 32 bits, 0x130000000 becomes 0x30000000, the board's own image address, so a parser
  // that narrowed the address before checking the ELF class would accept this file.
  elf.segments = {TestSegment{0x130000000, 0x100, 0x10}};
  ImageFile image;
  std::string error;
  EXPECT_FALSE(parse_image("x.elf", build_elf(elf), image, error));
  EXPECT_NE(error.find("not a 32-bit ELF file"), std::string::npos) << error;
}

TEST(ElfSymbols, NonElfFileIsRefused) {
  ElfSymbols symbols;
  std::string error;
  // Unlike parse_image, which is handed the contents, load takes a path and reads the file itself,
  // so this needs a real file.
  EXPECT_FALSE(symbols.load(write_temp("plain.bin", "plain"), error));
  EXPECT_NE(error.find("is not an ELF file"), std::string::npos) << error;
}

}  // namespace
}  // namespace vboard
