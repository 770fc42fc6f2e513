/*
 * Formats each exception event as one text line and passes it to a callback, after a header line
 * sent on construction. Symbols, when given, add a name to the PC; aborts and interrupts add cause
 * registers, taken from the board while the event is being handled. The board and the symbols are
 * not copied, so both must outlive the trace.
 */
#include "board/exception_trace.hpp"

#include <cstdio>

#include "sim/format.hpp"

namespace vboard {

namespace {

constexpr std::uint32_t kIntOffset = 0x4A000014, kSubSrcPnd = 0x4A000018;

const char* vector_name(std::uint32_t vector) {
  switch (vector) {
    case 0x00: return "RESET";
    case 0x04: return "UND";
    case 0x08: return "SWI";
    case 0x0C: return "PABT";
    case 0x10: return "DABT";
    case 0x18: return "IRQ";
    case 0x1C: return "FIQ";
  }
  return "?";
}

const char* mode_name(std::uint32_t mode) {
  const char* name = cpu_mode_name(mode);
  return name ? name : "???";
}

}  // namespace

ExceptionTrace::ExceptionTrace(Board& board, const ElfSymbols* symbols, Sink sink)
    : board_(board), symbols_(symbols), sink_(std::move(sink)) {
  sink_("# board time, vector, entry or return, mode, from/to PC <symbol>, cause registers\n");
}

void ExceptionTrace::event(const ExceptionEvent& e) {
  std::string line = format_time(e.time) + "  " + (e.entry ? vector_name(e.vector) : "return");
  // Fills a seven-character column: "IRQ" gets four spaces, "RESET" two and "return" one.
  line.resize(line.size() + (e.entry ? 7 - std::string_view(vector_name(e.vector)).size() : 1), ' ');
  line += std::string(e.entry ? "entry  " : "       ") + mode_name(e.mode) + (e.entry ? "  from " : "  to   ") +
          hex(e.pc, 8);
  if (symbols_ != nullptr)
    if (const std::optional<std::string> name = symbols_->name_at(e.pc)) line += " <" + *name + ">";
  if (e.entry && (e.vector == 0x0C || e.vector == 0x10)) {
    const Cpu& cpu = board_.cpu();
    char cause[64];
    std::snprintf(cause, sizeof cause, "  FSR 0x%03X FAR 0x%08X", cpu.cp15(5, 0, e.vector == 0x0C ? 1 : 0) & 0x1FF,
                  cpu.cp15(6));
    line += cause;
  }
  if (e.entry && (e.vector == 0x18 || e.vector == 0x1C)) {
    // Peeked rather than read, so that tracing does not itself count as a register access; a
    // register that gives no value prints as 0.
    line += "  INTOFFSET " + std::to_string(board_.peek_register(kIntOffset).value_or(0)) + " SUBSRCPND " +
            hex(board_.peek_register(kSubSrcPnd).value_or(0), 8);
  }
  sink_(line + "\n");
}

}  // namespace vboard
