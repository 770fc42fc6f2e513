// The exception trace as text, one line per exception or interrupt entry and per return, written
// as they happen:
//
//   140.369043 ms  IRQ    entry  irq  from 0x30000734 <Main+0x5c>  INTOFFSET 10 SUBSRCPND 0x00000092
//   140.369210 ms  return        svc  to   0x30000734 <Main+0x5c>
//   812.000120 ms  DABT   entry  abt  from 0xC0012344 <memcpy+0x24>  FSR 0x005 FAR 0x00000004
//
// board time, the vector (RESET UND SWI PABT DABT IRQ FIQ), entry or return, the mode entered or
// returned to, the instruction that raised the exception or was interrupted (for a return, where
// execution goes on) and, with symbols, its function; then the cause registers: the fault status
// and address for an abort (FSR is the instruction fault status for a prefetch abort), the
// interrupt controller's INTOFFSET and SUBSRCPND for an interrupt.
#pragma once
#include <functional>
#include <string_view>

#include "board/board.hpp"
#include "board/image.hpp"

namespace vboard {

class ExceptionTrace {
 public:
  using Sink = std::function<void(std::string_view)>;
  // `symbols` may be null. Writes the header line.
  ExceptionTrace(Board& board, const ElfSymbols* symbols, Sink sink);
  void event(const ExceptionEvent& event);

 private:
  Board& board_;
  const ElfSymbols* symbols_;
  Sink sink_;
};

}  // namespace vboard
