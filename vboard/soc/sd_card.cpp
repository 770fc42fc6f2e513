/*
 * Acts as an SD memory card in front of an image file: commands move it through the card's states
 * and return responses, while data blocks travel separately. command() hands over to respond(),
 * which first lets elapsed time finish any programming, then tries an application command if CMD55
 * came before. An accepted read or write only sets the address and state; send_block() or
 * receive_block() is then called once per block. Errors gather in one status word that the next R1
 * response reports and clears. The caller passes the time in, so the card schedules nothing
 * itself.
 */
#include "soc/sd_card.hpp"

#include <algorithm>

namespace vboard {
namespace {

constexpr std::uint64_t kSdscLimit = 4ull << 20;    // blocks: 2 GiB
constexpr std::uint64_t kSdxcLimit = 4ull << 30;    // blocks: 2 TiB
constexpr std::uint64_t kSdhcUnit = 1024;           // blocks: 512 KiB
constexpr std::uint32_t kOcrVoltages = 0x00FF8000;  // 2.7-3.6 V
constexpr std::uint32_t kOcrPowerUpDone = 1u << 31, kOcrCcs = 1u << 30, kHcs = 1u << 30;
constexpr unsigned kCommandClasses = 0x5B5;  // 0, 2, 4, 5, 7, 8 and 10 (switch)
constexpr std::uint32_t kClearedOnRead = card_status::OUT_OF_RANGE | card_status::ADDRESS_ERROR |
                                         card_status::BLOCK_LEN_ERROR | card_status::WP_VIOLATION |
                                         card_status::ILLEGAL_COMMAND | card_status::ERROR;

// Bits [lsb, lsb + width) of a 128-bit register held most significant word first.
void put_bits(std::array<std::uint32_t, 4>& reg, unsigned lsb, unsigned width, std::uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const unsigned bit = lsb + i;
    // Word 0 holds bits 127 to 96: bit 104 is in reg[3 - 3], at position 8.
    std::uint32_t& word = reg[3 - bit / 32];
    const std::uint32_t mask = 1u << (bit % 32);
    word = (value >> i & 1u) ? word | mask : word & ~mask;
  }
}

// The CRC7 and end bit in bits 7:0, over bits 127:8.
void seal(std::array<std::uint32_t, 4>& reg) {
  std::uint8_t bytes[15];
  // Highest byte first, leaving out the last one, where the CRC itself goes; the other fields must
  // therefore be set before seal() is called.
  for (unsigned i = 0; i < 15; ++i) bytes[i] = static_cast<std::uint8_t>(reg[i / 4] >> (24 - 8 * (i % 4)));
  put_bits(reg, 0, 8, static_cast<unsigned>(SdCard::crc7(bytes)) << 1 | 1u);
}

}  // namespace

// Works bit by bit, highest first, starting from 0, with the polynomial x^7 + x^3 + 1 (0x09
// without its top term). The single byte 0x01 gives 0x09: seven leading zeros leave the register
// at 0 and the last bit brings in the polynomial.
std::uint8_t SdCard::crc7(std::span<const std::uint8_t> bytes) {
  unsigned crc = 0;
  for (std::uint8_t byte : bytes)
    for (int bit = 7; bit >= 0; --bit) {
      const unsigned in = (byte >> bit & 1u) ^ (crc >> 6 & 1u);
      crc = (crc << 1 & 0x7F) ^ (in ? 0x09 : 0);
    }
  return static_cast<std::uint8_t>(crc);
}

std::unique_ptr<SdCard> SdCard::open(const std::string& path, bool read_only, Diagnostics& diagnostics,
                                     std::string& error) {
  std::unique_ptr<BlockFile> image = BlockFile::open("SD card", path, read_only, diagnostics, error);
  if (image == nullptr) return nullptr;
  const std::uint64_t blocks = image->blocks();
  if (blocks > kSdxcLimit) {
    error = "SD card " + path + " is larger than 2 TiB, the most an SD card holds";
    return nullptr;
  }
  if (blocks < 4) {
    error = "SD card " + path + " is smaller than 2 KiB, the least a card's CSD can state";
    return nullptr;
  }
  const bool high = blocks > kSdscLimit;
  // The capacity is rounded down to what the CSD can state, so blocks past the last whole unit
  // cannot be reached: an image of 10001 blocks becomes a card of 10000.
  std::uint64_t capacity = high ? blocks / kSdhcUnit * kSdhcUnit : 0;
  if (!high) {
    // The smallest unit (C_SIZE_MULT, READ_BL_LEN) that states the size in 4096 units or fewer.
    std::uint64_t unit = 4;
    while (blocks / unit > 4096) unit *= 2;
    capacity = blocks / unit * unit;
  }
  return std::unique_ptr<SdCard>(new SdCard(std::move(image), capacity, high));
}

