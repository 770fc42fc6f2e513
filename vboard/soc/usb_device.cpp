/*
 * Runs control transfers on endpoint 0 as a small state machine and passes traffic for the other
 * endpoints to the derived device. A SETUP packet starts a transfer and picks the next stage; IN
 * and OUT tokens then move data or finish the transfer according to that stage. Read requests are
 * answered into a buffer at once, while write requests are carried out when their data is
 * complete. A refused request shows as a stall on the following token, since the SETUP itself is
 * acknowledged.
 */
#include "soc/usb_device.hpp"

#include <algorithm>
#include <cstring>

namespace vboard {
namespace {

enum StandardRequest : std::uint8_t {
  GET_STATUS = 0,
  CLEAR_FEATURE = 1,
  SET_FEATURE = 3,
  SET_ADDRESS = 5,
  GET_DESCRIPTOR = 6,
  GET_CONFIGURATION = 8,
  SET_CONFIGURATION = 9,
  GET_INTERFACE = 10,
  SET_INTERFACE = 11,
};
enum DescriptorType : unsigned { kDevice = 1, kConfiguration = 2, kString = 3 };
constexpr unsigned kRecipientEndpoint = 2;
constexpr unsigned kEndpointHalt = 0;

// Maps an endpoint address to its bit in halted_: IN endpoint 0x81 is bit 1, OUT endpoint 0x02 is
// bit 18. The mask on the number keeps the shift below 32.
std::uint32_t halt_bit(unsigned endpoint_address) {
  return 1u << ((endpoint_address & 0xF) + ((endpoint_address & 0x80) ? 0 : 16));
}

}  // namespace

void UsbFunction::bus_reset() {
  address_ = 0;
  pending_address_.reset();
  configuration_ = 0;
  stage_ = Stage::Idle;
  halted_ = 0;
  // Comes last, so that a device overriding the hook already sees address 0, no configuration and
  // no halted endpoint.
  configured(0);
}

void UsbFunction::save(StateWriter& out) const {
  // The order and widths must match load(). The pending address is written even when there is
  // none, which keeps the layout fixed.
  out.u32(address_);
  out.boolean(pending_address_.has_value());
  out.u32(pending_address_.value_or(0));
  out.u32(configuration_);
  out.u32(static_cast<std::uint32_t>(stage_));
  for (std::uint32_t v : {std::uint32_t{setup_.request_type}, std::uint32_t{setup_.request},
                          std::uint32_t{setup_.value}, std::uint32_t{setup_.index}, std::uint32_t{setup_.length}})
    out.u32(v);
  out.blob(data_);
  out.u64(sent_);
  out.u32(halted_);
}

void UsbFunction::load(StateReader& in) {
  address_ = in.below(128, "the device address");
  const bool pending = in.boolean();
  const unsigned pending_address = in.below(128, "the pending device address");
  pending_address_ = pending ? std::optional(pending_address) : std::nullopt;
  configuration_ = in.below(2, "the configuration");
  // The limit is taken from Stalled, so that must stay the last enumerator.
  stage_ = static_cast<Stage>(in.below(static_cast<std::uint32_t>(Stage::Stalled) + 1, "the control stage"));
  setup_.request_type = static_cast<std::uint8_t>(in.below(256, "bmRequestType"));
  setup_.request = static_cast<std::uint8_t>(in.below(256, "bRequest"));
  setup_.value = static_cast<std::uint16_t>(in.below(65536, "wValue"));
  setup_.index = static_cast<std::uint16_t>(in.below(65536, "wIndex"));
  setup_.length = static_cast<std::uint16_t>(in.below(65536, "wLength"));
  data_ = in.blob(65536);
  sent_ = in.u64();
  // in() computes data_.size() - sent_ without a sign; a larger sent_ would wrap to a huge length.
  if (sent_ > data_.size()) in.fail("more of the data stage sent than it has");
  halted_ = in.u32();
}

bool UsbFunction::halted(unsigned endpoint_address) const { return (halted_ & halt_bit(endpoint_address)) != 0; }

void UsbFunction::set_halt(unsigned endpoint_address, bool halted) {
  halted_ = halted ? halted_ | halt_bit(endpoint_address) : halted_ & ~halt_bit(endpoint_address);
}

std::vector<std::uint8_t> UsbFunction::string_of(const char* text) {
  const std::size_t n = std::strlen(text);
  // The first byte is the descriptor's own length and each character takes two bytes (UTF-16LE):
  // "AB" gives 6, 3, 'A', 0, 'B', 0. The length byte has room for 126 characters (254).
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * n), kString};
  for (std::size_t i = 0; i < n; ++i) d.insert(d.end(), {static_cast<std::uint8_t>(text[i]), 0});
  return d;
}

UsbHandshake UsbFunction::setup(unsigned address, const std::array<std::uint8_t, 8>& p) {
  if (address != address_) return UsbHandshake::NoResponse;
  // The 16-bit fields are little-endian: bytes 0x00 0x01 in p[2] and p[3] give a value of 0x0100.
  // What an earlier transfer left behind, even an address not yet taken, is dropped below.
  setup_ = UsbSetup{p[0], p[1], static_cast<std::uint16_t>(p[2] | p[3] << 8),
                    static_cast<std::uint16_t>(p[4] | p[5] << 8), static_cast<std::uint16_t>(p[6] | p[7] << 8)};
  data_.clear();
  sent_ = 0;
  pending_address_.reset();
  if (setup_.device_to_host()) {
    std::optional<std::vector<std::uint8_t>> reply =
        setup_.type() == 0 ? standard_in(setup_) : class_request_in(setup_);
    if (!reply) {
      stage_ = Stage::Stalled;
    } else {
      data_ = std::move(*reply);
      // The host may ask for less than there is: with a length of 9, a 32-byte configuration
      // descriptor is cut to its first 9 bytes.
      if (data_.size() > setup_.length) data_.resize(setup_.length);
      stage_ = Stage::DataIn;
    }
  } else if (setup_.length > 0) {
    stage_ = Stage::DataOut;
  } else {
    request(setup_);
  }
  return UsbHandshake::Ack;  // a SETUP is always taken
}

