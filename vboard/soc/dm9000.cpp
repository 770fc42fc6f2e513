/*
 * Models an Ethernet controller reached through an index port and a data port, with packet memory
 * split at kRxStart into a transmit area and a receive ring. To send, the driver fills the
 * transmit area through memory_write(); start_transmit() copies the frame out and transmitted()
 * reports it after its time on the wire. Incoming frames go from arrive() through a queue and
 * wire_next() to receive(), which filters them and writes them to the ring for memory_read(). Both
 * directions set ISR bits, and update_interrupt() derives the interrupt line from ISR, IMR and
 * INTCR.
 */
#include "soc/dm9000.hpp"

#include <algorithm>

#include "sim/format.hpp"

namespace vboard {

namespace {

constexpr std::uint8_t kNcrReset = 0x01;
constexpr std::uint8_t kNsrRxOverflow = 0x02, kNsrTx1End = 0x04, kNsrTx2End = 0x08, kNsrWakeStatus = 0x20,
                       kNsrLink = 0x40, kNsrSpeed10 = 0x80;
constexpr std::uint8_t kTcrTxRequest = 0x01;
constexpr std::uint8_t kRcrEnable = 0x01, kRcrPromiscuous = 0x02, kRcrAllMulticast = 0x08;
constexpr std::uint8_t kRsrMulticast = 0x40;
constexpr std::uint8_t kEpcrBusy = 0x01, kEpcrWrite = 0x02, kEpcrRead = 0x04, kEpcrPhy = 0x08, kEpcrWriteEnable = 0x10,
                       kEpcrReload = 0x20;
constexpr std::uint8_t kTccrIp = 0x01, kTccrTcp = 0x02, kTccrUdp = 0x04;
constexpr std::uint8_t kRcsrEnable = 0x02;
constexpr std::uint8_t kIsrReceived = 0x01, kIsrTransmitted = 0x02, kIsrOverflow = 0x04, kIsrCounterOverflow = 0x08,
                       kIsrLinkChange = 0x20, kIsrStatusBits = 0x3F;
constexpr std::uint8_t kImrAutoReturn = 0x80;
constexpr std::uint8_t kIntcrActiveLow = 0x01;
constexpr unsigned kPhyAddress = 1;
constexpr unsigned kBmcr = 0, kBmsr = 1, kAnlpar = 5;
constexpr std::uint16_t kBmcrReset = 0x8000, kBmcrSpeed100 = 0x2000, kBmcrAutoNegotiate = 0x1000;
constexpr std::uint16_t kBmsrLink = 0x0004, kBmsrNegotiated = 0x0020;
constexpr Picos kResetTime = 10 * kPicosPerMicro;  // NCR.RST clears itself
constexpr Picos kPhyAccessTime = 5 * kPicosPerMicro, kEepromAccessTime = 100 * kPicosPerMicro;
// Lengths without the 4-byte FCS: 60 is Ethernet's 64-byte minimum less the FCS.
constexpr std::size_t kMinFrame = 60, kMaxFrame = 1536;

// The PHY's registers after a reset: auto-negotiation on, advertising 10/100 half and full duplex.
constexpr std::array<std::uint16_t, 32> kPhyReset = [] {
  std::array<std::uint16_t, 32> r{};
  r[0] = kBmcrSpeed100 | kBmcrAutoNegotiate | 0x0100;
  r[1] = 0x7849;
  r[2] = 0x0181;
  r[3] = 0xB8B1;
  r[4] = 0x01E1;
  r[16] = 0x0410;
  r[17] = 0x8010;
  return r;
}();

// The reflected Ethernet CRC without the final inversion: receive() inverts it to make an FCS,
// while accepts() takes its low bits as they are.
std::uint32_t crc32_le(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

// The one's-complement sum of 16-bit big-endian words, folded.
std::uint32_t add_words(std::uint32_t sum, std::span<const std::uint8_t> data) {
  // An odd last byte counts as the high half of a word padded with zero, so when sums are chained
  // only the last span may have an odd length. Carries gather in the upper 16 bits until fold(); a
  // frame of 1536 bytes cannot overflow them.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (data.size() % 2) sum += static_cast<std::uint32_t>(data.back() << 8);
  return sum;
}
// Adds the carries back in and complements. Data that includes its own correct checksum folds to
// 0: 0x1FFFE becomes 0xFFFF, whose complement is 0.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 packet in an Ethernet frame: where its header and its payload lie.
struct Ipv4 {
  // Offsets into the frame. end comes from the IP total length, so Ethernet padding after the
  // packet is left out of the checksums.
  std::size_t header = 14, header_length = 0, end = 0;
  std::uint8_t protocol = 0;
};
// False for frames whose checksums cannot be worked out here; ip may be partly filled then and
// must not be used. 34 bytes are the 14 of Ethernet plus the shortest IPv4 header.
bool ipv4_in(std::span<const std::uint8_t> frame, Ipv4& ip) {
  if (frame.size() < 34 || frame[12] != 0x08 || frame[13] != 0x00 || frame[14] >> 4 != 4) return false;
  ip.header_length = (frame[14] & 0xFu) * 4u;
  ip.end = ip.header + static_cast<std::size_t>(frame[16] << 8 | frame[17]);
  ip.protocol = frame[23];
  // Takes in the more-fragments bit and the 13-bit offset but not don't-fragment (0x40). A
  // fragment holds part of the data that its transport checksum covers.
  const bool fragment = (frame[20] & 0x3F) != 0 || frame[21] != 0;
  return ip.header_length >= 20 && ip.end <= frame.size() && ip.end >= ip.header + ip.header_length && !fragment;
}
// The TCP or UDP checksum of the packet with its own checksum field counted as `field`.
std::uint16_t transport_checksum(std::span<const std::uint8_t> frame, const Ipv4& ip) {
  // The checksum field is summed as it stands: the sender zeroes it first to get the value to
  // store, the receiver leaves it and expects 0.
  const std::size_t start = ip.header + ip.header_length, length = ip.end - start;
  std::uint32_t sum = add_words(0, frame.subspan(ip.header + 12, 8));  // source and destination
  sum += ip.protocol + static_cast<std::uint32_t>(length);
  return fold(add_words(sum, frame.subspan(start, length)));
}
// The field lies 16 bytes into a TCP header and 6 into a UDP one. Any other protocol also gets 6,
// so callers test the protocol first.
std::size_t checksum_offset(const Ipv4& ip) { return ip.header + ip.header_length + (ip.protocol == 6 ? 16 : 6); }

}  // namespace

Dm9000::Dm9000(Scheduler& scheduler, Diagnostics& diagnostics, const Mac& eeprom_mac)
    : Device("DM9000", diagnostics), scheduler_(scheduler) {
  // Two address bytes per word, the first in the low half: 0x12, 0x34 are stored as 0x3412.
  // reset() and the EPCR reload unpack them the same way.
  for (unsigned i = 0; i < 3; ++i)
    eeprom_[i] = static_cast<std::uint16_t>(eeprom_mac[2 * i] | eeprom_mac[2 * i + 1] << 8);
  eeprom_[3] = 0x0000;  // auto-load control: nothing beyond the address
  eeprom_[4] = 0x0A46;  // vendor and product IDs, as the chip's own registers read
  eeprom_[5] = 0x9000;
  reset();
}

// Leaves the cable state and the EEPROM alone, so words the guest wrote to the EEPROM survive. The
// address, GPCR and GPR are set before soft_reset(), which carries them over.
void Dm9000::reset() {
  scheduler_.cancel(tx_event_);
  scheduler_.cancel(reset_event_);
  scheduler_.cancel(wire_event_);
  tx_event_ = reset_event_ = wire_event_ = 0;
  cable_queue_.clear();
  regs_.fill(0);
  regs_[GPCR] = 0x01;
  regs_[GPR] = 0x01;  // the internal PHY powered down until the driver clears it
  for (unsigned i = 0; i < 6; ++i) regs_[PAR + i] = static_cast<std::uint8_t>(eeprom_[i / 2] >> (8 * (i % 2)));
  phy_ = kPhyReset;
  index_ = 0;
  soft_reset();
  // Takes the present link as known, so the reset itself raises no link-change interrupt.
  last_link_ = link_up();
  interrupt_level_ = false;
  update_interrupt();
}

// What NCR.RST resets: the MAC's registers and pointers; the address, the multicast filter, the
// general-purpose pins and the PHY stay.
void Dm9000::soft_reset() {
  std::array<std::uint8_t, 16> kept{};
  std::copy_n(regs_.begin() + PAR, 16, kept.begin());
  const std::uint8_t gpcr = regs_[GPCR], gpr = regs_[GPR];
  regs_.fill(0);
  std::copy_n(kept.begin(), 16, regs_.begin() + PAR);
  regs_[GPCR] = gpcr;
  regs_[GPR] = gpr;
  regs_[BPTR] = 0x37;
  regs_[FCTR] = 0x38;
  regs_[VIDL] = 0x46;
  regs_[VIDH] = 0x0A;
  regs_[PIDL] = 0x00;
  regs_[PIDH] = 0x90;
  regs_[CHIPR] = 0x19;  // DM9000A
  // Equal read and write pointers mean an empty receive ring.
  set_pointer(MRRL, kRxStart);
  set_pointer(RWPAL, kRxStart);
  // A frame being sent is abandoned: transmitted() will not run for it, so no end flag or
  // interrupt follows.
  scheduler_.cancel(tx_event_);
  tx_event_ = 0;
  tx_busy_ = false;
  tx_count_ = 0;
  epcr_busy_until_ = 0;
}

// Each pointer is a register pair with the low byte at the lower index.
void Dm9000::set_pointer(std::uint8_t low, unsigned value) {
  regs_[low] = static_cast<std::uint8_t>(value);
  regs_[low + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::string Dm9000::register_name(std::uint32_t offset) const { return offset & 4 ? "DATA" : "INDEX"; }

std::uint32_t Dm9000::read(std::uint32_t offset, unsigned size) {
  if (size == 4)  // two cycles on the 16-bit bus
    return read(offset, 2) | read(offset + 2, 2) << 16;
  if (!(offset & 4)) return index_;
  // Only MRCMD moves the read pointer; the other two let a driver look at the next word and leave
  // it in place.
  if (index_ == MRCMDX || index_ == MRCMDX1 || index_ == MRCMD) return memory_read(index_ == MRCMD);
  return read_register(index_);
}

std::uint32_t Dm9000::peek(std::uint32_t offset, unsigned size) const {
  if (!(offset & 4)) return index_;
  if (index_ == MRCMDX || index_ == MRCMDX1 || index_ == MRCMD) {
    // Bit 0 is dropped because the memory is accessed in 16-bit words; the mask needs kSramSize to
    // be a power of two.
    const unsigned at = pointer(MRRL) & (kSramSize - 2);
    const std::uint32_t word = pointer(MRRL) == pointer(RWPAL) && at >= kRxStart ? 0u : sram_[at] | sram_[at + 1] << 8;
    return size == 4 ? word | word << 16 : word;
  }
  return peek_register(index_);
}

void Dm9000::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  // Two 16-bit cycles, low half first. Through MWCMD each one stores a word and moves the pointer.
  if (size == 4) {
    write(offset, 2, value & 0xFFFF);
    write(offset + 2, 2, value >> 16);
    return;
  }
  if (!(offset & 4)) {
    index_ = static_cast<std::uint8_t>(value);
    return;
  }
  if (index_ == MWCMD || index_ == MWCMDX) {
    memory_write(static_cast<std::uint16_t>(value), index_ == MWCMD);
    return;
  }
  // Registers are one byte wide, so the upper half of a 16-bit write is dropped.
  write_register(index_, static_cast<std::uint8_t>(value));
}

std::uint8_t Dm9000::peek_register(std::uint8_t index) const {
  switch (index) {
    case NSR: {
      // The link and speed bits are worked out at each read from the current link and PHY state;
      // only the four event flags come from the stored register.
      std::uint8_t nsr = regs_[NSR] & (kNsrRxOverflow | kNsrTx1End | kNsrTx2End | kNsrWakeStatus);
      if (link_up()) nsr |= kNsrLink;
      if (!(phy_[kBmcr] & (kBmcrSpeed100 | kBmcrAutoNegotiate))) nsr |= kNsrSpeed10;
      return nsr;
    }
    case NCR: return regs_[NCR] | (phy_[kBmcr] & 0x0100 || phy_[kBmcr] & kBmcrAutoNegotiate ? 0x08 : 0);  // FDX
    // Busy is a comparison with board time, so it ends without a scheduled event.
    case EPCR: return static_cast<std::uint8_t>((regs_[EPCR] & ~kEpcrBusy) | (scheduler_.now() < epcr_busy_until_));
    case ISR: return regs_[ISR] & kIsrStatusBits;  // bits 7:6 read 0: the 16-bit bus
    default: return regs_[index];
  }
}

std::uint8_t Dm9000::read_register(std::uint8_t index) {
  // Taken before the clearing below, so the reader still sees the count or flag it clears.
  const std::uint8_t value = peek_register(index);
  if (index == ROCR) regs_[ROCR] = 0;               // read clears the overflow counter
  if (index == NSR) regs_[NSR] &= ~kNsrRxOverflow;  // and the overflow flag
  return value;
}

void Dm9000::write_register(std::uint8_t index, std::uint8_t value) {
  switch (index) {
    case NCR:
      regs_[NCR] = value & 0x7E;
      if (value & kNcrReset) {
        soft_reset();
        // soft_reset() has just zeroed NCR, so it is written again: RST reads 1 until the event
        // below clears it.
        regs_[NCR] = kNcrReset | (value & 0x06);
        reset_event_ = scheduler_.after(kResetTime, [this] {
          reset_event_ = 0;
          regs_[NCR] &= ~kNcrReset;
        });
        // The reset cleared ISR, IMR and INTCR, so the line may have to change.
        update_interrupt();
      }
      return;
    // Writing 1 clears a flag. The receive overflow flag is not in the mask; a read clears that
    // one.
    case NSR: regs_[NSR] &= ~(value & (kNsrTx1End | kNsrTx2End | kNsrWakeStatus)); return;
    case TCR:
      // A pending TXREQ is kept: writing 0 does not cancel the frame being sent.
      regs_[TCR] = (regs_[TCR] & kTcrTxRequest) | (value & ~kTcrTxRequest);
      if (value & kTcrTxRequest) start_transmit();
      return;
    case EPCR: eeprom_phy_command(value); return;
    case GPR: {
      regs_[GPR] = value;
      link_changed();
      return;
    }
    case ISR:
      // Writing 1 clears a bit; bits written 0 stay pending.
      regs_[ISR] &= ~(value & kIsrStatusBits);
      update_interrupt();
      return;
    case IMR:
    case INTCR:
      // A new mask or polarity can move the line with no new event, as when IMR enables a bit
      // already pending in ISR.
      regs_[index] = value;
      update_interrupt();
      return;
    case TSR1:
    case TSR2:
    case RSR:
    case ROCR:
    case TRPAL:
    case TRPAH:
    case RWPAL:
    case RWPAH:
    case VIDL:
    case VIDH:
    case PIDL:
    case PIDH:
    case CHIPR:
      mistake("write of " + hex(value, 2) + " to the read-only register " + hex(index, 2) + ": ignored");
      return;
    default: regs_[index] = value; return;
  }
}

std::uint16_t Dm9000::memory_read(bool increment) {
  const unsigned at = pointer(MRRL);
  // At the write pointer the memory may hold bytes of an old frame. Returning 0 keeps a polling
  // driver from taking them for a ready frame.
  if (at == pointer(RWPAL) && at >= kRxStart && index_ != MRCMD) return 0;  // no frame waiting there
  const unsigned even = at & (kSramSize - 2);
  const std::uint16_t word = static_cast<std::uint16_t>(sram_[even] | sram_[even + 1] << 8);
  if (increment) {
    unsigned next = at + 2;
    // Past the last byte the pointer returns to the start of the receive ring with auto-return
    // set, otherwise to address 0.
    if (next >= kSramSize) next = regs_[IMR] & kImrAutoReturn ? kRxStart + (next - kSramSize) : next - kSramSize;
    set_pointer(MRRL, next);
  }
  return word;
}

void Dm9000::memory_write(std::uint16_t value, bool increment) {
  const unsigned at = pointer(MWRL) & (kSramSize - 2);
  sram_[at] = static_cast<std::uint8_t>(value);
  sram_[at + 1] = static_cast<std::uint8_t>(value >> 8);
  if (!increment) return;
  unsigned next = at + 2;
  // With auto-return a driver can write frames one after another and wrap inside the transmit
  // area; without it the pointer runs on into the receive ring and wraps at the end of the memory.
  if (regs_[IMR] & kImrAutoReturn && next == kRxStart) next = 0;  // within the TX SRAM
  set_pointer(MWRL, next % kSramSize);
}

// A byte takes 80 ns at 100 Mbit/s and 800 ns at 10. A 60-byte frame counts as 8 + 60 + 4 + 12 =
// 84 bytes, or 6.72 us at the higher speed.
Picos Dm9000::wire_time(std::size_t frame_bytes) const {
  // Preamble and start delimiter, the frame padded to the minimum, its FCS, the interframe gap.
  const std::size_t bytes = 8 + std::max(frame_bytes, kMinFrame) + 4 + 12;
  const bool ten = !(phy_[kBmcr] & (kBmcrSpeed100 | kBmcrAutoNegotiate));
  return static_cast<Picos>(bytes) * (ten ? 800 : 80) * kPicosPerNano;
}

void Dm9000::start_transmit() {
  if (tx_busy_) {
    mistake("TCR.TXREQ set while a frame is still being sent: ignored");
    return;
  }
  const std::size_t length = pointer(TXPLL);
  // A refused length leaves TXREQ clear and schedules nothing, so no transmit interrupt follows.
  if (length == 0 || length > kMaxFrame || length > kRxStart) {
    mistake("TXPL of " + std::to_string(length) + " bytes: no frame sent");
    return;
  }
  regs_[TCR] |= kTcrTxRequest;
  tx_frame_.resize(length);
  const unsigned start = pointer(TRPAL);
  // The frame is copied at the request, so the driver may load the next one while this one is on
  // the wire. The copy wraps at the end of the transmit area.
  for (std::size_t i = 0; i < length; ++i) tx_frame_[i] = sram_[(start + i) % kRxStart];
  Ipv4 ip;
  // Checksums are filled into the copy; the packet memory keeps what the driver wrote.
  if (regs_[TCCR] && ipv4_in(tx_frame_, ip)) {
    if (regs_[TCCR] & kTccrIp) {
      // The field must count as zero while its own checksum is worked out.
      tx_frame_[ip.header + 10] = tx_frame_[ip.header + 11] = 0;
      const std::uint16_t sum = fold(add_words(0, std::span(tx_frame_).subspan(ip.header, ip.header_length)));
      tx_frame_[ip.header + 10] = static_cast<std::uint8_t>(sum >> 8);
      tx_frame_[ip.header + 11] = static_cast<std::uint8_t>(sum);
    }
    if ((ip.protocol == 6 && regs_[TCCR] & kTccrTcp) || (ip.protocol == 17 && regs_[TCCR] & kTccrUdp)) {
      const std::size_t field = checksum_offset(ip);
      // A segment too short to hold the field is sent unchanged.
      if (field + 2 <= ip.end) {
        tx_frame_[field] = tx_frame_[field + 1] = 0;
        std::uint16_t sum = transport_checksum(tx_frame_, ip);
        // In UDP a zero field means that no checksum was made, so a computed 0 is sent as its
        // equal, 0xFFFF.
        if (ip.protocol == 17 && sum == 0) sum = 0xFFFF;
        tx_frame_[field] = static_cast<std::uint8_t>(sum >> 8);
        tx_frame_[field + 1] = static_cast<std::uint8_t>(sum);
      }
    }
  }
  tx_busy_ = true;
  tx_event_ = scheduler_.after(wire_time(length), [this] { transmitted(); });
}

void Dm9000::transmitted() {
  tx_event_ = 0;
  tx_busy_ = false;
  // Frames start on even addresses because memory is written in words: after a 61-byte frame the
  // next one starts 62 bytes on, wrapping at the end of the transmit area.
  const unsigned next = (pointer(TRPAL) + ((tx_frame_.size() + 1) & ~std::size_t{1})) % kRxStart;
  set_pointer(TRPAL, next);
  regs_[TCR] &= ~kTcrTxRequest;
  // The two end flags alternate: the first frame after a soft reset sets TX1END, the second
  // TX2END.
  regs_[NSR] |= tx_count_++ % 2 == 0 ? kNsrTx1End : kNsrTx2End;
  regs_[ISR] |= kIsrTransmitted;
  update_interrupt();
  // Comes last, when the transmitter is idle again and its flags are set. With no link the frame
  // is lost, yet the driver still sees it completed.
  if (link_up() && on_transmit) on_transmit(tx_frame_);
}

void Dm9000::set_cable(bool plugged) {
  cable_ = plugged;
  // Done here as well because link_changed() returns early when the link was already down.
  if (!plugged) {
    cable_queue_.clear();
    scheduler_.cancel(wire_event_);
    wire_event_ = 0;
  }
  link_changed();
}

void Dm9000::arrive(std::span<const std::uint8_t> frame) {
  if (!link_up()) return;  // no link partner hears nothing: the frame never reaches the wire
  if (cable_queue_.size() >= kCableQueue || frame.size() > kMaxFrame) {
    ++cable_drops_;
    return;
  }
  cable_queue_.emplace_back(frame.begin(), frame.end());
  // Only a frame that finds the queue empty starts the timer; wire_next() sets it for those
  // behind, so frames arrive one after another, each after its own wire time.
  if (cable_queue_.size() == 1) wire_event_ = scheduler_.after(wire_time(frame.size()), [this] { wire_next(); });
}

void Dm9000::wire_next() {
  wire_event_ = 0;
  std::vector<std::uint8_t> frame = std::move(cable_queue_.front());
  cable_queue_.pop_front();
  // Set before receive(), which can reach on_interrupt: a frame arriving from that callback would
  // otherwise start a second timer for the same queue.
  if (!cable_queue_.empty())
    wire_event_ = scheduler_.after(wire_time(cable_queue_.front().size()), [this] { wire_next(); });
  receive(frame);
}

bool Dm9000::accepts(std::span<const std::uint8_t> frame) const {
  if (regs_[RCR] & kRcrPromiscuous) return true;
  // Reads six bytes of the frame; receive() has already turned away anything shorter than 14.
  if (std::equal(frame.begin(), frame.begin() + 6, regs_.begin() + PAR)) return true;
  if (!(frame[0] & 1)) return false;
  if (regs_[RCR] & kRcrAllMulticast) return true;
  // The low six CRC bits pick one of 64 filter bits. The broadcast address gives 63, which is bit
  // 7 of MAR + 7, so a driver has to set that bit to hear broadcasts.
  const unsigned hash = crc32_le(frame.first(6)) & 0x3F;  // broadcast goes through the hash too
  return regs_[MAR + hash / 8] >> (hash % 8) & 1;
}

void Dm9000::receive(const std::vector<std::uint8_t>& arrived) {
  if (!(regs_[RCR] & kRcrEnable) || arrived.size() < 14 || !accepts(arrived)) return;
  std::vector<std::uint8_t> frame = arrived;
  if (frame.size() < kMinFrame) frame.resize(kMinFrame, 0);  // the sender's padding
  // The FCS is the inverted CRC over the padded frame, appended low byte first, and is stored with
  // the frame.
  const std::uint32_t fcs = ~crc32_le(frame);
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));

