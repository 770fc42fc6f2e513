// The board's IIC bus: masters that start transfers on it, devices that answer addresses, and
// the 24C08 EEPROM the board carries at 0x50.
//
// The bus is modelled a byte at a time. A master claims it with a START and its address byte;
// every device sees the address (and later the STOP), the one that acknowledges is the one the
// transfer talks to. A START is on the wire, for the other masters, one SCL period (of the master
// sending it) after it began: a master that starts before then has not seen it, and the two
// arbitrate over their address bytes bit by bit (SDA is wired-AND: the first master to send a 1
// where the other sends a 0 loses, at that bit). A master that starts once the START is on the
// wire finds the bus busy and loses arbitration at once. Two masters sending the same address
// byte at the same moment would arbitrate on through the data; here the later one loses at the
// acknowledge bit. A device may hold SCL low after a byte (clock stretching): the master's next
// byte or STOP waits until it lets go.
//
// The 24C08: 1 KB in four 256-byte blocks, one per device address 0x50-0x53 (the block is the
// low two address bits). A write gives the word address, then data bytes that go to a 16-byte page
// (wrapping within it); the stop starts the write cycle (5 ms, the part's maximum), during which
// the part acknowledges nothing. A read gives bytes from the address counter, which runs over the
// whole memory and wraps; the master's missing acknowledge ends it. Erased, the memory holds 0xFF.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/scheduler.hpp"
#include "sim/state.hpp"
#include "sim/time.hpp"

namespace vboard {

class IicDevice {
 public:
  virtual ~IicDevice() = default;
  // A master sent a start and the 7-bit `address` with the read bit (every device sees it): true
  // when the device acknowledges (it is then the one the transfer talks to until the stop or the
  // next start).
  virtual bool start(std::uint8_t address, bool read, Picos now) = 0;
  // A byte from the master: true when acknowledged.
  virtual bool receive(std::uint8_t byte, Picos now) = 0;
  // A byte to the master; `acknowledged` is what the master answers it with.
  virtual std::uint8_t transmit(bool acknowledged, Picos now) = 0;
  // A STOP on the bus (every device sees it), or a repeated start ending this device's transfer.
  virtual void stop(Picos now) = 0;
  // The device's own state, in the bus's (a device whose state its chip block holds writes none).
  virtual void save(StateWriter& out) const = 0;
  virtual void load(StateReader& in) = 0;
};

class IicMaster {
 public:
  virtual ~IicMaster() = default;
  // Another master won the bus from this one, which stops driving SDA at board time `at` (the bit
  // it lost on; now or later).
  virtual void arbitration_lost(Picos at) = 0;
};

class IicBus {
 public:
  static constexpr unsigned kBitsPerByte = 9;  // eight data bits and the acknowledge

  explicit IicBus(Scheduler& scheduler) : scheduler_(scheduler) {}

  void attach(IicDevice& device) { devices_.push_back(&device); }
  // A master that may start transfers (the board's masters, for its snapshots).
  void attach_master(IicMaster& master) { masters_.push_back(&master); }

  // Whether `asking` sees the bus busy: it holds it, or another master's START is on the wire.
  bool busy_for(const IicMaster& asking) const;
  // `master` sends a START, then `address_byte` (the read bit included), with SCL period `period`,
  // or a repeated start when it holds the bus. Empty when it has the bus so far; otherwise the
  // board time at which it loses arbitration.
  std::optional<Picos> start(IicMaster& master, std::uint8_t address_byte, Picos period);
  // The end of the address byte of `master`'s START: true when a device acknowledged it.
  bool address(IicMaster& master);
  bool write(std::uint8_t byte);
  std::uint8_t read(bool acknowledge);
  void stop(IicMaster& master);

  // Clock stretching, by a device after a byte; release() runs what waited for SCL.
  void hold_clock() { clock_held_ = true; }
  void release_clock();
  bool clock_held() const { return clock_held_; }
  void when_clock_released(std::function<void()> action) { clock_waiters_.push_back(std::move(action)); }
  // Runs `action` at the next STOP (a master waiting for the bus to be free).
  void when_free(std::function<void()> action) { free_waiters_.push_back(std::move(action)); }

  // The bus and every device on it. A bus with an action waiting (clock stretching, a busy bus)
  // has no saved form: StateError.
  void save(StateWriter& out) const;
  void load(StateReader& in);

 private:
  struct Claim {
    IicMaster* master;
    std::uint8_t address_byte;
    Picos started;
    Picos period;
  };
  Scheduler& scheduler_;
  std::vector<IicDevice*> devices_;
  std::vector<IicMaster*> masters_;
  std::optional<Claim> owner_;
  IicDevice* target_ = nullptr;  // the device that acknowledged the address
  bool reading_ = false;
  bool clock_held_ = false;
  std::vector<std::function<void()>> clock_waiters_, free_waiters_;
};

class Eeprom24c08 : public IicDevice {
 public:
  static constexpr std::uint8_t kBaseAddress = 0x50;
  static constexpr std::size_t kSize = 1024, kPageSize = 16;
  static constexpr Picos kWriteCycle = 5 * kPicosPerMilli;

  Eeprom24c08() { memory_.fill(0xFF); }

  bool start(std::uint8_t address, bool read, Picos now) override;
  bool receive(std::uint8_t byte, Picos now) override;
  std::uint8_t transmit(bool acknowledged, Picos now) override;
  void stop(Picos now) override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;

  const std::array<std::uint8_t, kSize>& memory() const { return memory_; }

 private:
  std::array<std::uint8_t, kSize> memory_;
  unsigned counter_ = 0;                                 // the address counter
  bool writing_ = false;                                 // addressed for a write
  bool have_word_address_ = false;                       // the write's first byte arrived
  std::vector<std::pair<unsigned, std::uint8_t>> page_;  // bytes of the write, to store at the stop
  Picos busy_until_ = 0;                                 // the write cycle
};

}  // namespace vboard