SdCard::SdCard(std::unique_ptr<BlockFile> image, std::uint64_t capacity, bool high_capacity)
    : image_(std::move(image)), capacity_(capacity), high_capacity_(high_capacity) {
  build_registers();
}

void SdCard::build_registers() {
  // CID: manufacturer 0x56, OEM "VB", product "VCARD", revision 1.0, serial 1, made 2024-01.
  put_bits(cid_, 120, 8, 0x56);
  put_bits(cid_, 104, 16, 'V' << 8 | 'B');
  const char* name = "VCARD";
  for (unsigned i = 0; i < 5; ++i) put_bits(cid_, 96 - 8 * i, 8, static_cast<unsigned char>(name[i]));
  put_bits(cid_, 56, 8, 0x10);
  put_bits(cid_, 24, 32, 1);
  put_bits(cid_, 8, 12, 24 << 4 | 1);
  seal(cid_);

  put_bits(csd_, 126, 2, high_capacity_ ? 1 : 0);
  put_bits(csd_, 112, 8, high_capacity_ ? 0x0E : 0x26);  // TAAC: 1 ms, 1.5 ms
  put_bits(csd_, 96, 8, 0x32);                           // TRAN_SPEED: 25 MHz
  put_bits(csd_, 84, 12, kCommandClasses);
  put_bits(csd_, 46, 1, 1);                    // ERASE_BLK_EN
  put_bits(csd_, 39, 7, 0x7F);                 // SECTOR_SIZE: 128 write blocks
  put_bits(csd_, 26, 3, 2);                    // R2W_FACTOR
  put_bits(csd_, 12, 1, read_only() ? 1 : 0);  // TMP_WRITE_PROTECT
  if (high_capacity_) {
    put_bits(csd_, 80, 4, 9);
    // 8 GiB is 16777216 blocks, stored as 16384 - 1 = 16383.
    put_bits(csd_, 48, 22, capacity_ / kSdhcUnit - 1);
    put_bits(csd_, 22, 4, 9);
  } else {
    // capacity = (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN bytes.
    unsigned read_bl_len = 9, mult = 0;
    // The multiplier grows first, so READ_BL_LEN stays at 9 (512 bytes) up to 1 GiB. For 2 GiB
    // mult reaches 7, 8192 units are still too many, and READ_BL_LEN 10 brings them to 4096. The
    // unit found equals the one open() rounded to, so the shifts lose nothing.
    while ((capacity_ << 9 >> read_bl_len >> (mult + 2)) > 4096) {
      if (mult < 7)
        ++mult;
      else
        ++read_bl_len;
    }
    put_bits(csd_, 80, 4, read_bl_len);
    put_bits(csd_, 79, 1, 1);  // READ_BL_PARTIAL
    put_bits(csd_, 62, 12, (capacity_ << 9 >> read_bl_len >> (mult + 2)) - 1);
    put_bits(csd_, 59, 3, 7);  // VDD_R_CURR_MIN/MAX, VDD_W_CURR_MIN/MAX: 100 mA, 80 mA
    put_bits(csd_, 56, 3, 6);
    put_bits(csd_, 53, 3, 7);
    put_bits(csd_, 50, 3, 6);
    put_bits(csd_, 47, 3, mult);
    put_bits(csd_, 22, 4, read_bl_len);
  }
  seal(csd_);
}

SdCard::State SdCard::state(Picos now) const {
  // Programming ends by the clock alone. A card deselected meanwhile stays in Dis, however late it
  // is, until a command moves it.
  if (state_ == State::Prg && now >= busy_until_) return State::Tran;
  return state_;
}