  std::uint8_t ready = 0x01;
  Ipv4 ip;
  // Checked on the frame as it arrived, before padding and FCS.
  if (regs_[RCSR] & kRcsrEnable && ipv4_in(arrived, ip)) {
    ready |= 0x04;
    if (fold(add_words(0, std::span(arrived).subspan(ip.header, ip.header_length))) != 0) ready |= 0x20;
    const bool tcp = ip.protocol == 6, udp = ip.protocol == 17;
    if ((tcp || udp) && checksum_offset(ip) + 2 <= ip.end) {
      // A zero UDP field means the sender made no checksum, so it counts as good.
      const bool unused = udp && arrived[checksum_offset(ip)] == 0 && arrived[checksum_offset(ip) + 1] == 0;
      const bool good = unused || transport_checksum(arrived, ip) == 0;
      // 0x08 marks TCP and 0x10 UDP; 0x40 and 0x80 are their error bits, and 0x20 above is the IP
      // one. An intact TCP packet gives 0x01 + 0x04 + 0x08 = 0x0D.
      ready |= tcp ? (good ? 0x08 : 0x48) : (good ? 0x10 : 0x90);
    }
  }
  const std::uint8_t status = frame[0] & 1 ? kRsrMulticast : 0;
  // The 4-byte header plus the frame with its FCS, rounded up to even: a 61-byte frame takes 4 +
  // 65 = 69, so 70.
  const std::size_t stored = (4 + frame.size() + 1) & ~std::size_t{1};
  constexpr unsigned kRxSize = kSramSize - kRxStart;
  // The driver can point MRRL into the transmit area; clamping keeps the ring arithmetic in range.
  const unsigned write_at = pointer(RWPAL), read_at = std::clamp<unsigned>(pointer(MRRL), kRxStart, kSramSize - 1);
  const unsigned used = (write_at + kRxSize - read_at) % kRxSize;
  // The 2 spare bytes keep the write pointer from catching up with the read pointer, which would
  // make a full ring look empty.
  if (stored + 2 > kRxSize - used) {  // the chip drops what it cannot hold
    ++rx_overflow_drops_;
    const unsigned count = (regs_[ROCR] & 0x7F) + 1u;
    // Seven bits of count with bit 7 as a sticky overflow mark: the drop after 127 leaves 0x80 and
    // raises the counter-overflow interrupt as well.
    regs_[ROCR] = static_cast<std::uint8_t>((regs_[ROCR] & 0x80) | (count & 0x7F) | (count > 0x7F ? 0x80 : 0));
    if (count > 0x7F) regs_[ISR] |= kIsrCounterOverflow;
    regs_[NSR] |= kNsrRxOverflow;
    regs_[ISR] |= kIsrOverflow;
    update_interrupt();
    return;
  }
  // The length includes the FCS and goes low byte first. These four bytes precede the frame in the
  // ring, and the driver reads them to find where the next frame starts.
  const std::uint8_t header[4] = {ready, status, static_cast<std::uint8_t>(frame.size()),
                                  static_cast<std::uint8_t>(frame.size() >> 8)};
  unsigned at = write_at;
  const auto put = [&](std::uint8_t byte) {
    sram_[at] = byte;
    at = at + 1 == kSramSize ? kRxStart : at + 1;
  };
  for (std::uint8_t byte : header) put(byte);
  for (std::uint8_t byte : frame) put(byte);
  // Keeps the write pointer even for the next header.
  if (frame.size() % 2) put(0);
  set_pointer(RWPAL, at);
  regs_[RSR] = status;
  regs_[ISR] |= kIsrReceived;
  update_interrupt();
}

void Dm9000::eeprom_phy_command(std::uint8_t epcr) {
  // The command takes effect at once; only the busy flag, timed through epcr_busy_until_, makes
  // the driver wait.
  regs_[EPCR] = epcr & ~kEpcrBusy;
  const bool phy = epcr & kEpcrPhy;
  const unsigned address = regs_[EPAR] & 0x3F;
  if (epcr & kEpcrReload) {
    for (unsigned i = 0; i < 6; ++i) regs_[PAR + i] = static_cast<std::uint8_t>(eeprom_[i / 2] >> (8 * (i % 2)));
    epcr_busy_until_ = scheduler_.now() + kEepromAccessTime;
  }
  if (!(epcr & (kEpcrRead | kEpcrWrite))) return;
  // The top two bits of EPAR select the PHY, the low ones the register. A wrong address reads as
  // 0xFFFF and leaves the busy time as it was.
  if (phy && regs_[EPAR] >> 6 != kPhyAddress) {
    mistake("EPAR PHY address " + std::to_string(regs_[EPAR] >> 6) + ": the internal PHY answers at 1");
    regs_[EPDRL] = regs_[EPDRH] = 0xFF;
    return;
  }
  // Read wins when both command bits are set.
  if (epcr & kEpcrRead) {
    const std::uint16_t value = phy ? phy_read(regs_[EPAR] & 0x1F) : eeprom_[address];
    regs_[EPDRL] = static_cast<std::uint8_t>(value);
    regs_[EPDRH] = static_cast<std::uint8_t>(value >> 8);
  } else if (phy) {
    phy_write(regs_[EPAR] & 0x1F, static_cast<std::uint16_t>(regs_[EPDRL] | regs_[EPDRH] << 8));
  } else if (epcr & kEpcrWriteEnable) {
    eeprom_[address] = static_cast<std::uint16_t>(regs_[EPDRL] | regs_[EPDRH] << 8);
  } else {
    mistake("EEPROM write without EPCR.WEP: the EEPROM keeps its word");
  }
  epcr_busy_until_ = scheduler_.now() + (phy ? kPhyAccessTime : kEepromAccessTime);
}

std::uint16_t Dm9000::phy_read(unsigned reg) const {
  std::uint16_t value = phy_[reg];
  // Link and negotiation results are added at each read rather than stored, so they follow the
  // cable without updates to phy_.
  if (reg == kBmsr && link_up()) value |= kBmsrLink | (phy_[kBmcr] & kBmcrAutoNegotiate ? kBmsrNegotiated : 0);
  if (reg == kAnlpar && link_up() && phy_[kBmcr] & kBmcrAutoNegotiate) value = 0x45E1;  // partner: 10/100 both
  return value;
}

void Dm9000::phy_write(unsigned reg, std::uint16_t value) {
  if (reg == kBmcr && value & kBmcrReset) {
    // A PHY reset restores all 32 registers and ignores the other bits written; the reset bit is
    // not stored, so it reads back 0 at once.
    phy_ = kPhyReset;
  } else if (reg == kBmcr || reg == 4 || reg >= 16) {
    phy_[reg] = value & (reg == kBmcr ? ~kBmcrReset : 0xFFFF);
  }
  link_changed();
}

void Dm9000::link_changed() {
  // Called after anything that may move the link; comparing with the last known state raises one
  // interrupt per real change.
  if (link_up() == last_link_) return;
  last_link_ = link_up();
  regs_[ISR] |= kIsrLinkChange;
  // Frames still on the wire are lost with the link, and their timer with them.
  if (!last_link_) {
    cable_queue_.clear();
    scheduler_.cancel(wire_event_);
    wire_event_ = 0;
  }
  update_interrupt();
}

void Dm9000::update_interrupt() {
  const bool requested = (regs_[ISR] & regs_[IMR] & kIsrStatusBits) != 0;
  // INTCR bit 0 selects an active-low line, where the idle level is high. on_interrupt receives
  // the level of the line, not whether an interrupt is requested.
  const bool level = regs_[INTCR] & kIntcrActiveLow ? !requested : requested;
  if (level == interrupt_level_) return;
  interrupt_level_ = level;
  if (on_interrupt) on_interrupt(level);
}

// load() reads these fields back in the same order, so a new field has to be added to both at the
// same place.
void Dm9000::save(StateWriter& out) const {
  out.bytes(regs_.data(), regs_.size());
  out.bytes(sram_.data(), sram_.size());
  for (std::uint16_t w : eeprom_) out.u16(w);
  for (std::uint16_t w : phy_) out.u16(w);
  out.u8(index_);
  out.boolean(cable_);
  out.boolean(interrupt_level_);
  out.boolean(tx_busy_);
  out.u32(tx_count_);
  out.blob(tx_frame_);
  scheduler_.save_event(out, tx_event_);
  scheduler_.save_event(out, reset_event_);
  scheduler_.save_event(out, wire_event_);
  out.i64(epcr_busy_until_);
  out.u32(static_cast<std::uint32_t>(cable_queue_.size()));
  for (const auto& frame : cable_queue_) out.blob(frame);
  out.u64(rx_overflow_drops_);
  out.u64(cable_drops_);
  out.boolean(last_link_);
}

void Dm9000::load(StateReader& in) {
  for (std::uint8_t& r : regs_) r = in.u8();
  for (std::uint8_t& b : sram_) b = in.u8();
  for (std::uint16_t& w : eeprom_) w = in.u16();
  for (std::uint16_t& w : phy_) w = in.u16();
  index_ = in.u8();
  cable_ = in.boolean();
  interrupt_level_ = in.boolean();
  tx_busy_ = in.boolean();
  tx_count_ = in.u32();
  tx_frame_ = in.blob(kMaxFrame);
  tx_event_ = scheduler_.load_event(in, [this] { transmitted(); });
  // Must do the same as the callback in write_register(), since a snapshot can be taken while RST
  // is still set.
  reset_event_ = scheduler_.load_event(in, [this] {
    reset_event_ = 0;
    regs_[NCR] &= ~kNcrReset;
  });
  wire_event_ = scheduler_.load_event(in, [this] { wire_next(); });
  epcr_busy_until_ = in.i64();
  cable_queue_.clear();
  const std::uint32_t frames = in.u32();
  // The limits match those of arrive(), which queues at most kCableQueue frames of up to kMaxFrame
  // bytes.
  for (std::uint32_t i = 0; i < frames && i < kCableQueue; ++i) cable_queue_.push_back(in.blob(kMaxFrame));
  rx_overflow_drops_ = in.u64();
  cable_drops_ = in.u64();
  last_link_ = in.boolean();
}

}  // namespace vboard
