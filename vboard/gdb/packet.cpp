/*
 * Finds packets in a byte stream one character at a time, and builds the frames and hex fields
 * that go the other way. The reader keeps its state between calls to feed(), so a packet cut at
 * any point continues with the next bytes. Both directions sum the bytes in their escaped form,
 * which is why unescaping waits until the checksum has been compared. The hex parsers share
 * hex_digit() and report bad input by returning false.
 */
#include "gdb/packet.hpp"

namespace vboard::gdb {

namespace {

constexpr char kEscape = '}';
constexpr std::uint8_t kEscapeXor = 0x20;
constexpr char kInterruptByte = 0x03;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // '}' followed by 0x03 becomes '#', since 0x03 ^ 0x20 is 0x23. A '}' as the last byte has
    // nothing to change and is kept as it is.
    if (raw[i] == kEscape && i + 1 < raw.size())
      out += static_cast<char>(static_cast<std::uint8_t>(raw[++i]) ^ kEscapeXor);
    else
      out += raw[i];
  }
  return out;
}

}  // namespace

void PacketReader::feed(std::string_view bytes, std::vector<FrameEvent>& events) {
  for (const char c : bytes) {
    switch (state_) {
      case State::Idle:
        // Anything else between packets (line noise, a stray checksum digit) is skipped.
        if (c == '$') {
          state_ = State::Payload;
          raw_.clear();
          too_long_ = false;
          sum_ = 0;
        } else if (c == '+') {
          events.push_back({FrameEvent::Ack, {}});
        } else if (c == '-') {
          events.push_back({FrameEvent::Nack, {}});
        } else if (c == kInterruptByte) {
          events.push_back({FrameEvent::Interrupt, {}});
        }
        break;
      case State::Payload:
        if (c == '#') {
          state_ = State::Checksum1;
          break;
        }
        if (c == '$') {  // a new packet starts: the sender gave up on the broken one
          raw_.clear();
          too_long_ = false;
          sum_ = 0;
          break;
        }
        sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
        // Past the limit only the storing stops. The bytes are still read up to the '#', so the
        // tail of a long packet is not taken for new packets or acknowledgements.
        if (raw_.size() < kMaxPayload)
          raw_ += c;
        else
          too_long_ = true;
        break;
      case State::Checksum1:
        // A bad first digit is kept as -1 and not reported yet, because the second checksum
        // character still has to be consumed.
        sent_sum_ = hex_digit(c) < 0 ? -1 : hex_digit(c) << 4;
        state_ = State::Checksum2;
        break;
      case State::Checksum2: {
        state_ = State::Idle;
        // For "$OK#9a", 'O' and 'K' add up to 0x4F + 0x4B = 0x9A, and the two digits give 0x90 |
        // 0xA, the same value.
        const bool good = sent_sum_ >= 0 && hex_digit(c) >= 0 && (sent_sum_ | hex_digit(c)) == sum_;
        // Length comes before the checksum: a repeated packet would be just as long, so asking for
        // it again would not help.
        if (too_long_)
          events.push_back({FrameEvent::TooLong, {}});
        else if (!good)
          events.push_back({FrameEvent::BadChecksum, {}});
        else
          events.push_back({FrameEvent::Packet, unescape(raw_)});
        raw_.clear();
        break;
      }
    }
  }
}

std::string frame(std::string_view payload) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "$";
  std::uint8_t sum = 0;
  // Payload bytes must go through here, escapes included, for the checksum to cover them. The '$'
  // and '#' are appended directly because they are not summed.
  const auto put = [&](char c) {
    out += c;
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  };
  for (const char c : payload) {
    if (c == '#' || c == '$' || c == kEscape || c == '*') {
      put(kEscape);
      put(static_cast<char>(static_cast<std::uint8_t>(c) ^ kEscapeXor));
    } else {
      put(c);
    }
  }
  out += '#';
  out += kDigits[sum >> 4];
  out += kDigits[sum & 0xF];
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

std::string to_hex(std::string_view text) {
  return to_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool from_hex(std::string_view hex, std::vector<std::uint8_t>& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
    // On a bad digit `bytes` keeps the pairs decoded so far, and on an odd length its old content,
    // so it means something only after true.
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return true;
}

bool parse_hex32(std::string_view text, std::uint32_t& value) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<unsigned>(d);
    // Testing after each digit keeps v below 2^32 before the next shift, so text of any length
    // cannot overflow 64 bits. Leading zeros are accepted; "100000000" fails at its ninth digit.
    if (v > 0xFFFFFFFFu) return false;
  }
  value = static_cast<std::uint32_t>(v);
  return true;
}

std::string register_hex(std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return to_hex(bytes, 4);
}

bool parse_register_hex(std::string_view hex, std::uint32_t& value) {
  std::vector<std::uint8_t> bytes;
  if (hex.size() != 8 || !from_hex(hex, bytes)) return false;
  // The top byte is widened first because a value of 0x80 or more shifted by 24 does not fit an
  // int. "00000030" gives 0x30000000.
  value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return true;
}

}  // namespace vboard::gdb
