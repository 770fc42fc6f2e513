// The S3C2440 SD host interface (SDI, 0x5A000000): the SD bus clock SDCLK = PCLK / (SDIPRE + 1),
// the command path (argument, command with its wait for a short or long response, the response
// registers and the command status: sent, response received, timeout after 64 clocks, response
// CRC), the data path (block count and size, receive after the command, transmit after the
// response, the 1- or 4-bit bus, the counters and the data status: finished, timeout after
// SDIDTIMER clocks, CRC error, CRC status error, busy finished), its 64-byte FIFO with the
// levels it reports, INT_SDI from the status bits that SDIIMSK lets through, and DMA requests
// (SDIDCON.EnDMA) for a word, or a burst of four with Burst4, the FIFO has data or room for.
//
// The card (soc/sd_card.hpp) is on the bus when the board has one. Bus time is counted in SDCLK
// cycles: 48 for a command, 48 or 136 for a response after 2, 32 / width per data word, 17 for a
// block's CRC and end bit and 7 more for a written block's CRC status token. When the FIFO has no
// room for a received word, or no word to send, the host holds SDCLK until it does (so nothing
// is lost); a read of an empty FIFO or a write to a full one is a FIFO failure (SDIFSTA.FFfail)
// and a guest mistake. A block of another size than the card's, or a bus width the card was not
// set to, fails its CRC (SDIDSTA.DatCrc); a written block the card does not take (or no token) is
// a CRC status error (SDIDSTA.CrcSta).
// Not modelled: SDIO (its interrupt and read wait), stream mode (taken as block mode, reported),
// the big-endian FIFO order (reported), stopping SDCLK during a transfer.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/scheduler.hpp"
#include "soc/register_block.hpp"
#include "soc/sd_card.hpp"
#include "soc/signals.hpp"

