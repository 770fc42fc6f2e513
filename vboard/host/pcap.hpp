// Ethernet frames in the pcap format that tcpdump and Wireshark read (--net-pcap): the file's
// header once, then one record a frame, stamped with its board time in microseconds.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "sim/time.hpp"

namespace vboard {

std::string pcap_file_header();
std::string pcap_record(Picos when, std::span<const std::uint8_t> frame);

}  // namespace vboard
