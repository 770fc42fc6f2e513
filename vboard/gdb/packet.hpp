// GDB remote serial protocol framing: "$payload#cs" packets with a modulo-256 checksum, the
// acknowledgement characters '+' and '-', and the interrupt byte 0x03 that GDB sends outside a
// packet (Ctrl-C). Binary payloads escape '#', '$', '}' and '*' as '}' followed by the byte XOR
// 0x20. No sockets here: bytes in, events out, so the framing is tested on strings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::gdb {

struct FrameEvent {
  enum Kind {
    Packet,       // a whole packet with a good checksum; `payload` is unescaped
    BadChecksum,  // a whole packet whose checksum does not match (the sender repeats it on '-')
    TooLong,      // a packet longer than the reader takes; its bytes were dropped
    Ack,          // '+'
    Nack,         // '-': the last packet sent must go again
    Interrupt,    // 0x03 outside a packet
  } kind;
  std::string payload;
};

class PacketReader {
 public:
  // Payloads longer than this (before unescaping) are dropped and reported as TooLong.
  static constexpr std::size_t kMaxPayload = 16384;

  // Consumes `bytes`, appending an event for each thing completed. A packet may span calls.
  void feed(std::string_view bytes, std::vector<FrameEvent>& events);

 private:
  enum class State { Idle, Payload, Checksum1, Checksum2 } state_ = State::Idle;
  std::string raw_;  // the payload as sent, escapes included (the checksum covers these bytes)
  bool too_long_ = false;
  std::uint8_t sum_ = 0;
  int sent_sum_ = 0;
};

// "$payload#cs" with the payload's special bytes escaped.
std::string frame(std::string_view payload);

// Hexadecimal helpers of the protocol: lower-case pairs, bytes in memory order.
std::string to_hex(const std::uint8_t* data, std::size_t size);
std::string to_hex(std::string_view text);
// False when `hex` has an odd length or a character that is not a hex digit.
bool from_hex(std::string_view hex, std::vector<std::uint8_t>& bytes);
// A number in hex, as addresses and lengths are written; false on an empty or non-hex field or
// one beyond 32 bits.
bool parse_hex32(std::string_view text, std::uint32_t& value);
// A 32-bit register value as GDB exchanges it: four bytes, least significant first.
std::string register_hex(std::uint32_t value);
bool parse_register_hex(std::string_view hex, std::uint32_t& value);

}  // namespace vboard::gdb
