// A full-speed USB device as the host controller's root-hub port sees it: transactions (a token
// with its data and the device's handshake), and the bus reset of a port reset.
//
// UsbFunction is what every device does on endpoint 0: it answers only its own address (0 after a
// bus reset), runs the control transfers (SETUP, the data stage in packets of 64 bytes, the status
// stage) and the standard requests (GET_DESCRIPTOR of the device, configuration and string
// descriptors, SET_ADDRESS, which takes effect after the status stage, GET/SET_CONFIGURATION,
// GET/SET_INTERFACE of alternate setting 0, GET_STATUS, CLEAR/SET_FEATURE ENDPOINT_HALT); a
// request it does not know is a protocol stall (STALL until the next SETUP). Its other endpoints
// and class requests are the device's own. Data toggles are not checked: the device takes a packet
// whatever its DATA0/DATA1 PID (a host that repeats a packet after a lost handshake is not modelled).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/state.hpp"

namespace vboard {

enum class UsbHandshake : std::uint8_t {
  Ack,         // the data was taken, or (IN) the device sent a data packet
  Nak,         // the device has nothing now / cannot take it now
  Stall,       // the endpoint is halted or the request is not supported
  NoResponse,  // no device answers the token (another address, nothing there)
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual void bus_reset() = 0;
  virtual UsbHandshake setup(unsigned address, const std::array<std::uint8_t, 8>& packet) = 0;
  // An IN token: the device writes up to buffer.size() bytes and sets `length` (Ack only).
  virtual UsbHandshake in(unsigned address, unsigned endpoint, std::span<std::uint8_t> buffer, std::size_t& length) = 0;
  virtual UsbHandshake out(unsigned address, unsigned endpoint, std::span<const std::uint8_t> data) = 0;
  // The device's state for a board snapshot.
  virtual void save(StateWriter& out) const = 0;
  virtual void load(StateReader& in) = 0;
};

// A SETUP packet's fields.
struct UsbSetup {
  std::uint8_t request_type = 0, request = 0;
  std::uint16_t value = 0, index = 0, length = 0;
  bool device_to_host() const { return (request_type & 0x80) != 0; }
  unsigned type() const { return request_type >> 5 & 3; }  // 0 standard, 1 class, 2 vendor
  unsigned recipient() const { return request_type & 0x1F; }
};

class UsbFunction : public UsbDevice {
 public:
  static constexpr std::size_t kControlPacket = 64;

  void bus_reset() override;
  UsbHandshake setup(unsigned address, const std::array<std::uint8_t, 8>& packet) final;
  UsbHandshake in(unsigned address, unsigned endpoint, std::span<std::uint8_t> buffer, std::size_t& length) final;
  UsbHandshake out(unsigned address, unsigned endpoint, std::span<const std::uint8_t> data) final;

  void save(StateWriter& out) const override;
  void load(StateReader& in) override;

  unsigned address() const { return address_; }
  unsigned configuration() const { return configuration_; }
  bool halted(unsigned endpoint_address) const;

 protected:
  // The descriptors: the device's, the whole configuration (one), and string `index` (0: the
  // languages), as the bytes the device sends.
  virtual std::vector<std::uint8_t> device_descriptor() const = 0;
  virtual std::vector<std::uint8_t> configuration_descriptor() const = 0;
  virtual std::optional<std::vector<std::uint8_t>> string_descriptor(unsigned index) const = 0;
  // A class or vendor request: the data stage it sends (device to host) or what it does with the
  // data it got; nullopt / false stalls the request.
  virtual std::optional<std::vector<std::uint8_t>> class_request_in(const UsbSetup& setup) = 0;
  virtual bool class_request_out(const UsbSetup& setup, std::span<const std::uint8_t> data) = 0;
  // The other endpoints (1-15), in the configured state and not halted.
  virtual UsbHandshake endpoint_in(unsigned endpoint, std::span<std::uint8_t> buffer, std::size_t& length) = 0;
  virtual UsbHandshake endpoint_out(unsigned endpoint, std::span<const std::uint8_t> data) = 0;
  // The host cleared an endpoint's halt (CLEAR_FEATURE); false keeps it halted.
  virtual bool halt_may_clear(unsigned endpoint_address) const {
    static_cast<void>(endpoint_address);
    return true;
  }
  virtual void configured(unsigned configuration) { static_cast<void>(configuration); }

  void set_halt(unsigned endpoint_address, bool halted);
  // A string descriptor from ASCII text.
  static std::vector<std::uint8_t> string_of(const char* text);

 private:
  enum class Stage : std::uint8_t { Idle, DataIn, DataOut, StatusIn, StatusOut, Stalled };
  void request(const UsbSetup& setup);
  std::optional<std::vector<std::uint8_t>> standard_in(const UsbSetup& setup);
  bool standard_out(const UsbSetup& setup);

  unsigned address_ = 0;
  std::optional<unsigned> pending_address_;
  unsigned configuration_ = 0;
  Stage stage_ = Stage::Idle;
  UsbSetup setup_;
  std::vector<std::uint8_t> data_;  // the data stage's bytes
  std::size_t sent_ = 0;
  std::uint32_t halted_ = 0;  // bit n: IN endpoint n; bit 16 + n: OUT endpoint n
};

}  // namespace vboard
