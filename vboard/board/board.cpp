/*
 * Builds a complete simulated board from its configuration and runs it. One static table of blocks
 * drives address mapping, resets and register-name lookups, so a new row takes effect in all
 * three. The constructor's order matters: media and memories first, then the address map that
 * points into them, then the callbacks between the models, then the reset and, where configured,
 * the work of a boot loader. While the core runs, callbacks do not stop the run loop themselves:
 * they set a flag (sleep, console text, pending reset) and ask the core to stop, and run_until
 * reads the flags. Muting silences callbacks to the host while the models keep running.
 */
#include "board/board.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sim/format.hpp"
#include "soc/nand_image.hpp"

namespace vboard {

namespace {

constexpr std::uint32_t kMiB = 0x100000;
constexpr std::uint32_t kBank0Size = 0x08000000;
constexpr std::uint32_t kSramOnNorBoot = 0x40000000;
constexpr std::uint32_t kRegistersBase = 0x48000000;
constexpr std::uint32_t kRegisterSlot = 0x01000000;
// First address after the register space: twenty slots of 16 MB from 0x48000000.
constexpr std::uint32_t kRegistersEnd = 0x5C000000;
constexpr std::uint32_t kBank4Base = 0x20000000, kBankSize = 0x08000000;

// What a loader writes into the memory controller before it starts an image in SDRAM: the
// board's SDRAM set-up (the values of the firmware's own SMRDATA table).
constexpr std::uint32_t kLoaderMemorySetup[] = {
    0x22121110, 0x00007FF4, 0x00002E50, 0x00002E50, 0x00002E50, 0x00002E50, 0x00002E50,
    0x00018005, 0x00018005, 0x009604F4, 0x00000032, 0x00000030, 0x00000030,
};

// The clocks of the firmware's reset sequence, in its order: longest lock times, FCLK:HCLK:PCLK
// 1:4:8, UPLL 48 MHz, MPLL 400 MHz (the core on FCLK in the asynchronous bus mode).
constexpr std::pair<std::uint32_t, std::uint32_t> kLoaderClockSetup[] = {
    {ClockPower::LOCKTIME, 0x00FFFFFF},
    {ClockPower::CLKDIVN, 0x5},
    {ClockPower::UPLLCON, 0x00038022},
    {ClockPower::MPLLCON, 0x0005C011},
};
// UART0 as the loader leaves it: 115200 8N1 from PCLK 50 MHz, polled, no FIFO.
constexpr std::pair<std::uint32_t, std::uint32_t> kLoaderConsoleSetup[] = {
    {Uart::UFCON, 0}, {Uart::UMCON, 0}, {Uart::ULCON, 0x03}, {Uart::UCON, 0x245}, {Uart::UBRDIV, 26},
};

// An ID for which standard_blocks returns 0 gets a device of 4096 blocks.
std::size_t nand_blocks(std::uint16_t id) {
  const std::size_t blocks = NandFlash::standard_blocks(id);
  return blocks != 0 ? blocks : 4096;
}

}  // namespace

// The table of blocks, in address order: the register blocks, one 16 MB slot each from
// 0x48000000 (a modelled block's registers first, the rest of its slot reserved), and the chips on
// the memory banks.
const BoardBlock Board::kBlocks[] = {
    {kBank4Base, kBankSize, "DM9000", "DM9000 Ethernet chip on bank 4", [](Board& b) -> Device* { return &b.dm9000_; },
     Dm9000::kPorts},
    {0x48000000, 0x1000, "MEMORY", "memory controller", [](Board& b) -> Device* { return &b.memory_controller_; },
     MemoryController::kRegisters},
    {0x49000000, 0x1000, "USBHOST", "USB host controller", [](Board& b) -> Device* { return &b.usb_host_; },
     UsbHostController::kRegisters},
    {0x4A000000, 0x1000, "INTERRUPT", "interrupt controller", [](Board& b) -> Device* { return &b.interrupts_; },
     InterruptController::kRegisters},
    {0x4B000000, 0x1000, "DMA", "DMA controller", [](Board& b) -> Device* { return &b.dma_; },
     DmaController::kRegisters},
    {0x4C000000, 0x1000, "CLOCK", "clock and power management", [](Board& b) -> Device* { return &b.clocks_; },
     ClockPower::kRegisters},
    {0x4D000000, 0x1000, "LCD", "LCD controller", [](Board& b) -> Device* { return &b.lcd_; },
     LcdController::kRegisters},
    // The flash chip on the controller's bus is reset with it.
    {0x4E000000, 0x1000, "NAND", "NAND flash controller", [](Board& b) -> Device* { return &b.nand_controller_; },
     NandController::kRegisters, "",
     [](Board& b, ResetCause, std::uint32_t) {
       b.nand_flash_.reset_device();
       // A row's own reset function replaces the default device reset in reset_blocks, so the
       // controller has to be reset here too.
       b.nand_controller_.reset();
     }},
    {0x4F000000, kRegisterSlot, "CAMERA", "camera interface"},
    {0x50000000, 0x4000, "UART0", "UART channel 0", [](Board& b) -> Device* { return b.uarts_[0].get(); },
     Uart::register_map(0), "0"},
    {0x50004000, 0x4000, "UART1", "UART channel 1", [](Board& b) -> Device* { return b.uarts_[1].get(); },
     Uart::register_map(1), "1"},
    {0x50008000, 0x4000, "UART2", "UART channel 2", [](Board& b) -> Device* { return b.uarts_[2].get(); },
     Uart::register_map(2), "2"},
    {0x51000000, 0x1000, "TIMERS", "PWM timers", [](Board& b) -> Device* { return &b.timers_; }, PwmTimers::kRegisters},
    {0x52000000, 0x1000, "USBDEV", "USB device controller", [](Board& b) -> Device* { return &b.usb_device_; },
     UsbDeviceController::kRegisters},
    {0x53000000, 0x1000, "WATCHDOG", "watchdog timer", [](Board& b) -> Device* { return &b.watchdog_; },
     Watchdog::kRegisters},
    {0x54000000, 0x1000, "IIC", "IIC interface", [](Board& b) -> Device* { return &b.iic_; }, Iic::kRegisters},
    {0x55000000, kRegisterSlot, "IIS", "IIS interface"},
    // The pins' reset depends on the cause (sleep keeps what GPIO's sleep registers say); the key
    // on GPF0 stays as it is held.
    {0x56000000, 0x1000, "GPIO", "I/O ports", [](Board& b) -> Device* { return &b.gpio_; }, Gpio::kRegisters, "",
     [](Board& b, ResetCause cause, std::uint32_t gstatus3) {
       b.gpio_.reset_for(cause, gstatus3);
       // Has to follow reset_for, so that the levels of the held keys are the ones that stand
       // after the reset.
       b.apply_keys();
     }},
    {0x57000000, 0x1000, "RTC", "RTC", [](Board& b) -> Device* { return &b.rtc_; }, Rtc::kRegisters},
    {0x58000000, 0x1000, "ADC", "A/D converter and touch screen interface", [](Board& b) -> Device* { return &b.adc_; },
     AdcTouch::kRegisters},
    {0x59000000, kRegisterSlot, "SPI", "SPI interface"},
    {0x5A000000, 0x1000, "SDI", "SD host interface", [](Board& b) -> Device* { return &b.sdi_; }, Sdi::kRegisters},
    {0x5B000000, kRegisterSlot, "AC97", "AC97 controller"},
};

// A view of the static table, not a copy: pointers to its rows stay valid for the life of the
// program.
std::span<const BoardBlock> board_blocks() { return Board::kBlocks; }

// Finds the modelled block whose window holds the address, the DM9000's bank 4 window included.
// Unmodelled blocks and the reserved rest of a slot give nullptr.
const BoardBlock* register_window_at(std::uint32_t address) {
  // The subtraction is unsigned, so an address below the base wraps to a huge value and one
  // comparison checks both ends. 0x4A000014 gives 0x14 and lies in INTERRUPT; 0x4A001000 gives
  // 0x1000, which is no longer below the size.
  for (const BoardBlock& w : board_blocks())
    if (w.modelled() && address - w.base < w.size) return &w;
  return nullptr;
}

// Matches the whole name without regard to case, so "uart0" finds UART0 but "uart" finds nothing.
// Unmodelled blocks are not found even by their exact name.
const BoardBlock* register_window_named(std::string_view name) {
  // The casts matter: toupper is undefined for the negative values a plain char can hold.
  const auto same = [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  };
  for (const BoardBlock& w : board_blocks())
    if (w.modelled() && std::ranges::equal(name, std::string_view(w.name), same)) return &w;
  return nullptr;
}

// The names in table order, separated by commas.
std::string modelled_block_names() {
  std::string names;
  for (const BoardBlock& w : board_blocks())
    if (w.modelled()) names += (names.empty() ? "" : ", ") + std::string(w.name);
  return names;
}

// Gives each block as its description and name, as in "camera interface (CAMERA), IIS interface
// (IIS)". The README has to contain this exact text, which block_table_test.cpp checks, so a
// change to a description or to the set of modelled blocks needs the README changed too.
std::string unmodelled_block_list() {
  std::string list;
  for (const BoardBlock& w : board_blocks())
    if (!w.modelled()) list += (list.empty() ? "" : ", ") + std::string(w.description) + " (" + w.name + ")";
  return list;
}

namespace {

// The register of `w` at `address` with `suffix` after its name, empty where there is none.
std::string register_name_in(const BoardBlock& w, std::uint32_t address, const char* suffix) {
  // The caller has already found `w` by this address, so the difference cannot wrap.
  const std::uint32_t offset = address - w.base;
  for (const Register& r : w.map) {
    // Only the first byte of a word has a name: an offset 2 bytes into a register is skipped like
    // one outside it.
    if (offset < r.offset || offset >= r.end() || (offset - r.offset) % 4 != 0) continue;
    std::string name = r.name + std::string(suffix);
    // An array of registers gets an index: 8 bytes after the start of one with a count of 3 gives
    // "[2]".
    if (r.count > 1) name += "[" + std::to_string((offset - r.offset) / 4) + "]";
    return name;
  }
  return "";
}

}  // namespace

// The row's suffix tells the three UART channels apart, whose rows carry "0", "1" and "2". Empty
// outside the modelled blocks and between registers.
std::string register_name_at(std::uint32_t address) {
  const BoardBlock* w = register_window_at(address);
  return w == nullptr ? "" : register_name_in(*w, address, w->suffix);
}

// Puts the block's name in front, which already tells the channels apart, so no suffix is added.
// An offset without a register still gets a name, the block's with the offset after a plus sign;
// only an address outside the modelled blocks gives an empty one.
std::string register_trace_name_at(std::uint32_t address) {
  const BoardBlock* w = register_window_at(address);
  if (w == nullptr) return "";
  const std::string name = register_name_in(*w, address, "");
  return std::string(w->name) + (name.empty() ? "+" + hex(address - w->base) : "." + name);
}

// Throws std::invalid_argument when a storage file cannot be opened or an image or kernel does not
// pass its checks. C++ initialises the members in the order the class declares them, whatever the
// order here, so a model taken by reference has to be declared before the models that use it.
Board::Board(BoardConfig config)
    : config_(std::move(config)),
      diagnostics_(scheduler_),
      cpu_(scheduler_, diagnostics_),
      memory_controller_(diagnostics_),
      interrupts_(diagnostics_),
      clocks_(scheduler_, diagnostics_),
      watchdog_(scheduler_, clocks_, interrupts_, diagnostics_),
      timers_(scheduler_, clocks_, interrupts_, diagnostics_),
      gpio_(interrupts_, diagnostics_),
      nand_flash_(config_.nand_id, nand_blocks(config_.nand_id)),
      nand_controller_(scheduler_, nand_flash_, diagnostics_),
      lcd_(scheduler_, clocks_, interrupts_, diagnostics_,
           [this](std::uint32_t address, void* data, std::size_t size) { return read_memory(address, data, size); }),
      iic_bus_(scheduler_),
      iic_(scheduler_, clocks_, interrupts_, diagnostics_, iic_bus_),
      rtc_(scheduler_, interrupts_, diagnostics_),
      dm9000_(scheduler_, diagnostics_, config_.mac),
      dma_(scheduler_, clocks_, interrupts_, diagnostics_,
           {[this](std::uint32_t a, unsigned size, std::uint32_t& v) { return dma_read(a, size, v); },
            [this](std::uint32_t a, unsigned size, std::uint32_t v) { return dma_write(a, size, v); }}),
      adc_(scheduler_, clocks_, interrupts_, diagnostics_),
      usb_host_(scheduler_, interrupts_,
                BusMemory{[this](std::uint32_t address, void* data, std::size_t size) {
                            // Memory only: unlike dma_read and dma_write, these two do not fall
                            // back to a block's registers.
                            return read_memory(address, data, size);
                          },
                          [this](std::uint32_t address, const void* data, std::size_t size) {
                            return write_memory(address, data, size);
                          }},
                diagnostics_),
      usb_device_(interrupts_, diagnostics_),
      sdi_(scheduler_, clocks_, interrupts_, diagnostics_),
      timeline_(gpio_, timers_, lcd_, [this] { return now(); }) {
  iic_bus_.attach(eeprom_);
  // Set before the first reset, because GPIO's reset function puts the held keys on the pins
  // through apply_keys.
  keys_held_[static_cast<int>(BoardKey::Gpf0)] = config_.key_held;
  // Only the inputs the configuration gives a value are set; the others keep what the ADC model
  // starts with.
  for (int n = 0; n < AdcTouch::kAnalogInputs; ++n)
    if (config_.analog_inputs[n]) adc_.set_analog_input(n, *config_.analog_inputs[n]);
  if (!config_.usb_storage.empty()) {
    std::string error;
    usb_storage_ = UsbStorage::open(config_.usb_storage, config_.usb_storage_read_only, diagnostics_, error);
    if (usb_storage_ == nullptr) throw std::invalid_argument(error);
    // The controller gets a plain pointer; usb_storage_ keeps the ownership.
    usb_host_.attach(0, usb_storage_.get());
  }
  // The card has to be in place before wire(), which sets the socket's card-detect and
  // write-protect pins from sd_card_.
  if (!config_.sd_card.empty()) {
    std::string error;
    sd_card_ = SdCard::open(config_.sd_card, config_.sd_card_read_only, diagnostics_, error);
    if (sd_card_ == nullptr) throw std::invalid_argument(error);
    sdi_.insert(sd_card_.get());
  }
  // Needed before map_memory, wire and reset, which all reach the channels through these pointers.
  for (int n = 0; n < 3; ++n) uarts_[n] = std::make_unique<Uart>(n, scheduler_, clocks_, interrupts_, diagnostics_);
  // A direct kernel boot runs on the NOR strapping with an erased flash; start_kernel later moves
  // the core to SDRAM. The check here is also what start_kernel relies on for its copies.
  if (config_.kernel) {
    const std::string error = check_kernel_boot(*config_.kernel, kSdramSize);
    if (!error.empty()) throw std::invalid_argument(error);
    config_.boot = BootMode::Nor;
    config_.image.clear();
  }
  // The strapping decides what lies at address 0 and where the internal SRAM goes. An SDRAM boot
  // can have either strapping; a NAND boot has the NAND one.
  nor_strapped_ = config_.boot == BootMode::Nor || (config_.boot == BootMode::Sdram && config_.sdram_boot_from_nor);
  build_memories();
  map_memory();
  wire();
  memory_controller_.set_boot_width(nor_strapped_ ? config_.nor_om_code : 0);
  gpio_.set_chip_id(config_.chip_id);
  // A wake-up hands its configured value on to the reset functions as gstatus3; a power-on leaves
  // it to the default.
  if (config_.wake_from_sleep)
    reset(ResetCause::WakeFromSleep, *config_.wake_from_sleep);
  else
    reset(ResetCause::PowerOn);
  // The reset above started the core at 0. The memory controller is programmed first, so that
  // SDRAM is open when the core starts there. A wake-up skips this and stays at address 0, where
  // the board's own boot code runs.
  if (config_.boot == BootMode::Sdram && !config_.wake_from_sleep) {
    program_sdram_as_a_loader();
    cpu_.reset(kSdramBase);
  }
  // Comes last, because it overrides the clocks, the watchdog, UART0 and the core's registers that
  // the reset has just set.
  if (config_.kernel) start_kernel();
}

Board::~Board() = default;

Device& Board::unmodelled_block(const BoardBlock& block) {
  unmodelled_.push_back(std::make_unique<UnmodelledBlock>(block.name, diagnostics_));
  return *unmodelled_.back();
}

// Fills the memories from the configuration before map_memory hands their addresses to the CPU.
// Throws std::invalid_argument for an image that is missing, too large or refused by the flash.
void Board::build_memories() {
  const auto& image = config_.image;
  sdram_ = std::make_unique<PatternedMemory>(kSdramSize, config_.sdram_fill);
  boot_sram_.assign(kBootSramSize, 0);
  // A NAND boot may do without a load image when it has a NAND image, which is checked further
  // down; a kernel boot has cleared its image on purpose.
  if (config_.boot != BootMode::Nand && image.empty() && !config_.kernel)
    throw std::invalid_argument("the load image is empty");
  // Also taken for an SDRAM boot with the NOR strapping. Its image then lies in both memories and
  // has to fit the smaller one: 3 MB would fit SDRAM but is refused here.
  if (nor_strapped_) {
    if (image.size() > kNorSize)
      throw std::invalid_argument("the load image of " + std::to_string(image.size()) +
                                  " bytes does not fit the 2 MB NOR flash");
    nor_.assign(kNorSize, 0xFF);  // erased flash
    std::copy(image.begin(), image.end(), nor_.begin());
  }
  switch (config_.boot) {
    case BootMode::Nor: break;
    case BootMode::Sdram:
      if (image.size() > kSdramSize)
        throw std::invalid_argument("the load image of " + std::to_string(image.size()) +
                                    " bytes does not fit the 64 MB SDRAM");
      std::copy(image.begin(), image.end(), sdram_->data());
      // On the NAND strapping the chip copied the first 4 KB of the flash, which holds the image.
      if (!nor_strapped_)
        std::copy_n(image.begin(), std::min<std::size_t>(image.size(), kBootSramSize), boot_sram_.begin());
      break;
    case BootMode::Nand: break;
  }
  std::string error;
  // A given NAND image is used with every boot mode. Only a NAND boot without one builds it from
  // the load image.
  std::vector<std::uint8_t> raw = config_.nand_image;
  if (config_.boot == BootMode::Nand && raw.empty()) {
    if (image.empty()) throw std::invalid_argument("NAND boot needs a NAND image or a load image");
    if (!make_nand_image(image, config_.bad_blocks, nand_flash_.blocks(), raw, error))
      throw std::invalid_argument(error);
  }
  if (raw.empty()) return;  // the flash stays erased
  if (!nand_flash_.load_image(raw, error)) throw std::invalid_argument(error);
  // A built image already took the bad blocks into account in make_nand_image; a given one has
  // them marked after loading.
  if (!config_.nand_image.empty())
    for (unsigned block : config_.bad_blocks)
      if (!nand_flash_.mark_bad(block))
        throw std::invalid_argument("bad block " + std::to_string(block) + " is beyond the NAND device");
}

// Lays out the whole 4 GB space in address order. Ranges without memory or a block are mapped as
// unassigned, each with a text that says what the address belongs to.
void Board::map_memory() {
  // Bank 0: the boot memory of the strapping.
  if (nor_strapped_) {
    cpu_.map_ram(0, kNorSize, nor_.data(), RamAccess::ReadExecute, "NOR flash");
    cpu_.set_ram_access(0, RamAccess::ReadExecute, "(the NOR flash is read-only)");
    cpu_.map_unassigned(kNorSize, kBank0Size - kNorSize, " (bank 0 beyond the 2 MB NOR flash)");
  } else {
    cpu_.map_ram(0, kBootSramSize, boot_sram_.data(), RamAccess::Full, "boot SRAM");
    cpu_.map_unassigned(kBootSramSize, kBank0Size - kBootSramSize, " (bank 0 beyond the 4 KB boot SRAM)");
  }
  cpu_.map_unassigned(kBank0Size, kBank4Base - kBank0Size, " (banks 1-3: nothing connected)");
  cpu_.map_unassigned(kBank4Base + kBankSize, kSdramBase - (kBank4Base + kBankSize), " (bank 5: nothing connected)");
  // Closed at first: update_sdram_access opens it once the memory controller has been programmed.
  cpu_.map_ram(kSdramBase, kSdramSize, sdram_->data(), RamAccess::None, "SDRAM");
  cpu_.map_unassigned(kSdramBase + kSdramSize, 0x38000000 - (kSdramBase + kSdramSize),
                      " (bank 6 beyond the 64 MB SDRAM)");
  cpu_.map_unassigned(0x38000000, kSramOnNorBoot - 0x38000000, " (bank 7: nothing connected)");
  if (nor_strapped_) {
    cpu_.map_ram(kSramOnNorBoot, kBootSramSize, boot_sram_.data(), RamAccess::Full, "internal SRAM");
    cpu_.map_unassigned(kSramOnNorBoot + kBootSramSize, kRegistersBase - (kSramOnNorBoot + kBootSramSize),
                        " (beyond the 4 KB internal SRAM)");
  } else {
    cpu_.map_unassigned(kSramOnNorBoot, kRegistersBase - kSramOnNorBoot, " (on NAND boot the internal SRAM is at 0)");
  }
  // Every block of the table; in the register space, the rest of a block's slot is reserved.
  for (std::size_t i = 0; i < std::size(kBlocks); ++i) {
    const BoardBlock& block = kBlocks[i];
    map_block(block);
    const std::uint32_t end = block.base + block.size;
    // Chips on the memory banks have no register slot, and a block that ends on a slot boundary
    // leaves nothing to reserve: CAMERA runs from 0x4F000000 to 0x50000000.
    if (block.base < kRegistersBase || end % kRegisterSlot == 0) continue;
    // The gap ends at the next row, not at the next slot, because blocks can share one: UART0 ends
    // at 0x50004000, where UART1 starts, so nothing is reserved, while after UART2 the range
    // 0x5000C000 to 0x51000000 is. This relies on the table being in address order.
    const std::uint32_t next = i + 1 < std::size(kBlocks) ? kBlocks[i + 1].base : kRegistersEnd;
    if (next > end)
      cpu_.map_unassigned(end, next - end, " (reserved space after the " + std::string(block.name) + " registers)");
  }
  // The end of the space, 2^32, does not fit 32 bits, hence the 64-bit constant; the length is
  // 0xA4000000.
  cpu_.map_unassigned(kRegistersEnd, 0x100000000ull - kRegistersEnd, "");
}

// A block without a model either becomes a device of its own, when unmodelled_warn is set, or an
// unassigned range that carries its description.
void Board::map_block(const BoardBlock& block) {
  if (block.modelled()) {
    Device& device = *block.device(*this);
    device.rename(block.name);
    cpu_.map_device(block.base, block.size, device);
  } else if (config_.unmodelled_warn) {
    cpu_.map_device(block.base, block.size, unmodelled_block(block));
  } else {
    cpu_.map_unassigned(block.base, block.size, " (" + std::string(block.description) + ", not modelled)");
  }
}

// Connects the models by callbacks, which stand for the wires between the chips. It runs after the
// memories and the SD card exist and before the first reset, whose effects already pass through
// these callbacks.
void Board::wire() {
  diagnostics_.set_pc_source([this] { return cpu_.pc(); });
  cpu_.set_core_clock([this](bool async) { return clocks_.core_hz(async); });
  cpu_.on_io_access = [this](const IoAccess& access) { io_access(access); };
  // Evaluated at each call, so a listener set after construction counts as well.
  cpu_.io_reads_observed = [this] { return config_.trace == Tracing::Accesses || static_cast<bool>(on_io_access); };
  cpu_.set_poll_skipping(config_.skip_polls);

  // Both lines are read from the controller again on each change, so the core does not depend on
  // which one moved.
  interrupts_.on_change = [this] { cpu_.set_interrupt_lines(interrupts_.irq_asserted(), interrupts_.fiq_asserted()); };
  interrupts_.on_look = [this] { timers_.requests_looked_at(); };
  interrupts_.next_waiting_request = [this] { return timers_.next_waiting_request(); };
  interrupts_.on_sources_cleared = [this](std::uint32_t sources) {
    timers_.interrupt_cleared(sources);
    usb_host_.interrupt_cleared(sources);
    usb_device_.interrupt_cleared(sources);
    sdi_.interrupt_cleared(sources);
  };
  clocks_.on_clock_change = [this] {
    cpu_.clock_changed();
    watchdog_.clock_changed();
    timers_.clock_changed();
  };
  clocks_.on_core_stall = [this](Picos duration) { cpu_.stall(duration); };
  clocks_.on_idle = [this] { cpu_.enter_idle(); };
  // The flag outlives the stop: run_until keeps returning Sleep until reset() clears it.
  clocks_.on_sleep = [this] {
    sleep_entered_ = true;
    cpu_.request_stop();
  };
  watchdog_.on_reset = [this] { watchdog_reset(); };
  memory_controller_.on_sdram_state_change = [this] { update_sdram_access(); };
  nand_controller_.on_interrupt = [this] { interrupts_.request(INT_NFCON); };
  dm9000_.on_interrupt = [this](bool level) { gpio_.set_input('F', 7, level); };
  gpio_.set_input('F', 7, dm9000_.interrupt_level());                      // the chip drives the line from power-on
  // Active low: the pin reads 0 with a card in the socket.
  gpio_.set_input('G', 8, sd_card_ == nullptr);                            // the socket's card-detect switch
  // Low only for a read-only card; an empty socket and a writable card both read 1.
  gpio_.set_input('H', 8, sd_card_ == nullptr || !sd_card_->read_only());  // its write-protect switch
  sdi_.on_dma_request = [this](bool level) { dma_.set_request(DmaSource::Sdi, level); };
  // Without a level, unlike the SD and UART requests: the timers only raise their line here.
  timers_.on_dma_request = [this] { dma_.set_request(DmaSource::Timer, true); };
  for (int n = 0; n < kSerialLines; ++n)
    uarts_[n]->on_dma_request = [this, n](bool level) {
      // Indexed by the channel, so kSerialLines must not exceed these three entries.
      constexpr DmaSource kLines[] = {DmaSource::Uart0, DmaSource::Uart1, DmaSource::Uart2};
      dma_.set_request(kLines[n], level);
    };
  for (int n = 0; n < kSerialLines; ++n)
    uarts_[n]->on_transmit = [this, n](std::uint8_t byte) {
      // The console is channel 0 and gets its bytes even while outputs are muted, so the history
      // and the stop text keep working; only the callback to the host is held back.
      if (n == 0) console_byte(byte);
      if (on_serial_byte && !outputs_muted_) on_serial_byte(n, byte);
    };

  uarts_[0]->on_frame_start = [this](const std::vector<bool>& levels) {
    // The transmitter's own time: in an event, the core may have run past it.
    if (waves_) waves_->line_frame(scheduler_.now(), uarts_[0]->bit_time(), levels);
  };

  // The timeline is told first, then the waves, which are built on top of it; the callbacks below
  // keep the same order.
  gpio_.on_output_change = [this](char port, int pin, bool) {
    timeline_.pin_changed(port, pin);
    pins_changed();
  };
  gpio_.on_function_change = [this](char port, int pin, unsigned) {
    timeline_.pin_changed(port, pin);
    pins_changed();
  };
  timers_.on_output_change = [this](int timer, const PwmWaveform&) {
    timeline_.timer_output_changed(timer);
    pins_changed();
  };
  lcd_.on_power_change = [this] {
    timeline_.panel_changed();
    pins_changed();
  };
}

// A full reset from outside the run loop, so the core can be started at once. watchdog_reset
// cannot do that and splits the same work in two.
void Board::reset(ResetCause cause, std::uint32_t gstatus3) {
  reset_blocks(cause, gstatus3);
  sleep_entered_ = false;
  start_core();
}

// Goes through the table in address order. A row's own reset function takes precedence over the
// device's; unmodelled blocks are skipped. Only the row functions see the cause and gstatus3.
void Board::reset_blocks(ResetCause cause, std::uint32_t gstatus3) {
  for (const BoardBlock& block : kBlocks) {
    if (block.reset != nullptr)
      block.reset(*this, cause, gstatus3);
    else if (block.modelled())
      block.device(*this)->reset();
  }
  // What is derived from the blocks is brought up to date once they have all been reset: the
  // access to SDRAM, the timeline and the waves.
  update_sdram_access();
  timeline_.refresh();
  pins_changed();
}

// On the NAND strapping the chip first copies the flash's first 4 KB into the boot SRAM.
void Board::start_core() {
  // Only a real NAND boot copies the flash again. An SDRAM boot on the NAND strapping keeps what
  // its boot SRAM holds.
  if (!nor_strapped_ && config_.boot == BootMode::Nand) fill_boot_sram();
  cpu_.reset(0);
  // The core takes its clock and interrupt lines from other models, so it is given their present
  // state after its own reset.
  cpu_.clock_changed();
  cpu_.set_interrupt_lines(interrupts_.irq_asserted(), interrupts_.fiq_asserted());
}

// The chip's NAND boot: the first 4096 data bytes of the flash (pages 0-7) into the boot SRAM.
void Board::fill_boot_sram() {
  for (unsigned page = 0; page < kBootSramSize / NandFlash::kPageData; ++page) {
    const std::uint8_t* raw = nand_flash_.raw_page(page);
    // A null page is one the flash holds no data for; it reads as erased.
    if (raw != nullptr)
      std::copy_n(raw, NandFlash::kPageData, boot_sram_.begin() + page * NandFlash::kPageData);
    else
      std::fill_n(boot_sram_.begin() + page * NandFlash::kPageData, NandFlash::kPageData, 0xFF);  // erased
  }
  // The bytes changed without a store by the core, so it has to drop code it holds from the old
  // ones.
  cpu_.invalidate_code(0, kBootSramSize);
}

// Writes the thirteen words at offsets 0x00 to 0x30 as register accesses, so the controller
// reports its SDRAM state and update_sdram_access opens the memory. wire() has to have run before.
void Board::program_sdram_as_a_loader() {
  for (std::uint32_t i = 0; i < std::size(kLoaderMemorySetup); ++i)
    memory_controller_.write(4 * i, 4, kLoaderMemorySetup[i]);
}

void Board::program_clocks_as_a_loader() {
  for (const auto& [offset, value] : kLoaderClockSetup) clocks_.write(offset, 4, value);
  // Sets the bus mode bits and keeps the others of CP15 register 1. The core's clock depends on
  // that mode as well as on the dividers, hence the clock_changed after it.
  cpu_.set_cp15(1, 0, 0, cpu_.cp15(1) | kControlBusModeMask);
  cpu_.clock_changed();
}

// Leaves the board as a boot loader does when it jumps to a Linux kernel. The copies into SDRAM
// check no sizes themselves: check_kernel_boot has to have accepted the same configuration in the
// constructor.
void Board::start_kernel() {
  const KernelBoot& boot = *config_.kernel;
  program_sdram_as_a_loader();
  program_clocks_as_a_loader();
  watchdog_.write(Watchdog::WTCON, 4, 0);  // it would reset the chip 1.35 s after power-on
  for (const auto& [offset, value] : kLoaderConsoleSetup) uarts_[0]->write(offset, 4, value);
  // The addresses are the board's, so the base of SDRAM is taken off to index the host buffer.
  std::copy(boot.kernel.begin(), boot.kernel.end(), sdram_->data() + (kKernelAddress - kSdramBase));
  std::copy(boot.initrd.begin(), boot.initrd.end(), sdram_->data() + (kInitrdAddress - kSdramBase));
  const std::vector<std::uint32_t> atags = make_atags(kSdramBase, kSdramSize, boot);
  std::memcpy(sdram_->data() + (kAtagsAddress - kSdramBase), atags.data(), atags.size() * sizeof atags[0]);
  cpu_.reset(kKernelAddress);
  // Set again after the core's reset, so that the kernel starts in the asynchronous mode whatever
  // the reset did to the register.
  cpu_.set_cp15(1, 0, 0, cpu_.cp15(1) | kControlBusModeMask);
  cpu_.clock_changed();
  // The ARM Linux boot convention: r0 is 0, r1 the machine number and r2 the address of the tag
  // list. Written after the reset, so that it cannot undo them.
  cpu_.set_general_register(0, 0);
  cpu_.set_general_register(1, boot.machine_id);
  cpu_.set_general_register(2, kAtagsAddress);
}

// Called on each state change of the controller and after every reset of the blocks. Readiness is
// asked first: SDRAM that has not been programmed stays closed whatever its self-refresh state.
void Board::update_sdram_access() {
  if (!memory_controller_.sdram_ready())
    cpu_.set_ram_access(kSdramBase, RamAccess::None, "before the memory controller has programmed SDRAM");
  else if (memory_controller_.sdram_self_refresh())
    cpu_.set_ram_access(kSdramBase, RamAccess::FetchOnly, "while SDRAM is in self-refresh");
  else
    cpu_.set_ram_access(kSdramBase, RamAccess::Full, "");
}

// The watchdog's reset output, from inside a register access or an event: the chip's blocks are
// reset at once, the core when the run loop gets control back.
void Board::watchdog_reset() {
  timeline_.record("watchdog reset");
  reset_blocks(ResetCause::Watchdog, 0);
  reset_pending_ = true;
  cpu_.request_stop();
}

// Runs until a limit or an event the caller has to know of. Watchdog resets are handled inside and
// do not end the call. Sleep and ConsoleText are lasting states: further calls return them at once
// until reset() or stop_on_console() changes them.
BoardStop Board::run_until(Picos time_limit, std::uint64_t instruction_limit) {
  if (sleep_entered_) return BoardStop::Sleep;
  for (;;) {
    if (console_text_seen_) return BoardStop::ConsoleText;
    const StopReason reason = cpu_.run(time_limit, std::nullopt, instruction_limit);
    // Looked at before the reason, because the blocks are already reset and the core has to follow
    // whatever stopped it. A limit reached at the same moment is left to the next run.
    if (reset_pending_) {
      reset_pending_ = false;
      start_core();
      continue;
    }
    switch (reason) {
      case StopReason::TimeLimit: return BoardStop::TimeLimit;
      case StopReason::BoardError: return BoardStop::BoardError;
      case StopReason::ReachedAddress: return BoardStop::ReachedAddress;
      case StopReason::Debug: return BoardStop::Debug;
      // A requested stop with neither flag set ends no run: the loop goes on.
      case StopReason::Requested:
        if (sleep_entered_) return BoardStop::Sleep;
        if (console_text_seen_) return BoardStop::ConsoleText;
        break;
    }
  }
}

// Searches the history too, so text printed before this call stops the next run at once. An empty
// text turns the stop off.
void Board::stop_on_console(std::string text) {
  stop_text_ = std::move(text);
  console_text_seen_ = !stop_text_.empty() && console_.find(stop_text_) != std::string::npos;
}

void Board::console_byte(std::uint8_t byte) {
  console_.push_back(static_cast<char>(byte));
  // At least the length of the stop text, or a short history could never hold a whole match.
  const std::size_t keep = std::max(console_history_, stop_text_.size());
  // Cutting only at twice the size spares moving the text for every byte: with a keep of 1000, the
  // 2001st byte cuts it back to 1000.
  if (console_.size() > 2 * keep) console_.erase(0, console_.size() - keep);
  if (on_console_byte && !outputs_muted_) on_console_byte(byte);
  // The end of the history is enough to compare, since a new match can only end at the byte just
  // added.
  if (!stop_text_.empty() && !console_text_seen_ && console_.size() >= stop_text_.size() &&
      console_.compare(console_.size() - stop_text_.size(), stop_text_.size(), stop_text_) == 0) {
    console_text_seen_ = true;
    cpu_.request_stop();
  }
}

void Board::type(const std::string& bytes) { type_into(0, bytes); }

void Board::type_into(int channel, const std::string& bytes) {
  // Counts one input for the call, however many bytes it has, and none for an empty string.
  if (!bytes.empty()) ++inputs_;
  for (char c : bytes) uarts_[channel]->receive(static_cast<std::uint8_t>(c));
}

void Board::plug_cable(std::function<void(std::span<const std::uint8_t>)> send, std::function<void()> poll,
                       Picos poll_period) {
  // While muted, a sent frame reaches neither the listener nor the far end.
  dm9000_.on_transmit = [this, send = std::move(send)](std::span<const std::uint8_t> frame) {
    if (outputs_muted_) return;
    if (on_cable_frame) on_cable_frame(frame);
    send(frame);
  };
  network_poll_ = std::move(poll);
  network_poll_period_ = poll_period;
  dm9000_.set_cable(true);
  // Polls at once, and each poll schedules the next without end, so a board's cable is to be
  // plugged in once.
  poll_network();
}

// The DMA controller as a bus master: memory, or a register of a modelled block.
bool Board::dma_read(std::uint32_t address, unsigned size, std::uint32_t& value) {
  // A narrow read fills only `size` bytes, so the rest has to be 0 beforehand.
  value = 0;
  // Memory is tried first, then the modelled blocks; false means that neither answers at the
  // address.
  if (cpu_.read_physical(address, &value, size)) return true;
  std::uint32_t offset = 0;
  Device* device = device_at(address, offset);
  if (device == nullptr) return false;
  value = device->read(offset, size);
  return true;
}

bool Board::dma_write(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (cpu_.write_physical(address, &value, size)) return true;
  std::uint32_t offset = 0;
  Device* device = device_at(address, offset);
  if (device == nullptr) return false;
  device->write(offset, size, value);
  return true;
}

void Board::cable_in(std::span<const std::uint8_t> frame) {
  ++inputs_;
  if (on_cable_frame) on_cable_frame(frame);
  dm9000_.arrive(frame);
}

// The far end's frames and host events, at a steady pace of board time.
void Board::poll_network() {
  // While muted the far end is not asked, but the next poll is still scheduled, so the pace in
  // board time stays the same.
  if (!outputs_muted_) network_poll_();
  scheduler_.after(network_poll_period_, [this] { poll_network(); });
}

// The keys pull their pins low: a held key gives the level 0. The state is also remembered,
// because a GPIO reset sets the pins from it again.
void Board::set_key(BoardKey key, bool held) {
  ++inputs_;
  keys_held_[static_cast<int>(key)] = held;
  const KeyWiring& k = wiring_of(key);
  gpio_.set_input(k.port, k.pin, !held);
  pins_changed();
}

void Board::apply_keys() {
  for (const KeyWiring& k : kBoardKeys) gpio_.set_input(k.port, k.pin, !keys_held_[static_cast<int>(k.key)]);
}

// A point on the panel is converted to a touch contact; nullopt lifts the pen.
void Board::set_pen(std::optional<PanelPoint> at) {
  ++inputs_;
  adc_.set_pen(at ? std::optional(touch_contact(*at)) : std::nullopt);
}

void Board::pins_changed() {
  if (waves_) waves_->refresh(now());
}

// Replaces an earlier stream. The refresh at the end takes in the present levels without waiting
// for a pin to change.
void Board::stream_waves(PinWaves::Sink sink) {
  waves_ = std::make_unique<PinWaves>(gpio_, timers_, timeline_,
                                      [this, sink = std::move(sink)](Picos time, Wire wire, bool level) {
                                        if (!outputs_muted_) sink(time, wire, level);
                                      });
  waves_->refresh(now());
}

void Board::flush_waves() {
  if (waves_) waves_->flush(now());
}

std::size_t Board::input_pending(int channel) const { return uarts_[channel]->pending_input(); }

// Cuts the history to this size now; between cuts console_byte lets it grow to twice the size, or
// to twice the stop text if that is longer.
void Board::limit_console_history(std::size_t bytes) {
  console_history_ = bytes;
  if (console_.size() > bytes) console_.erase(0, console_.size() - bytes);
}

void Board::record_coprocessor(bool on) {
  if (!on) {
    cpu_.watch_coprocessor(nullptr);
    return;
  }
  // Switching on starts an empty record; switching off leaves the collected one to be read.
  coprocessor_record_.clear();
  cpu_.watch_coprocessor([this](const CoprocessorAccess& access) { coprocessor_record_.push_back(access); });
}

void Board::io_access(const IoAccess& access) {
  // Recorded even while outputs are muted; only the callback below is held back.
  if (config_.trace == Tracing::Accesses || (config_.trace == Tracing::Writes && access.is_write))
    trace_.push_back(access);
  if (on_io_access && !outputs_muted_) on_io_access(access);
  if (access.address - 0x4D000000u < 0x1000u) timeline_.panel_changed();  // video on/off follows LCDCON1 writes
}

// An empty sink ends the stream. Any other is wrapped, so that muting also holds for events.
void Board::stream_timeline(std::function<void(const TimelineEvent&)> sink) {
  if (!sink) return timeline_.stream(nullptr);
  timeline_.stream([this, sink = std::move(sink)](const TimelineEvent& event) {
    if (!outputs_muted_) sink(event);
  });
}

void Board::mute_outputs(bool muted) {
  // Not just a shortcut: a second mute would overwrite the saved exception callback with the null
  // one now in the CPU.
  if (muted == outputs_muted_) return;
  outputs_muted_ = muted;
  // The exception trace is the CPU layer's own callback.
  if (muted)
    muted_exception_output_ = std::exchange(cpu_.on_exception, nullptr);
  else
    cpu_.on_exception = std::move(muted_exception_output_);
}

// Sets `offset` only when it finds a device. Only modelled blocks are looked up, so the row has a
// device function to call.
Device* Board::device_at(std::uint32_t address, std::uint32_t& offset) const {
  const BoardBlock* w = register_window_at(address);
  if (w == nullptr) return nullptr;
  offset = address - w->base;
  return w->device(const_cast<Board&>(*this));  // the board's own models: a const board lends them out
}

// Uses the device's const peek, so looking does not act as a read by the program would;
// read_register goes through read instead.
std::optional<std::uint32_t> Board::peek_register(std::uint32_t address) const {
  std::uint32_t offset = 0;
  const Device* device = device_at(address, offset);
  if (device == nullptr) return std::nullopt;
  return device->peek(offset, 4);
}

std::optional<std::uint32_t> Board::read_register(std::uint32_t address) {
  std::uint32_t offset = 0;
  Device* device = device_at(address, offset);
  if (device == nullptr) return std::nullopt;
  return device->read(offset, 4);
}

bool Board::write_register(std::uint32_t address, std::uint32_t value) {
  std::uint32_t offset = 0;
  Device* device = device_at(address, offset);
  if (device == nullptr) return false;
  device->write(offset, 4, value);
  return true;
}

bool Board::read_memory(std::uint32_t address, void* data, std::size_t size) const {
  return cpu_.read_physical(address, data, size);
}

bool Board::write_memory(std::uint32_t address, const void* data, std::size_t size) {
  return cpu_.write_physical(address, data, size);
}

// A default picture of the panel's size stands in when the panel has no power, the video is off or
// the controller has nothing to render.
Picture Board::panel_picture() const {
  if (timeline_.panel_powered() && lcd_.video_on())
    if (std::optional<Picture> shown = lcd_.render()) return std::move(*shown);
  return Picture(kPanelWidth, kPanelHeight);
}

}  // namespace vboard