void SdCard::settle(Picos now) {
  state_ = state(now);
  // 0 stands for not busy. r1() and receive_block() test for it, so settle() has to come before
  // them.
  if (now >= busy_until_) busy_until_ = 0;
}

SdCard::Response SdCard::r1(unsigned index, std::uint32_t errors) {
  errors_ |= errors;
  Response r;
  r.index = index;
  // The state sent is the one the command found, not the one it led to. Its enumerator's number
  // goes straight into the bits from 9 up, so renumbering State would change the response. Errors
  // left by earlier commands or data blocks are included.
  r.bits[0] = errors_ | static_cast<std::uint32_t>(received_state_) << 9 |
              (busy_until_ == 0 ? card_status::READY_FOR_DATA : 0) | (app_command_ ? card_status::APP_CMD : 0);
  errors_ &= ~kClearedOnRead;
  return r;
}

SdCard::Response SdCard::r2(const std::array<std::uint32_t, 4>& bits) const {
  Response r;
  r.long_form = true;
  r.index = 0x3F;
  r.bits = bits;
  return r;
}

std::optional<SdCard::Response> SdCard::illegal() {
  // The card stays silent; the host learns of the error from the next R1.
  errors_ |= card_status::ILLEGAL_COMMAND;
  app_command_ = false;
  return std::nullopt;
}

std::optional<SdCard::Response> SdCard::command(unsigned index, std::uint32_t argument, Picos now) {
  std::optional<Response> r = respond(index, argument, now);
  if (r && !r->long_form && r->index != 0x3F) {  // R3 (index field 0x3F) carries no CRC
    // Covers the index byte and the 32 response bits, highest byte first. It is computed here,
    // once respond() is done, because CMD3 rewrites the bits that r1() made.
    const std::uint8_t bytes[5] = {static_cast<std::uint8_t>(r->index), static_cast<std::uint8_t>(r->bits[0] >> 24),
                                   static_cast<std::uint8_t>(r->bits[0] >> 16),
                                   static_cast<std::uint8_t>(r->bits[0] >> 8), static_cast<std::uint8_t>(r->bits[0])};
    r->crc = crc7(bytes);
  }
  return r;
}

