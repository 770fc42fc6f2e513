/*
 * Models a USB device controller between two sides: CPU accesses to its registers, and
 * transactions from the host. They meet in the endpoints' FIFOs and status bits. A packet from the
 * host fills a FIFO, sets the packet-ready bit and raises an interrupt; the CPU reads it and
 * clears the bit. For the other direction the CPU fills the FIFO and sets the ready bit, and the
 * next IN token takes the data and clears it. Until the side in charge has done its part, the host
 * gets a NAK.
 */
#include "soc/usb_device_controller.hpp"

#include <algorithm>

#include "sim/format.hpp"

namespace vboard {
namespace {

constexpr std::uint32_t kEpInterrupts = 0x1F;
// What a written 0 clears in IN_CSR1 / OUT_CSR1 (the other bits the controller sets are kept).
constexpr std::uint8_t kInCsr1ClearedByZero = in_csr1::SENT_STALL.mask() | in_csr1::UNDER_RUN.mask();
constexpr std::uint8_t kOutCsr1ClearedByZero =
    out_csr1::SENT_STALL.mask() | out_csr1::OVER_RUN.mask() | out_csr1::OUT_PKT_RDY.mask();

// Gives the offset back if it is the DMA control register of endpoints 1 to 4, else 0, which the
// caller takes as "none".
std::uint32_t dma_con_of(std::uint32_t offset) {
  for (std::uint32_t base : {UsbDeviceController::EP1_DMA_CON, UsbDeviceController::EP2_DMA_CON,
                             UsbDeviceController::EP3_DMA_CON, UsbDeviceController::EP4_DMA_CON})
    if (offset == base) return base;
  return 0;
}

}  // namespace

UsbDeviceController::UsbDeviceController(InterruptRequests& interrupts, Diagnostics& diagnostics)
    : RegisterBlock("USB device controller", diagnostics, kRegisters), interrupts_(interrupts) {
  reset();
}

void UsbDeviceController::reset() {
  reset_registers();
  reset_endpoints();
  address_ = 0;
  control_transfer_ = false;
  status_out_ = false;
  // The line drops without a new request; a source that becomes active after the reset counts as a
  // rising edge again.
  line_ = false;
  dma_reported_ = false;
}

void UsbDeviceController::reset_endpoints() { endpoints_ = {}; }

void UsbDeviceController::save(StateWriter& out) const {
  // load() reads in this same order, with the five register bytes ahead of the FIFO for each
  // endpoint.
  save_registers(out);
  for (const Endpoint& ep : endpoints_) {
    for (std::uint8_t v : {ep.maxp, ep.csr1, ep.in_csr2, ep.out_csr1, ep.out_csr2}) out.u8(v);
    out.blob(ep.fifo);
  }
  out.u32(address_);
  out.boolean(control_transfer_);
  out.boolean(status_out_);
  out.boolean(line_);
  out.boolean(dma_reported_);
}

void UsbDeviceController::load(StateReader& in) {
  load_registers(in);
  for (unsigned n = 0; n < kEndpoints; ++n) {
    Endpoint& ep = endpoints_[n];
    for (std::uint8_t* v : {&ep.maxp, &ep.csr1, &ep.in_csr2, &ep.out_csr1, &ep.out_csr2}) *v = in.u8();
    // A CPU write masks MAXP to its field, so a wider value cannot come from a running controller.
    // The FIFO below is likewise limited to the endpoint's capacity.
    if (ep.maxp > maxp_reg::MAXP.mask()) in.fail("a MAXP value wider than its field");
    ep.fifo = in.blob(fifo_capacity(n));
  }
  address_ = in.below(128, "the function address");
  control_transfer_ = in.boolean();
  status_out_ = in.boolean();
  line_ = in.boolean();
  dma_reported_ = in.boolean();
}

bool UsbDeviceController::interrupt_asserted() const {
  // Resume cannot be masked: its enable bit is forced on, so a pending RESUME_INT asserts the
  // interrupt even with USB_INT_EN_REG at 0.
  const std::uint32_t usb_enabled = value(USB_INT_EN_REG) | usb_int_reg::RESUME_INT.mask();
  return (value(EP_INT_REG) & value(EP_INT_EN_REG) & kEpInterrupts) != 0 || (value(USB_INT_REG) & usb_enabled) != 0;
}

void UsbDeviceController::update_interrupt() {
  const bool level = interrupt_asserted();
  // A request is made on the rising edge alone. A second source that becomes pending while the
  // line is high makes no new one; interrupt_cleared() covers that case.
  if (level && !line_) interrupts_.request(INT_USBD);
  line_ = level;
}

void UsbDeviceController::interrupt_cleared(std::uint32_t sources) {
  // If a source is still pending when the request is cleared, it is made again. Without this the
  // line would stay high with no further edge, and the remaining source would go unnoticed.
  if ((sources >> INT_USBD & 1u) && line_) interrupts_.request(INT_USBD);
}

void UsbDeviceController::endpoint_interrupt(unsigned endpoint) {
  set_value(EP_INT_REG, value(EP_INT_REG) | 1u << endpoint);
  update_interrupt();
}

void UsbDeviceController::usb_interrupt(const Field& source) {
  set_value(USB_INT_REG, value(USB_INT_REG) | source.mask());
  update_interrupt();
}

// The silent lookup for peek_register(), which must not report anything; indexed() is the one that
// reports a wrong INDEX_REG.
const UsbDeviceController::Endpoint* UsbDeviceController::selected() const {
  const std::uint32_t index = value(INDEX_REG);
  return index < kEndpoints ? &endpoints_[index] : nullptr;
}

UsbDeviceController::Endpoint* UsbDeviceController::indexed(std::uint32_t offset, bool is_write) {
  const std::uint32_t index = value(INDEX_REG);
  const char* what = is_write ? "write" : "read";
  if (index >= kEndpoints) {
    mistake(register_name(offset) + " " + what + " with INDEX_REG " + std::to_string(index) +
            ", which selects no endpoint (0-4): ignored");
    return nullptr;
  }
  // EP0 has a single status register, EP0_CSR, which covers both directions.
  if (index == 0 && (offset == IN_CSR2_REG || offset == OUT_CSR1_REG || offset == OUT_CSR2_REG)) {
    mistake(register_name(offset) + " " + what + " with INDEX_REG 0: EP0 has no such register: ignored");
    return nullptr;
  }
  return &endpoints_[index];
}

std::uint32_t UsbDeviceController::peek_register(std::uint32_t offset) const {
  const Endpoint* ep = selected();
  switch (offset) {
    case MAXP_REG: return ep ? ep->maxp : 0;
    case EP0_CSR: return ep ? ep->csr1 : 0;
    case IN_CSR2_REG: return ep && ep != &endpoints_[0] ? ep->in_csr2 : 0;
    case OUT_CSR1_REG: return ep && ep != &endpoints_[0] ? ep->out_csr1 : 0;
    case OUT_CSR2_REG: return ep && ep != &endpoints_[0] ? ep->out_csr2 : 0;
    case OUT_FIFO_CNT1_REG: return ep ? ep->fifo.size() & 0xFF : 0;
    case OUT_FIFO_CNT2_REG: return ep ? ep->fifo.size() >> 8 : 0;
    default: break;
  }
  // The FIFO registers lie 4 bytes apart and do not depend on INDEX_REG: EP0_FIFO_REG + 8 is
  // endpoint 2. A peek shows the oldest byte and leaves it in place.
  if (offset >= EP0_FIFO_REG && offset < EP0_FIFO_REG + 4 * kEndpoints) {
    const std::vector<std::uint8_t>& fifo = endpoints_[(offset - EP0_FIFO_REG) / 4].fifo;
    return fifo.empty() ? 0 : fifo.front();
  }
  return value(offset);
}

std::uint32_t UsbDeviceController::read_register(std::uint32_t offset) {
  switch (offset) {
    case MAXP_REG:
    case EP0_CSR:
    case IN_CSR2_REG:
    case OUT_CSR1_REG:
    case OUT_CSR2_REG:
    case OUT_FIFO_CNT1_REG:
    case OUT_FIFO_CNT2_REG:
      // Called for its check and its report; the value itself comes from peek_register(), as these
      // registers have no read side effects.
      if (indexed(offset, false) == nullptr) return 0;
      return peek_register(offset);
    default: break;
  }
  if (offset >= EP0_FIFO_REG && offset < EP0_FIFO_REG + 4 * kEndpoints) return read_fifo((offset - EP0_FIFO_REG) / 4);
  return value(offset);
}

void UsbDeviceController::write_register(std::uint32_t offset, std::uint32_t written) {
  const auto byte = static_cast<std::uint8_t>(written);
  if (offset >= EP0_FIFO_REG && offset < EP0_FIFO_REG + 4 * kEndpoints) {
    write_fifo((offset - EP0_FIFO_REG) / 4, byte);
    return;
  }
  switch (offset) {
    case FUNC_ADDR_REG:
      store(offset, written);
      // Without ADDR_UPDATE the address applies at once. With it, the old address stays in use
      // until status_stage_done(), so that the host can still finish the transfer that assigns the
      // new one.
      if (!func_addr_reg::ADDR_UPDATE.set_in(written)) address_ = func_addr_reg::FUNCTION_ADDR.of(written);
      return;
    case EP_INT_REG:
    case USB_INT_REG:
    case EP_INT_EN_REG:
    case USB_INT_EN_REG:
      store(offset, written);
      // A write here can change which sources are pending or enabled, so the line may fall or
      // rise. Skipping this would miss the next edge.
      update_interrupt();
      return;
    case MAXP_REG:
    case EP0_CSR:
    case IN_CSR2_REG:
    case OUT_CSR1_REG:
    case OUT_CSR2_REG: break;
    default:
      store(offset, written);
      if (dma_con_of(offset) != 0 && ep_dma_con::DMA_MODE_EN.set_in(written) &&
          (ep_dma_con::IN_DMA_RUN.set_in(written) || ep_dma_con::OUT_RUN_OB.set_in(written)) && !dma_reported_) {
        dma_reported_ = true;
        not_modelled(register_name(offset) + " starts a DMA transfer: the FIFOs are not served by DMA (reported once)");
      }
      return;
  }
  Endpoint* ep = indexed(offset, true);
  if (ep == nullptr) return;
  switch (offset) {
    case MAXP_REG: ep->maxp = byte & maxp_reg::MAXP.mask(); break;
    case EP0_CSR:
      // EP0_CSR and the IN status register of the other endpoints share one offset; INDEX_REG
      // decides which is meant.
      if (ep == &endpoints_[0])
        write_ep0_csr(*ep, byte);
      else
        write_in_csr1(*ep, byte);
      break;
    case IN_CSR2_REG: ep->in_csr2 = byte & 0xF0; break;
    case OUT_CSR1_REG: write_out_csr1(*ep, byte); break;
    case OUT_CSR2_REG: ep->out_csr2 = byte & 0xE0; break;
  }
}

// The SERVICED bits are commands and are not stored. SENT_STALL is cleared by writing 0,
// SEND_STALL follows the written value, and IN_PKT_RDY and DATA_END can be set here but not
// cleared: the bus side clears them when the packet has gone or the transfer ends.
void UsbDeviceController::write_ep0_csr(Endpoint& ep, std::uint8_t written) {
  using namespace ep0_csr;
  std::uint8_t csr = ep.csr1;
  // EP0 has one FIFO for both directions, so the CPU must acknowledge a packet before it loads a
  // reply; the other way round, this clear would drop the reply.
  if (SERVICED_OUT_PKT_RDY.set_in(written)) {
    csr &= ~OUT_PKT_RDY.mask();
    ep.fifo.clear();  // what the CPU did not read of the packet goes
  }
  if (SERVICED_SETUP_END.set_in(written)) csr &= ~SETUP_END.mask();
  if (!SENT_STALL.set_in(written)) csr &= ~SENT_STALL.mask();
  csr = SEND_STALL.with(csr, SEND_STALL.of(written));
  csr |= written & (IN_PKT_RDY.mask() | DATA_END.mask());
  ep.csr1 = csr;
}

void UsbDeviceController::write_in_csr1(Endpoint& ep, std::uint8_t written) {
  using namespace in_csr1;
  // A bit in the mask survives if it was set and is written as 1. Writing 0 clears it, and writing
  // 1 cannot set it; bits outside the mask keep their value here.
  std::uint8_t csr = (ep.csr1 & ~kInCsr1ClearedByZero) | (ep.csr1 & written & kInCsr1ClearedByZero);
  csr = SEND_STALL.with(csr, SEND_STALL.of(written));
  if (FIFO_FLUSH.set_in(written)) {
    ep.fifo.clear();
    csr &= ~IN_PKT_RDY.mask();
  }
  // Applied after the flush: a write with both bits leaves the FIFO empty but ready, and the next
  // IN token gets a zero-length packet.
  csr |= written & IN_PKT_RDY.mask();
  ep.csr1 = csr;  // FIFO_FLUSH and CLR_DATA_TOGGLE act and read 0
}

void UsbDeviceController::write_out_csr1(Endpoint& ep, std::uint8_t written) {
  using namespace out_csr1;
  std::uint8_t csr = (ep.out_csr1 & ~kOutCsr1ClearedByZero) | (ep.out_csr1 & written & kOutCsr1ClearedByZero);
  // Compares the old register with the new value, so it must come before the store at the end. The
  // FIFO is emptied when the CPU releases a packet, including bytes it has not read.
  if (OUT_PKT_RDY.set_in(ep.out_csr1) && !OUT_PKT_RDY.set_in(csr)) ep.fifo.clear();
  csr = SEND_STALL.with(csr, SEND_STALL.of(written));
  if (FIFO_FLUSH.set_in(written)) {
    ep.fifo.clear();
    csr &= ~OUT_PKT_RDY.mask();
  }
  ep.out_csr1 = csr;
}

// Takes the oldest byte. With AUTO_CLR on endpoints 1 to 4, reading the last byte also releases
// the packet, so the host's next OUT is accepted; on EP0 the CPU has to do this through EP0_CSR.
std::uint8_t UsbDeviceController::read_fifo(unsigned endpoint) {
  Endpoint& ep = endpoints_[endpoint];
  if (ep.fifo.empty()) {
    mistake("EP" + std::to_string(endpoint) + "_FIFO_REG read with the FIFO empty: reads 0");
    return 0;
  }
  const std::uint8_t byte = ep.fifo.front();
  ep.fifo.erase(ep.fifo.begin());
  // AUTO_CLR: the packet read out clears OUT_PKT_RDY.
  if (endpoint != 0 && ep.fifo.empty() && out_csr2::AUTO_CLR.set_in(ep.out_csr2))
    ep.out_csr1 &= ~out_csr1::OUT_PKT_RDY.mask();
  return byte;
}

void UsbDeviceController::write_fifo(unsigned endpoint, std::uint8_t byte) {
  Endpoint& ep = endpoints_[endpoint];
  if (ep.fifo.size() >= fifo_capacity(endpoint)) {
    mistake("EP" + std::to_string(endpoint) + "_FIFO_REG written with the FIFO full (" +
            std::to_string(fifo_capacity(endpoint)) + " bytes): " + hex(byte) + " dropped");
    return;
  }
  // AUTO_SET acts once a whole packet is in the FIFO. A shorter last packet does not reach that
  // size, so the CPU must set IN_PKT_RDY itself.
  ep.fifo.push_back(byte);
  // AUTO_SET: a full packet written sets IN_PKT_RDY.
  if (endpoint != 0 && in_csr2::AUTO_SET.set_in(ep.in_csr2) && in_csr2::MODE_IN.set_in(ep.in_csr2) &&
      ep.fifo.size() >= max_packet(ep))
    ep.csr1 |= in_csr1::IN_PKT_RDY.mask();
}

// The bus side.

void UsbDeviceController::bus_reset() {
  // Unlike reset(), this leaves the other registers alone, such as the interrupt enables, so the
  // driver can be told of the bus reset by the interrupt raised at the end.
  set_value(FUNC_ADDR_REG, 0);
  set_value(PWR_REG, value(PWR_REG) & ~(pwr_reg::SUSPEND_MODE.mask() | pwr_reg::MCU_RESUME.mask()));
  set_value(FRAME_NUM1_REG, 0);
  set_value(FRAME_NUM2_REG, 0);
  reset_endpoints();
  address_ = 0;
  control_transfer_ = false;
  status_out_ = false;
  usb_interrupt(usb_int_reg::RESET_INT);
}

void UsbDeviceController::bus_suspend() {
  // Ignored unless the driver enabled suspend, and also while already suspended, so one suspend
  // gives one interrupt.
  if (!flag(PWR_REG, pwr_reg::SUSPEND_EN) || flag(PWR_REG, pwr_reg::SUSPEND_MODE)) return;
  set_value(PWR_REG, value(PWR_REG) | pwr_reg::SUSPEND_MODE.mask());
  usb_interrupt(usb_int_reg::SUSPEND_INT);
}

void UsbDeviceController::bus_resume() {
  if (!flag(PWR_REG, pwr_reg::SUSPEND_MODE)) return;
  set_value(PWR_REG, value(PWR_REG) & ~pwr_reg::SUSPEND_MODE.mask());
  usb_interrupt(usb_int_reg::RESUME_INT);
}

void UsbDeviceController::start_of_frame(unsigned frame_number) {
  // The frame number has 11 bits, split over two registers: 1234 (0x4D2) is stored as 0xD2 and 4.
  set_value(FRAME_NUM1_REG, frame_number & 0xFF);
  set_value(FRAME_NUM2_REG, frame_number >> 8 & 0x7);
}

// The status stage ended: the control transfer is over, a new address takes effect.
void UsbDeviceController::status_stage_done() {
  endpoints_[0].csr1 &= ~ep0_csr::DATA_END.mask();
  control_transfer_ = false;
  status_out_ = false;
  // Moves the address written with ADDR_UPDATE into use and clears the bit, which shows the driver
  // that the change has happened.
  if (flag(FUNC_ADDR_REG, func_addr_reg::ADDR_UPDATE)) {
    address_ = field(FUNC_ADDR_REG, func_addr_reg::FUNCTION_ADDR);
    set_field(FUNC_ADDR_REG, func_addr_reg::ADDR_UPDATE, 0);
  }
  endpoint_interrupt(0);
}

UsbHandshake UsbDeviceController::setup(unsigned address, const std::array<std::uint8_t, 8>& packet) {
  if (address != address_) return UsbHandshake::NoResponse;
  using namespace ep0_csr;
  Endpoint& ep0 = endpoints_[0];
  // The previous transfer never reached its status stage; SETUP_END tells the driver to drop it. A
  // reply still waiting for that transfer is withdrawn below, and the FIFO then holds the 8 SETUP
  // bytes.
  if (control_transfer_) ep0.csr1 = static_cast<std::uint8_t>(ep0.csr1 | SETUP_END.mask());
  ep0.csr1 &= ~(IN_PKT_RDY.mask() | DATA_END.mask());
  status_out_ = false;
  ep0.fifo.assign(packet.begin(), packet.end());
  ep0.csr1 |= OUT_PKT_RDY.mask();
  control_transfer_ = true;
  endpoint_interrupt(0);
  return UsbHandshake::Ack;  // a SETUP is always taken
}

UsbHandshake UsbDeviceController::in(unsigned address, unsigned endpoint, std::span<std::uint8_t> buffer,
                                     std::size_t& length) {
  length = 0;
  if (address != address_ || endpoint >= kEndpoints) return UsbHandshake::NoResponse;
  Endpoint& ep = endpoints_[endpoint];
  // An endpoint has one direction at a time: set to OUT, it does not answer IN tokens. out() makes
  // the opposite check.
  if (endpoint != 0 && !in_csr2::MODE_IN.set_in(ep.in_csr2)) return UsbHandshake::NoResponse;
  const Field& send_stall = endpoint == 0 ? ep0_csr::SEND_STALL : in_csr1::SEND_STALL;
  const Field& sent_stall = endpoint == 0 ? ep0_csr::SENT_STALL : in_csr1::SENT_STALL;
  const Field& packet_ready = endpoint == 0 ? ep0_csr::IN_PKT_RDY : in_csr1::IN_PKT_RDY;
  // A stall is tested before packet-ready, so it wins even when data is waiting; that data stays
  // in the FIFO.
  if (send_stall.set_in(ep.csr1)) {
    ep.csr1 |= sent_stall.mask();
    endpoint_interrupt(endpoint);
    return UsbHandshake::Stall;
  }
  if (packet_ready.set_in(ep.csr1)) {
    // Sends at most one packet. With 100 bytes in the FIFO and a packet size of 64, the first IN
    // takes 64 and the other 36 wait until the CPU sets IN_PKT_RDY again. An empty FIFO gives a
    // zero-length packet.
    length = std::min({ep.fifo.size(), max_packet(ep), buffer.size()});
    std::copy_n(ep.fifo.begin(), length, buffer.begin());
    ep.fifo.erase(ep.fifo.begin(), ep.fifo.begin() + static_cast<std::ptrdiff_t>(length));
    // The last packet of an IN data stage: the host's OUT status stage follows.
    if (endpoint == 0 && ep0_csr::DATA_END.set_in(ep.csr1)) status_out_ = true;
    ep.csr1 &= ~packet_ready.mask();
    endpoint_interrupt(endpoint);
    return UsbHandshake::Ack;
  }
  // EP0's status stage after a request without a data stage, or with an OUT one.
  if (endpoint == 0 && control_transfer_ && !status_out_ && ep0_csr::DATA_END.set_in(ep.csr1) &&
      !ep0_csr::OUT_PKT_RDY.set_in(ep.csr1)) {
    // The driver has acknowledged the request and set DATA_END without a reply to send. The empty
    // packet (length is still 0) completes the transfer; until then the host gets a NAK.
    status_stage_done();
    return UsbHandshake::Ack;
  }
  return UsbHandshake::Nak;
}

UsbHandshake UsbDeviceController::out(unsigned address, unsigned endpoint, std::span<const std::uint8_t> data) {
  if (address != address_ || endpoint >= kEndpoints) return UsbHandshake::NoResponse;
  Endpoint& ep = endpoints_[endpoint];
  if (endpoint != 0 && in_csr2::MODE_IN.set_in(ep.in_csr2)) return UsbHandshake::NoResponse;
  // A packet longer than the endpoint's MAXP is babble: no handshake.
  if (data.size() > max_packet(ep)) return UsbHandshake::NoResponse;
  // EP0 keeps both directions in csr1, while the other endpoints have their own OUT register. The
  // reference makes the code below change the right one.
  std::uint8_t& csr = endpoint == 0 ? ep.csr1 : ep.out_csr1;
  const Field& send_stall = endpoint == 0 ? ep0_csr::SEND_STALL : out_csr1::SEND_STALL;
  const Field& sent_stall = endpoint == 0 ? ep0_csr::SENT_STALL : out_csr1::SENT_STALL;
  const Field& packet_ready = endpoint == 0 ? ep0_csr::OUT_PKT_RDY : out_csr1::OUT_PKT_RDY;
  if (send_stall.set_in(csr)) {
    csr |= sent_stall.mask();
    endpoint_interrupt(endpoint);
    return UsbHandshake::Stall;
  }
  // EP0's status stage after an IN data stage: the host's zero-length packet.
  if (endpoint == 0 && status_out_ && data.empty()) {
    status_stage_done();
    return UsbHandshake::Ack;
  }
  // The unread packet must not be overwritten, so the host has to try again. On EP0 a reply
  // waiting to be sent also refuses the data, since it lies in the same FIFO.
  if (packet_ready.set_in(csr) || (endpoint == 0 && ep0_csr::IN_PKT_RDY.set_in(csr))) return UsbHandshake::Nak;
  ep.fifo.assign(data.begin(), data.end());
  csr |= packet_ready.mask();
  endpoint_interrupt(endpoint);
  return UsbHandshake::Ack;
}

}  // namespace vboard
