/*
 * Runs an SD host controller as two state machines, one for the command line and one for the data
 * lines, each stepped by its own scheduler event with delays counted in card clocks. Register
 * writes start them; the card is called when a command frame ends and at block boundaries, and its
 * bytes pass through a FIFO shared with SDIDAT accesses. A full or empty FIFO pauses the data side
 * with no event pending, and the SDIDAT access that makes enough room or data restarts it. Changes
 * to registers, FIFO or phase must be followed by update(), which derives the interrupt line and
 * the DMA request from them.
 */
#include "soc/sdi.hpp"

#include <algorithm>

namespace vboard {

namespace {
// Lengths in card clocks, one bit per clock on the command line. A short response thus ends 2 + 48
// = 50 clocks after the command, a long one 2 + 136 = 138.
constexpr unsigned kCommandBits = 48, kShortResponse = 48, kLongResponse = 136, kResponseDelay = 2;
constexpr unsigned kCommandTimeout = 64;
constexpr unsigned kAccessDelay = 2;  // clocks before a read block's start bit
constexpr unsigned kBlockTail = 17;   // CRC16 and end bit
constexpr unsigned kStatusToken = 7;  // the card's turn-around and CRC status token
constexpr unsigned kFfFailUnderOverrun = 1;
}  // namespace

Sdi::Sdi(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts, Diagnostics& diagnostics)
    : RegisterBlock("SDI", diagnostics, kRegisters), scheduler_(scheduler), clocks_(clocks), interrupts_(interrupts) {
  reset();
}

// Both events are cancelled first, since they would otherwise fire into phases that no longer
// exist. The line is dropped before update(), so a source still active at the reset values would
// count as a new rising edge. The reported_ flags survive, so a reset does not repeat those
// notices.
void Sdi::reset() {
  scheduler_.cancel(command_event_);
  scheduler_.cancel(data_event_);
  command_event_ = data_event_ = 0;
  command_phase_ = CommandPhase::None;
  data_phase_ = DataPhase::None;
  waiting_for_clock_ = paused_ = block_bad_ = received_all_ = false;
  response_.reset();
  blocks_left_ = block_bytes_left_ = 0;
  block_.clear();
  fifo_.clear();
  reset_registers();
  line_ = false;
  update();
}

// The card clock is PCLK / (SDIPRE + 1): with PCLK at 50 MHz and SDIPRE 1 it is 25 MHz, and a
// 48-bit command takes 1.92 us. A rate that comes out as 0 is raised to 1 Hz to keep the
// conversion defined.
Picos Sdi::cycles(std::uint64_t n) const {
  const std::uint64_t hz = clocks_.pclk_hz() / (value(SDIPRE) + 1);
  return cycles_to_picos(n, hz ? hz : 1);
}

// Bytes moved by one DMA request: 1, 2 or 4 for DATASIZE 0, 1 or 2 (3 counts as 2), times four
// with BURST4. Word size with burst gives 16.
unsigned Sdi::dma_unit() const {
  const std::uint32_t dcon = value(SDIDCON);
  return (1u << std::min(sdidcon::DATASIZE.of(dcon), 2u)) * (sdidcon::BURST4.of(dcon) ? 4 : 1);
}

// Computed from the FIFO on each call, so the levels cannot go stale; FFFAIL alone is latched in
// the stored register. The receive request normally needs a full DMA unit, but once the last block
// is in, the remainder also raises it: with a 16-byte unit, 12 bytes ask for nothing until
// received_all_ is set.
std::uint32_t Sdi::fifo_status() const {
  const auto n = static_cast<std::uint32_t>(fifo_.size());
  const bool rx = data_mode() == 2, tx = data_mode() == 3;
  const unsigned unit = dma_unit();
  return sdifsta::FFCNT.bits(n) | sdifsta::RFHALF.bits(rx && n >= 32) | sdifsta::RFFULL.bits(rx && n == kFifoBytes) |
         sdifsta::RFLAST.bits(rx && received_all_ && n > 0) | sdifsta::TFEMPTY.bits(tx && n == 0) |
         sdifsta::TFHALF.bits(tx && n <= 32) | sdifsta::RFDET.bits(rx && (n >= unit || (received_all_ && n > 0))) |
         sdifsta::TFDET.bits(tx && kFifoBytes - n >= unit) | (value(SDIFSTA) & sdifsta::FFFAIL.mask());
}

// True while an enabled source has its status bit set. FIFO sources are tested against the
// computed status, because the stored SDIFSTA holds only the failure field.
bool Sdi::interrupt_level() const {
  struct Source {
    const Field& mask;
    std::uint32_t offset;
    const Field& status;
  };
  static const Source kSources[] = {
      {sdiimsk::RSPCRC, SDICSTA, sdicsta::RSPCRC},   {sdiimsk::CMDSENT, SDICSTA, sdicsta::CMDSENT},
      {sdiimsk::CMDTOUT, SDICSTA, sdicsta::CMDTOUT}, {sdiimsk::RSPEND, SDICSTA, sdicsta::RSPFIN},
      {sdiimsk::CRCSTA, SDIDSTA, sdidsta::CRCSTA},   {sdiimsk::DATCRC, SDIDSTA, sdidsta::DATCRC},
      {sdiimsk::DATTOUT, SDIDSTA, sdidsta::DATTOUT}, {sdiimsk::DATFIN, SDIDSTA, sdidsta::DATFIN},
      {sdiimsk::BUSYFIN, SDIDSTA, sdidsta::BUSYFIN}, {sdiimsk::FFFAIL, SDIFSTA, sdifsta::FFFAIL},
      {sdiimsk::TFHALF, SDIFSTA, sdifsta::TFHALF},   {sdiimsk::TFEMPTY, SDIFSTA, sdifsta::TFEMPTY},
      {sdiimsk::RFLAST, SDIFSTA, sdifsta::RFLAST},   {sdiimsk::RFFULL, SDIFSTA, sdifsta::RFFULL},
      {sdiimsk::RFHALF, SDIFSTA, sdifsta::RFHALF},
  };
  const std::uint32_t mask = value(SDIIMSK), fifo = fifo_status();
  for (const Source& s : kSources)
    if (s.mask.set_in(mask) && s.status.set_in(s.offset == SDIFSTA ? fifo : value(s.offset))) return true;
  return false;
}

// Requests an interrupt only when the level rises, and calls the DMA callback only when its
// request changes. Calling it again with nothing changed has no effect, so callers need not check
// first.
void Sdi::update() {
  const bool level = interrupt_level();
  if (level && !line_) interrupts_.request(INT_SDI);
  line_ = level;
  const std::uint32_t fifo = fifo_status();
  const bool dma = flag(SDIDCON, sdidcon::ENDMA) && (sdifsta::RFDET.set_in(fifo) || sdifsta::TFDET.set_in(fifo));
  if (dma != dma_request_) {
    // Recorded before the callback, so that an update() reached from inside it compares with the
    // new level and does not signal the same change twice.
    dma_request_ = dma;
    if (on_dma_request) on_dma_request(dma);
  }
}

// Because update() reacts to rising edges only, a source still active when the pending bit is
// cleared must be requested again here, or its interrupt would be lost.
void Sdi::interrupt_cleared(std::uint32_t sources) {
  if ((sources >> INT_SDI & 1u) && line_) interrupts_.request(INT_SDI);
}

// Reads without side effects: SDIDAT shows the oldest bytes, lowest first, and leaves them queued.
// Bytes 11 22 33 44 (hex) read as 0x44332211 in a word access, and as 0x11 in a byte access.
std::uint32_t Sdi::peek_register(std::uint32_t offset) const {
  switch (offset) {
    case SDIDCNT: return sdidcnt::BLKCNT.bits(block_bytes_left_) | sdidcnt::BLKNUMCNT.bits(blocks_left_);
    case SDIFSTA: return fifo_status();
    case SDIDAT: {
      std::uint32_t v = 0;
      for (unsigned i = 0; i < access_size() && i < fifo_.size(); ++i)
        v |= static_cast<std::uint32_t>(fifo_[i]) << 8 * i;
      return v;
    }
    default: return value(offset);
  }
}

std::uint32_t Sdi::read_register(std::uint32_t offset) {
  if (offset != SDIDAT) return peek_register(offset);
  const std::uint32_t v = pop_fifo(access_size());
  // A paused receive resumes only when the whole next piece fits. With byte reads from a full FIFO
  // that takes four of them, or fewer if less than a word of the block is left. The piece then
  // takes a fresh word time: 8 clocks on four lines, 32 on one.
  if (paused_ && data_phase_ == DataPhase::RxWord && kFifoBytes - fifo_.size() >= std::min(4u, block_bytes_left_)) {
    paused_ = false;
    schedule_data(DataPhase::RxWord, cycles(flag(SDIDCON, sdidcon::WIDEBUS) ? 8 : 32));
  }
  update();
  return v;
}

// Only a completely empty FIFO counts as a failure. If it holds fewer bytes than asked for, those
// are returned in the low bytes and the rest of the value is 0.
std::uint32_t Sdi::pop_fifo(unsigned size) {
  if (fifo_.empty()) {
    set_value(SDIFSTA, sdifsta::FFFAIL.with(value(SDIFSTA), kFfFailUnderOverrun));
    mistake("SDIDAT read with the FIFO empty: FIFO failure, reads 0");
    return 0;
  }
  std::uint32_t v = 0;
  for (unsigned i = 0; i < size && !fifo_.empty(); ++i) {
    v |= static_cast<std::uint32_t>(fifo_.front()) << 8 * i;
    fifo_.pop_front();
  }
  return v;
}

// All or nothing: when the free space is smaller than the access, none of its bytes enter, so the
// FIFO never holds part of a write.
void Sdi::push_fifo(unsigned size, std::uint32_t v) {
  if (kFifoBytes - fifo_.size() < size) {
    set_value(SDIFSTA, sdifsta::FFFAIL.with(value(SDIFSTA), kFfFailUnderOverrun));
    mistake("SDIDAT written with the FIFO full: FIFO failure, the data is lost");
    return;
  }
  for (unsigned i = 0; i < size; ++i) fifo_.push_back(static_cast<std::uint8_t>(v >> 8 * i));
}

void Sdi::write_register(std::uint32_t offset, std::uint32_t written) {
  switch (offset) {
    case SDICON: {
      // Sampled before the store, as a command waiting for the clock must go out on the off-to-on
      // change.
      const bool clock_was_on = flag(SDICON, sdicon::ENCLK);
      // A reset discards the other bits of the same write. It returns at once because reset() has
      // already called update().
      if (sdicon::SDRESET.of(written)) {
        reset();
        return;
      }
      store(offset, written & ~sdicon::SDRESET.mask());
      if (flag(SDICON, sdicon::BYTEORDER) && !reported_big_endian_) {
        reported_big_endian_ = true;
        not_modelled("SDICON.ByteOrder: the big-endian FIFO order (the FIFO stays little-endian)");
      }
      if (!clock_was_on && flag(SDICON, sdicon::ENCLK) && waiting_for_clock_) start_command();
      break;
    }
    case SDICCON:
      store(offset, written);
      if (!sdiccon::CMST.of(written)) break;
      // A command waiting for SDCLK has no phase yet, so both conditions are needed to recognise
      // one in progress.
      if (command_phase_ != CommandPhase::None || waiting_for_clock_) {
        mistake("SDICCON: a command started while one is on the line: ignored");
        break;
      }
      start_command();
      break;
    case SDIDCON:
      store(offset, written);
      // Any write here ends the transfer under way, even one that does not set DTST. It comes
      // before the new phase is set, since stop_data() clears the phase and the counters.
      stop_data();
      if (data_mode() != 0 && sdidcon::DTST.of(written)) {
        if (!sdidcon::BLKMODE.of(written) && !reported_stream_) {
          reported_stream_ = true;
          not_modelled("SDIDCON: stream mode (the data moves in blocks of SDIBSIZE)");
        }
        data_phase_ = DataPhase::Armed;
        // Modes 1 (busy check) and 2 (receive) can wait for a command to be sent, mode 3
        // (transmit) for a response to arrive. While Armed no data event is scheduled;
        // command_event() starts the transfer.
        const bool waits = (data_mode() == 1 && sdidcon::BACMD.of(written)) ||
                           (data_mode() == 2 && sdidcon::RACMD.of(written)) ||
                           (data_mode() == 3 && sdidcon::TARSP.of(written));
        if (!waits) start_data();
      }
      break;
    case SDIFSTA:
      if (sdifsta::FRST.of(written)) fifo_.clear();
      // FFFAIL bits are cleared by writing ones to them; zeros leave them as they are.
      set_value(SDIFSTA, value(SDIFSTA) & ~(written & sdifsta::FFFAIL.mask()));
      break;
    case SDIDAT:
      push_fifo(access_size(), written);
      // The transmit side resumes once a whole piece is queued: four bytes, or the block's tail.
      // With SDIBSIZE 6 the second piece needs just 2.
      if (paused_ && data_phase_ == DataPhase::TxWord && fifo_.size() >= std::min(4u, block_bytes_left_)) {
        paused_ = false;
        schedule_data(DataPhase::TxWord, cycles(flag(SDIDCON, sdidcon::WIDEBUS) ? 8 : 32));
      }
      break;
    default: store(offset, written); break;
  }
  update();
}

void Sdi::start_command() {
  set_status(SDICSTA, sdicsta::CMDON);
  if (!flag(SDICON, sdicon::ENCLK)) {
    waiting_for_clock_ = true;  // goes out when SDCLK is turned on
    return;
  }
  waiting_for_clock_ = false;
  command_phase_ = CommandPhase::Sending;
  command_event_ = scheduler_.after(cycles(kCommandBits), [this] { command_event(); });
}

// Clears only CMDON, so the outcome bits set by the caller stay readable. The phase returns to
// None, which lets SDICCON start another command.
void Sdi::end_command_phase() {
  command_phase_ = CommandPhase::None;
  command_event_ = 0;
  set_value(SDICSTA, value(SDICSTA) & ~sdicsta::CMDON.mask());
}

// Sending leads to Responding or TimingOut when WAITRSP is set, otherwise straight to None. The
// card gets the command in either case, when its last bit is out.
void Sdi::command_event() {
  command_event_ = 0;
  switch (command_phase_) {
    case CommandPhase::Sending: {
      set_status(SDICSTA, sdicsta::CMDSENT);
      response_.reset();
      if (card_ != nullptr)
        response_ = card_->command(field(SDICCON, sdiccon::CMDINDEX), value(SDICARG), scheduler_.now());
      if (flag(SDICCON, sdiccon::WAITRSP)) {
        command_phase_ = response_ ? CommandPhase::Responding : CommandPhase::TimingOut;
        const unsigned bits =
            response_ ? kResponseDelay + (response_->long_form ? kLongResponse : kShortResponse) : kCommandTimeout;
        command_event_ = scheduler_.after(cycles(bits), [this] { command_event(); });
      } else {
        end_command_phase();
      }
      // Must follow the call to the card: a receive asks for its first block immediately, and the
      // card has to have taken the read command by then. Transmits wait for the response instead,
      // and stay Armed if it times out.
      if (data_phase_ == DataPhase::Armed && data_mode() != 3) start_data();
      break;
    }
    case CommandPhase::Responding: {
      const SdCard::Response& r = *response_;
      const bool want_long = flag(SDICCON, sdiccon::LONGRSP);
      // A response of the other length than LONGRSP announces is reported as a CRC failure,
      // whatever its own CRC says. Its contents still reach the response registers.
      bool crc_ok = want_long == r.long_form;
      if (r.long_form) {
        for (unsigned i = 0; i < 4; ++i) set_value(SDIRSP0 + 4 * i, r.bits[i]);
        std::uint8_t bytes[15];
        // Unpacks the first 120 bits, most significant byte first: byte 5 is word 1 shifted right
        // by 16. The sixteenth byte is left out because it carries the CRC7 itself, in bits 7 to
        // 1, and the end bit.
        for (unsigned i = 0; i < 15; ++i) bytes[i] = static_cast<std::uint8_t>(r.bits[i / 4] >> (24 - 8 * (i % 4)));
        crc_ok = crc_ok && SdCard::crc7(bytes) == (r.bits[3] >> 1 & 0x7F);
      } else {
        set_value(SDIRSP0, r.bits[0]);
        // The CRC7 and the end bit go to the top byte: a CRC of 0x2A becomes 0x55, so SDIRSP1
        // reads 0x55000000.
        set_value(SDIRSP1, static_cast<std::uint32_t>(r.crc << 1 | 1) << 24);
        const std::uint8_t bytes[5] = {static_cast<std::uint8_t>(r.index), static_cast<std::uint8_t>(r.bits[0] >> 24),
                                       static_cast<std::uint8_t>(r.bits[0] >> 16),
                                       static_cast<std::uint8_t>(r.bits[0] >> 8), static_cast<std::uint8_t>(r.bits[0])};
        crc_ok = crc_ok && SdCard::crc7(bytes) == r.crc;
      }
      // RSPFIN is set on a bad CRC as well, so RSPCRC has to be checked alongside it. The index
      // field is replaced, while the other status bits are kept.
      set_value(SDICSTA, sdicsta::RSPINDEX.with(value(SDICSTA), r.index) | sdicsta::RSPFIN.mask() |
                             (crc_ok ? 0 : sdicsta::RSPCRC.mask()));
      end_command_phase();
      if (data_phase_ == DataPhase::Armed && data_mode() == 3) start_data();
      break;
    }
    case CommandPhase::TimingOut:
      set_status(SDICSTA, sdicsta::CMDTOUT);
      end_command_phase();
      break;
    case CommandPhase::None: break;
  }
  update();
}

// Sets the phase together with its event, as data_event() goes by the phase it finds when it
// fires. There is one data event id, so the previous event must have fired or been cancelled.
void Sdi::schedule_data(DataPhase phase, Picos delay) {
  data_phase_ = phase;
  data_event_ = scheduler_.after(delay, [this] { data_event(); });
}

void Sdi::start_data() {
  blocks_left_ = field(SDIDCON, sdidcon::BLKNUM);
  received_all_ = false;
  switch (data_mode()) {
    // The check ends when the card's programming does, plus 2 clocks. With no card, or one already
    // idle, only the 2 clocks remain.
    case 1: {  // busy check: DAT0 low while the card programs
      const Picos busy = card_ != nullptr ? card_->busy_until() : 0;
      schedule_data(DataPhase::Busy, (busy > scheduler_.now() ? busy - scheduler_.now() : 0) + cycles(kResponseDelay));
      return;
    }
    case 2:
      set_status(SDIDSTA, sdidsta::RXDATON);
      next_rx_block();
      return;
    case 3:
      set_status(SDIDSTA, sdidsta::TXDATON);
      next_tx_block();
      return;
    default: data_phase_ = DataPhase::None; return;
  }
}

// Takes a whole block from the card at once; data_event() then feeds it to the FIFO at the speed
// of the bus. If the card sends none, the timeout runs for SDIDTIMER clocks.
void Sdi::next_rx_block() {
  block_bytes_left_ = value(SDIBSIZE);
  if (blocks_left_ == 0 || block_bytes_left_ == 0) {
    mistake("SDIDCON/SDIBSIZE: a receive of no data (BlkNum or SDIBSIZE is 0): it waits");
    data_phase_ = DataPhase::None;
    return;
  }
  if (card_ == nullptr || !card_->send_block(block_)) {
    schedule_data(DataPhase::Timeout, cycles(value(SDIDTIMER)));
    return;
  }
  // A wrong length or bus width does not stop the block: its bytes still go through the FIFO, and
  // the failure shows at the end, where a CRC would be checked.
  block_bad_ = block_.size() != block_bytes_left_ || flag(SDIDCON, sdidcon::WIDEBUS) != card_->wide_bus();
  // Access delay, start bit and the first four bytes: 2 + 1 + 8 = 11 clocks on four lines, 35 on
  // one.
  schedule_data(DataPhase::RxWord, cycles(kAccessDelay + 1 + (flag(SDIDCON, sdidcon::WIDEBUS) ? 8 : 32)));
}

// Empties the buffer that collects the outgoing block, then waits until the card has finished
// programming the previous one, so a multiple-block write is paced by the card's busy time.
void Sdi::next_tx_block() {
  block_bytes_left_ = value(SDIBSIZE);
  block_.clear();
  if (blocks_left_ == 0 || block_bytes_left_ == 0) {
    mistake("SDIDCON/SDIBSIZE: a transmit of no data (BlkNum or SDIBSIZE is 0): it waits");
    data_phase_ = DataPhase::None;
    return;
  }
  const Picos busy = card_ != nullptr ? card_->busy_until() : 0;
  schedule_data(DataPhase::TxStart, (busy > scheduler_.now() ? busy - scheduler_.now() : 0) + cycles(kResponseDelay));
}

void Sdi::data_event() {
  data_event_ = 0;
  const unsigned word = flag(SDIDCON, sdidcon::WIDEBUS) ? 8 : 32;
  // Data moves in words, with a shorter last piece when SDIBSIZE is not a multiple of four: 6
  // bytes go as 4 and then 2.
  const unsigned n = std::min(4u, block_bytes_left_);
  switch (data_phase_) {
    case DataPhase::RxWord: {
      if (kFifoBytes - fifo_.size() < n) {
        paused_ = true;  // SDCLK held until the FIFO has room
        break;
      }
      const std::size_t at = value(SDIBSIZE) - block_bytes_left_;
      // Where the card's block is shorter than SDIBSIZE, the missing bytes read as 0xFF.
      for (unsigned i = 0; i < n; ++i) fifo_.push_back(at + i < block_.size() ? block_[at + i] : 0xFF);
      block_bytes_left_ -= n;
      if (block_bytes_left_ == 0) {
        schedule_data(DataPhase::RxEnd, cycles(kBlockTail));
      } else {
        schedule_data(DataPhase::RxWord, cycles(word));
      }
      break;
    }
    case DataPhase::RxEnd:
      if (block_bad_) return finish_data(sdidsta::DATCRC);
      if (--blocks_left_ == 0) {
        // Set before finish_data(), whose update() then sees the end of the data and can raise
        // RFLAST and the DMA request for a remainder smaller than one unit.
        received_all_ = true;
        return finish_data(sdidsta::DATFIN);
      }
      next_rx_block();
      break;
    case DataPhase::TxStart: schedule_data(DataPhase::TxWord, cycles(1 + word)); break;
    case DataPhase::TxWord:
      if (fifo_.size() < n) {
        paused_ = true;  // SDCLK held until the FIFO has data
        break;
      }
      for (unsigned i = 0; i < n; ++i) {
        block_.push_back(fifo_.front());
        fifo_.pop_front();
      }
      block_bytes_left_ -= n;
      // After the last piece come the CRC16 and end bit and the status token, 17 + 7 = 24 clocks,
      // before the card's verdict is taken.
      schedule_data(block_bytes_left_ == 0 ? DataPhase::TxEnd : DataPhase::TxWord,
                    cycles(block_bytes_left_ == 0 ? kBlockTail + kStatusToken : word));
      break;
    case DataPhase::TxEnd: {
      // A block sent on a bus width the card is not set to reaches it garbled: its CRC fails.
      SdCard::BlockStatus status = SdCard::BlockStatus::NoToken;
      if (card_ != nullptr)
        status = flag(SDIDCON, sdidcon::WIDEBUS) != card_->wide_bus() ? SdCard::BlockStatus::CrcError
                                                                      : card_->receive_block(block_, scheduler_.now());
      // Every verdict but Accepted, including no card at all, ends the transfer as CRCSTA with the
      // remaining blocks unsent.
      if (status != SdCard::BlockStatus::Accepted) return finish_data(sdidsta::CRCSTA);
      if (--blocks_left_ == 0) return finish_data(sdidsta::DATFIN);
      next_tx_block();
      break;
    }
    case DataPhase::Busy: return finish_data(sdidsta::BUSYFIN);
    case DataPhase::Timeout: return finish_data(sdidsta::DATTOUT);
    case DataPhase::None:
    case DataPhase::Armed: break;
  }
  update();
}

// Adds the outcome to the status and clears both transfer-active bits. The FIFO is left alone, so
// received bytes can still be read after DATFIN.
void Sdi::finish_data(const Field& status) {
  set_value(SDIDSTA, (value(SDIDSTA) | status.mask()) & ~(sdidsta::RXDATON.mask() | sdidsta::TXDATON.mask()));
  data_phase_ = DataPhase::None;
  paused_ = false;
  update();
}

// Leaves the FIFO and the outcome bits of earlier transfers untouched. It does not call update();
// the caller has to, as write_register() does at its end.
void Sdi::stop_data() {
  scheduler_.cancel(data_event_);
  data_event_ = 0;
  data_phase_ = DataPhase::None;
  paused_ = false;
  blocks_left_ = block_bytes_left_ = 0;
  received_all_ = false;
  set_value(SDIDSTA, value(SDIDSTA) & ~(sdidsta::RXDATON.mask() | sdidsta::TXDATON.mask()));
}

// The order and widths here are the snapshot format and must match load() field by field. The flag
// before the response tells load() whether its fields follow.
void Sdi::save(StateWriter& out) const {
  save_registers(out);
  out.u32(static_cast<std::uint32_t>(command_phase_));
  scheduler_.save_event(out, command_event_);
  out.boolean(waiting_for_clock_);
  out.boolean(response_.has_value());
  if (response_) {
    out.boolean(response_->long_form);
    out.u32(response_->index);
    for (std::uint32_t w : response_->bits) out.u32(w);
    out.u32(response_->crc);
  }
  out.u32(static_cast<std::uint32_t>(data_phase_));
  scheduler_.save_event(out, data_event_);
  out.boolean(paused_);
  out.u32(blocks_left_);
  out.u32(block_bytes_left_);
  out.boolean(block_bad_);
  out.boolean(received_all_);
  out.blob(block_);
  out.byte_queue(fifo_);
  out.boolean(line_);
  out.boolean(dma_request_);
  out.boolean(reported_stream_);
  out.boolean(reported_big_endian_);
}

// Restores the interrupt and DMA levels as saved, without calling update(), so loading does not
// itself signal a change. The phases are stored as numbers, which makes the order of their
// enumerators part of the format.
void Sdi::load(StateReader& in) {
  load_registers(in);
  command_phase_ = static_cast<CommandPhase>(in.below(4, "the SDI's command phase"));
  command_event_ = scheduler_.load_event(in, [this] { command_event(); });
  waiting_for_clock_ = in.boolean();
  response_.reset();
  if (in.boolean()) {
    SdCard::Response r;
    r.long_form = in.boolean();
    r.index = in.below(64, "the response's index");
    for (std::uint32_t& w : r.bits) w = in.u32();
    r.crc = static_cast<std::uint8_t>(in.below(128, "the response's CRC"));
    response_ = r;
  }
  // The Responding step dereferences the response without a check, so a snapshot with that phase
  // and no response is rejected here.
  if (command_phase_ == CommandPhase::Responding && !response_) in.fail("a response phase with no response");
  data_phase_ = static_cast<DataPhase>(in.below(static_cast<std::uint32_t>(DataPhase::Timeout) + 1, "the data phase"));
  data_event_ = scheduler_.load_event(in, [this] { data_event(); });
  paused_ = in.boolean();
  blocks_left_ = in.below(4096, "the blocks left");
  block_bytes_left_ = in.below(4096, "the block's bytes left");
  block_bad_ = in.boolean();
  received_all_ = in.boolean();
  block_ = in.blob(4096);
  fifo_ = in.byte_queue(kFifoBytes);
  line_ = in.boolean();
  dma_request_ = in.boolean();
  reported_stream_ = in.boolean();
  reported_big_endian_ = in.boolean();
}

}  // namespace vboard
