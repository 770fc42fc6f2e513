/*
 * Packs a board's state into one self-checking byte sequence and unpacks it again. The header
 * holds the magic, the format, a hash of the images, the configuration as text and the section
 * count, followed by a checksum; each section then follows with its name, sizes, checksum and
 * compressed data. decode_snapshot() reads in exactly the order encode_snapshot() writes, and at
 * the first mismatch returns nothing and puts a sentence in `error`. Both sides build the
 * configuration text with describe_configuration(), so a snapshot loads only into a board with the
 * same images and settings.
 */
#include "board/snapshot_file.hpp"

#include <xxhash.h>
#include <zstd.h>

#include <cstring>
#include <sstream>

#include "sim/format.hpp"

namespace vboard {

namespace {

// The CR LF at the end makes a copy whose line ends were translated fail the comparison.
constexpr char kMagic[] = "VBOARDSNAPSHOT\r\n";
// Leaves out the terminating NUL, so 16 bytes are written and compared.
constexpr std::size_t kMagicSize = sizeof kMagic - 1;
// Fast enough for a snapshot of a running board; SDRAM full of its fill pattern packs tightly.
constexpr int kCompressionLevel = 1;
// 2 GiB, the largest unpacked section that decode_snapshot() allocates for.
constexpr std::size_t kMaxSection = std::size_t{1} << 31;

// The seed is part of the format: with another one, the checksums and image hashes of existing
// snapshots would no longer match.
std::uint64_t hash_of(const void* data, std::size_t size) { return XXH64(data, size, 0); }

// What the board was built from: the images and the kernel's command line.
std::uint64_t image_hash(const BoardConfig& config) {
  XXH64_state_t* state = XXH64_createState();
  XXH64_reset(state, 0);
  const auto add = [state](const std::vector<std::uint8_t>& bytes) {
    // The length goes in ahead of the bytes so that the borders between fields count: "ab" then
    // "c" hashes differently from "a" then "bc".
    const std::uint64_t size = bytes.size();
    XXH64_update(state, &size, sizeof size);
    XXH64_update(state, bytes.data(), bytes.size());
  };
  add(config.image);
  add(config.nand_image);
  if (config.kernel) {
    add(config.kernel->kernel);
    add(config.kernel->initrd);
    add(std::vector<std::uint8_t>(config.kernel->command_line.begin(), config.kernel->command_line.end()));
  }
  const std::uint64_t hash = XXH64_digest(state);
  XXH64_freeState(state);
  return hash;
}

std::string boot_name(const BoardConfig& config) {
  // A kernel takes precedence over whatever config.boot says.
  if (config.kernel) return "kernel";
  switch (config.boot) {
    case BootMode::Nor: return "nor";
    case BootMode::Sdram: return config.sdram_boot_from_nor ? "sdram (on the NOR strapping)" : "sdram";
    case BootMode::Nand: return "nand";
  }
  return "?";
}

// The first line of `a` and `b` that differ, by its setting's name.
std::string first_difference(const std::string& saved, const std::string& here) {
  std::istringstream a(saved), b(here);
  std::string line_a, line_b;
  for (;;) {
    // Both texts advance by one line in every pass, so settings are compared by position and must
    // be written in a fixed order.
    const bool more_a = static_cast<bool>(std::getline(a, line_a));
    const bool more_b = static_cast<bool>(std::getline(b, line_b));
    if (!more_a && !more_b) return "";
    if (more_a && more_b && line_a == line_b) continue;
    // The name is the text up to the first space. Saved "nor-width 16" against "nor-width 32" here
    // reports --nor-width 16 and --nor-width 32; a side whose line belongs to another setting
    // shows "(not set)".
    const std::string name = (more_a ? line_a : line_b).substr(0, (more_a ? line_a : line_b).find(' '));
    const auto value = [&name](bool more, const std::string& line) {
      return more && line.starts_with(name + " ") ? line.substr(name.size() + 1) : std::string("(not set)");
    };
    return "the snapshot is of a board with --" + name + " " + value(more_a, line_a) + ", this one has --" + name +
           " " + value(more_b && line_b.starts_with(name + " "), line_b);
  }
}

// A read cursor over a vector it does not own, which must outlive it. A read that does not fit
// returns false, and a failed text() may already have consumed the length, so the caller has to
// stop there.
class Bytes {
 public:
  explicit Bytes(const std::vector<std::uint8_t>& data) : data_(data) {}
  bool take(void* out, std::size_t size) {
    // Subtracting from the total avoids the overflow that at_ + size could have with a huge size
    // read from the data.
    if (data_.size() - at_ < size) return false;
    std::memcpy(out, data_.data() + at_, size);
    at_ += size;
    return true;
  }
  template <class T>
  bool number(T& v) {
    std::uint8_t raw[sizeof(T)];
    if (!take(raw, sizeof raw)) return false;
    v = 0;
    // Least significant byte first, whatever the host's order: 01 02 00 00 gives 0x0201 = 513. The
    // cast comes before the shift so that 64-bit values keep their upper bytes.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(raw[i]) << (8 * i);
    return true;
  }
  bool text(std::string& s, std::size_t at_most) {
    std::uint64_t size = 0;
    if (!number(size) || size > at_most || size > data_.size() - at_) return false;
    s.assign(reinterpret_cast<const char*>(data_.data() + at_), size);
    at_ += size;
    return true;
  }
  const std::uint8_t* here() const { return data_.data() + at_; }
  std::size_t at() const { return at_; }
  std::size_t left() const { return data_.size() - at_; }
  // Does no bounds check: the caller must first compare `size` with left(), as the section loop in
  // decode_snapshot() does.
  void skip(std::size_t size) { at_ += size; }

