// The DM9000A Ethernet controller on bank 4, as the mini2440 wires it: a 16-bit bus, the CMD pin
// on address bit 2 (0x20000300 takes a register index, 0x20000304 the data; the chip answers
// anywhere in the bank), the INT pin on GPF7 (EINT7).
//
// Modelled: the registers the chip's drivers use (NCR with its self-clearing reset, NSR, TCR,
// RCR, RSR, ROCR, EPCR/EPAR/EPDR for the internal PHY and the EEPROM, PAR, MAR, GPR's PHY power
// down, the SRAM pointers, VID/PID/CHIPR, the checksum registers, ISR/IMR, the memory commands);
// the 16 KB SRAM with TX (0x0000-0x0BFF) and RX (0x0C00-0x3FFF) rings, the pointers' auto return;
// transmission of a TXPL-byte frame in its wire time at the link's speed (TX1END/TX2END in turn,
// ISR.PTS); the IP, TCP and UDP checksums inserted on transmit and checked on receive; receive
// by the address filter (own address, multicast hash, broadcast through it, promiscuous, all
// multicast), a frame stored as the chip stores it (ready byte, status, length with the FCS,
// data, FCS) once it has crossed the wire, and a frame that does not fit the free RX SRAM
// dropped and counted in ROCR (ISR.ROS); the PHY's registers with link status, auto-negotiation
// at 100 Mbit/s full duplex or the speed BMCR forces; a link change in ISR.LNKCHG; the EEPROM
// (64 words, the MAC address in words 0-2). The cable side is a bounded queue of frames waiting
// for the wire, so memory stays bounded whatever a host sends.
// Not modelled: the 8- and 32-bit bus modes, flow control and pause frames, wake-on-LAN, the
// general-purpose pins other than the PHY's power, and collisions (the link is full duplex).
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "sim/scheduler.hpp"
#include "soc/device.hpp"

namespace vboard {

class Dm9000 : public Device {
 public:
  using Mac = std::array<std::uint8_t, 6>;
  static constexpr unsigned kSramSize = 0x4000, kRxStart = 0x0C00;
  static constexpr std::size_t kCableQueue = 64;  // frames the link partner holds for the wire
  // The two bus addresses the driver uses, as offsets in bank 4.
  static constexpr std::uint32_t kIndexPort = 0x300, kDataPort = 0x304;
  static constexpr Register kPorts[] = {
      {.offset = kIndexPort, .name = "INDEX", .sizes = Sizes::Any},
      {.offset = kDataPort, .name = "DATA", .sizes = Sizes::Any},
  };

  // The registers, by the chip's index.
  enum Index : std::uint8_t {
    NCR = 0x00,
    NSR = 0x01,
    TCR = 0x02,
    TSR1 = 0x03,
    TSR2 = 0x04,
    RCR = 0x05,
    RSR = 0x06,
    ROCR = 0x07,
    BPTR = 0x08,
    FCTR = 0x09,
    FCR = 0x0A,
    EPCR = 0x0B,
    EPAR = 0x0C,
    EPDRL = 0x0D,
    EPDRH = 0x0E,
    WCR = 0x0F,
    PAR = 0x10,
    MAR = 0x16,
    GPCR = 0x1E,
    GPR = 0x1F,
    TRPAL = 0x22,
    TRPAH = 0x23,
    RWPAL = 0x24,
    RWPAH = 0x25,
    VIDL = 0x28,
    VIDH = 0x29,
    PIDL = 0x2A,
    PIDH = 0x2B,
    CHIPR = 0x2C,
    TCCR = 0x31,
    RCSR = 0x32,
    INTCR = 0x39,
    MRCMDX = 0xF0,
    MRCMDX1 = 0xF1,
    MRCMD = 0xF2,
    MRRL = 0xF4,
    MRRH = 0xF5,
    MWCMDX = 0xF6,
    MWCMD = 0xF8,
    MWRL = 0xFA,
    MWRH = 0xFB,
    TXPLL = 0xFC,
    TXPLH = 0xFD,
    ISR = 0xFE,
    IMR = 0xFF,
  };

  Dm9000(Scheduler& scheduler, Diagnostics& diagnostics, const Mac& eeprom_mac);

  void reset() override;  // power-on: the EEPROM's address in PAR, the PHY powered down
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  std::string register_name(std::uint32_t offset) const override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;

  // The cable: plugged in (a link partner that negotiates 100 Mbit/s full duplex) or not.
  void set_cable(bool plugged);
  // A frame from the link partner (without FCS): it crosses the wire after the ones before it and
  // is then received. Beyond kCableQueue waiting frames it is dropped (cable_drops()).
  void arrive(std::span<const std::uint8_t> frame);
  // Each frame the chip has put on the wire (without FCS), when its last bit left.
  std::function<void(std::span<const std::uint8_t>)> on_transmit;
  // The INT pin's level (active high as after reset).
  std::function<void(bool)> on_interrupt;
  bool interrupt_level() const { return interrupt_level_; }

  std::uint64_t rx_overflow_drops() const { return rx_overflow_drops_; }
  std::uint64_t cable_drops() const { return cable_drops_; }
  bool link_up() const { return cable_ && !(regs_[GPR] & 1); }
  const std::array<std::uint8_t, kSramSize>& sram() const { return sram_; }

 private:
  std::uint8_t read_register(std::uint8_t index);
  std::uint8_t peek_register(std::uint8_t index) const;
  void write_register(std::uint8_t index, std::uint8_t value);
  std::uint16_t memory_read(bool increment);
  void memory_write(std::uint16_t value, bool increment);
  void soft_reset();
  void start_transmit();
  void transmitted();
  void wire_next();
  void receive(const std::vector<std::uint8_t>& frame);
  bool accepts(std::span<const std::uint8_t> frame) const;
  void eeprom_phy_command(std::uint8_t epcr);
  std::uint16_t phy_read(unsigned reg) const;
  void phy_write(unsigned reg, std::uint16_t value);
  void link_changed();
  void update_interrupt();
  Picos wire_time(std::size_t frame_bytes) const;
  std::uint16_t pointer(std::uint8_t low) const { return static_cast<std::uint16_t>(regs_[low] | regs_[low + 1] << 8); }
  void set_pointer(std::uint8_t low, unsigned value);

  Scheduler& scheduler_;
  std::array<std::uint8_t, 256> regs_{};
  std::array<std::uint8_t, kSramSize> sram_{};
  std::array<std::uint16_t, 64> eeprom_{};
  std::array<std::uint16_t, 32> phy_{};
  std::uint8_t index_ = 0;
  bool cable_ = false;
  bool interrupt_level_ = false;
  bool tx_busy_ = false;
  unsigned tx_count_ = 0;  // frames sent: TX1END and TX2END in turn
  std::vector<std::uint8_t> tx_frame_;
  Scheduler::EventId tx_event_ = 0, reset_event_ = 0, wire_event_ = 0;
  Picos epcr_busy_until_ = 0;
  std::deque<std::vector<std::uint8_t>> cable_queue_;  // the first is on the wire
  std::uint64_t rx_overflow_drops_ = 0, cable_drops_ = 0;
  bool last_link_ = false;
};

}  // namespace vboard