// A host-to-device request with its data stage complete.
void UsbFunction::request(const UsbSetup& setup) {
  // Type 0 is handled here; class and vendor requests both go to the device's hook.
  const bool done = setup.type() == 0 ? standard_out(setup) : class_request_out(setup, data_);
  stage_ = done ? Stage::StatusIn : Stage::Stalled;
}

UsbHandshake UsbFunction::in(unsigned address, unsigned endpoint, std::span<std::uint8_t> buffer, std::size_t& length) {
  if (address != address_) return UsbHandshake::NoResponse;
  length = 0;
  if (endpoint != 0) {
    if (configuration_ == 0 || halted(0x80 | endpoint)) return UsbHandshake::Stall;
    return endpoint_in(endpoint, buffer, length);
  }
  switch (stage_) {
    case Stage::DataIn:
      // A 100-byte reply goes out as 64, then 36 bytes, and further IN tokens get empty packets.
      // The stage stays DataIn until the host sends its OUT status packet.
      length = std::min({kControlPacket, data_.size() - sent_, buffer.size()});
      std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(sent_), length, buffer.begin());
      sent_ += length;
      return UsbHandshake::Ack;
    case Stage::DataOut:  // the host ended the data stage early
      // The request runs with the bytes received so far, possibly none; if it is accepted, this
      // same IN token serves as its status stage.
      request(setup_);
      if (stage_ == Stage::Stalled) return UsbHandshake::Stall;
      [[fallthrough]];
    case Stage::StatusIn:
      stage_ = Stage::Idle;
      // The address changes here and not in standard_out(), because the host sends this status
      // token to the old address.
      if (pending_address_) address_ = *pending_address_;
      pending_address_.reset();
      return UsbHandshake::Ack;
    default: return UsbHandshake::Stall;
  }
}

UsbHandshake UsbFunction::out(unsigned address, unsigned endpoint, std::span<const std::uint8_t> data) {
  if (address != address_) return UsbHandshake::NoResponse;
  if (endpoint != 0) {
    if (configuration_ == 0 || halted(endpoint)) return UsbHandshake::Stall;
    return endpoint_out(endpoint, data);
  }
  switch (stage_) {
    case Stage::DataOut:
      data_.insert(data_.end(), data.begin(), data.end());
      // With a length of 100, packets of 64 and 36 bytes complete the stage. The last packet is
      // acknowledged even if the request fails; the host sees the stall on its status IN.
      if (data_.size() >= setup_.length) request(setup_);
      return UsbHandshake::Ack;
    case Stage::DataIn:  // the status stage of a read
      stage_ = Stage::Idle;
      return UsbHandshake::Ack;
    default: return UsbHandshake::Stall;
  }
}

std::optional<std::vector<std::uint8_t>> UsbFunction::standard_in(const UsbSetup& s) {
  switch (s.request) {
    case GET_STATUS:
      if (s.recipient() == kRecipientEndpoint)
        return std::vector<std::uint8_t>{halted(s.index) ? std::uint8_t{1} : std::uint8_t{0}, 0};
      return std::vector<std::uint8_t>{0, 0};  // bus-powered, no remote wake-up
    case GET_DESCRIPTOR:
      switch (s.value >> 8) {
        case kDevice: return device_descriptor();
        case kConfiguration: return configuration_descriptor();
        case kString: return string_descriptor(s.value & 0xFF);
        default: return std::nullopt;  // a full-speed-only device has no device qualifier
      }
    case GET_CONFIGURATION: return std::vector<std::uint8_t>{static_cast<std::uint8_t>(configuration_)};
    case GET_INTERFACE:
      if (configuration_ == 0) return std::nullopt;
      return std::vector<std::uint8_t>{0};
    default: return std::nullopt;
  }
}

bool UsbFunction::standard_out(const UsbSetup& s) {
  switch (s.request) {
    case CLEAR_FEATURE:
      if (s.recipient() == kRecipientEndpoint && s.value == kEndpointHalt) {
        // The request succeeds even when the device keeps the endpoint halted; the host finds out
        // at its next transfer there.
        if (halt_may_clear(s.index)) set_halt(s.index, false);
        return true;
      }
      return s.recipient() == 0;  // device remote wake-up
    case SET_FEATURE:
      if (s.recipient() == kRecipientEndpoint && s.value == kEndpointHalt) {
        set_halt(s.index, true);
        return true;
      }
      return s.recipient() == 0;
    case SET_ADDRESS:
      if (s.value > 127) return false;
      pending_address_ = s.value;
      return true;
    case SET_CONFIGURATION:
      if (s.value > 1) return false;
      configuration_ = s.value;
      // Selecting a configuration clears the halts, also when it is the current one or 0, and the
      // device is told each time.
      halted_ = 0;
      configured(configuration_);
      return true;
    case SET_INTERFACE: return configuration_ != 0 && s.value == 0;
    default: return false;
  }
}

}  // namespace vboard
