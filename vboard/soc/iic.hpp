// The S3C2440 IIC-bus interface (0x54000000) as a master on the board's bus.
//
// Modelled: IICCON (acknowledge enable, the SCL clock PCLK / {16, 512} / (value + 1), interrupt
// enable, the pending flag), IICSTAT (mode, start/stop and bus busy, output enable, the last
// received bit), IICADD, IICDS, IICLC. Every bus operation waits while the pending flag is set:
// the interface holds SCL low until the guest clears it. A START written in a master mode sends
// a start and the address byte in IICDS; clearing the pending flag while the bus is held moves
// the next byte (out from IICDS in master transmit, into IICDS in master receive, acknowledged
// when IICCON bit 7 is set); a stop written (bit 5 = 0) ends the transfer and frees the bus. Each
// byte takes nine SCL periods, a start or stop one; at the end of a byte the pending flag is set
// and, when enabled, INT_IIC requested. IICSTAT bit 0 gives the acknowledge bit of the byte.
// The board's bus has one master, this interface: arbitration is never lost (bit 3 stays 0) and
// no master ever addresses the interface in its slave modes (bits 2 and 1 stay 0; a slave mode
// waits for ever). Not modelled: the SDA output delay and filter of IICLC (held only).
#pragma once
#include <cstdint>
#include <vector>

#include "sim/scheduler.hpp"
#include "soc/iic_bus.hpp"
#include "soc/register_block.hpp"
#include "soc/signals.hpp"

namespace vboard {

namespace iiccon {
VBOARD_FIELD(CLOCK_VALUE, 0, 4);
VBOARD_FIELD(INTERRUPT_PENDING, 4, 1);
VBOARD_FIELD(INTERRUPT_ENABLE, 5, 1);
VBOARD_FIELD(CLOCK_SOURCE, 6, 1);  // 1: PCLK / 512, 0: PCLK / 16
VBOARD_FIELD(ACK_ENABLE, 7, 1);
inline constexpr Field kFields[] = {CLOCK_VALUE, INTERRUPT_PENDING, INTERRUPT_ENABLE, CLOCK_SOURCE, ACK_ENABLE};
}  // namespace iiccon
namespace iicstat {
VBOARD_FIELD(LAST_BIT, 0, 1);  // 1: no acknowledge
VBOARD_FIELD(ADDRESS_ZERO, 1, 1);
VBOARD_FIELD(ADDRESSED_AS_SLAVE, 2, 1);
VBOARD_FIELD(ARBITRATION_FAILED, 3, 1);
VBOARD_FIELD(OUTPUT_ENABLE, 4, 1);
VBOARD_FIELD(BUSY, 5, 1);  // read: bus busy; write: 1 start, 0 stop
VBOARD_FIELD(MODE, 6, 2);  // 0 slave receive, 1 slave transmit, 2 master receive, 3 master transmit
inline constexpr Field kFields[] = {LAST_BIT, ADDRESS_ZERO, ADDRESSED_AS_SLAVE, ARBITRATION_FAILED, OUTPUT_ENABLE,
                                    BUSY,     MODE};
}  // namespace iicstat

class Iic : public RegisterBlock {
 public:
  enum Offset : std::uint32_t { IICCON = 0x00, IICSTAT = 0x04, IICADD = 0x08, IICDS = 0x0C, IICLC = 0x10 };
  static constexpr Register kRegisters[] = {
      {.offset = IICCON, .name = "IICCON", .writable = 0xFF, .fields = iiccon::kFields, .sizes = Sizes::Any},
      {.offset = IICSTAT, .name = "IICSTAT", .writable = 0xF0, .fields = iicstat::kFields, .sizes = Sizes::Any},
      {.offset = IICADD, .name = "IICADD", .writable = 0xFE, .sizes = Sizes::Any},
      {.offset = IICDS, .name = "IICDS", .writable = 0xFF, .sizes = Sizes::Any},
      {.offset = IICLC, .name = "IICLC", .writable = 0x7, .sizes = Sizes::Any},
  };

  Iic(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts, Diagnostics& diagnostics);
  ~Iic() override;

  // Devices on the bus (the board's); not owned.
  void attach(IicDevice& device) { devices_.push_back(&device); }
  void reset() override;

 protected:
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  enum class Operation { None, Start, Byte, Stop };
  bool master() const { return field(IICSTAT, iicstat::MODE) >= 2; }
  bool pending() const { return flag(IICCON, iiccon::INTERRUPT_PENDING); }
  Picos scl_period() const;
  // Starts the requested operation once the pending flag allows it.
  void begin();
  void finish();

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  InterruptRequests& interrupts_;
  std::vector<IicDevice*> devices_;
  IicDevice* target_ = nullptr;  // the device that acknowledged the address
  bool bus_busy_ = false;
  bool reading_ = false;        // the transfer's address had the read bit
  bool address_phase_ = false;  // the byte on the wire is the address
  Operation requested_ = Operation::None;
  Operation running_ = Operation::None;
  Scheduler::EventId event_ = 0;
};

}  // namespace vboard
