/*
 * Builds a pcap capture as byte strings and leaves the writing to the caller, who puts the file
 * header out once, ahead of the first record. Both functions assemble their fields from the same
 * low-byte-first helpers, so the bytes do not depend on the host.
 */
#include "host/pcap.hpp"

namespace vboard {

namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}

constexpr std::uint32_t kSnapLength = 65535, kLinkTypeEthernet = 1;

}  // namespace

std::string pcap_file_header() {
  std::string out;
  put32(out, 0xA1B2C3D4);  // microsecond timestamps, in this file's byte order
  put16(out, 2);
  put16(out, 4);
  put32(out, 0);  // time zone
  put32(out, 0);  // accuracy
  put32(out, kSnapLength);
  put32(out, kLinkTypeEthernet);
  return out;
}

std::string pcap_record(Picos when, std::span<const std::uint8_t> frame) {
  const auto micros = static_cast<std::uint64_t>(when / kPicosPerMicro);
  std::string out;
  put32(out, static_cast<std::uint32_t>(micros / 1000000));
  put32(out, static_cast<std::uint32_t>(micros % 1000000));
  // Captured length, then original length: the same, because the whole frame is appended.
  put32(out, static_cast<std::uint32_t>(frame.size()));
  put32(out, static_cast<std::uint32_t>(frame.size()));
  out.append(reinterpret_cast<const char*>(frame.data()), frame.size());
  return out;
}

}  // namespace vboard
