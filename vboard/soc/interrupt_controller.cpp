#include "soc/interrupt_controller.hpp"

#include <bit>
#include <string>

namespace vboard {
namespace {

constexpr std::uint32_t kSubSourceMask = 0x7FFF;  // SUB_RXD0 .. SUB_AC97
constexpr int kSubSourceCount = 15;
constexpr int kSourceCount = 32;

constexpr std::uint32_t kResetIntmsk = 0xFFFFFFFF;
constexpr std::uint32_t kResetPriority = 0x7F;  // every arbiter rotating, ARB_SEL 0
constexpr std::uint32_t kResetIntsubmsk = kSubSourceMask;

// The parent source of each sub-source, by sub-source number.
constexpr int kParentOf[kSubSourceCount] = {
    INT_UART0, INT_UART0, INT_UART0, INT_UART1, INT_UART1, INT_UART1, INT_UART2, INT_UART2, INT_UART2,
    INT_ADC,   INT_ADC,   INT_CAM,   INT_CAM,   INT_WDT_AC97, INT_WDT_AC97,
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
constexpr ArbiterInput input_of(int source) {
  if (source < 4) return {0, source + 1};                // EINT0-3 on REQ1-4
  if (source < 28) return {(source - 4) / 6 + 1, (source - 4) % 6};
  return {5, source - 28 + 1};                           // UART0, SPI1, RTC, ADC on REQ1-4
}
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
    : WordRegisterDevice("interrupt controller", diagnostics) {
  reset();
}

void InterruptController::reset() {
  srcpnd_ = 0;
  intmod_ = 0;
  intmsk_ = kResetIntmsk;
  priority_ = kResetPriority;
  intpnd_ = 0;
  intoffset_ = 0;
  subsrcpnd_ = 0;
  intsubmsk_ = kResetIntsubmsk;
  update();
}

void InterruptController::request(int source) {
  if (source < 0 || source >= kSourceCount) {
    diagnostics().board_error("interrupt controller: request of unknown source " + std::to_string(source));
    return;
  }
  srcpnd_ |= 1u << source;
  update();
}

void InterruptController::request_sub(int subsource) {
  if (subsource < 0 || subsource >= kSubSourceCount) {
    diagnostics().board_error("interrupt controller: request of unknown sub-source " + std::to_string(subsource));
    return;
  }
  subsrcpnd_ |= 1u << subsource;
  update();
}

const char* InterruptController::register_name(std::uint32_t offset) const {
  switch (offset) {
    case SRCPND: return "SRCPND";
    case INTMOD: return "INTMOD";
    case INTMSK: return "INTMSK";
    case PRIORITY: return "PRIORITY";
    case INTPND: return "INTPND";
    case INTOFFSET: return "INTOFFSET";
    case SUBSRCPND: return "SUBSRCPND";
    case INTSUBMSK: return "INTSUBMSK";
    default: return nullptr;
  }
}

std::uint32_t InterruptController::read_register(std::uint32_t offset) {
  switch (offset) {
    case SRCPND: return srcpnd_;
    case INTMOD: return intmod_;
    case INTMSK: return intmsk_;
    case PRIORITY: return priority_;
    case INTPND: return intpnd_;
    case INTOFFSET: return intoffset_;
    case SUBSRCPND: return subsrcpnd_;
    default: return intsubmsk_;
  }
}

void InterruptController::write_register(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case SRCPND: srcpnd_ &= ~value; break;
    case INTMOD:
      if (std::popcount(value) > 1) {
        mistake("INTMOD: more than one FIQ source selected; the chip serves only one");
      }
      intmod_ = value;
      break;
    case INTMSK: intmsk_ = value; break;
    case PRIORITY: priority_ = value & 0x1FFFFF; break;
    case INTPND: intpnd_ &= ~value; break;
    case INTOFFSET: report_read_only(offset, value); return;
    case SUBSRCPND: subsrcpnd_ &= ~value; break;
    default: intsubmsk_ = value & kSubSourceMask; break;
  }
  update();
}

void InterruptController::update() {
  const std::uint32_t active_subs = subsrcpnd_ & ~intsubmsk_;
  for (int sub = 0; sub < kSubSourceCount; ++sub) {
    if (bit_of(active_subs, sub)) srcpnd_ |= 1u << kParentOf[sub];
  }
  if (intpnd_ == 0) arbitrate();
  if (!irq_asserted()) intoffset_ = 0;

  const bool irq = irq_asserted();
  const bool fiq = fiq_asserted();
  if (irq == irq_line_ && fiq == fiq_line_) return;
  irq_line_ = irq;
  fiq_line_ = fiq;
  if (on_change) on_change();
}

void InterruptController::arbitrate() {
  const std::uint32_t candidates = srcpnd_ & ~intmsk_ & ~intmod_;
  if (candidates == 0) return;

  const auto arb_sel = [&](int arbiter) { return field_of(priority_, 7 + 2 * arbiter, 2); };
  const auto winner_of = [&](int arbiter, auto has_request) {
    for (int request : kOrder[arb_sel(arbiter)]) {
      if (has_request(request)) return request;
    }
    return -1;
  };

  int first_level_winner[6];
  for (int arbiter = 0; arbiter < 6; ++arbiter) {
    first_level_winner[arbiter] = winner_of(arbiter, [&](int request) {
      return input_exists(arbiter, request) && bit_of(candidates, source_of(arbiter, request));
    });
  }
  const int arbiter = winner_of(kSecondLevelArbiter, [&](int request) { return first_level_winner[request] >= 0; });
  const int source = source_of(arbiter, first_level_winner[arbiter]);

  // A rotating arbiter makes the request it granted the lowest of REQ1-4.
  const auto rotate = [&](int which, int granted) {
    if (!bit_of(priority_, which) || granted < 1 || granted > 4) return;
    priority_ = with_field(priority_, 7 + 2 * which, 2, granted % 4);
  };
  rotate(arbiter, input_of(source).request);
  rotate(kSecondLevelArbiter, arbiter);

  intpnd_ = 1u << source;
  intoffset_ = static_cast<std::uint32_t>(source);
}

}  // namespace vboard
