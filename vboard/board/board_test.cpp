#include "board/board.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/cpu.hpp"

namespace vboard {
namespace {

// A board whose NOR flash holds `b .`: it idles at 0.
BoardConfig idle_board() {
  BoardConfig config;
  config.image = {0xFE, 0xFF, 0xFF, 0xEA};
  return config;
}

TEST(BoardRegisterNames, ComeFromTheBlocksMaps) {
  const struct {
    std::uint32_t address;
    const char* name;
  } cases[] = {
      {0x48000000, "BWSCON"}, {0x4A000014, "INTOFFSET"}, {0x4C000018, "CAMDIVN"},  {0x4D000404, "palette[1]"},
      {0x4E000010, "NFDATA"}, {0x50000020, "UTXH0"},     {0x50004010, "UTRSTAT1"}, {0x5000800C, ""},
      {0x5100003C, "TCNTB4"}, {0x53000008, "WTCNT"},     {0x560000D8, "GPJUP"},    {0x56000008, ""},
      {0x48000002, ""},       {0x52000000, ""},          {0x52000144, "PWR_REG"},  {0x520001C8, "EP2_FIFO_REG"},
  };
  Board board(idle_board());
  for (const auto& c : cases) {
    EXPECT_EQ(register_name_at(c.address), c.name) << std::hex << c.address;
    std::uint32_t offset = 0;
    if (const Device* device = board.device_at(c.address, offset))
      EXPECT_EQ(device->register_name(offset), c.name) << device->name() << " +0x" << std::hex << offset;
  }
  std::uint32_t offset = 0;
  ASSERT_NE(board.device_at(0x50008000, offset), nullptr);
  EXPECT_EQ(board.device_at(0x50008000, offset)->name(), "UART2");
  EXPECT_EQ(board.device_at(0x50008000, offset)->registers().size(), 9u) << "UART2 has no modem registers";
}

// UART0 at 8N1, polled, with `text` typed and given a millisecond to arrive.
void receive_on_uart0(Board& board, const char* text) {
  board.write_register(0x50000000, 0x03);  // 8N1
  board.write_register(0x50000004, 0x05);  // receive and transmit by polling
  board.write_register(0x50000028, 26);
  board.type(text);
  board.run_until(board.now() + kPicosPerMilli);
}

TEST(BoardRegisterPeek, LeavesTheReceivedByte) {
  Board board(idle_board());
  receive_on_uart0(board, "k");
  EXPECT_EQ(board.peek_register(0x50000010).value_or(0) & 1u, 1u) << "no byte received";
  EXPECT_EQ(board.peek_register(0x50000024), std::optional<std::uint32_t>('k'));
  EXPECT_EQ(board.peek_register(0x50000010).value_or(0) & 1u, 1u) << "peeking URXH0 took the byte";
  EXPECT_FALSE(board.peek_register(0x55000000).has_value()) << "IIS is not modelled";
  EXPECT_TRUE(board.diagnostics().mistakes().empty()) << board.diagnostics().mistakes().front();
}

// A misaligned word load from a register window is one aligned bus access, as the ARM920T makes
// it (alignment checking off): from UTRSTAT0 + 1 it reads UTRSTAT0 once and rotates the word;
// UERSTAT0, the word after, which a read clears, is not read.
TEST(BoardMisalignedAccess, ToTheUartIsOneReadOfTheAlignedRegister) {
  Board board(idle_board());
  receive_on_uart0(board, "k");
  const std::uint32_t status = board.peek_register(0x50000010).value_or(0);
  ASSERT_EQ(status & 1u, 1u) << "no byte received";
  const std::uint32_t routine[] = {0xe5900011, 0xe12fff1e};  // ldr r0,[r0,#0x11]; bx lr
  board.write_memory(0x40000000, routine, sizeof routine);
  std::vector<IoAccess> reads;
  board.on_io_access = [&](const IoAccess& a) { reads.push_back(a); };
  const Cpu::CallResult result = board.cpu().call(0x40000000, {0x50000000}, 0x40000F00, board.now() + kPicosPerMilli);
  ASSERT_TRUE(result.returned) << board.diagnostics().error();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].address, 0x50000010u);
  EXPECT_EQ(reads[0].size, 4u);
  EXPECT_EQ(reads[0].pc, 0x40000000u);
  EXPECT_EQ(result.r0, (status >> 8) | (status << 24)) << "the word rotated right by 8";
  EXPECT_TRUE(board.diagnostics().mistakes().empty()) << board.diagnostics().mistakes().front();
}

}  // namespace
}  // namespace vboard
