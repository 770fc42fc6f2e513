#include "soc/gpio.hpp"

#include <string>

namespace vboard {
namespace {

struct PortLayout {
  char letter;
  std::uint32_t con, dat, up;  // register offsets (port A has no pull-ups: `up` is 0 there)
  int pins;
};
// The position in this table is the port number used throughout, including for the applied inputs,
// so the order must agree with the constants below. There is no port I: J follows H.
constexpr PortLayout kLayout[] = {
    {'A', Gpio::GPACON, Gpio::GPADAT, 0, 25},           {'B', Gpio::GPBCON, Gpio::GPBDAT, Gpio::GPBUP, 11},
    {'C', Gpio::GPCCON, Gpio::GPCDAT, Gpio::GPCUP, 16}, {'D', Gpio::GPDCON, Gpio::GPDDAT, Gpio::GPDUP, 16},
    {'E', Gpio::GPECON, Gpio::GPEDAT, Gpio::GPEUP, 16}, {'F', Gpio::GPFCON, Gpio::GPFDAT, Gpio::GPFUP, 8},
    {'G', Gpio::GPGCON, Gpio::GPGDAT, Gpio::GPGUP, 16}, {'H', Gpio::GPHCON, Gpio::GPHDAT, Gpio::GPHUP, 11},
    {'J', Gpio::GPJCON, Gpio::GPJDAT, Gpio::GPJUP, 13},
};
constexpr int kPortA = 0, kPortF = 5, kPortG = 6;
constexpr std::uint32_t kExtint[] = {Gpio::EXTINT0, Gpio::EXTINT1, Gpio::EXTINT2};
constexpr int kLinesPerExtint = 8;
constexpr std::uint32_t kEint4To7 = 0x000000F0;
constexpr std::uint32_t kEint8To23 = 0x00FFFF00;

// Port A has one function bit for each pin and the other ports two, so pin 5 is bit 5 in GPACON
// but bits 10 and 11 in GPBCON.
constexpr Field function_field(int port, int pin) {
  return port == kPortA ? gpcon::GPA0.shifted(pin, 1) : gpcon::GP0.shifted(pin, 2);
}
constexpr Field trigger_field(int line) { return extint::EINT0.shifted(line % kLinesPerExtint, 4); }

// Level triggers look at the new level alone and are tested first, because their codes lie below
// the edge ranges and the first <= would otherwise take them for falling edges.
bool trigger_fires(unsigned trigger, bool old_level, bool new_level) {
  if (trigger == extint::kLowLevel) return !new_level;
  if (trigger == extint::kHighLevel) return new_level;
  if (trigger <= extint::kLastFallingEdge) return old_level && !new_level;
  if (trigger <= extint::kLastRisingEdge) return !old_level && new_level;
  return old_level != new_level;  // both edges
}

// The port whose CON or DAT or UP register is at `offset`, or -1.
int port_of(std::uint32_t offset) {
  // A zero `up` marks a register that does not exist and must not match an offset. Callers take -1
  // to mean a register that belongs to no port.
  for (int p = 0; p < static_cast<int>(std::size(kLayout)); ++p)
    if (offset == kLayout[p].con || offset == kLayout[p].dat || (kLayout[p].up != 0 && offset == kLayout[p].up))
      return p;
  return -1;
}

}  // namespace

Gpio::Gpio(InterruptRequests& interrupts, Diagnostics& diagnostics)
    : RegisterBlock("I/O ports", diagnostics, kRegisters), interrupts_(interrupts), board_(diagnostics) {
  reset();
}

// A wake from sleep keeps the port registers, while the other causes restore their reset values.
// The levels applied by the board survive both, as they belong to the outside of the chip.
void Gpio::reset_for(ResetCause cause, std::uint32_t gstatus3_after_wake) {
  const PinState before = pin_state();
  if (cause == ResetCause::WakeFromSleep) {
    // Zero means there is no value to hand over, and GSTATUS3 is left as it is.
    if (gstatus3_after_wake != 0) set_value(GSTATUS3, gstatus3_after_wake);
  } else {
    reset_registers();
    // The register reset has just overwritten the chip's identity, so it is put back from the
    // copy.
    set_value(GSTATUS1, chip_id_);
  }
  const Field& cause_bit = cause == ResetCause::PowerOn         ? gstatus2::PWRST
                           : cause == ResetCause::WakeFromSleep ? gstatus2::OFFRST
                                                                : gstatus2::WDTRST;
  // Replaces the whole register, so one cause bit is set at a time. Causes other than power-on and
  // wake show as a watchdog reset.
  set_value(GSTATUS2, cause_bit.bits(1));
  report_pin_changes(before);
}

// Kept outside the registers too, so that a later reset can restore it.
void Gpio::set_chip_id(std::uint32_t gstatus1) {
  chip_id_ = gstatus1;
  set_value(GSTATUS1, gstatus1);
}

// An unknown letter and a pin beyond the port end in the same board error and -1. Port B has 11
// pins, so GPB10 is accepted and GPB11 is not.
int Gpio::port_index(char port, int pin) const {
  for (int p = 0; p < kPorts; ++p) {
    if (kLayout[p].letter != port) continue;
    if (pin >= 0 && pin < kLayout[p].pins) return p;
    break;
  }
  board_.board_error(std::string("I/O ports: there is no pin GP") + port + std::to_string(pin));
  return -1;
}

unsigned Gpio::pin_function(char port, int pin) const {
  const int p = port_index(port, pin);
  return p < 0 ? 0 : function_of(p, pin);
}

// A pin that does not exist reads high, like an input to which nothing is applied.
bool Gpio::pin_level(char port, int pin) const {
  const int p = port_index(port, pin);
  return p < 0 ? true : level_of(p, pin);
}

void Gpio::set_input(char port, int pin, bool level) {
  const int p = port_index(port, pin);
  if (p < 0) return;
  // Must be read before the update. A pin never driven counts as high, so a first applied low is a
  // falling edge, while a first applied high changes nothing.
  const bool old_level = input_level(p, pin);
  AppliedInputs& in = inputs_[p];
  // The level is recorded whatever the pin's function is, so it takes effect if the pin becomes an
  // input later.
  in.applied |= 1u << pin;
  in.level = level ? in.level | (1u << pin) : in.level & ~(1u << pin);
  const int line = eint_line(p, pin);
  if (line >= 0 && old_level != level) eint_level_changed(line, old_level, level);
}

unsigned Gpio::function_of(int port, int pin) const { return field(kLayout[port].con, function_field(port, pin)); }

// Port A needs its own code because its function field is one bit wide.
bool Gpio::is_output(int port, int pin) const {
  return function_of(port, pin) == (port == kPortA ? gpcon::kPortAOutput : gpcon::kOutput);
}

bool Gpio::input_level(int port, int pin) const {
  const AppliedInputs& in = inputs_[port];
  return (in.applied >> pin & 1u) ? (in.level >> pin & 1u) != 0 : true;
}

bool Gpio::level_of(int port, int pin) const {
  return is_output(port, pin) ? (value(kLayout[port].dat) >> pin & 1u) != 0 : input_level(port, pin);
}

std::uint32_t Gpio::read_data(int port) const {
  std::uint32_t data = 0;
  for (int pin = 0; pin < kLayout[port].pins; ++pin) {
    // DAT shows the pin for inputs and for external interrupt lines. For outputs, other functions
    // and all of port A it returns the latch instead, so this can differ from the level
    // port_state() gives for the same pin.
    const bool reads_pin = !is_output(port, pin) &&
                           ((port != kPortA && function_of(port, pin) == gpcon::kInput) || eint_line(port, pin) >= 0);
    const bool level = reads_pin ? input_level(port, pin) : (value(kLayout[port].dat) >> pin & 1u) != 0;
    if (level) data |= 1u << pin;
  }
  return data;
}

// Takes CON as an argument so that the answer matches the snapshot the caller is working on.
std::uint32_t Gpio::output_pins(int port, std::uint32_t con) const {
  const unsigned output = port == kPortA ? gpcon::kPortAOutput : gpcon::kOutput;
  std::uint32_t outputs = 0;
  for (int pin = 0; pin < kLayout[port].pins; ++pin)
    if (function_field(port, pin).of(con) == output) outputs |= 1u << pin;
  return outputs;
}

Gpio::PortState Gpio::port_state(int port) const {
  const std::uint32_t con = value(kLayout[port].con);
  const std::uint32_t outputs = output_pins(port, con);
  const AppliedInputs& in = inputs_[port];
  // With pins 0 and 1 applied and just pin 0 high, applied is 3 and level is 1: pin 1 reads low
  // and the others high. The bits above the port's last pin are also set here, and the mask in the
  // next statement removes them.
  const std::uint32_t inputs = (in.level & in.applied) | ~in.applied;  // unapplied inputs read high
  return PortState{con, ((value(kLayout[port].dat) & outputs) | (inputs & ~outputs)) & low_mask(kLayout[port].pins)};
}

Gpio::PinState Gpio::pin_state() const {
  PinState state{};
  for (int p = 0; p < kPorts; ++p) state[p] = port_state(p);
  return state;
}

// Call after the registers have changed, with the state from before. Changes on input pins are not
// reported as outputs, and an unset hook is skipped.
void Gpio::report_port_changes(int port, const PortState& before) {
  const PortState after = port_state(port);
  if (after.con == before.con && after.levels == before.levels) return;
  const std::uint32_t outputs = output_pins(port, after.con);
  for (int pin = 0; pin < kLayout[port].pins; ++pin) {
    const unsigned function = function_field(port, pin).of(after.con);
    const bool function_changed = function != function_field(port, pin).of(before.con);
    if (function_changed && on_function_change) on_function_change(kLayout[port].letter, pin, function);
    const bool level = (after.levels >> pin & 1u) != 0;
    const bool level_before = (before.levels >> pin & 1u) != 0;
    // A pin that has just become an output is reported even at an unchanged level, since the board
    // now sees it driven. The function hook comes first, so a listener knows the new role before
    // it gets the level.
    if ((outputs >> pin & 1u) && (function_changed || level != level_before) && on_output_change) {
      on_output_change(kLayout[port].letter, pin, level);
    }
  }
}

void Gpio::report_pin_changes(const PinState& before) {
  for (int p = 0; p < kPorts; ++p) report_port_changes(p, before[p]);
}

int Gpio::eint_line(int port, int pin) const {
  if (port == kPortF && function_of(port, pin) == gpcon::kEint) return pin;
  if (port == kPortG && function_of(port, pin) == gpcon::kEint) return 8 + pin;
  return -1;
}

unsigned Gpio::trigger_of(int line) const { return field(kExtint[line / kLinesPerExtint], trigger_field(line)); }

bool Gpio::level_trigger_holds(int line) const {
  const int port = line < 8 ? kPortF : kPortG;
  const int pin = line < 8 ? line : line - 8;
  // Maps the line back to its pin and confirms that the pin still has the interrupt function.
  if (eint_line(port, pin) != line) return false;
  const unsigned trigger = trigger_of(line);
  const bool level = input_level(port, pin);
  return (trigger == extint::kLowLevel && !level) || (trigger == extint::kHighLevel && level);
}

void Gpio::eint_level_changed(int line, bool old_level, bool new_level) {
  if (trigger_fires(trigger_of(line), old_level, new_level)) raise_eint(line);
}

void Gpio::raise_eint(int line) {
  // These four have interrupt numbers of their own and leave no bit in EINTPEND.
  if (line < 4) {
    interrupts_.request(INT_EINT0 + line);
    return;
  }
  // The pending bit is set even when the line is masked, so the event is not lost: unmasking it
  // later makes the request.
  set_value(EINTPEND, value(EINTPEND) | 1u << line);
  if (!(value(EINTMASK) >> line & 1u)) interrupts_.request(line < 8 ? INT_EINT4_7 : INT_EINT8_23);
}

// Gives one request for a group however many of its lines are pending and unmasked.
void Gpio::request_pending_groups() {
  const std::uint32_t active = value(EINTPEND) & ~value(EINTMASK);
  if (active & kEint4To7) interrupts_.request(INT_EINT4_7);
  if (active & kEint8To23) interrupts_.request(INT_EINT8_23);
}

std::uint32_t Gpio::peek_register(std::uint32_t offset) const {
  // DAT is put together from latch and pins at each read. The other registers return what is
  // stored.
  if (const int p = port_of(offset); p >= 0 && offset == kLayout[p].dat) return read_data(p);
  return value(offset);
}

void Gpio::write_register(std::uint32_t offset, std::uint32_t written) {
  if (const int p = port_of(offset); p >= 0) {
    // Must come before the store, because both the change reports and the check for pins entering
    // their interrupt function compare with the old CON.
    const PortState before = port_state(p);
    // Drops DAT bits for pins the port lacks: writing 0xFFFF to port F keeps 0xFF.
    store(offset, offset == kLayout[p].dat ? written & low_mask(kLayout[p].pins) : written);
    report_port_changes(p, before);
    if (offset == kLayout[p].con && (p == kPortF || p == kPortG)) {
      // A line entering its EINT function while its level trigger holds is requested at once.
      for (int pin = 0; pin < kLayout[p].pins; ++pin) {
        const int line = eint_line(p, pin);
        // A pin that already had the interrupt function is left out, or rewriting the same CON
        // would raise its level interrupt again.
        if (line >= 0 && function_field(p, pin).of(before.con) != gpcon::kEint && level_trigger_holds(line))
          raise_eint(line);
      }
    }
    return;
  }
  const std::uint32_t old = value(offset);
  store(offset, written);
  switch (offset) {
    case EXTINT0:
    case EXTINT1:
    case EXTINT2: {
      const int first_line = static_cast<int>(offset - EXTINT0) / 4 * kLinesPerExtint;
      for (int line = first_line; line < first_line + kLinesPerExtint; ++line) {
        // Lines whose trigger field is unchanged are skipped, so rewriting the register does not
        // repeat their interrupts. A new edge trigger has to wait for an edge.
        if (trigger_field(line).of(old) != trigger_of(line) && level_trigger_holds(line)) raise_eint(line);
      }
      break;
    }
    case EINTMASK:
      if (value(EINTPEND) & old & ~written) request_pending_groups();
      break;
    case EINTPEND: {
      // A level trigger that still holds sets its pending bit again at once.
      const std::uint32_t cleared = old & ~value(EINTPEND);
      // Starts at 4 because the first four lines have no pending bit. The bit is set directly
      // instead of through raise_eint(), leaving the request to the single call after the loop.
      for (int line = 4; line < kEintLines; ++line) {
        if ((cleared >> line & 1u) && level_trigger_holds(line)) set_value(EINTPEND, value(EINTPEND) | 1u << line);
      }
      // Lines still pending and unmasked request again here, including those this write did not
      // clear, so a handler that clears one line of a group is called again for the rest.
      request_pending_groups();
      break;
    }
    default: break;
  }
}

// The levels the board applies to the pins are its own and come back with the board's state.
void Gpio::save(StateWriter& out) const {
  // The order here is the format: load() must read the registers, the two words for each port and
  // the identity in the same sequence.
  save_registers(out);
  for (const AppliedInputs& port : inputs_) {
    out.u32(port.applied);
    out.u32(port.level);
  }
  out.u32(chip_id_);
}

// Restores state silently: no hook is called and no interrupt is raised for levels that differ
// from those before the load.
void Gpio::load(StateReader& in) {
  load_registers(in);
  for (AppliedInputs& port : inputs_) {
    port.applied = in.u32();
    port.level = in.u32();
  }
  chip_id_ = in.u32();
}

}  // namespace vboard
