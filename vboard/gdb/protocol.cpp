#include "gdb/protocol.hpp"

#include <cstdio>
#include <vector>

namespace vboard::gdb {

namespace {

// Error replies (the numbers are the stub's own; GDB shows them and gives up the operation).
constexpr const char* kErrorMalformed = "E01";  // a field missing or not hexadecimal
constexpr const char* kErrorTooLong = "E02";    // a packet or a read beyond the packet size
constexpr const char* kErrorRegister = "E03";   // no such register
constexpr const char* kErrorPoint = "E04";      // the breakpoint or watchpoint cannot be set or removed
constexpr const char* kErrorReadOnly = "E05";   // the register is written another way (a monitor command)
constexpr const char* kErrorMemory = "E0e";     // memory not accessible (EFAULT)

// Memory bytes per 'm' reply: two hex digits each within the advertised packet size.
constexpr std::uint32_t kMaxRead = PacketReader::kMaxPayload / 2 - 16;

constexpr const char kCoreFeature[] = "org.gnu.gdb.arm.core";

// Monitor output goes as console ('O') packets of at most this many bytes of text each.
constexpr std::size_t kConsoleChunk = 1024;

std::string hex8(std::uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// The mask keeps the field at two digits, which also bounds the buffer: an exit code of -1 becomes
// "ff" and 256 becomes "00".
std::string hex2(int value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", value & 0xFF);
  return text;
}

// "ADDR,LENGTH" with both in hex.
bool parse_range(std::string_view text, std::uint32_t& address, std::uint32_t& length) {
  const std::size_t comma = text.find(',');
  return comma != std::string_view::npos && parse_hex32(text.substr(0, comma), address) &&
         parse_hex32(text.substr(comma + 1), length);
}

// substr stops at the end of a shorter text, which then compares unequal, so no length test is
// needed.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string Protocol::target_description(const Target& target) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "  <architecture>armv4t</architecture>\n";
  std::string feature;
  for (unsigned n = 0; n < target.register_count(); ++n) {
    const RegisterSpec r = target.register_spec(n);
    if (r.feature != feature) {
      if (!feature.empty()) xml += "  </feature>\n";
      feature = r.feature;
      xml += "  <feature name=\"" + feature + "\">\n";
    }
    // Numbered explicitly: GDB then needs no rule of its own for the order.
    xml += "    <reg name=\"" + std::string(r.name) + "\" bitsize=\"32\" type=\"" + r.type + "\" regnum=\"" +
           std::to_string(n) + "\"" + (r.group ? std::string(" group=\"") + r.group + "\"" : "") + "/>\n";
  }
  if (!feature.empty()) xml += "  </feature>\n";
  return xml + "</target>\n";
}

void Protocol::receive(std::string_view bytes) {
  std::vector<FrameEvent> events;
  reader_.feed(bytes, events);
  for (FrameEvent& event : events) {
    switch (event.kind) {
      case FrameEvent::Packet:
        // The acknowledgement is queued before the packet is handled, so it precedes the reply in
        // output_.
        if (!no_ack_) output_ += '+';
        handle(event.payload);
        break;
      case FrameEvent::TooLong:
        if (!no_ack_) output_ += '+';  // received whole; what it asked cannot be done
        send(kErrorTooLong);
        break;
      case FrameEvent::BadChecksum:
        if (!no_ack_) output_ += '-';  // without acknowledgements there is nobody to repeat it
        break;
      case FrameEvent::Nack:
        // Only the newest frame is kept for repeating, and it is sent again byte for byte, without
        // asking the Target a second time.
        if (!no_ack_) output_ += last_sent_;
        break;
      case FrameEvent::Ack: break;
      case FrameEvent::Interrupt:
        // Nothing is sent here: the answer to an interrupt is the stop reply, once the machine
        // reports its stop. While it is not running there is nothing to interrupt.
        if (running_) target_.interrupt();
        break;
    }
  }
}

void Protocol::handle(const std::string& packet) {
  // The flag is tested before the packet is carried out, so the "OK" to the detach or kill that
  // sets it still goes out.
  if (finished_) return;
  if (const std::optional<std::string> reply = reply_to(packet)) send(*reply);
  // The switch waits until the reply is queued, and the '+' for this packet was added before that.
  // Packets after it, even from the same receive() call, get no '+'.
  if (start_no_ack_) {  // the reply to QStartNoAckMode is the last one acknowledged
    start_no_ack_ = false;
    no_ack_ = true;
  }
}

void Protocol::send(const std::string& payload) {
  last_sent_ = frame(payload);
  output_ += last_sent_;
}

void Protocol::stopped(const Stop& stop) {
  last_stop_ = stop;
  if (!running_) return;
  running_ = false;
  // Console output from the target ('O' packets) is allowed only while GDB waits for a stop.
  if (!stop.message.empty()) send("O" + to_hex(stop.message + "\n"));
  send(stop_reply(stop));
  if (stop.kind == Stop::Exited || stop.kind == Stop::Terminated) finished_ = true;
}

std::string Protocol::stop_reply(const Stop& stop) const {
  if (stop.kind == Stop::Exited) return "W" + hex2(stop.exit_code);
  if (stop.kind == Stop::Terminated) return "X" + hex2(stop.signal);
  // The PC and CPSR come with the stop, which saves GDB two round trips.
  std::string reply = "T" + hex2(stop.kind == Stop::Signal ? stop.signal : kSigTrap);
  reply += "0f:" + register_hex(target_.read_register(15)) + ";";
  reply += "10:" + register_hex(target_.read_register(16)) + ";";
  if (stop.kind == Stop::Breakpoint) reply += stop.point == PointKind::HardwareBreakpoint ? "hwbreak:;" : "swbreak:;";
  if (stop.kind == Stop::Watchpoint) {
    const char* name = stop.point == PointKind::ReadWatchpoint     ? "rwatch"
                       : stop.point == PointKind::AccessWatchpoint ? "awatch"
                                                                   : "watch";
    reply += std::string(name) + ":" + hex8(stop.data_address) + ";";
  }
  if (stop.history_begin) reply += "replaylog:begin;";
  return reply + "thread:1;";
}

std::optional<std::string> Protocol::reply_to(const std::string& packet) {
  if (packet.empty()) return std::string();
  const std::string_view args = std::string_view(packet).substr(1);
  switch (packet[0]) {
    case '?': return stop_reply(last_stop_);
    case 'g': return read_registers();
    case 'G': return write_registers(args);
    case 'p': return read_register(args);
    case 'P': return write_register(args);
    case 'm': return read_memory(args);
    case 'M': return write_memory(args, false);
    case 'X': return write_memory(args, true);
    case 'Z': return point(args, true);
    case 'z': return point(args, false);
    case 'c': return resume(args, false);
    case 's': return resume(args, true);
    case 'C':
    case 'S': {  // with a signal, which a bare-metal core has no use for: as 'c' and 's'
      const std::size_t semicolon = args.find(';');
      std::uint32_t signal = 0;
      if (!parse_hex32(args.substr(0, semicolon), signal)) return std::string(kErrorMalformed);
      return resume(semicolon == std::string_view::npos ? std::string_view() : args.substr(semicolon + 1),
                    packet[0] == 'S');
    }
    case 'b':
      if (packet == "bs" || packet == "bc") return reverse(packet == "bs");
      return std::string();
    case 'H':  // one thread: every thread selection is that one
    case 'T': return std::string("OK");
    case 'D':
      target_.detach();
      finished_ = true;
      return std::string("OK");
    case 'k':
      target_.kill();
      finished_ = true;
      return std::nullopt;
    case 'q':
    case 'Q': return query(packet);
    case 'v':
      if (packet == "vCont?") return std::string("vCont;c;C;s;S");
      if (starts_with(packet, "vCont;")) return resume_vcont(std::string_view(packet).substr(6));
      if (starts_with(packet, "vKill")) {
        target_.kill();
        finished_ = true;
        return std::string("OK");
      }
      return std::string();
    default: return std::string();  // not supported: the empty reply
  }
}

std::string Protocol::query(const std::string& packet) {
  if (starts_with(packet, "qSupported")) {
    char packet_size[16];
    std::snprintf(packet_size, sizeof packet_size, "%zx", PacketReader::kMaxPayload);
    return std::string("PacketSize=") + packet_size +
           ";qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+;"
           "ReverseStep+;ReverseContinue+";
  }
  if (packet == "QStartNoAckMode") {
    start_no_ack_ = true;
    return "OK";
  }
  if (starts_with(packet, "qXfer:features:read:")) {
    const std::string_view rest = std::string_view(packet).substr(20);
    const std::size_t colon = rest.find(':');
    std::uint32_t offset = 0, length = 0;
    if (colon == std::string_view::npos || !parse_range(rest.substr(colon + 1), offset, length)) return kErrorMalformed;
    if (rest.substr(0, colon) != "target.xml") return kErrorMemory;
    if (description_.empty()) description_ = target_description(target_);
    const std::string_view text = description_;
    if (offset >= text.size()) return "l";
    const std::string_view part = text.substr(offset, std::min<std::size_t>(length, kMaxRead));
    return (offset + part.size() < text.size() ? "m" : "l") + std::string(part);
  }
  if (starts_with(packet, "qRcmd,")) {
    std::vector<std::uint8_t> bytes;
    if (!from_hex(std::string_view(packet).substr(6), bytes)) return kErrorMalformed;
    // The text as console output, then OK: GDB shows it, whether the command did its work or
    // says why not (an error reply would add a "Protocol error" of GDB's own).
    const std::string text = target_.monitor(std::string(bytes.begin(), bytes.end()));
    for (std::size_t at = 0; at < text.size(); at += kConsoleChunk)
      send("O" + to_hex(std::string_view(text).substr(at, kConsoleChunk)));
    return "OK";
  }
  if (packet == "qC") return "QC1";
  if (packet == "qfThreadInfo") return "m1";
  if (packet == "qsThreadInfo") return "l";
  if (starts_with(packet, "qAttached")) return "1";  // detaching leaves the board running
  if (packet == "qSymbol::") return "OK";
  return {};
}

std::string Protocol::read_registers() {
  std::string reply;
  for (unsigned n = 0; n < Target::kCoreRegisters; ++n) reply += register_hex(target_.read_register(n));
  return reply;
}

std::string Protocol::write_registers(std::string_view hex) {
  if (hex.size() != 8 * Target::kCoreRegisters) return kErrorMalformed;
  std::uint32_t values[Target::kCoreRegisters];
  for (unsigned n = 0; n < Target::kCoreRegisters; ++n)
    if (!parse_register_hex(hex.substr(8 * n, 8), values[n])) return kErrorMalformed;
  // CPSR first: it selects the mode whose banked registers the rest are.
  target_.write_register(16, values[16]);
  for (unsigned n = 0; n < 16; ++n) target_.write_register(n, values[n]);
  return "OK";
}

std::string Protocol::read_register(std::string_view args) {
  std::uint32_t number = 0;
  if (!parse_hex32(args, number)) return kErrorMalformed;
  if (number >= target_.register_count()) return kErrorRegister;
  return register_hex(target_.read_register(number));
}

std::string Protocol::write_register(std::string_view args) {
  const std::size_t equals = args.find('=');
  std::uint32_t number = 0, value = 0;
  if (equals == std::string_view::npos || !parse_hex32(args.substr(0, equals), number) ||
      !parse_register_hex(args.substr(equals + 1), value))
    return kErrorMalformed;
  if (number >= target_.register_count()) return kErrorRegister;
  return target_.write_register(number, value) ? "OK" : kErrorReadOnly;
}

std::string Protocol::read_memory(std::string_view args) {
  std::uint32_t address = 0, length = 0;
  if (!parse_range(args, address, length)) return kErrorMalformed;
  // Checked before the buffer is allocated, so a length such as ffffffff costs no memory. The
  // limit is 16384 / 2 - 16 = 8176 bytes, or 16352 hex digits.
  if (length > kMaxRead) return kErrorTooLong;
  std::vector<std::uint8_t> bytes(length);
  if (!target_.read_memory(address, bytes.data(), bytes.size())) return kErrorMemory;
  return to_hex(bytes.data(), bytes.size());
}

std::string Protocol::write_memory(std::string_view args, bool binary) {
  // The first colon ends the header; binary data may contain more of them, and those stay part of
  // the data.
  const std::size_t colon = args.find(':');
  std::uint32_t address = 0, length = 0;
  if (colon == std::string_view::npos || !parse_range(args.substr(0, colon), address, length)) return kErrorMalformed;
  const std::string_view data = args.substr(colon + 1);
  std::vector<std::uint8_t> bytes;
  if (binary)
    bytes.assign(data.begin(), data.end());
  else if (!from_hex(data, bytes))
    return kErrorMalformed;
  if (bytes.size() != length) return kErrorMalformed;
  if (length == 0) return "OK";  // GDB's probe for X support
  return target_.write_memory(address, bytes.data(), bytes.size()) ? "OK" : kErrorMemory;
}

std::string Protocol::point(std::string_view args, bool insert) {
  // "TYPE,ADDR,KIND" and perhaps ";cond..." conditions, which GDB evaluates itself when the
  // stub does not announce them.
  const std::size_t first = args.find(',');
  std::uint32_t type = 0, address = 0, length = 0;
  // Without a ';' the count comes from npos, stays huge, and substr takes the rest. For
  // "0,30000100,4;X..." it is 12 - 2 = 10 characters, "30000100,4".
  if (first == std::string_view::npos || !parse_hex32(args.substr(0, first), type) ||
      !parse_range(args.substr(first + 1, args.find(';') - (first + 1)), address, length))
    return kErrorMalformed;
  // This test also guards the cast below: 0 to 4 are the values PointKind defines.
  if (type > 4) return {};  // not supported
  const PointKind kind = static_cast<PointKind>(type);
  const bool done = insert ? target_.insert_point(kind, address, length) : target_.remove_point(kind, address, length);
  return done ? "OK" : kErrorPoint;
}

std::optional<std::string> Protocol::resume(std::string_view address, bool step) {
  if (!address.empty()) {
    std::uint32_t pc = 0;
    // A bad address is refused before anything changes: the PC keeps its value and the machine
    // stays stopped.
    if (!parse_hex32(address, pc)) return std::string(kErrorMalformed);
    target_.write_register(15, pc);
  }
  // Set before the Target is started, so that a stop reported at once, even from inside resume(),
  // is answered and not just stored.
  running_ = true;
  target_.resume(step);
  return std::nullopt;
}

std::optional<std::string> Protocol::reverse(bool step) {
  running_ = true;
  target_.reverse(step);
  return std::nullopt;
}

std::optional<std::string> Protocol::resume_vcont(std::string_view actions) {
  // "ACTION[:THREAD];ACTION..." : the first action for our thread (or for every thread) applies.
  while (!actions.empty()) {
    const std::size_t semicolon = actions.find(';');
    const std::string_view action = actions.substr(0, semicolon);
    const std::size_t colon = action.find(':');
    const std::string_view thread = colon == std::string_view::npos ? std::string_view() : action.substr(colon + 1);
    const std::string_view verb = action.substr(0, colon);
    // An action that names another thread is skipped: "c:2;s:1" passes over the first part and
    // steps. In "s:1;c" the step wins because it comes first.
    if (thread.empty() || thread == "1" || thread == "-1" || thread == "p1.1" || thread == "p1.-1") {
      // The three-character form is a 'C' with a two-digit signal, such as "C05"; the signal is
      // ignored, as in the plain 'C' packet.
      if (verb == "c" || (verb.size() == 3 && verb[0] == 'C')) return resume({}, false);
      if (verb == "s" || (verb.size() == 3 && verb[0] == 'S')) return resume({}, true);
      return std::string(kErrorMalformed);
    }
    // The last action has no ';' after it. Going on would add 1 to npos, remove nothing and loop
    // forever.
    if (semicolon == std::string_view::npos) break;
    actions.remove_prefix(semicolon + 1);
  }
  return std::string(kErrorMalformed);
}

}  // namespace vboard::gdb
