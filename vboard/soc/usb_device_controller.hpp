// The S3C2440 USB device controller (0x52000140..): a full-speed USB function with the control
// endpoint EP0 (a 16-byte FIFO) and four bulk endpoints EP1-EP4 (128-byte FIFOs), each either IN or
// OUT. Its registers are bytes, at the low byte of each word (the little-endian addresses).
//
// Modelled: every register with its reset value; the indexed registers (MAXP_REG, EP0_CSR/IN_CSR1,
// IN_CSR2, OUT_CSR1/2, OUT_FIFO_CNT1/2) of the endpoint INDEX_REG selects, each endpoint keeping its
// own; the FIFOs (OUT_FIFO_CNT counts the bytes still in the FIFO); the CSR bits' kinds: set by the
// CPU and cleared by the controller (IN_PKT_RDY, DATA_END), cleared by a written 0 (SENT_STALL,
// UNDER_RUN, OVER_RUN, OUT_PKT_RDY of OUT_CSR1), cleared through a SERVICED_ bit (EP0's OUT_PKT_RDY
// and SETUP_END), actions that read 0 (FIFO_FLUSH, CLR_DATA_TOGGLE); AUTO_SET and AUTO_CLR;
// EP_INT_REG and USB_INT_REG (written 1s clear), and INT_USBD while a status bit is set that
// EP_INT_EN_REG / USB_INT_EN_REG enable (RESUME_INT has no enable bit). FUNC_ADDR_REG: an address
// written with ADDR_UPDATE takes effect when the control transfer's status stage ends (the
// controller then clears ADDR_UPDATE), without it at once.
// The bus side is the host's view of the function (UsbDevice): a SETUP loads EP0's FIFO and sets
// OUT_PKT_RDY (SETUP_END too when it cuts a control transfer short); IN and OUT tokens move a
// packet when the endpoint has one ready or room for one (else NAK), STALL while SEND_STALL is set
// (setting SENT_STALL); the status stage is the zero-length packet after DATA_END; a bus reset sets
// RESET_INT and returns the address, PWR_REG's bus bits and every endpoint to their reset values
// (the interrupt enables and INDEX_REG stay). bus_suspend()/bus_resume() are the bus going idle
// (with SUSPEND_EN: SUSPEND_MODE and SUSPEND_INT) and active again (RESUME_INT), start_of_frame()
// sets FRAME_NUM1/2.
// On the board nothing is plugged into the device port, so none of that bus traffic happens: no
// reset, no SETUP, no frames, the bus idle as a mini2440 without a cable has it.
// Not modelled: the DMA between the FIFOs and the DMA controller (EPn_DMA_* hold their values; DMA
// started is reported as not modelled), isochronous transfers (ISO, ISO_UPDATE, UNDER_RUN,
// OVER_RUN and DATA_ERROR are never set by the bus), data toggles, remote wake-up signalling
// (MCU_RESUME is held), USB_RESET (a bus reset takes no time), the suspend detector's own 3 ms and
// the clock gate (the block keeps its clock whatever CLKCON says).
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "soc/register_block.hpp"
#include "soc/signals.hpp"
#include "soc/usb_device.hpp"