namespace vboard {

namespace sdicon {
VBOARD_FIELD(ENCLK, 0, 1);
VBOARD_FIELD(RWAITEN, 2, 1);
VBOARD_FIELD(RCVIOINT, 3, 1);
VBOARD_FIELD(BYTEORDER, 4, 1);
VBOARD_FIELD(CTYP, 5, 1);
VBOARD_FIELD(SDRESET, 8, 1);
inline constexpr Field kFields[] = {ENCLK, RWAITEN, RCVIOINT, BYTEORDER, CTYP, SDRESET};
}  // namespace sdicon
namespace sdiccon {
VBOARD_FIELD(CMDINDEX, 0, 6);
VBOARD_FIELD(CMST, 8, 1);
VBOARD_FIELD(WAITRSP, 9, 1);
VBOARD_FIELD(LONGRSP, 10, 1);
VBOARD_FIELD(WITHDATA, 11, 1);
VBOARD_FIELD(ABORTCMD, 12, 1);
inline constexpr Field kFields[] = {CMDINDEX, CMST, WAITRSP, LONGRSP, WITHDATA, ABORTCMD};
}  // namespace sdiccon
namespace sdicsta {
VBOARD_FIELD(RSPINDEX, 0, 8);
VBOARD_FIELD(CMDON, 8, 1);
VBOARD_FIELD(RSPFIN, 9, 1);
VBOARD_FIELD(CMDTOUT, 10, 1);
VBOARD_FIELD(CMDSENT, 11, 1);
VBOARD_FIELD(RSPCRC, 12, 1);
inline constexpr Field kFields[] = {RSPINDEX, CMDON, RSPFIN, CMDTOUT, CMDSENT, RSPCRC};
}  // namespace sdicsta
namespace sdidcon {
VBOARD_FIELD(BLKNUM, 0, 12);
VBOARD_FIELD(DATMODE, 12, 2);  // 0 ready, 1 busy check, 2 receive, 3 transmit
VBOARD_FIELD(DTST, 14, 1);
VBOARD_FIELD(ENDMA, 15, 1);
VBOARD_FIELD(WIDEBUS, 16, 1);
VBOARD_FIELD(BLKMODE, 17, 1);
VBOARD_FIELD(BACMD, 18, 1);
VBOARD_FIELD(RACMD, 19, 1);
VBOARD_FIELD(TARSP, 20, 1);
VBOARD_FIELD(PRDTYPE, 21, 1);
VBOARD_FIELD(DATASIZE, 22, 2);  // 0 byte, 1 half-word, 2 word
VBOARD_FIELD(BURST4, 24, 1);
inline constexpr Field kFields[] = {BLKNUM, DATMODE, DTST,  ENDMA,   WIDEBUS,  BLKMODE,
                                    BACMD,  RACMD,   TARSP, PRDTYPE, DATASIZE, BURST4};
}  // namespace sdidcon
namespace sdidcnt {
VBOARD_FIELD(BLKCNT, 0, 12);
VBOARD_FIELD(BLKNUMCNT, 12, 12);
inline constexpr Field kFields[] = {BLKCNT, BLKNUMCNT};
}  // namespace sdidcnt
namespace sdidsta {
VBOARD_FIELD(RXDATON, 0, 1);
VBOARD_FIELD(TXDATON, 1, 1);
VBOARD_FIELD(BUSYFIN, 3, 1);
VBOARD_FIELD(DATFIN, 4, 1);
VBOARD_FIELD(DATTOUT, 5, 1);
VBOARD_FIELD(DATCRC, 6, 1);
VBOARD_FIELD(CRCSTA, 7, 1);
VBOARD_FIELD(IOINTDET, 9, 1);
VBOARD_FIELD(RWAITREQ, 10, 1);
inline constexpr Field kFields[] = {RXDATON, TXDATON, BUSYFIN, DATFIN, DATTOUT, DATCRC, CRCSTA, IOINTDET, RWAITREQ};
}  // namespace sdidsta
namespace sdifsta {
VBOARD_FIELD(FFCNT, 0, 7);
VBOARD_FIELD(RFHALF, 7, 1);
VBOARD_FIELD(RFFULL, 8, 1);
VBOARD_FIELD(RFLAST, 9, 1);
VBOARD_FIELD(TFEMPTY, 10, 1);
VBOARD_FIELD(TFHALF, 11, 1);
VBOARD_FIELD(RFDET, 12, 1);
VBOARD_FIELD(TFDET, 13, 1);
VBOARD_FIELD(FFFAIL, 14, 2);
VBOARD_FIELD(FRST, 16, 1);
inline constexpr Field kFields[] = {FFCNT, RFHALF, RFFULL, RFLAST, TFEMPTY, TFHALF, RFDET, TFDET, FFFAIL, FRST};
}  // namespace sdifsta
namespace sdiimsk {  // each bit lets its status bit through to INT_SDI
VBOARD_FIELD(RFHALF, 0, 1);
VBOARD_FIELD(RFFULL, 1, 1);
VBOARD_FIELD(RFLAST, 2, 1);
VBOARD_FIELD(TFEMPTY, 3, 1);
VBOARD_FIELD(TFHALF, 4, 1);
VBOARD_FIELD(BUSYFIN, 6, 1);
VBOARD_FIELD(DATFIN, 7, 1);
VBOARD_FIELD(DATTOUT, 8, 1);
VBOARD_FIELD(DATCRC, 9, 1);
VBOARD_FIELD(CRCSTA, 10, 1);
VBOARD_FIELD(FFFAIL, 11, 1);
VBOARD_FIELD(IOINT, 12, 1);
VBOARD_FIELD(RWAIT, 13, 1);
VBOARD_FIELD(RSPEND, 14, 1);
VBOARD_FIELD(CMDTOUT, 15, 1);
VBOARD_FIELD(CMDSENT, 16, 1);
VBOARD_FIELD(RSPCRC, 17, 1);
VBOARD_FIELD(NOBUSY, 18, 1);
inline constexpr Field kFields[] = {RFHALF, RFFULL, RFLAST, TFEMPTY, TFHALF, BUSYFIN, DATFIN,  DATTOUT, DATCRC,
                                    CRCSTA, FFFAIL, IOINT,  RWAIT,   RSPEND, CMDTOUT, CMDSENT, RSPCRC,  NOBUSY};
}  // namespace sdiimsk

class Sdi : public RegisterBlock {
 public:
  enum : std::uint32_t {
    SDICON = 0x00,
    SDIPRE = 0x04,
    SDICARG = 0x08,
    SDICCON = 0x0C,
    SDICSTA = 0x10,
    SDIRSP0 = 0x14,
    SDIRSP1 = 0x18,
    SDIRSP2 = 0x1C,
    SDIRSP3 = 0x20,
    SDIDTIMER = 0x24,
    SDIBSIZE = 0x28,
    SDIDCON = 0x2C,
    SDIDCNT = 0x30,
    SDIDSTA = 0x34,
    SDIFSTA = 0x38,
    SDIIMSK = 0x3C,
    SDIDAT = 0x40,
  };
  static constexpr Register kRegisters[] = {
      {.offset = SDICON, .name = "SDICON", .writable = 0x13D, .fields = sdicon::kFields},
      {.offset = SDIPRE, .name = "SDIPRE", .reset = 0x01, .writable = 0xFF},
      {.offset = SDICARG, .name = "SDICARG"},
      {.offset = SDICCON, .name = "SDICCON", .writable = 0x1FFF, .fields = sdiccon::kFields},
      {.offset = SDICSTA,
       .name = "SDICSTA",
       .writable = 0x1E00,
       .access = AccessKind::WriteOneToClear,
       .fields = sdicsta::kFields},
      {.offset = SDIRSP0, .name = "SDIRSP0", .access = AccessKind::ReadOnly},
      {.offset = SDIRSP1, .name = "SDIRSP1", .access = AccessKind::ReadOnly},
      {.offset = SDIRSP2, .name = "SDIRSP2", .access = AccessKind::ReadOnly},
      {.offset = SDIRSP3, .name = "SDIRSP3", .access = AccessKind::ReadOnly},
      {.offset = SDIDTIMER, .name = "SDIDTIMER", .reset = 0x10000, .writable = 0x7FFFFF},
      {.offset = SDIBSIZE, .name = "SDIBSIZE", .writable = 0xFFF},
      {.offset = SDIDCON, .name = "SDIDCON", .writable = 0x1FFFFFF, .fields = sdidcon::kFields},
      {.offset = SDIDCNT, .name = "SDIDCNT", .access = AccessKind::ReadOnly, .fields = sdidcnt::kFields},
      {.offset = SDIDSTA,
       .name = "SDIDSTA",
       .writable = 0x6F8,
       .access = AccessKind::WriteOneToClear,
       .fields = sdidsta::kFields},
      {.offset = SDIFSTA, .name = "SDIFSTA", .writable = 0x1C000, .fields = sdifsta::kFields},
      {.offset = SDIIMSK, .name = "SDIIMSK", .writable = 0x7FFDF, .fields = sdiimsk::kFields},
      {.offset = SDIDAT, .name = "SDIDAT", .sizes = Sizes::Any},
  };
  static constexpr unsigned kFifoBytes = 64;

