// The S3C2440 DMA controller (0x4B000000): four channels, each with its source and destination
// (address, AHB/APB bus, increment or fixed), a control word (transfer count, unit size, unit or
// burst of four, single or whole service, reload, interrupt, request source, demand or handshake
// mode), its status (busy, current count), its current addresses and its mask/trigger register.
//
// Modelled: software-requested transfers (DCON.SWHW_SEL = 0, DMASKTRIG.SW_TRIG), the on/off and
// stop controls, single service (one atomic transfer, a unit or a burst of four, per request) and
// whole service (the count to 0 on one request), auto reload or the channel turned off at count 0,
// INT_DMAn at count 0 when DCON.INT is set, the counters and current addresses, and transfers that
// take board time on HCLK (two bus cycles per data item). The data moves when each service ends;
// reads of DSTAT and DCSRC/DCDST meanwhile show the progress the time gives.
// Hardware requests (DCON.SWHW_SEL = 1): the request source of DCON.HWSRCSEL by the chip's table
// of sources for each channel; a request level that the source's block holds (set_request())
// starts an atomic transfer, and another after it while the level stays (the block drops it as
// the transfers serve it, as DACK makes it). The SD host interface and the UARTs are such
// sources; the PWM timer's request (at each zero of the timer TCFG1 selects) is held until a
// transfer takes it.
// Not modelled: the other hardware request sources (SPI, IIS, AC97, the USB device and the
// external nXDREQ pins): a channel on one of them waits, reported once as not modelled.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "sim/scheduler.hpp"
#include "soc/register_block.hpp"
#include "soc/signals.hpp"

namespace vboard {

namespace dcon {
VBOARD_FIELD(TC, 0, 20);
VBOARD_FIELD(DSZ, 20, 2);       // 0 byte, 1 half-word, 2 word
VBOARD_FIELD(RELOAD, 22, 1);    // 1: the channel turns off at count 0
VBOARD_FIELD(SWHW_SEL, 23, 1);  // 1: a hardware request source
VBOARD_FIELD(HWSRCSEL, 24, 3);
VBOARD_FIELD(SERVMODE, 27, 1);  // 1: whole service
VBOARD_FIELD(TSZ, 28, 1);       // 1: bursts of four
VBOARD_FIELD(INT, 29, 1);
VBOARD_FIELD(SYNC, 30, 1);
VBOARD_FIELD(DMD_HS, 31, 1);
inline constexpr Field kFields[] = {TC, DSZ, RELOAD, SWHW_SEL, HWSRCSEL, SERVMODE, TSZ, INT, SYNC, DMD_HS};
}  // namespace dcon
namespace dmasktrig {
VBOARD_FIELD(SW_TRIG, 0, 1);
VBOARD_FIELD(ON_OFF, 1, 1);
VBOARD_FIELD(STOP, 2, 1);
inline constexpr Field kFields[] = {SW_TRIG, ON_OFF, STOP};
}  // namespace dmasktrig
namespace dstat {
VBOARD_FIELD(CURR_TC, 0, 20);
VBOARD_FIELD(STAT, 20, 2);  // 1: busy
inline constexpr Field kFields[] = {CURR_TC, STAT};
}  // namespace dstat
namespace dicr {              // DISRCC and DIDSTC
VBOARD_FIELD(INC, 0, 1);      // 1: fixed address
VBOARD_FIELD(LOC, 1, 1);      // 1: on the APB
VBOARD_FIELD(CHK_INT, 2, 1);  // DIDSTC only: interrupt at auto reload instead of at count 0
inline constexpr Field kFields[] = {INC, LOC, CHK_INT};
}  // namespace dicr

// The blocks that can request DMA, as DCON.HWSRCSEL selects them on each channel.
enum class DmaSource : std::uint8_t {
  Xdreq0,
  Xdreq1,
  Uart0,
  Uart1,
  Uart2,
  Sdi,
  Timer,
  Spi0,
  Spi1,
  I2sSdi,
  I2sSdo,
  UsbEp1,
  UsbEp2,
  UsbEp3,
  UsbEp4,
  PcmIn,
  PcmOut,
  MicIn,
  None,
};
const char* dma_source_name(DmaSource source);

class DmaController : public RegisterBlock {
 public:
  static constexpr unsigned kChannels = 4;
  static constexpr std::uint32_t kChannelStride = 0x40;
  enum : std::uint32_t {
    DISRC = 0x00,
    DISRCC = 0x04,
    DIDST = 0x08,
    DIDSTC = 0x0C,
    DCON = 0x10,
    DSTAT = 0x14,
    DCSRC = 0x18,
    DCDST = 0x1C,
    DMASKTRIG = 0x20,
  };
  static const std::array<Register, kChannels * 9> kRegisters;
  // Each channel's sources by HWSRCSEL (0-7).
  static constexpr DmaSource kSources[kChannels][8] = {
      {DmaSource::Xdreq0, DmaSource::Uart0, DmaSource::Sdi, DmaSource::Timer, DmaSource::UsbEp1, DmaSource::I2sSdo,
       DmaSource::PcmIn, DmaSource::None},
      {DmaSource::Xdreq1, DmaSource::Uart1, DmaSource::I2sSdi, DmaSource::Spi0, DmaSource::UsbEp2, DmaSource::PcmOut,
       DmaSource::Sdi, DmaSource::None},
      {DmaSource::I2sSdo, DmaSource::I2sSdi, DmaSource::Sdi, DmaSource::Timer, DmaSource::UsbEp3, DmaSource::PcmIn,
       DmaSource::MicIn, DmaSource::None},
      {DmaSource::Uart2, DmaSource::Sdi, DmaSource::Spi1, DmaSource::Timer, DmaSource::UsbEp4, DmaSource::MicIn,
       DmaSource::PcmOut, DmaSource::None},
  };

  // A data item of `size` bytes at a physical address, read or written as a bus master does;
  // false where nothing answers.
  struct Bus {
    std::function<bool(std::uint32_t address, unsigned size, std::uint32_t& value)> read;
    std::function<bool(std::uint32_t address, unsigned size, std::uint32_t value)> write;
  };

  DmaController(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts, Diagnostics& diagnostics,
                Bus bus);

  // A source block's request line, as it changes.
  void set_request(DmaSource source, bool level);

  void reset() override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;

 protected:
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  struct Channel {
    std::uint32_t source = 0, destination = 0, count = 0;  // current
    bool on = false;
    Scheduler::EventId service = 0;  // a service in progress
    Picos started = 0;
    std::uint32_t units = 0;  // the units it moves
    bool reported_hardware = false;
    bool moving = false;  // its data is on the bus: a request now is taken after the move
  };
  std::uint32_t reg(unsigned n, std::uint32_t offset) const { return value(n * kChannelStride + offset); }
  Picos unit_time(unsigned n) const;
  std::uint32_t units_done(unsigned n, Picos at) const;
  void turn_on(unsigned n);
  void request(unsigned n);
  void serve(unsigned n);
  void move(unsigned n, std::uint32_t units);
  // The channel's hardware source, None for software requests.
  DmaSource source_of(unsigned n) const;
  bool requested(unsigned n) const;

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  InterruptRequests& interrupts_;
  Bus bus_;
  std::array<Channel, kChannels> channels_{};
  std::array<bool, static_cast<std::size_t>(DmaSource::None) + 1> request_levels_{};
};

}  // namespace vboard
