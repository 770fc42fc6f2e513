/*
 * Turns request edges from other blocks into the core's nIRQ and nFIQ levels. The two request
 * calls and register writes change the pending, mask or mode registers and then run update(),
 * which folds sub-sources into SRCPND, arbitrates if INTPND is free and reports a changed line.
 * The arbiters work on a source number split into an arbiter and one of its inputs. The on_look
 * hook runs before SRCPND is used, so that requests held back by other blocks are counted first.
 */
#include "soc/interrupt_controller.hpp"

#include <bit>
#include <string>

namespace vboard {
namespace {

constexpr int kSubSourceCount = std::popcount(InterruptController::kSubSources);
constexpr int kSourceCount = 32;

// The parent source of each sub-source, by sub-source number.
constexpr int kParentOf[kSubSourceCount] = {
    INT_UART0, INT_UART0, INT_UART0, INT_UART1, INT_UART1, INT_UART1,    INT_UART2,    INT_UART2,
    INT_UART2, INT_ADC,   INT_ADC,   INT_CAM,   INT_CAM,   INT_WDT_AC97, INT_WDT_AC97,
};

// The chip's request orders of an arbiter by ARB_SEL: REQ0 first and REQ5 last always, REQ1-4
// rotated.
constexpr int kOrder[4][6] = {{0, 1, 2, 3, 4, 5}, {0, 2, 3, 4, 1, 5}, {0, 3, 4, 1, 2, 5}, {0, 4, 1, 2, 3, 5}};
constexpr int kSecondLevelArbiter = 6;

// Which first-level arbiter serves a source, and on which of its request inputs.
struct ArbiterInput {
  int arbiter;
  int request;
};
// Source 14 lies in the middle range: (14 - 4) / 6 + 1 = arbiter 2, and (14 - 4) % 6 = REQ4.
constexpr ArbiterInput input_of(int source) {
  if (source < 4) return {0, source + 1};  // EINT0-3 on REQ1-4
  if (source < 28) return {(source - 4) / 6 + 1, (source - 4) % 6};
  return {5, source - 28 + 1};  // UART0, SPI1, RTC, ADC on REQ1-4
}
// Inverse of input_of() for inputs that exist. Ask input_exists() first: arbiter 0 with REQ0 would
// give -1, and with REQ5 it would give 4, which belongs to arbiter 1.
constexpr int source_of(int arbiter, int request) {
  if (arbiter == 0) return request - 1;
  if (arbiter == 5) return 28 + request - 1;
  return 4 + (arbiter - 1) * 6 + request;
}
constexpr bool input_exists(int arbiter, int request) {
  return (arbiter != 0 && arbiter != 5) || (request >= 1 && request <= 4);
}

}  // namespace

InterruptController::InterruptController(Diagnostics& diagnostics)
    : RegisterBlock("interrupt controller", diagnostics, kRegisters) {
  reset();
}

void InterruptController::reset() {
  reset_registers();
  update();
}

void InterruptController::request(int source) {
  if (source < 0 || source >= kSourceCount) {
    diagnostics().board_error("interrupt controller: request of unknown source " + std::to_string(source));
    return;
  }
  // A request for a source that is already pending merges with it, as there is one bit and no
  // count.
  set_value(SRCPND, value(SRCPND) | 1u << source);
  update();
}

void InterruptController::request_sub(int subsource) {
  if (subsource < 0 || subsource >= kSubSourceCount) {
    diagnostics().board_error("interrupt controller: request of unknown sub-source " + std::to_string(subsource));
    return;
  }
  set_value(SUBSRCPND, value(SUBSRCPND) | 1u << subsource);
  update();
}

std::optional<SteadyRead> InterruptController::steady_read(std::uint32_t offset, unsigned size, Picos at) const {
  if ((offset != SRCPND && offset != INTPND) || !quiet_read(offset, size)) return std::nullopt;
  // A masked source's request left for later may change SRCPND from then on.
  const Picos waiting = offset == SRCPND && next_waiting_request ? next_waiting_request() : kNever;
  // At or after the waiting time the stored value may already be stale, so the caller has to do a
  // real read.
  if (waiting <= at) return std::nullopt;
  return SteadyRead{peek(offset, size), waiting};
}

std::uint32_t InterruptController::read_register(std::uint32_t offset) {
  if (offset == SRCPND && on_look) on_look();
  return peek_register(offset);
}

void InterruptController::write_register(std::uint32_t offset, std::uint32_t written) {
  if (offset == INTMOD && std::popcount(written) > 1)
    mistake("INTMOD: more than one FIQ source selected; the chip serves only one");
  const bool looked = (offset == SRCPND || offset == INTMSK) && on_look;
  if (looked) on_look();
  // Sampled after on_look(), so a request made by the hook and cleared by this very write is still
  // reported as cleared.
  const std::uint32_t pending_before = value(SRCPND);
  store(offset, written);
  update();
  // Compared after update(): a parent bit that an active sub-source has set again does not count
  // as cleared.
  const std::uint32_t cleared = pending_before & ~value(SRCPND);
  if (cleared != 0 && on_sources_cleared) on_sources_cleared(cleared);
  // The second look lets the blocks see the new mask, which the first one could not show them.
  if (looked && offset == INTMSK) on_look();
}

void InterruptController::update() {
  const std::uint32_t active_subs = value(SUBSRCPND) & ~value(INTSUBMSK);
  std::uint32_t srcpnd = value(SRCPND);
  for (int sub = 0; sub < kSubSourceCount; ++sub) {
    if (active_subs & (1u << sub)) srcpnd |= 1u << kParentOf[sub];
  }
  set_value(SRCPND, srcpnd);
  if (value(INTPND) == 0) arbitrate();
  // Nothing was granted. Zero is also the number of EINT0, so INTOFFSET means something only while
  // INTPND is nonzero.
  if (!irq_asserted()) set_value(INTOFFSET, 0);

  const bool irq = irq_asserted();
  const bool fiq = fiq_asserted();
  // The lines are compared with the last reported levels and stored before the callback, so an
  // update() from inside on_change does not report the same change twice.
  if (irq == irq_line_ && fiq == fiq_line_) return;
  irq_line_ = irq;
  fiq_line_ = fiq;
  if (on_change) on_change();
}

void InterruptController::arbitrate() {
  const std::uint32_t candidates = value(SRCPND) & ~value(INTMSK) & ~value(INTMOD);
  if (candidates == 0) return;

  const auto winner_of = [&](int arbiter, auto has_request) {
    for (int request : kOrder[field(PRIORITY, priority::arb_sel(arbiter))]) {
      if (has_request(request)) return request;
    }
    return -1;
  };

  // Holds the winning request input of each first-level arbiter, or -1 if it has none. As
  // candidates is nonzero and every source has an input, the second level finds a winner.
  int first_level_winner[6];
  for (int arbiter = 0; arbiter < 6; ++arbiter) {
    first_level_winner[arbiter] = winner_of(arbiter, [&](int request) {
      return input_exists(arbiter, request) && (candidates & (1u << source_of(arbiter, request))) != 0;
    });
  }
  const int arbiter = winner_of(kSecondLevelArbiter, [&](int request) { return first_level_winner[request] >= 0; });
  const int source = source_of(arbiter, first_level_winner[arbiter]);

  // A rotating arbiter makes the request it granted the lowest of REQ1-4.
  const auto rotate = [&](int which, int granted) {
    if (!flag(PRIORITY, priority::arb_mode(which)) || granted < 1 || granted > 4) return;
    // Granting REQ1 selects order 1, which is 0,2,3,4,1,5. Granting REQ4 gives 4 % 4 = 0, the
    // order in which REQ4 comes last of the four.
    set_field(PRIORITY, priority::arb_sel(which), granted % 4);
  };
  rotate(arbiter, input_of(source).request);
  rotate(kSecondLevelArbiter, arbiter);

  // The SRCPND bit stays set, so a guest that clears INTPND before SRCPND gets the same source
  // granted again.
  set_value(INTPND, 1u << source);
  set_value(INTOFFSET, static_cast<std::uint32_t>(source));
}

void InterruptController::save(StateWriter& out) const {
  save_registers(out);
  out.boolean(irq_line_);
  out.boolean(fiq_line_);
}

// Restores the line levels without calling on_change, so the listener is not told of them here.
void InterruptController::load(StateReader& in) {
  load_registers(in);
  irq_line_ = in.boolean();
  fiq_line_ = in.boolean();
}

}  // namespace vboard