  Sdi(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts, Diagnostics& diagnostics);

  // The card in the slot (nullptr: none). The board keeps it.
  void insert(SdCard* card) { card_ = card; }
  // The DMA request line, as it changes.
  std::function<void(bool)> on_dma_request;
  bool dma_request() const { return dma_request_; }
  void interrupt_cleared(std::uint32_t sources);

  void reset() override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;

 protected:
  std::uint32_t read_register(std::uint32_t offset) override;
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  enum class CommandPhase : std::uint8_t { None, Sending, Responding, TimingOut };
  enum class DataPhase : std::uint8_t { None, Armed, RxWord, RxEnd, TxStart, TxWord, TxEnd, Busy, Timeout };

  Picos cycles(std::uint64_t n) const;
  unsigned data_mode() const { return field(SDIDCON, sdidcon::DATMODE); }
  unsigned dma_unit() const;
  std::uint32_t fifo_status() const;
  bool interrupt_level() const;
  void update();

  void start_command();
  void command_event();
  void end_command_phase();
  void data_event();
  void schedule_data(DataPhase phase, Picos delay);
  void start_data();
  void next_rx_block();
  void next_tx_block();
  void finish_data(const Field& status);
  void stop_data();
  void set_status(std::uint32_t offset, const Field& f) { set_value(offset, value(offset) | f.mask()); }
  std::uint32_t pop_fifo(unsigned size);
  void push_fifo(unsigned size, std::uint32_t value);

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  InterruptRequests& interrupts_;
  SdCard* card_ = nullptr;

  CommandPhase command_phase_ = CommandPhase::None;
  Scheduler::EventId command_event_ = 0;
  bool waiting_for_clock_ = false;  // a command started while SDCLK is off
  std::optional<SdCard::Response> response_;

  DataPhase data_phase_ = DataPhase::None;
  Scheduler::EventId data_event_ = 0;
  bool paused_ = false;  // SDCLK held: the FIFO has no room or no data
  unsigned blocks_left_ = 0;
  unsigned block_bytes_left_ = 0;
  bool block_bad_ = false;  // the block under way fails its CRC
  bool received_all_ = false;
  std::vector<std::uint8_t> block_;  // the card's block (receive) or the host's (transmit)
  std::deque<std::uint8_t> fifo_;

  bool line_ = false;
  bool dma_request_ = false;
  bool reported_stream_ = false, reported_big_endian_ = false;
};

}  // namespace vboard
