// UART0's TXD wire in the waveform: each character frame is drawn from the moment the
// transmitter starts to shift it out, however far the core ran past that moment.
#include "board/pin_waves.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "board/board.hpp"

namespace vboard {
namespace {

void put_word(std::vector<std::uint8_t>& image, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) image.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

TEST(PinWaves, BackToBackFramesStartEveryFrameTime) {
  // UART0 with its FIFO, 8N1, UBRDIV 26 at the reset clock; three bytes in the FIFO; then a loop
  // of 200 instructions, a block the core runs whole past the transmitter's events.
  std::vector<std::uint8_t> image;
  for (const std::uint32_t word : {
           0xE3A00205u,                                         // mov r0, #0x50000000
           0xE3A01003u, 0xE5801000u,                            // ULCON = 3
           0xE3A01005u, 0xE5801004u,                            // UCON = 5: transmit and receive by polling
           0xE3A01001u, 0xE5801008u,                            // UFCON = 1: FIFOs on
           0xE3A0101Au, 0xE5801028u,                            // UBRDIV = 26
           0xE3A01055u, 0xE5C01020u, 0xE5C01020u, 0xE5C01020u,  // UTXH0 = 0x55, three times
       })
    put_word(image, word);
  for (int i = 0; i < 200; ++i) put_word(image, 0xE1A02002u);  // mov r2, r2
  put_word(image, 0xEAFFFFFEu - 200);                          // back to the first mov r2, r2
  BoardConfig config;
  config.image = image;
  Board board(std::move(config));
  std::vector<std::pair<Picos, bool>> line;
  board.stream_waves([&line](Picos time, Wire wire, bool level) {
    if (wire == Wire::Uart0Tx) line.emplace_back(time, level);
  });
  board.run_until(50 * kPicosPerMilli);
  board.flush_waves();
  // 0x55 is 0,1,0,1,...: with the start bit and the stop bit a frame is ten alternating levels.
  ASSERT_GE(line.size(), 31u);
  const Picos first = line[1].first;  // line[0] is the idle level
  const Picos bit = (line[10].first - first) / 9;
  for (std::size_t i = 1; i <= 30; ++i) {
    EXPECT_EQ(line[i].first, first + (i - 1) * bit) << "level change " << i << " is not on the bit grid";
    EXPECT_EQ(line[i].second, i % 2 == 0) << "level change " << i;
  }
}

}  // namespace
}  // namespace vboard