std::optional<SdCard::Response> SdCard::respond(unsigned index, std::uint32_t argument, Picos now) {
  // Time comes first, so that finished programming shows as Tran; then the state is noted for the
  // response before the command can change it.
  settle(now);
  received_state_ = state_;
  if (state_ == State::Inactive) return std::nullopt;
  if (app_command_) {
    std::optional<Response> r = application_command(index, argument, now);
    // An illegal application command gives no response but was handled; without the second test it
    // would run again as the standard command of that number.
    if (r || handled_) return r;
  }
  const bool addressed = (argument >> 16) == kRca;
  switch (index) {
    case 0:  // GO_IDLE_STATE
      state_ = State::Idle;
      errors_ = 0;
      app_command_ = wide_bus_ = host_supports_v2_ = false;
      ready_at_ = kNever;
      block_length_ = 512;
      register_data_.clear();
      busy_until_ = 0;
      return std::nullopt;
    case 8:  // SEND_IF_COND: 2.7-3.6 V only
      if (state_ != State::Idle) return illegal();
      // 0x1AA has 1 in this field and is echoed as 0x1AA. Any other voltage gets silence and
      // leaves host_supports_v2_ as it was.
      if ((argument >> 8 & 0xF) != 1) return std::nullopt;
      host_supports_v2_ = true;
      {
        Response r;
        r.index = 8;
        r.bits[0] = argument & 0xFFF;
        return r;
      }
    case 2:  // ALL_SEND_CID
      if (state_ != State::Ready) return illegal();
      state_ = State::Ident;
      return r2(cid_);
    case 3: {  // SEND_RELATIVE_ADDR
      if (state_ != State::Ident && state_ != State::Stby) return illegal();
      state_ = State::Stby;
      Response r = r1(3);
      const std::uint32_t s = r.bits[0];
      // The card's address sits above a shortened status, in which bits 23, 22 and 19 move to 15,
      // 14 and 13 and bits 12:0 stay.
      r.bits[0] = static_cast<std::uint32_t>(kRca) << 16 | (s >> 8 & 0xC000) | (s >> 6 & 0x2000) | (s & 0x1FFF);
      return r;
    }
    case 9:   // SEND_CSD
    case 10:  // SEND_CID
      if (state_ != State::Stby) return illegal();
      if (!addressed) return std::nullopt;
      return r2(index == 9 ? csd_ : cid_);
    case 7:  // SELECT/DESELECT_CARD
      if (state_ == State::Stby || state_ == State::Dis) {
        if (!addressed) return std::nullopt;
        // A card deselected while programming goes back to Prg; if its time is already over, the
        // next settle() takes it to Tran.
        const bool programming = state_ == State::Dis;
        Response r = r1(7);
        state_ = programming ? State::Prg : State::Tran;
        return r;
      }
      if (state_ == State::Tran || state_ == State::Data || state_ == State::Prg) {
        if (addressed) return state_ == State::Tran ? std::optional(r1(7)) : illegal();
        // Another address was selected, so this card steps back without answering. Programming
        // goes on, as busy_until_ is kept.
        state_ = state_ == State::Prg ? State::Dis : State::Stby;
        register_data_.clear();
        return std::nullopt;
      }
      return illegal();
    case 13:  // SEND_STATUS
      if (state_ == State::Idle || state_ == State::Ready || state_ == State::Ident) return illegal();
      if (!addressed) return std::nullopt;
      return r1(13);
    case 55:  // APP_CMD
      // In Idle the card has no address yet, so the argument is not looked at.
      if (state_ != State::Idle && !addressed) return std::nullopt;
      app_command_ = true;
      return r1(55);
    case 16:  // SET_BLOCKLEN
      if (state_ != State::Tran) return illegal();
      if (high_capacity_) return r1(16);  // the memory's blocks are 512 bytes whatever is set
      if (argument == 0 || argument > 512) return r1(16, card_status::BLOCK_LEN_ERROR);
      block_length_ = argument;
      return r1(16);
    case 17:
    case 18: return start_read(index, argument, index == 18);
    case 24:
    case 25: return start_write(index, argument, index == 25);
    case 12:  // STOP_TRANSMISSION
      if (state_ == State::Data) {
        Response r = r1(12);
        state_ = State::Tran;
        register_data_.clear();
        return r;
      }
      if (state_ == State::Rcv) {
        // The response is made before the flush, so a failure in end_write() is reported by a
        // later R1.
        Response r = r1(12);
        end_write();
        // If the last block is still being programmed its deadline stands; otherwise the stop
        // itself takes one program time.
        if (busy_until_ == 0) busy_until_ = now + kProgramTime;
        state_ = State::Prg;
        return r;
      }
      return illegal();
    case 6:  // SWITCH_FUNC
      if (state_ != State::Tran) return illegal();
      {
        Response r = r1(6);
        start_register_read(switch_status(argument));
        return r;
      }
    default: return illegal();
  }
}

// An application command after CMD55; handled_ false (and no response) where `index` is none, so
// that it is taken as the standard command of that number.
std::optional<SdCard::Response> SdCard::application_command(unsigned index, std::uint32_t argument, Picos now) {
  handled_ = true;
  switch (index) {
    case 41: {  // SD_SEND_OP_COND
      if (state_ != State::Idle) return illegal();
      Response r;
      r.index = 0x3F;
      r.crc = 0x7F;  // R3 carries no CRC: all ones
      r.bits[0] = kOcrVoltages;
      app_command_ = false;
      if ((argument & 0xFFFFFF) == 0) return r;  // an inquiry
      if ((argument & kOcrVoltages) == 0) {
        // No voltage in common. After this response no command is answered, CMD0 included, since
        // respond() turns back on Inactive.
        state_ = State::Inactive;
        return r;
      }
      // The first request that names a usable voltage starts the power-up. The host repeats ACMD41
      // until the done bit appears, and the repeats do not move the deadline.
      if (ready_at_ == kNever) ready_at_ = now + kPowerUp;
      // A high-capacity card waits for a host that said so (CMD8, then HCS).
      const bool host_fits = !high_capacity_ || (host_supports_v2_ && (argument & kHcs) != 0);
      if (now >= ready_at_ && host_fits) {
        r.bits[0] |= kOcrPowerUpDone | (high_capacity_ ? kOcrCcs : 0);
        state_ = State::Ready;
      }
      return r;
    }
    case 6:  // SET_BUS_WIDTH
      if (state_ != State::Tran) return illegal();
      {
        Response r = r1(6);
        // Cleared after r1(), so the response still shows APP_CMD.
        app_command_ = false;
        wide_bus_ = (argument & 3) == 2;
        return r;
      }
    case 13:  // SD_STATUS
    case 51:  // SEND_SCR
      if (state_ != State::Tran) return illegal();
      {
        Response r = r1(index);
        app_command_ = false;
        std::vector<std::uint8_t> data(index == 13 ? 64 : 8, 0);
        if (index == 13) {
          data[0] = wide_bus_ ? 0x80 : 0x00;  // DAT_BUS_WIDTH
        } else {
          data[0] = 0x02;                          // SCR version 1.0, physical layer 2.00
          data[1] = high_capacity_ ? 0x35 : 0x25;  // security, 1- and 4-bit buses
        }
        start_register_read(std::move(data));
        return r;
      }
    default:
      handled_ = false;
      app_command_ = false;
      return std::nullopt;
  }
}

