// The S3C2440 IIC-bus interface (0x54000000), a master and a slave on the board's bus.
//
// Modelled: IICCON (acknowledge enable, the SCL clock PCLK / {16, 512} / (value + 1), interrupt
// enable, the pending flag), IICSTAT (mode, start/stop and bus busy, output enable, arbitration,
// addressed as slave, address zero, the last received bit), IICADD (written only while the
// serial output is off), IICDS (written only while it is on), IICLC. Every bus operation waits
// while the pending flag is set: the interface holds SCL low until the guest clears it.
// As a master: a START written in a master mode sends a start and the address byte in IICDS;
// clearing the pending flag while the interface holds the bus moves the next byte (out from IICDS
// in master transmit, into IICDS in master receive, acknowledged when IICCON bit 7 is set); a stop
// written (bit 5 = 0) ends the transfer and frees the bus. Each byte takes nine SCL periods, a
// start or stop one. A START while another master's START is on the wire, or a lost bit during
// the address byte (see soc/iic_bus.hpp), sets the arbitration bit (3) and the pending flag; the
// interface then no longer drives the bus, which stays busy until the other master's stop.
// As a slave (modes 00 receive, 01 transmit, with the output on): another master's address byte
// equal to IICADD bits 7:1 sets bit 2 (the general call address 0 sets bit 1), puts the address
// byte in IICDS and is acknowledged as IICCON bit 7 says; then each byte the master writes lands
// in IICDS (slave receive) or each byte it reads is the one in IICDS when the guest cleared the
// pending flag (slave transmit, bit 0 gives the master's acknowledge). Bits 2 and 1 clear at the
// next START or STOP.
// After every byte, address or arbitration loss the pending flag is set and, when enabled,
// INT_IIC requested. Not modelled: the SDA output delay and filter of IICLC (held only).
#pragma once
#include <cstdint>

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

class Iic : public RegisterBlock, private IicMaster {
 public:
  enum Offset : std::uint32_t { IICCON = 0x00, IICSTAT = 0x04, IICADD = 0x08, IICDS = 0x0C, IICLC = 0x10 };
  static constexpr Register kRegisters[] = {
      {.offset = IICCON, .name = "IICCON", .writable = 0xFF, .fields = iiccon::kFields, .sizes = Sizes::Any},
      {.offset = IICSTAT, .name = "IICSTAT", .writable = 0xF0, .fields = iicstat::kFields, .sizes = Sizes::Any},
      {.offset = IICADD, .name = "IICADD", .writable = 0xFE, .sizes = Sizes::Any},
      {.offset = IICDS, .name = "IICDS", .writable = 0xFF, .sizes = Sizes::Any},
      {.offset = IICLC, .name = "IICLC", .writable = 0x7, .sizes = Sizes::Any},
  };

  // The interface joins `bus` as a master and as a device.
  Iic(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts, Diagnostics& diagnostics,
      IicBus& bus);
  ~Iic() override;

  void reset() override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;

 protected:
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  enum class Operation { None, Start, Byte, Stop };
  enum Mode : std::uint32_t { SlaveReceive = 0, SlaveTransmit = 1, MasterReceive = 2, MasterTransmit = 3 };

  // The interface as a device on the bus, answering other masters.
  class SlaveSide : public IicDevice {
   public:
    explicit SlaveSide(Iic& iic) : iic_(iic) {}
    bool start(std::uint8_t address, bool read, Picos now) override;
    bool receive(std::uint8_t byte, Picos now) override;
    std::uint8_t transmit(bool acknowledged, Picos now) override;
    void stop(Picos now) override;
    void save(StateWriter&) const override {}  // the interface's state is the block's
    void load(StateReader&) override {}

   private:
    Iic& iic_;
  };

  Mode mode() const { return static_cast<Mode>(field(IICSTAT, iicstat::MODE)); }
  bool master() const { return mode() >= MasterReceive; }
  bool pending() const { return flag(IICCON, iiccon::INTERRUPT_PENDING); }
  bool output_enabled() const { return flag(IICSTAT, iicstat::OUTPUT_ENABLE); }
  Picos scl_period() const;
  // Starts the requested operation once the pending flag allows it.
  void begin();
  void finish();
  void arbitration_lost(Picos at) override;
  // The end of a byte: bit 0 from the acknowledge, the pending flag and the interrupt.
  void byte_done(bool acknowledged);
  void lose_arbitration();

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  InterruptRequests& interrupts_;
  IicBus& bus_;
  SlaveSide slave_side_{*this};
  bool holding_bus_ = false;     // as master, from the START until the stop or a lost arbitration
  bool reading_ = false;         // the transfer's address had the read bit
  bool addressed_ = false;       // as slave, from the address match until the next START or STOP
  bool holding_clock_ = false;   // as slave, SCL held low while the pending flag is set
  std::uint8_t slave_byte_ = 0;  // slave transmit: IICDS when the pending flag was cleared
  Operation requested_ = Operation::None;
  Operation running_ = Operation::None;
  Scheduler::EventId event_ = 0;
};

}  // namespace vboard