namespace vboard {

namespace func_addr_reg {
VBOARD_FIELD(FUNCTION_ADDR, 0, 7);
VBOARD_FIELD(ADDR_UPDATE, 7, 1);
inline constexpr Field kFields[] = {FUNCTION_ADDR, ADDR_UPDATE};
}  // namespace func_addr_reg
namespace pwr_reg {
VBOARD_FIELD(SUSPEND_EN, 0, 1);
VBOARD_FIELD(SUSPEND_MODE, 1, 1);  // read-only
VBOARD_FIELD(MCU_RESUME, 2, 1);
VBOARD_FIELD(USB_RESET, 3, 1);  // read-only
VBOARD_FIELD(ISO_UPDATE, 7, 1);
inline constexpr Field kFields[] = {SUSPEND_EN, SUSPEND_MODE, MCU_RESUME, USB_RESET, ISO_UPDATE};
}  // namespace pwr_reg
namespace ep_int_reg {  // one bit per endpoint, also in EP_INT_EN_REG
VBOARD_FIELD(EP0_INT, 0, 1);
VBOARD_FIELD(EP1_INT, 1, 1);
VBOARD_FIELD(EP2_INT, 2, 1);
VBOARD_FIELD(EP3_INT, 3, 1);
VBOARD_FIELD(EP4_INT, 4, 1);
inline constexpr Field kFields[] = {EP0_INT, EP1_INT, EP2_INT, EP3_INT, EP4_INT};
}  // namespace ep_int_reg
namespace usb_int_reg {  // also USB_INT_EN_REG, which has no RESUME_INT
VBOARD_FIELD(SUSPEND_INT, 0, 1);
VBOARD_FIELD(RESUME_INT, 1, 1);
VBOARD_FIELD(RESET_INT, 2, 1);
inline constexpr Field kFields[] = {SUSPEND_INT, RESUME_INT, RESET_INT};
inline constexpr Field kEnableFields[] = {SUSPEND_INT, RESET_INT};
}  // namespace usb_int_reg
namespace ep0_csr {
VBOARD_FIELD(OUT_PKT_RDY, 0, 1);
VBOARD_FIELD(IN_PKT_RDY, 1, 1);
VBOARD_FIELD(SENT_STALL, 2, 1);
VBOARD_FIELD(DATA_END, 3, 1);
VBOARD_FIELD(SETUP_END, 4, 1);
VBOARD_FIELD(SEND_STALL, 5, 1);
VBOARD_FIELD(SERVICED_OUT_PKT_RDY, 6, 1);
VBOARD_FIELD(SERVICED_SETUP_END, 7, 1);
}  // namespace ep0_csr
namespace in_csr1 {
VBOARD_FIELD(IN_PKT_RDY, 0, 1);
VBOARD_FIELD(UNDER_RUN, 2, 1);
VBOARD_FIELD(FIFO_FLUSH, 3, 1);
VBOARD_FIELD(SEND_STALL, 4, 1);
VBOARD_FIELD(SENT_STALL, 5, 1);
VBOARD_FIELD(CLR_DATA_TOGGLE, 6, 1);
}  // namespace in_csr1
namespace in_csr2 {
VBOARD_FIELD(IN_DMA_INT_EN, 4, 1);
VBOARD_FIELD(MODE_IN, 5, 1);  // 1: the endpoint is IN
VBOARD_FIELD(ISO, 6, 1);
VBOARD_FIELD(AUTO_SET, 7, 1);
inline constexpr Field kFields[] = {IN_DMA_INT_EN, MODE_IN, ISO, AUTO_SET};
}  // namespace in_csr2
namespace out_csr1 {
VBOARD_FIELD(OUT_PKT_RDY, 0, 1);
VBOARD_FIELD(OVER_RUN, 2, 1);
VBOARD_FIELD(DATA_ERROR, 3, 1);
VBOARD_FIELD(FIFO_FLUSH, 4, 1);
VBOARD_FIELD(SEND_STALL, 5, 1);
VBOARD_FIELD(SENT_STALL, 6, 1);
VBOARD_FIELD(CLR_DATA_TOGGLE, 7, 1);
inline constexpr Field kFields[] = {OUT_PKT_RDY, OVER_RUN,   DATA_ERROR,     FIFO_FLUSH,
                                    SEND_STALL,  SENT_STALL, CLR_DATA_TOGGLE};
}  // namespace out_csr1
namespace out_csr2 {
VBOARD_FIELD(OUT_DMA_INT_MASK, 5, 1);
VBOARD_FIELD(ISO, 6, 1);
VBOARD_FIELD(AUTO_CLR, 7, 1);
inline constexpr Field kFields[] = {OUT_DMA_INT_MASK, ISO, AUTO_CLR};
}  // namespace out_csr2
namespace maxp_reg {
VBOARD_FIELD(MAXP, 0, 4);  // 1, 2, 4, 8: packets of 8, 16, 32, 64 bytes
inline constexpr Field kFields[] = {MAXP};
}  // namespace maxp_reg
namespace ep_dma_con {
VBOARD_FIELD(DMA_MODE_EN, 0, 1);
VBOARD_FIELD(IN_DMA_RUN, 1, 1);
VBOARD_FIELD(OUT_RUN_OB, 2, 1);
VBOARD_FIELD(DEMAND_MODE, 3, 1);
VBOARD_FIELD(STATE, 4, 3);      // read-only
VBOARD_FIELD(IN_RUN_OB, 7, 1);  // read-only
inline constexpr Field kFields[] = {DMA_MODE_EN, IN_DMA_RUN, OUT_RUN_OB, DEMAND_MODE, STATE, IN_RUN_OB};
}  // namespace ep_dma_con

// One endpoint's DMA registers, from its EPn_DMA_CON.
#define VBOARD_UDC_DMA_REGISTERS(N, BASE)                                                                \
  {.offset = (BASE),                                                                                     \
   .name = "EP" #N "_DMA_CON",                                                                           \
   .writable = 0x0F,                                                                                     \
   .fields = ep_dma_con::kFields,                                                                        \
   .sizes = Sizes::Byte},                                                                                \
      {.offset = (BASE) + 0x04, .name = "EP" #N "_DMA_UNIT", .writable = 0xFF, .sizes = Sizes::Byte},    \
      {.offset = (BASE) + 0x08, .name = "EP" #N "_DMA_FIFO", .writable = 0xFF, .sizes = Sizes::Byte},    \
      {.offset = (BASE) + 0x0C, .name = "EP" #N "_DMA_TTC_L", .writable = 0xFF, .sizes = Sizes::Byte},   \
      {.offset = (BASE) + 0x10, .name = "EP" #N "_DMA_TTC_M", .writable = 0xFF, .sizes = Sizes::Byte}, { \
    .offset = (BASE) + 0x14, .name = "EP" #N "_DMA_TTC_H", .writable = 0x0F, .sizes = Sizes::Byte        \
  }

class UsbDeviceController : public RegisterBlock, public UsbDevice {
 public:
  enum Offset : std::uint32_t {
    FUNC_ADDR_REG = 0x140,
    PWR_REG = 0x144,
    EP_INT_REG = 0x148,
    USB_INT_REG = 0x158,
    EP_INT_EN_REG = 0x15C,
    USB_INT_EN_REG = 0x16C,
    FRAME_NUM1_REG = 0x170,
    FRAME_NUM2_REG = 0x174,
    INDEX_REG = 0x178,
    MAXP_REG = 0x180,
    EP0_CSR = 0x184,  // at INDEX_REG 0; IN_CSR1_REG at 1-4
    IN_CSR1_REG = 0x184,
    IN_CSR2_REG = 0x188,
    OUT_CSR1_REG = 0x190,
    OUT_CSR2_REG = 0x194,
    OUT_FIFO_CNT1_REG = 0x198,
    OUT_FIFO_CNT2_REG = 0x19C,
    EP0_FIFO_REG = 0x1C0,  // EPn_FIFO_REG at + 4n
    EP1_DMA_CON = 0x200,
    EP2_DMA_CON = 0x218,
    EP3_DMA_CON = 0x240,
    EP4_DMA_CON = 0x258,
  };
  static constexpr Register kRegisters[] = {
      {.offset = FUNC_ADDR_REG,
       .name = "FUNC_ADDR_REG",
       .writable = 0xFF,
       .fields = func_addr_reg::kFields,
       .sizes = Sizes::Byte},
      {.offset = PWR_REG, .name = "PWR_REG", .writable = 0x85, .fields = pwr_reg::kFields, .sizes = Sizes::Byte},
      {.offset = EP_INT_REG,
       .name = "EP_INT_REG",
       .writable = 0x1F,
       .access = AccessKind::WriteOneToClear,
       .fields = ep_int_reg::kFields,
       .sizes = Sizes::Byte},
      {.offset = USB_INT_REG,
       .name = "USB_INT_REG",
       .writable = 0x07,
       .access = AccessKind::WriteOneToClear,
       .fields = usb_int_reg::kFields,
       .sizes = Sizes::Byte},
      {.offset = EP_INT_EN_REG,
       .name = "EP_INT_EN_REG",
       .reset = 0xFF,
       .writable = 0x1F,
       .fields = ep_int_reg::kFields,
       .sizes = Sizes::Byte},
      {.offset = USB_INT_EN_REG,
       .name = "USB_INT_EN_REG",
       .reset = 0x04,
       .writable = 0x05,
       .fields = usb_int_reg::kEnableFields,
       .sizes = Sizes::Byte},
      {.offset = FRAME_NUM1_REG, .name = "FRAME_NUM1_REG", .access = AccessKind::ReadOnly, .sizes = Sizes::Byte},
      {.offset = FRAME_NUM2_REG, .name = "FRAME_NUM2_REG", .access = AccessKind::ReadOnly, .sizes = Sizes::Byte},
      {.offset = INDEX_REG, .name = "INDEX_REG", .writable = 0xFF, .sizes = Sizes::Byte},
      {.offset = MAXP_REG, .name = "MAXP_REG", .fields = maxp_reg::kFields, .sizes = Sizes::Byte},
      {.offset = EP0_CSR, .name = "EP0_CSR/IN_CSR1_REG", .sizes = Sizes::Byte},
      {.offset = IN_CSR2_REG, .name = "IN_CSR2_REG", .fields = in_csr2::kFields, .sizes = Sizes::Byte},
      {.offset = OUT_CSR1_REG, .name = "OUT_CSR1_REG", .fields = out_csr1::kFields, .sizes = Sizes::Byte},
      {.offset = OUT_CSR2_REG, .name = "OUT_CSR2_REG", .fields = out_csr2::kFields, .sizes = Sizes::Byte},
      {.offset = OUT_FIFO_CNT1_REG, .name = "OUT_FIFO_CNT1_REG", .access = AccessKind::ReadOnly, .sizes = Sizes::Byte},
      {.offset = OUT_FIFO_CNT2_REG, .name = "OUT_FIFO_CNT2_REG", .access = AccessKind::ReadOnly, .sizes = Sizes::Byte},
      {.offset = EP0_FIFO_REG, .name = "EP0_FIFO_REG", .sizes = Sizes::Byte},
      {.offset = EP0_FIFO_REG + 0x4, .name = "EP1_FIFO_REG", .sizes = Sizes::Byte},
      {.offset = EP0_FIFO_REG + 0x8, .name = "EP2_FIFO_REG", .sizes = Sizes::Byte},
      {.offset = EP0_FIFO_REG + 0xC, .name = "EP3_FIFO_REG", .sizes = Sizes::Byte},
      {.offset = EP0_FIFO_REG + 0x10, .name = "EP4_FIFO_REG", .sizes = Sizes::Byte},
      VBOARD_UDC_DMA_REGISTERS(1, EP1_DMA_CON),
      VBOARD_UDC_DMA_REGISTERS(2, EP2_DMA_CON),
      VBOARD_UDC_DMA_REGISTERS(3, EP3_DMA_CON),
      VBOARD_UDC_DMA_REGISTERS(4, EP4_DMA_CON),
  };
  static constexpr unsigned kEndpoints = 5;
  static constexpr std::size_t kEp0FifoBytes = 16, kFifoBytes = 128;

  UsbDeviceController(InterruptRequests& interrupts, Diagnostics& diagnostics);
  void reset() override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;

  // The interrupt controller cleared these SRCPND bits: INT_USBD pends again while the
  // controller still requests it.
  void interrupt_cleared(std::uint32_t sources);
  bool interrupt_asserted() const;

  // The bus, as a host drives it (nothing on the board does: no cable).
  void bus_reset() override;
  UsbHandshake setup(unsigned address, const std::array<std::uint8_t, 8>& packet) override;
  UsbHandshake in(unsigned address, unsigned endpoint, std::span<std::uint8_t> buffer, std::size_t& length) override;
  UsbHandshake out(unsigned address, unsigned endpoint, std::span<const std::uint8_t> data) override;
  void bus_suspend();
  void bus_resume();
  void start_of_frame(unsigned frame_number);
  // The address the function answers now.
  unsigned address() const { return address_; }

 protected:
  std::uint32_t read_register(std::uint32_t offset) override;
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  struct Endpoint {
    std::uint8_t maxp = 1;
    std::uint8_t csr1 = 0;  // EP0_CSR for EP0, IN_CSR1 for the others
    std::uint8_t in_csr2 = 0x20;
    std::uint8_t out_csr1 = 0, out_csr2 = 0;
    std::vector<std::uint8_t> fifo;
  };
  // The endpoint INDEX_REG selects for an indexed register, or nullptr after reporting that it
  // selects none (or EP0, which has only MAXP_REG, EP0_CSR and the OUT count).
  Endpoint* indexed(std::uint32_t offset, bool is_write);
  const Endpoint* selected() const;
  std::size_t max_packet(const Endpoint& ep) const { return 8u * ep.maxp; }
  std::size_t fifo_capacity(unsigned endpoint) const { return endpoint == 0 ? kEp0FifoBytes : kFifoBytes; }
  void write_ep0_csr(Endpoint& ep, std::uint8_t written);
  void write_in_csr1(Endpoint& ep, std::uint8_t written);
  void write_out_csr1(Endpoint& ep, std::uint8_t written);
  std::uint8_t read_fifo(unsigned endpoint);
  void write_fifo(unsigned endpoint, std::uint8_t byte);
  void endpoint_interrupt(unsigned endpoint);
  void usb_interrupt(const Field& source);
  void status_stage_done();
  void reset_endpoints();
  void update_interrupt();

  InterruptRequests& interrupts_;
  std::array<Endpoint, kEndpoints> endpoints_;
  unsigned address_ = 0;           // in effect; FUNCTION_ADDR may wait for the status stage
  bool control_transfer_ = false;  // a SETUP was taken and its status stage has not ended
  bool status_out_ = false;        // the IN data stage ended (DATA_END): the status stage is OUT
  bool line_ = false;              // INT_USBD requested
  bool dma_reported_ = false;
};

}  // namespace vboard