std::optional<SdCard::Response> SdCard::start_read(unsigned index, std::uint32_t argument, bool multiple) {
  if (state_ != State::Tran) return illegal();
  const unsigned length = high_capacity_ ? 512 : block_length_;
  // A high-capacity card is addressed in blocks, a standard one in bytes. The 64-bit sum cannot
  // wrap when the argument is near 4 GiB.
  if (high_capacity_ ? argument >= capacity_ : static_cast<std::uint64_t>(argument) + length > capacity_ * 512)
    return r1(index, card_status::OUT_OF_RANGE);
  // The start must leave room within its 512-byte block: length 16 passes at byte 496 (512) but
  // not at byte 500 (516).
  if (!high_capacity_ && argument % 512 + length > 512) return r1(index, card_status::ADDRESS_ERROR);
  Response r = r1(index);
  multiple_ = multiple;
  address_ = argument;
  writing_ = false;
  register_data_.clear();
  state_ = State::Data;
  return r;
}

std::optional<SdCard::Response> SdCard::start_write(unsigned index, std::uint32_t argument, bool multiple) {
  if (state_ != State::Tran) return illegal();
  if (read_only()) return r1(index, card_status::WP_VIOLATION);
  // Writes are whole 512-byte blocks, so a shorter length set by CMD16 is accepted for reading but
  // refused here.
  if (!high_capacity_ && block_length_ != 512) return r1(index, card_status::BLOCK_LEN_ERROR);
  if (high_capacity_ ? argument >= capacity_ : static_cast<std::uint64_t>(argument) + 512 > capacity_ * 512)
    return r1(index, card_status::OUT_OF_RANGE);
  if (!high_capacity_ && argument % 512 != 0) return r1(index, card_status::ADDRESS_ERROR);
  Response r = r1(index);
  multiple_ = multiple;
  address_ = argument;
  writing_ = true;
  state_ = State::Rcv;
  return r;
}

void SdCard::start_register_read(std::vector<std::uint8_t> bytes) {
  register_data_ = std::move(bytes);
  multiple_ = false;
  writing_ = false;
  state_ = State::Data;
}

// CMD6's 512 bits: 100 mA, every group with its default function only, the functions asked for
// (0xF: unsupported, and nothing switched) in mode 0 (check) and mode 1 (switch) alike.
std::vector<std::uint8_t> SdCard::switch_status(std::uint32_t argument) const {
  std::vector<std::uint8_t> s(64, 0);
  s[1] = 100;
  for (unsigned group = 0; group < 6; ++group) {
    s[2 + 2 * group] = 0x80;
    s[3 + 2 * group] = 0x01;
  }
  for (unsigned group = 0; group < 6; ++group) {  // group 1 in the low nibble of byte 16
    const unsigned asked = argument >> (4 * group) & 0xF;
    const unsigned result = (asked == 0 || asked == 0xF) ? 0 : 0xF;
    // Argument 0x80FFFFF1 asks for function 1 in group 1 and no change elsewhere: byte 16 becomes
    // 0x0F and the other nibbles stay 0. Group 6 lands in the high nibble of byte 14.
    s[16 - group / 2] |= static_cast<std::uint8_t>(result << (4 * (group % 2)));
  }
  return s;
}

