#include "soc/gpio.hpp"

#include <string>

namespace vboard {
namespace {

struct PortLayout {
  char letter;
  std::uint32_t base;  // offset of GPkCON
  int pins;
  std::uint32_t con_reset;
  std::uint32_t up_reset;
  const char* names[3];  // CON, DAT, UP (port A has no pull-ups)
};
constexpr PortLayout kLayout[] = {
    {'A', 0x00, 25, 0x01FFFFFF, 0x0000, {"GPACON", "GPADAT", nullptr}},
    {'B', 0x10, 11, 0, 0x0000, {"GPBCON", "GPBDAT", "GPBUP"}},
    {'C', 0x20, 16, 0, 0x0000, {"GPCCON", "GPCDAT", "GPCUP"}},
    {'D', 0x30, 16, 0, 0xF000, {"GPDCON", "GPDDAT", "GPDUP"}},
    {'E', 0x40, 16, 0, 0x0000, {"GPECON", "GPEDAT", "GPEUP"}},
    {'F', 0x50, 8, 0, 0x0000, {"GPFCON", "GPFDAT", "GPFUP"}},
    {'G', 0x60, 16, 0, 0xF800, {"GPGCON", "GPGDAT", "GPGUP"}},
    {'H', 0x70, 11, 0, 0x0000, {"GPHCON", "GPHDAT", "GPHUP"}},
    {'J', 0xD0, 13, 0, 0x0000, {"GPJCON", "GPJDAT", "GPJUP"}},
};
constexpr int kPortA = 0, kPortF = 5, kPortG = 6;
enum PortRegister { Con = 0, Dat = 1, Up = 2 };

constexpr std::uint32_t kResetMisccr = 0x00010330;
constexpr std::uint32_t kResetEintmask = 0x00FFFFF0;
constexpr std::uint32_t kEintGroupMask = 0x00FFFFF0;  // EINT4-23 in EINTMASK / EINTPEND
constexpr std::uint32_t kEint4To7 = 0x000000F0;
constexpr std::uint32_t kEint8To23 = 0x00FFFF00;
constexpr std::uint32_t kGstatus0 = 0xB;  // nWAIT 1, NCON 0, RnB 1, nBATT_FLT 1
constexpr unsigned kEintFunction = 2;

// EXTINTn trigger codes (the low three bits of a line's field).
constexpr unsigned kLowLevel = 0, kHighLevel = 1;
bool trigger_fires(unsigned trigger, bool old_level, bool new_level) {
  if (trigger == kLowLevel) return !new_level;
  if (trigger == kHighLevel) return new_level;
  if (trigger <= 3) return old_level && !new_level;  // falling edge
  if (trigger <= 5) return !old_level && new_level;  // rising edge
  return old_level != new_level;                     // both edges
}

// Which port register sits at an offset below MISCCR or in port J's window.
struct PortAccess {
  int port = -1;
  PortRegister reg = Con;
};
PortAccess port_access(std::uint32_t offset) {
  for (int p = 0; p < static_cast<int>(std::size(kLayout)); ++p) {
    const std::uint32_t index = (offset - kLayout[p].base) / 4;
    if (offset >= kLayout[p].base && index < 3 && kLayout[p].names[index] != nullptr) {
      return {p, static_cast<PortRegister>(index)};
    }
  }
  return {};
}

}  // namespace

Gpio::Gpio(InterruptRequests& interrupts, Diagnostics& diagnostics)
    : WordRegisterDevice("I/O ports", diagnostics), interrupts_(interrupts), board_(diagnostics) {
  reset();
}

void Gpio::reset_for(ResetCause cause, std::uint32_t gstatus3_after_wake) {
  const PinState before = pin_state();
  if (cause == ResetCause::WakeFromSleep) {
    if (gstatus3_after_wake != 0) gstatus3_ = gstatus3_after_wake;
  } else {
    for (int p = 0; p < kPorts; ++p) {
      ports_[p].con = kLayout[p].con_reset;
      ports_[p].dat = 0;
      ports_[p].up = kLayout[p].up_reset;
    }
    misccr_ = kResetMisccr;
    dclkcon_ = 0;
    for (auto& r : extint_) r = 0;
    for (auto& r : eintflt_) r = 0;
    eintmask_ = kResetEintmask;
    eintpend_ = 0;
    gstatus3_ = gstatus4_ = 0;
    dsc0_ = dsc1_ = mslcon_ = 0;
  }
  gstatus2_ = cause == ResetCause::PowerOn ? 1u : cause == ResetCause::WakeFromSleep ? 2u : 4u;
  report_pin_changes(before);
}

void Gpio::set_chip_id(std::uint32_t gstatus1) { gstatus1_ = gstatus1; }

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

bool Gpio::pin_level(char port, int pin) const {
  const int p = port_index(port, pin);
  return p < 0 ? true : level_of(p, pin);
}

void Gpio::set_input(char port, int pin, bool level) {
  const int p = port_index(port, pin);
  if (p < 0) return;
  const bool old_level = input_level(p, pin);
  Port& port_state = ports_[p];
  port_state.applied |= 1u << pin;
  port_state.applied_level = level ? port_state.applied_level | (1u << pin) : port_state.applied_level & ~(1u << pin);
  const int line = eint_line(p, pin);
  if (line >= 0 && old_level != level) eint_level_changed(line, old_level, level);
}

unsigned Gpio::function_of(int port, int pin) const {
  return port == kPortA ? field_of(ports_[port].con, pin, 1) : field_of(ports_[port].con, 2 * pin, 2);
}

bool Gpio::is_output(int port, int pin) const { return function_of(port, pin) == (port == kPortA ? 0u : 1u); }

bool Gpio::input_level(int port, int pin) const {
  const Port& p = ports_[port];
  return bit_of(p.applied, pin) ? bit_of(p.applied_level, pin) : true;
}

bool Gpio::level_of(int port, int pin) const {
  return is_output(port, pin) ? bit_of(ports_[port].dat, pin) : input_level(port, pin);
}

std::uint32_t Gpio::read_data(int port) const {
  std::uint32_t value = 0;
  for (int pin = 0; pin < kLayout[port].pins; ++pin) {
    const bool reads_pin = !is_output(port, pin) && ((port != kPortA && function_of(port, pin) == 0) ||
                                                     eint_line(port, pin) >= 0);
    const bool level = reads_pin ? input_level(port, pin) : bit_of(ports_[port].dat, pin);
    if (level) value |= 1u << pin;
  }
  return value;
}

Gpio::PinState Gpio::pin_state() const {
  PinState state{};
  for (int p = 0; p < kPorts; ++p) {
    for (int pin = 0; pin < kLayout[p].pins; ++pin) {
      state.functions[p][pin] = static_cast<std::uint8_t>(function_of(p, pin));
      if (level_of(p, pin)) state.levels[p] |= 1u << pin;
    }
  }
  return state;
}

void Gpio::report_pin_changes(const PinState& before) {
  for (int p = 0; p < kPorts; ++p) {
    for (int pin = 0; pin < kLayout[p].pins; ++pin) {
      const unsigned function = function_of(p, pin);
      const bool function_changed = function != before.functions[p][pin];
      if (function_changed && on_function_change) on_function_change(kLayout[p].letter, pin, function);
      const bool level = level_of(p, pin);
      if (is_output(p, pin) && (function_changed || level != bit_of(before.levels[p], pin)) && on_output_change) {
        on_output_change(kLayout[p].letter, pin, level);
      }
    }
  }
}

int Gpio::eint_line(int port, int pin) const {
  if (port == kPortF && function_of(port, pin) == kEintFunction) return pin;
  if (port == kPortG && function_of(port, pin) == kEintFunction) return 8 + pin;
  return -1;
}

unsigned Gpio::trigger_of(int line) const { return field_of(extint_[line / 8], 4 * (line % 8), 3); }

bool Gpio::level_trigger_holds(int line) const {
  const int port = line < 8 ? kPortF : kPortG;
  const int pin = line < 8 ? line : line - 8;
  if (eint_line(port, pin) != line) return false;
  const unsigned trigger = trigger_of(line);
  const bool level = input_level(port, pin);
  return (trigger == kLowLevel && !level) || (trigger == kHighLevel && level);
}

void Gpio::eint_level_changed(int line, bool old_level, bool new_level) {
  if (trigger_fires(trigger_of(line), old_level, new_level)) raise_eint(line);
}

void Gpio::raise_eint(int line) {
  if (line < 4) {
    interrupts_.request(INT_EINT0 + line);
    return;
  }
  eintpend_ |= 1u << line;
  if (!bit_of(eintmask_, line)) interrupts_.request(line < 8 ? INT_EINT4_7 : INT_EINT8_23);
}

void Gpio::request_pending_groups() {
  const std::uint32_t active = eintpend_ & ~eintmask_;
  if (active & kEint4To7) interrupts_.request(INT_EINT4_7);
  if (active & kEint8To23) interrupts_.request(INT_EINT8_23);
}

const char* Gpio::register_name(std::uint32_t offset) const {
  if (const PortAccess access = port_access(offset); access.port >= 0) {
    return kLayout[access.port].names[access.reg];
  }
  switch (offset) {
    case MISCCR: return "MISCCR";
    case DCLKCON: return "DCLKCON";
    case EXTINT0: return "EXTINT0";
    case EXTINT1: return "EXTINT1";
    case EXTINT2: return "EXTINT2";
    case EINTFLT0: return "EINTFLT0";
    case EINTFLT1: return "EINTFLT1";
    case EINTFLT2: return "EINTFLT2";
    case EINTFLT3: return "EINTFLT3";
    case EINTMASK: return "EINTMASK";
    case EINTPEND: return "EINTPEND";
    case GSTATUS0: return "GSTATUS0";
    case GSTATUS1: return "GSTATUS1";
    case GSTATUS2: return "GSTATUS2";
    case GSTATUS3: return "GSTATUS3";
    case GSTATUS4: return "GSTATUS4";
    case DSC0: return "DSC0";
    case DSC1: return "DSC1";
    case MSLCON: return "MSLCON";
    default: return nullptr;
  }
}

std::uint32_t Gpio::read_register(std::uint32_t offset) {
  if (const PortAccess access = port_access(offset); access.port >= 0) {
    const Port& port = ports_[access.port];
    switch (access.reg) {
      case Con: return port.con;
      case Dat: return read_data(access.port);
      case Up: return port.up;
    }
  }
  switch (offset) {
    case MISCCR: return misccr_;
    case DCLKCON: return dclkcon_;
    case EXTINT0: case EXTINT1: case EXTINT2: return extint_[(offset - EXTINT0) / 4];
    case EINTFLT0: case EINTFLT1: case EINTFLT2: case EINTFLT3: return eintflt_[(offset - EINTFLT0) / 4];
    case EINTMASK: return eintmask_;
    case EINTPEND: return eintpend_;
    case GSTATUS0: return kGstatus0;
    case GSTATUS1: return gstatus1_;
    case GSTATUS2: return gstatus2_;
    case GSTATUS3: return gstatus3_;
    case GSTATUS4: return gstatus4_;
    case DSC0: return dsc0_;
    case DSC1: return dsc1_;
    default: return mslcon_;
  }
}

void Gpio::write_register(std::uint32_t offset, std::uint32_t value) {
  if (const PortAccess access = port_access(offset); access.port >= 0) {
    const int p = access.port;
    Port& port = ports_[p];
    const PinState before = pin_state();
    switch (access.reg) {
      case Con: port.con = value; break;
      case Dat: port.dat = value & low_mask(kLayout[p].pins); break;
      case Up: port.up = value; break;
    }
    report_pin_changes(before);
    if (access.reg == Con && (p == kPortF || p == kPortG)) {
      // A line entering its EINT function while its level trigger holds is requested at once.
      for (int pin = 0; pin < kLayout[p].pins; ++pin) {
        const int line = eint_line(p, pin);
        if (line >= 0 && before.functions[p][pin] != kEintFunction && level_trigger_holds(line)) raise_eint(line);
      }
    }
    return;
  }
  switch (offset) {
    case MISCCR: misccr_ = value; break;
    case DCLKCON: dclkcon_ = value; break;
    case EXTINT0: case EXTINT1: case EXTINT2: {
      const int reg = static_cast<int>(offset - EXTINT0) / 4;
      const std::uint32_t old = extint_[reg];
      extint_[reg] = value;
      for (int i = 0; i < 8; ++i) {
        const int line = 8 * reg + i;
        if (field_of(old, 4 * i, 3) != trigger_of(line) && level_trigger_holds(line)) raise_eint(line);
      }
      break;
    }
    case EINTFLT0: case EINTFLT1: case EINTFLT2: case EINTFLT3: eintflt_[(offset - EINTFLT0) / 4] = value; break;
    case EINTMASK: {
      const std::uint32_t unmasked = eintmask_ & ~value;
      eintmask_ = value & kEintGroupMask;
      if (eintpend_ & unmasked) request_pending_groups();
      break;
    }
    case EINTPEND: {
      const std::uint32_t cleared = eintpend_ & value & kEintGroupMask;
      eintpend_ &= ~cleared;
      // A level trigger that still holds sets its pending bit again at once.
      for (int line = 4; line < kEintLines; ++line) {
        if (bit_of(cleared, line) && level_trigger_holds(line)) eintpend_ |= 1u << line;
      }
      request_pending_groups();
      break;
    }
    case GSTATUS0: case GSTATUS1: report_read_only(offset, value); break;
    case GSTATUS2: gstatus2_ &= ~(value & 7u); break;
    case GSTATUS3: gstatus3_ = value; break;
    case GSTATUS4: gstatus4_ = value; break;
    case DSC0: dsc0_ = value; break;
    case DSC1: dsc1_ = value; break;
    default: mslcon_ = value; break;
  }
}

}  // namespace vboard