 private:
  const std::vector<std::uint8_t>& data_;
  std::size_t at_ = 0;
};

}  // namespace

// This text is stored and later compared line by line, so renaming, reordering or rewording a
// setting makes existing snapshots be refused. A new board option that affects the saved state
// needs a line here to be checked.
std::string describe_configuration(const BoardConfig& config) {
  std::string text;
  const auto line = [&text](const char* name, const std::string& value) {
    text += std::string(name) + " " + value + "\n";
  };
  line("boot", boot_name(config));
  if (config.kernel) line("machine-id", std::to_string(config.kernel->machine_id));
  line("nor-width", config.nor_om_code == 1 ? "16" : "32");
  line("sdram-fill", config.sdram_fill ? hex(*config.sdram_fill, 8) : "none");
  line("key-held", config.key_held ? "yes" : "no");
  line("wake-from-sleep", config.wake_from_sleep ? hex(*config.wake_from_sleep, 8) : "none");
  line("chip-id", hex(config.chip_id, 8));
  line("nand-id", hex(config.nand_id, 4));
  std::string bad;
  // The comma goes before each block but the first: 3 and 7 give "3,7".
  for (unsigned block : config.bad_blocks) bad += (bad.empty() ? "" : ",") + std::to_string(block);
  line("bad-blocks", bad.empty() ? "none" : bad);
  line("unmodelled", config.unmodelled_warn ? "warn" : "error");
  line("skip-polls", config.skip_polls ? "yes" : "no");
  return text;
}

std::vector<std::uint8_t> encode_snapshot(const BoardState& state, const BoardConfig& config) {
  StateWriter out;
  out.bytes(kMagic, kMagicSize);
  out.u32(kSnapshotFormat);
  out.u64(image_hash(config));
  out.text(describe_configuration(config));
  out.u32(static_cast<std::uint32_t>(state.sections.size()));
  // Covers everything written so far, from the magic to the section count; a header field added
  // later must go above this line.
  out.u64(hash_of(out.data().data(), out.data().size()));
  std::vector<std::uint8_t> packed;
  for (const BoardState::Section& section : state.sections) {
    // ZSTD_compressBound() is the worst case, so the output cannot run out of room. The buffer is
    // reused between sections, and only its first `size` bytes belong to the current one.
    packed.resize(ZSTD_compressBound(section.data.size()));
    const std::size_t size =
        ZSTD_compress(packed.data(), packed.size(), section.data.data(), section.data.size(), kCompressionLevel);
    if (ZSTD_isError(size)) throw StateError("cannot compress the section " + section.name);
    out.text(section.name);
    out.u64(section.data.size());
    out.u64(size);
    // Taken over the packed bytes, so that damage is found before anything is unpacked.
    out.u64(hash_of(packed.data(), size));
    out.bytes(packed.data(), size);
  }
  return out.take();
}

std::optional<BoardState> decode_snapshot(const std::vector<std::uint8_t>& bytes, const BoardConfig& config,
                                          std::string& error) {
  Bytes in(bytes);
  char magic[kMagicSize];
  if (!in.take(magic, kMagicSize) || std::memcmp(magic, kMagic, kMagicSize) != 0) {
    error = "not a board snapshot";
    return std::nullopt;
  }
  std::uint32_t format = 0;
  std::uint64_t hash = 0, header_hash = 0;
  std::uint32_t sections = 0;
  std::string saved_config;
  // With another format only the number itself is read, since the layout behind it is unknown;
  // `header` is then still true, and the two checks below report the format rather than a
  // truncation.
  const bool header = in.number(format) && (format != kSnapshotFormat ||
                                            (in.number(hash) && in.text(saved_config, 1 << 16) && in.number(sections)));
  if (header && format > kSnapshotFormat) {
    error = "the snapshot is of format " + std::to_string(format) + ", newer than this board's format " +
            std::to_string(kSnapshotFormat);
    return std::nullopt;
  }
  if (header && format != kSnapshotFormat) {
    error = "the snapshot is of format " + std::to_string(format) + ", which this board does not read";
    return std::nullopt;
  }
  // Noted before the checksum is read, because the checksum does not cover itself.
  const std::size_t header_size = in.at();
  if (!header || !in.number(header_hash)) {
    error = "the snapshot is truncated in its header";
    return std::nullopt;
  }
  // Comes before the image and configuration checks, so a damaged header is not reported as a
  // different board.
  if (header_hash != hash_of(bytes.data(), header_size)) {
    error = "the snapshot is corrupted: its header fails its checksum";
    return std::nullopt;
  }
  if (hash != image_hash(config)) {
    error = "the snapshot is of another image (hash " + hex(hash, 16) + ", this board's " +
            hex(image_hash(config), 16) + ")";
    return std::nullopt;
  }
  if (const std::string differs = first_difference(saved_config, describe_configuration(config)); !differs.empty()) {
    error = differs;
    return std::nullopt;
  }
  BoardState state;
  for (std::uint32_t n = 0; n < sections; ++n) {
    BoardState::Section section;
    std::uint64_t size = 0, stored = 0, checksum = 0;
    // The last condition keeps the hash and the decompression below within the input. The name is
    // read first, so the message can give it when a later field is cut off.
    if (!in.text(section.name, 256) || !in.number(size) || !in.number(stored) || !in.number(checksum) ||
        stored > in.left()) {
      error = "the snapshot is truncated in section " + std::to_string(n + 1) + " of " + std::to_string(sections) +
              (section.name.empty() ? "" : " (" + section.name + ")");
      return std::nullopt;
    }
    // The size limit is tested here because the next step allocates that many bytes.
    if (hash_of(in.here(), stored) != checksum || size > kMaxSection) {
      error = "the snapshot is corrupted: section " + section.name + " fails its checksum";
      return std::nullopt;
    }
    section.data.resize(size);
    const std::size_t unpacked = ZSTD_decompress(section.data.data(), size, in.here(), stored);
    // Unpacking to fewer bytes than announced is an error too, as the rest of the buffer would be
    // zeros that were never saved.
    if (ZSTD_isError(unpacked) || unpacked != size) {
      error = "the snapshot is corrupted: section " + section.name + " does not unpack";
      return std::nullopt;
    }
    in.skip(stored);
    state.sections.push_back(std::move(section));
  }
  // The section count has been used up, so whatever remains belongs to no section.
  if (in.left() != 0) {
    error = "the snapshot is corrupted: " + std::to_string(in.left()) + " bytes follow its last section";
    return std::nullopt;
  }
  return state;
}

}  // namespace vboard
