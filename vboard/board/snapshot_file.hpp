// A board snapshot as a file: what `vboard --save-state` writes and `--load-state` reads.
//
//   "VBOARDSNAPSHOT\r\n"  magic (16 bytes)
//   u32 format version
//   u64 hash of what the board was built from (load image, NAND image, kernel, initrd, command line)
//   text the board's configuration, one "name value" line per setting
//   u32 number of sections, u64 checksum of everything before it
//   per section: text name, u64 size, u64 stored size, u64 checksum of the stored bytes, the
//   section compressed (zstd)
//
// Numbers are little-endian, texts a u64 length and the bytes, checksums XXH64. A file from
// another image or configuration, of a newer format, truncated or corrupted is refused with one
// line naming what differs, before anything is loaded.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"

namespace vboard {

constexpr std::uint32_t kSnapshotFormat = 1;

// The bytes of a snapshot of `state`, taken from a board built with `config`.
std::vector<std::uint8_t> encode_snapshot(const BoardState& state, const BoardConfig& config);

// The state in `bytes` when they are a snapshot of a board built with `config`; otherwise empty
// and `error` says why ("the snapshot is of --boot nand, this board is --boot nor").
std::optional<BoardState> decode_snapshot(const std::vector<std::uint8_t>& bytes, const BoardConfig& config,
                                          std::string& error);

// The configuration as the file records it, one "name value" line per setting.
std::string describe_configuration(const BoardConfig& config);

}  // namespace vboard