bool SdCard::send_block(std::vector<std::uint8_t>& block) {
  if (state_ != State::Data) return false;
  // Register data goes out in one piece; an empty vector means that the image is being read.
  if (!register_data_.empty()) {
    block = std::move(register_data_);
    register_data_.clear();
    state_ = State::Tran;
    return true;
  }
  const unsigned length = high_capacity_ ? 512 : block_length_;
  const std::uint64_t byte = high_capacity_ ? address_ * 512 : address_;
  if (byte + length > capacity_ * 512) {
    errors_ |= card_status::OUT_OF_RANGE;  // a multiple-block read ran off the end: no more data
    // The state stays Data, so it still takes CMD12 to end the read.
    return false;
  }
  std::array<std::uint8_t, BlockFile::kBlock> sector{};
  if (!image_->read(byte / 512, sector)) {
    errors_ |= card_status::ERROR;
    return false;
  }
  block.assign(sector.begin() + byte % 512, sector.begin() + byte % 512 + length);
  address_ += high_capacity_ ? 1 : length;
  if (!multiple_) state_ = State::Tran;
  return true;
}

SdCard::BlockStatus SdCard::receive_block(std::span<const std::uint8_t> block, Picos now) {
  settle(now);
  // A block offered while the previous one is being programmed is not taken: neither the address
  // nor the image changes.
  if (state_ != State::Rcv || busy_until_ != 0) return BlockStatus::NoToken;
  if (block.size() != BlockFile::kBlock) return BlockStatus::CrcError;  // the card's CRC falls mid-block
  const std::uint64_t lba = high_capacity_ ? address_ : address_ / 512;
  if (lba >= capacity_) {
    errors_ |= card_status::OUT_OF_RANGE;
    return BlockStatus::WriteError;
  }
  if (!image_->write(lba, std::span<const std::uint8_t, BlockFile::kBlock>(block.data(), BlockFile::kBlock))) {
    errors_ |= card_status::ERROR;
    return BlockStatus::WriteError;
  }
  // Moves on only after a successful write, so a failed block leaves the address where it was.
  address_ += high_capacity_ ? 1 : 512;
  busy_until_ = now + kProgramTime;
  if (!multiple_) {
    end_write();
    state_ = State::Prg;
  }
  return BlockStatus::Accepted;
}

void SdCard::end_write() {
  // receive_block() still answers Accepted when this flush fails; the error shows in the next R1.
  if (!image_->flush()) errors_ |= card_status::ERROR;
}

void SdCard::save(StateWriter& out) const {
  // load() must read the same fields in this order. The capacity, CID and CSD are not saved, as
  // they are worked out from the image.
  out.u32(static_cast<std::uint32_t>(state_));
  out.u32(static_cast<std::uint32_t>(received_state_));
  out.boolean(app_command_);
  out.u32(errors_);
  out.boolean(host_supports_v2_);
  out.u64(ready_at_);
  out.boolean(wide_bus_);
  out.u32(block_length_);
  out.boolean(multiple_);
  out.u64(address_);
  out.boolean(writing_);
  out.blob(register_data_);
  out.u64(busy_until_);
}

void SdCard::load(StateReader& in) {
  const auto state = [&in](const char* what) {
    // Relies on Inactive being the last enumerator.
    return static_cast<State>(in.below(static_cast<std::uint32_t>(State::Inactive) + 1, what));
  };
  state_ = state("the card's state");
  received_state_ = state("the card's state at the last command");
  app_command_ = in.boolean();
  errors_ = in.u32();
  host_supports_v2_ = in.boolean();
  ready_at_ = in.u64();
  wide_bus_ = in.boolean();
  block_length_ = in.u32();
  // send_block() cuts this many bytes from a 512-byte sector, so a larger length must not get in.
  if (block_length_ == 0 || block_length_ > 512) in.fail("a block length beyond 512 bytes");
  multiple_ = in.boolean();
  address_ = in.u64();
  writing_ = in.boolean();
  // 64 bytes is the longest register data the card makes, for CMD6 and ACMD13.
  register_data_ = in.blob(64);
  busy_until_ = in.u64();
}

}  // namespace vboard
