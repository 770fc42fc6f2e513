/*
 * Runs the DMA channels on simulated time. Turning a channel on through DMASKTRIG copies its
 * addresses and count into working fields; a software trigger or a peripheral's request level then
 * schedules a service for the moment its transfers would be over. The data moves in one go when
 * that event fires, and register reads in between compute the progress from the elapsed time. When
 * the count runs out the channel raises its interrupt if enabled, then stops or reloads. A service
 * id of 0 means nothing is pending.
 */
#include "soc/dma_controller.hpp"

#include <string>

namespace vboard {

namespace {

// The columns follow the register order in make_registers(); column 4, DCON, also names the
// channel in diagnostics.
constexpr const char* kNames[DmaController::kChannels][9] = {
    {"DISRC0", "DISRCC0", "DIDST0", "DIDSTC0", "DCON0", "DSTAT0", "DCSRC0", "DCDST0", "DMASKTRIG0"},
    {"DISRC1", "DISRCC1", "DIDST1", "DIDSTC1", "DCON1", "DSTAT1", "DCSRC1", "DCDST1", "DMASKTRIG1"},
    {"DISRC2", "DISRCC2", "DIDST2", "DIDSTC2", "DCON2", "DSTAT2", "DCSRC2", "DCDST2", "DMASKTRIG2"},
    {"DISRC3", "DISRCC3", "DIDST3", "DIDSTC3", "DCON3", "DSTAT3", "DCSRC3", "DCDST3", "DMASKTRIG3"},
};

constexpr std::array<Register, DmaController::kChannels * 9> make_registers() {
  std::array<Register, DmaController::kChannels * 9> r{};
  for (unsigned n = 0; n < DmaController::kChannels; ++n) {
    const std::uint32_t base = n * DmaController::kChannelStride;
    const Register channel[9] = {
        {.offset = base + 0x00, .name = kNames[n][0], .writable = 0x7FFFFFFF},
        {.offset = base + 0x04, .name = kNames[n][1], .writable = 0x3, .fields = dicr::kFields},
        {.offset = base + 0x08, .name = kNames[n][2], .writable = 0x7FFFFFFF},
        {.offset = base + 0x0C, .name = kNames[n][3], .writable = 0x7, .fields = dicr::kFields},
        {.offset = base + 0x10, .name = kNames[n][4], .fields = dcon::kFields},
        {.offset = base + 0x14, .name = kNames[n][5], .access = AccessKind::ReadOnly, .fields = dstat::kFields},
        {.offset = base + 0x18, .name = kNames[n][6], .access = AccessKind::ReadOnly},
        {.offset = base + 0x1C, .name = kNames[n][7], .access = AccessKind::ReadOnly},
        {.offset = base + 0x20, .name = kNames[n][8], .writable = 0x7, .fields = dmasktrig::kFields},
    };
    for (unsigned i = 0; i < 9; ++i) r[n * 9 + i] = channel[i];
  }
  return r;
}

}  // namespace

const char* dma_source_name(DmaSource source) {
  // Indexed by the enum's value, so the order has to match DmaSource.
  static constexpr const char* kNames[] = {"nXDREQ0", "nXDREQ1", "UART0",  "UART1",  "UART2",   "SDI",     "timer",
                                           "SPI0",    "SPI1",    "I2SSDI", "I2SSDO", "USB EP1", "USB EP2", "USB EP3",
                                           "USB EP4", "PCMIN",   "PCMOUT", "MICIN",  "none"};
  return kNames[static_cast<std::size_t>(source)];
}

const std::array<Register, DmaController::kChannels* 9> DmaController::kRegisters = make_registers();

DmaController::DmaController(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts,
                             Diagnostics& diagnostics, Bus bus)
    : RegisterBlock("DMA", diagnostics, kRegisters),
      scheduler_(scheduler),
      clocks_(clocks),
      interrupts_(interrupts),
      bus_(std::move(bus)) {
  reset();
}

void DmaController::reset() {
  // Cancelled before the channels are cleared: afterwards the ids are gone and an old event would
  // call serve() on a reset channel.
  for (Channel& c : channels_) scheduler_.cancel(c.service);
  channels_ = {};
  reset_registers();
}

// HWSRCSEL is looked up in the channel's own row of kSources. With SWHW_SEL clear there is no
// hardware source, so no request level starts the channel.
DmaSource DmaController::source_of(unsigned n) const {
  const std::uint32_t dcon = reg(n, DCON);
  return dcon::SWHW_SEL.of(dcon) ? kSources[n][dcon::HWSRCSEL.of(dcon)] : DmaSource::None;
}

bool DmaController::requested(unsigned n) const {
  const DmaSource source = source_of(n);
  return source != DmaSource::None && request_levels_[static_cast<std::size_t>(source)];
}

// The level is kept even if no channel can take it now, since turn_on() and serve() look at it
// later. A channel that is moving data is skipped: a bus access may make a peripheral call back
// here while service is already 0, and a second service would be scheduled before the count is
// updated. serve() checks the level itself afterwards.
void DmaController::set_request(DmaSource source, bool level) {
  request_levels_[static_cast<std::size_t>(source)] = level;
  if (!level) return;
  for (unsigned n = 0; n < kChannels; ++n)
    if (channels_[n].on && !channels_[n].moving && source_of(n) == source) request(n);
}

// Two bus cycles of HCLK for each data item (its read and its write), four items to a burst.
Picos DmaController::unit_time(unsigned n) const {
  // An HCLK of 0 counts as 1 Hz to keep the division valid. At 100 MHz a single item takes 20 ns
  // and a burst 80 ns.
  const std::uint64_t hz = clocks_.hclk_hz() ? clocks_.hclk_hz() : 1;
  const unsigned items = dcon::TSZ.of(reg(n, DCON)) ? 4 : 1;
  return static_cast<Picos>(2 * items * kPicosPerSecond / hz);
}

std::uint32_t DmaController::units_done(unsigned n, Picos at) const {
  const Channel& c = channels_[n];
  // With no service pending the working fields are already up to date, so no progress may be added
  // to them.
  if (c.service == 0) return 0;
  const Picos each = unit_time(n);
  const auto done = static_cast<std::uint32_t>((at - c.started) / (each ? each : 1));
  return done < c.units ? done : c.units;
}

std::uint32_t DmaController::peek_register(std::uint32_t offset) const {
  const unsigned n = offset / kChannelStride;
  if (n >= kChannels) return value(offset);
  const Channel& c = channels_[n];
  // Nothing has moved yet during a service, so this is an estimate. With 4-byte items in bursts
  // per_unit is 16: 3 units done add 48 to an incrementing address and take 3 off CURR_TC.
  const std::uint32_t done = units_done(n, scheduler_.now());
  const unsigned item = 1u << dcon::DSZ.of(reg(n, DCON));
  const unsigned per_unit = item * (dcon::TSZ.of(reg(n, DCON)) ? 4 : 1);
  switch (offset % kChannelStride) {
    case DSTAT: return dstat::CURR_TC.bits(c.count - done) | dstat::STAT.bits(c.service != 0 ? 1 : 0);
    case DCSRC: return c.source + (dicr::INC.of(reg(n, DISRCC)) ? 0 : done * per_unit);
    case DCDST: return c.destination + (dicr::INC.of(reg(n, DIDSTC)) ? 0 : done * per_unit);
    case DMASKTRIG: return dmasktrig::ON_OFF.bits(c.on ? 1 : 0);
    default: return value(offset);
  }
}

void DmaController::write_register(std::uint32_t offset, std::uint32_t written) {
  const unsigned n = offset / kChannelStride;
  store(offset, written);
  // The other registers are only stored: new addresses and counts wait for the next turn_on(),
  // while the size, burst and INC bits are read live.
  if (offset % kChannelStride != DMASKTRIG) return;
  Channel& c = channels_[n];
  if (dmasktrig::STOP.of(written)) {  // ends the channel after the atomic transfer in progress
    scheduler_.cancel(c.service);
    c.service = 0;
    c.on = false;
    return;
  }
  // Handled before SW_TRIG, so one write can turn a channel on and trigger it. A channel already
  // on keeps its working addresses and count.
  if (dmasktrig::ON_OFF.of(written) && !c.on) turn_on(n);
  if (!dmasktrig::ON_OFF.of(written)) c.on = false;
  if (dmasktrig::SW_TRIG.of(written) && c.on) request(n);
}

void DmaController::turn_on(unsigned n) {
  Channel& c = channels_[n];
  c.on = true;
  c.source = reg(n, DISRC);
  c.destination = reg(n, DIDST);
  c.count = dcon::TC.of(reg(n, DCON));
  if (c.count == 0) {
    mistake(std::string(kNames[n][4]) + ": a transfer count of 0 moves nothing: the channel stays off");
    c.on = false;
    return;
  }
  const DmaSource source = source_of(n);
  if (source == DmaSource::Sdi || source == DmaSource::Timer || source == DmaSource::Uart0 ||
      source == DmaSource::Uart1 || source == DmaSource::Uart2) {
    // A level raised before the channel was on would otherwise wait for another set_request()
    // call.
    if (requested(n)) request(n);
  } else if (dcon::SWHW_SEL.of(reg(n, DCON)) && !c.reported_hardware) {
    c.reported_hardware = true;
    not_modelled(std::string(kNames[n][4]) + ": hardware request source " +
                 std::to_string(dcon::HWSRCSEL.of(reg(n, DCON))) + " (" + dma_source_name(source) +
                 "): its block does not request DMA in this board, the channel waits");
  }
}

void DmaController::request(unsigned n) {
  Channel& c = channels_[n];
  if (c.service != 0) return;  // the request is taken with the one being served
  // Whole service takes the remaining count on one request, single service one unit: 100 units of
  // 20 ns end 2 us from now, a single one after 20 ns.
  c.units = dcon::SERVMODE.of(reg(n, DCON)) ? c.count : 1;
  c.started = scheduler_.now();
  c.service = scheduler_.after(unit_time(n) * c.units, [this, n] { serve(n); });
}

void DmaController::serve(unsigned n) {
  Channel& c = channels_[n];
  // Cleared before the move, so that units_done() adds nothing to the fields move() updates and
  // the next request can be scheduled.
  c.service = 0;
  // Without this, requested() below would stay true and one timer tick would keep the channel
  // running. Other sources' levels are left to set_request().
  if (source_of(n) == DmaSource::Timer) request_levels_[static_cast<std::size_t>(DmaSource::Timer)] = false;  // taken
  c.moving = true;
  move(n, c.units);
  c.moving = false;
  if (c.count != 0) {
    if (c.on && requested(n)) request(n);
    return;
  }
  const std::uint32_t dcon = reg(n, DCON);
  if (dcon::INT.of(dcon)) interrupts_.request(INT_DMA0 + static_cast<int>(n));
  // A set RELOAD bit turns the reload off.
  if (dcon::RELOAD.of(dcon)) {
    c.on = false;
  } else {
    turn_on(n);  // auto reload: the next request starts over
  }
}

void DmaController::move(unsigned n, std::uint32_t units) {
  Channel& c = channels_[n];
  const unsigned size = 1u << dcon::DSZ.of(reg(n, DCON));
  // Three burst units are 12 items, or 24 bytes when DSZ is 1. The addresses advance in the
  // channel itself, so the next service continues from there.
  const unsigned items = units * (dcon::TSZ.of(reg(n, DCON)) ? 4 : 1);
  const bool fixed_source = dicr::INC.of(reg(n, DISRCC)), fixed_destination = dicr::INC.of(reg(n, DIDSTC));
  for (unsigned i = 0; i < items; ++i) {
    std::uint32_t data = 0;
    if (!bus_.read(c.source, size, data) || !bus_.write(c.destination, size, data)) {
      mistake("channel " + std::to_string(n) + ": nothing answers at " + std::to_string(c.source) + " or " +
              std::to_string(c.destination) + ": the channel stops");
      c.on = false;
      c.count = 0;
      return;
    }
    if (!fixed_source) c.source += size;
    if (!fixed_destination) c.destination += size;
  }
  c.count -= units;
}

// load() must read in this same order. The moving flag is left out, as it is true only inside
// serve().
void DmaController::save(StateWriter& out) const {
  save_registers(out);
  for (const Channel& c : channels_) {
    out.u32(c.source);
    out.u32(c.destination);
    out.u32(c.count);
    out.boolean(c.on);
    scheduler_.save_event(out, c.service);
    out.i64(c.started);
    out.u32(c.units);
    out.boolean(c.reported_hardware);
  }
  for (bool level : request_levels_) out.boolean(level);
}

void DmaController::load(StateReader& in) {
  load_registers(in);
  for (unsigned n = 0; n < kChannels; ++n) {
    Channel& c = channels_[n];
    c.source = in.u32();
    c.destination = in.u32();
    c.count = in.u32();
    c.on = in.boolean();
    // The callback itself is not in the saved state, so the event gets the same call that
    // request() gives it.
    c.service = scheduler_.load_event(in, [this, n] { serve(n); });
    c.started = in.i64();
    c.units = in.u32();
    c.reported_hardware = in.boolean();
  }
  for (bool& level : request_levels_) level = in.boolean();
}

}  // namespace vboard
