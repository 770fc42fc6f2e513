// The development board: an S3C2440 (the CPU layer and the chip-block models) with its 12 MHz
// crystal, 64 MB of SDRAM on bank 6, the boot memory of the strapping (NOR flash on bank 0, or the
// chip's 4 KB boot SRAM filled from NAND flash), four LEDs on GPB5-GPB8 (lit when the pin is
// low), a buzzer on GPB0 (TOUT0), the LCD backlight on GPB1 (TOUT1), the LCD panel with its power
// switch on GPG4, a key on GPF0 (low while held), the console on UART0 and a 24C08 EEPROM at 0x50
// on the IIC bus, and the SD card socket on the SD host interface (card detect on GPG8, low with a
// card in; the write-protect switch on GPH8, low when the card's tab is locked).
// The board wires the blocks to each other and to the core, resets the chip (power-on, watchdog,
// wake-up from sleep) the way the chip boots, and observes the pins for the timeline.
// Every block sits in one row of the table of blocks (board.cpp's Board::kBlocks).
// Not modelled: the blocks without a model in that table (an access is a board error, or with
// unmodelled_warn reads 0 and is reported once), NOR flash programming (a write to the flash is a board error), SDRAM
// contents decaying without refresh, and a wake-up from sleep during a run (sleep ends the run).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board/board_inputs.hpp"
#include "board/kernel_boot.hpp"
#include "board/patterned_memory.hpp"
#include "board/pin_timeline.hpp"
#include "board/pin_waves.hpp"
#include "cpu/cpu.hpp"
#include "sim/diagnostics.hpp"
#include "sim/scheduler.hpp"
#include "soc/adc_touch.hpp"
#include "soc/clock_power.hpp"
#include "soc/dm9000.hpp"
#include "soc/dma_controller.hpp"
#include "soc/gpio.hpp"
#include "soc/iic.hpp"
#include "soc/iic_bus.hpp"
#include "soc/interrupt_controller.hpp"
#include "soc/lcd_controller.hpp"
#include "soc/memory_controller.hpp"
#include "soc/nand_controller.hpp"
#include "soc/nand_flash.hpp"
#include "soc/pwm_timers.hpp"
#include "soc/rtc.hpp"
#include "soc/sd_card.hpp"
#include "soc/sdi.hpp"
#include "soc/uart.hpp"
#include "soc/unmodelled_block.hpp"
#include "soc/usb_device_controller.hpp"
#include "soc/usb_ohci.hpp"
#include "soc/usb_storage.hpp"
#include "soc/watchdog.hpp"

namespace vboard {

enum class BootMode {
  Nor,    // NOR flash on bank 0 holds the load image at 0; the core starts at 0
  Sdram,  // a loader placed the load image at 0x30000000, programmed SDRAM and started it there
  Nand,   // the chip copies the flash's first 4 KB into its boot SRAM at 0 and starts there
};

// What the board keeps in memory of its register accesses (Board::trace()): none, the stores alone
// (a run that polls a register keeps nothing of the polling, and its polls may be skipped), or
// every access.
enum class Tracing : std::uint8_t { Off, Writes, Accesses };

struct BoardConfig {
  BootMode boot = BootMode::Nor;
  // The load image (NOR and SDRAM boot; NAND boot builds its flash image from it when
  // `nand_image` is empty).
  std::vector<std::uint8_t> image;
  // A raw NAND flash image, 528-byte pages: what the flash holds (NAND boot starts from it);
  // empty leaves the flash erased, except on NAND boot.
  std::vector<std::uint8_t> nand_image;
  unsigned nor_om_code = 2;          // NOR boot width strapping: 2 = 32-bit, 1 = 16-bit
  bool sdram_boot_from_nor = false;  // SDRAM boot with the NOR strapping instead of NAND's
  // Written over all of SDRAM before power-on (real SDRAM holds leftovers): a missing start-up
  // step shows. None leaves zeros.
  std::optional<std::uint32_t> sdram_fill = 0xDEADBEEF;
  bool key_held = false;                         // GPF0 low from power-on
  std::optional<std::uint32_t> wake_from_sleep;  // power on as a wake-up with this GSTATUS3
  std::uint32_t chip_id = 0x32440001;            // GSTATUS1
  std::uint16_t nand_id = 0xEC76;
  // The DM9000's EEPROM holds this address: a fixed locally administered one unless given.
  Dm9000::Mac mac = {0x02, 0x00, 0x24, 0x40, 0x90, 0x00};
  std::vector<unsigned> bad_blocks;  // NAND blocks marked bad
  Tracing trace = Tracing::Off;      // what trace() keeps of the register accesses
  // A Linux kernel started as a boot loader starts it (see kernel_boot.hpp), on the NOR
  // strapping with the NAND flash holding `nand_image`; `boot` and `image` are then not used.
  std::optional<KernelBoot> kernel;
  // The blocks the board does not model (unmodelled_block_list()): false, an access is a board
  // error; true, each reads 0, ignores writes and is reported once (soc/unmodelled_block.hpp).
  bool unmodelled_warn = false;
  // The voltages on AIN0-AIN3 (nullopt: the board's own, see AdcTouch).
  std::array<std::optional<double>, AdcTouch::kAnalogInputs> analog_inputs;
  // A USB storage device on root-hub port 1 with this image file (empty: nothing plugged in).
  std::string usb_storage;
  bool usb_storage_read_only = false;
  // An SD card in the socket with this image file (empty: no card); read-only with its tab locked.
  std::string sd_card;
  bool sd_card_read_only = false;
  // Polling loops skipped where the polled register's model foretells its value (see Cpu);
  // false runs every pass, for comparing the two.
  bool skip_polls = true;
};

// A snapshot of the whole board between runs (board/board_state.cpp): one section per part (the
// scheduler, the core, each chip block, the flash, the IIC bus, each memory, the board's own
// observations), each by name.
struct BoardState {
  struct Section {
    std::string name;
    std::vector<std::uint8_t> data;
  };
  std::vector<Section> sections;
};

// A register access in a saved state (the board's trace, a trace output's fold).
void save_access(StateWriter& out, const IoAccess& access);
IoAccess load_access(StateReader& in);

enum class BoardStop { TimeLimit, ConsoleText, Sleep, BoardError, ReachedAddress, Debug };

class Board;

// A block of the chip, or a chip on one of its memory banks, as the board maps it: one row of the
// board's table of blocks. The table holds every block once; the memory map, reset, register
// names in traces and messages, `monitor regs` and the --unmodelled list all come from it.
struct BoardBlock {
  std::uint32_t base;
  std::uint32_t size;
  // One word for the block in messages, traces, --trace-blocks and `monitor regs` ("UART0").
  const char* name;
  // What the block is, for a person ("USB device controller").
  const char* description;
  // Its model, or nullptr for a block the board does not model (an access is a board error, or
  // under --unmodelled warn goes to a stand-in, soc/unmodelled_block.hpp).
  Device* (*device)(Board&) = nullptr;
  RegisterMap map = {};
  const char* suffix = "";  // follows each register's name (the UART channel: "UTXH" + "0")
  // What a chip reset does to the block; nullptr: the model's reset().
  void (*reset)(Board&, ResetCause, std::uint32_t gstatus3) = nullptr;

  bool modelled() const { return device != nullptr; }
};
// Every block of the table, in address order.
std::span<const BoardBlock> board_blocks();
// The modelled block holding a physical address, or nullptr.
const BoardBlock* register_window_at(std::uint32_t address);
// The modelled block of a name, in any case ("uart0", "Timers"), or nullptr.
const BoardBlock* register_window_named(std::string_view name);
// "MEMORY, INTERRUPT, ..., RTC": the modelled blocks' names.
std::string modelled_block_names();
// "USB host controller (USBHOST), ...": the blocks --unmodelled stands in for.
std::string unmodelled_block_list();
// The chip's name of the register at a physical address ("UTXH0", "palette[3]"), empty where
// there is none.
std::string register_name_at(std::uint32_t address);
// The register at a physical address as traces name it, block first ("UART0.UTRSTAT",
// "LCD.palette[3]"; "UART0+0x30" between registers), empty outside every modelled block.
std::string register_trace_name_at(std::uint32_t address);

class Board {
 public:
  // Throws std::invalid_argument with a one-line reason when the configuration cannot be built
  // (an image too big for its memory, a malformed NAND image...).
  explicit Board(BoardConfig config);
  ~Board();

  // Runs until board time `time_limit`, or until one of the stop conditions below; with
  // `instruction_limit`, also (as at the time limit) before the instruction that would make the
  // count exceed it.
  BoardStop run_until(Picos time_limit, std::uint64_t instruction_limit = kNoInstructionLimit);
  // Stops the run as soon as the console output contains `text` (empty: never).
  void stop_on_console(std::string text);

  // Console (UART0). console() is every byte since power-on, or only the last ones after
  // limit_console_history().
  const std::string& console() const { return console_; }
  std::function<void(std::uint8_t)> on_console_byte;  // each byte as it leaves UART0
  void type(const std::string& bytes);                // into UART0's receiver, at line speed
  // From now on console() keeps only the last `bytes` (and what the stop text needs), so that
  // a long run's memory stays bounded.
  void limit_console_history(std::size_t bytes);
  // The three serial lines (UART0-2): each byte as it leaves the UART, and typed bytes.
  std::function<void(int channel, std::uint8_t)> on_serial_byte;
  void type_into(int channel, const std::string& bytes);
  // Typed bytes the firmware has not read yet (the host side of the line and the UART's buffer).
  std::size_t input_pending(int channel) const;
  static constexpr int kSerialLines = 3;

  // The Ethernet cable: plugged into a network whose far end takes each frame the DM9000 sends
  // (`send`) and is polled every `poll_period` of board time (`poll`, which puts its frames on
  // the cable with cable_in()). Until then the cable is unplugged: no link.
  void plug_cable(std::function<void(std::span<const std::uint8_t>)> send, std::function<void()> poll,
                  Picos poll_period);
  void cable_in(std::span<const std::uint8_t> frame);
  // Every frame as it enters the cable, from either end (the --net-pcap file).
  std::function<void(std::span<const std::uint8_t>)> on_cable_frame;
  Dm9000& ethernet() { return dm9000_; }

  // A key (board_inputs.hpp): held pulls its pin low. A reset keeps the keys as they are held.
  void set_key(BoardKey key, bool held);
  // The pen on the touch panel at a pixel, or lifted (nullopt).
  void set_pen(std::optional<PanelPoint> at);
  void set_analog_input(int channel, double volts) {
    ++inputs_;
    adc_.set_analog_input(channel, volts);
  }
  // Counts what came into the board from outside it (typed bytes, keys, the pen, voltages,
  // frames from the network), each of which a rerun from a snapshot would not see again.
  std::uint64_t inputs() const { return inputs_; }

  // Observations. The timeline is kept from power-on until stream_timeline() sends it on.
  const std::vector<TimelineEvent>& timeline() const { return timeline_.events(); }
  // The events so far go to `sink`, and every later one as it happens, instead of being kept:
  // a long run (a watchdog-reset storm) then takes no memory for them. A null sink drops them.
  void stream_timeline(std::function<void(const TimelineEvent&)> sink);
  bool keeps_timeline() const { return timeline_.keeps_events(); }
  const std::vector<IoAccess>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  void set_tracing(Tracing kept) { config_.trace = kept; }
  std::function<void(const IoAccess&)> on_io_access;  // every register access (the --trace file)
  // Coprocessor transfers (MCR, MRC) while recorded; turning the record on empties it.
  void record_coprocessor(bool on);
  const std::vector<CoprocessorAccess>& coprocessor_record() const { return coprocessor_record_; }
  // The panel's picture: the LCD controller's output while the panel is powered and video is
  // on, else black.
  Picture panel_picture() const;
  std::vector<bool> leds_lit() const { return timeline_.leds_lit(); }
  // The pins as the timeline sees them now (buzzer tone, backlight level, panel power), and the
  // LCD controller's scan (frames scanned, a frame's length), for a live view.
  const PinTimeline& pins() const { return timeline_; }
  const LcdController& lcd() const { return lcd_; }
  // The pins as levels in board time (board/pin_waves.hpp), from now on, to `sink`; what has
  // been drawn up to now goes out with flush_waves().
  void stream_waves(PinWaves::Sink sink);
  void flush_waves();  // LED1..LED4 (GPB5..GPB8)

  // Memory by physical address (RAM only); writes invalidate translated code.
  bool read_memory(std::uint32_t address, void* data, std::size_t size) const;
  bool write_memory(std::uint32_t address, const void* data, std::size_t size);
  // A register read through the model's read(), as a load would see it. Reads with side
  // effects (URXH takes a byte, NFDATA advances the flash) have them here too.
  std::optional<std::uint32_t> read_register(std::uint32_t address);
  // What that read would give, without its side effects (the debugger's and the tests' view).
  std::optional<std::uint32_t> peek_register(std::uint32_t address) const;
  // The model holding a physical address (`offset` set to the address in its window), or
  // nullptr: for names (Device::name, register_name) and the register listing (registers()).
  Device* device_at(std::uint32_t address, std::uint32_t& offset) const;
  // A register write through the model's write(), as a 32-bit store makes it; false when no
  // modelled register window holds `address`.
  bool write_register(std::uint32_t address, std::uint32_t value);
  // Interrupt requests into the interrupt controller, as a chip block raises them.
  InterruptRequests& interrupt_requests() { return interrupts_; }

  // The whole state between runs, and back into a board built with the same configuration: it
  // then goes on exactly as the saved one did. load_state() throws StateError naming the section
  // that does not fit; the board is then unusable. Where outputs go (streams, callbacks) stays.
  BoardState save_state() const;
  void load_state(const BoardState& state);
  // While muted, nothing leaves the board for the host: no console or serial bytes, register
  // accesses, exception or timeline events, waveform changes or frames reach their callbacks and
  // streams, and the network is not polled. The board's own records (console(), timeline(),
  // trace()) go on as ever. A rerun from a snapshot over what the outputs already hold is muted.
  void mute_outputs(bool muted);
  bool outputs_muted() const { return outputs_muted_; }

  // Resets the chip as the given cause does (a wake-up with its GSTATUS3); SDRAM and flash keep
  // their contents.
  void reset(ResetCause cause, std::uint32_t gstatus3 = 0);

  Scheduler& scheduler() { return scheduler_; }
  Diagnostics& diagnostics() { return diagnostics_; }
  Cpu& cpu() { return cpu_; }
  const BoardConfig& config() const { return config_; }
  Picos now() const { return cpu_.now(); }
  bool entered_sleep() const { return sleep_entered_; }

  static constexpr std::uint32_t kSdramBase = 0x30000000;
  static constexpr std::uint32_t kSdramSize = 0x04000000;
  static constexpr std::uint32_t kNorSize = 0x00200000;
  static constexpr std::uint32_t kBootSramSize = 0x1000;

 private:
  friend std::span<const BoardBlock> board_blocks();
  static const BoardBlock kBlocks[];

  void build_memories();
  void map_memory();
  void map_block(const BoardBlock& block);
  void wire();
  void fill_boot_sram();
  void program_sdram_as_a_loader();
  void program_clocks_as_a_loader();
  Device& unmodelled_block(const BoardBlock& block);
  void start_kernel();
  void update_sdram_access();
  // The one way the chip resets: every block as `cause` leaves it, then (at once or, inside a
  // run, when the run loop has control again) the core from address 0.
  void reset_blocks(ResetCause cause, std::uint32_t gstatus3);
  void start_core();
  void watchdog_reset();
  void console_byte(std::uint8_t byte);
  void io_access(const IoAccess& access);

  BoardConfig config_;
  Scheduler scheduler_;
  Diagnostics diagnostics_;
  Cpu cpu_;
  MemoryController memory_controller_;
  InterruptController interrupts_;
  ClockPower clocks_;
  Watchdog watchdog_;
  PwmTimers timers_;
  Gpio gpio_;
  std::unique_ptr<Uart> uarts_[3];
  NandFlash nand_flash_;
  NandController nand_controller_;
  LcdController lcd_;
  IicBus iic_bus_;
  Eeprom24c08 eeprom_;  // on the IIC bus at 0x50
  Iic iic_;
  Rtc rtc_;
  Dm9000 dm9000_;  // on bank 4, its INT on EINT7
  DmaController dma_;
  bool dma_read(std::uint32_t address, unsigned size, std::uint32_t& value);
  bool dma_write(std::uint32_t address, unsigned size, std::uint32_t value);
  std::function<void()> network_poll_;
  Picos network_poll_period_ = 0;
  void poll_network();
  AdcTouch adc_;
  UsbHostController usb_host_;
  std::unique_ptr<UsbStorage> usb_storage_;  // on root-hub port 1
  UsbDeviceController usb_device_;           // nothing plugged into the device port
  Sdi sdi_;
  std::unique_ptr<SdCard> sd_card_;  // in the SD socket
  std::array<bool, kBoardKeyCount> keys_held_{};
  void apply_keys();
  PinTimeline timeline_;
  std::unique_ptr<PinWaves> waves_;  // while a waveform is streamed
  void pins_changed();
  std::vector<std::unique_ptr<UnmodelledBlock>> unmodelled_;

  std::unique_ptr<PatternedMemory> sdram_;
  std::vector<std::uint8_t> nor_;        // NOR flash (bank 0 on NOR strapping)
  std::vector<std::uint8_t> boot_sram_;  // at 0 on NAND strapping, at 0x40000000 otherwise
  bool nor_strapped_ = false;

  std::string console_;
  std::string stop_text_;
  bool console_text_seen_ = false;
  bool sleep_entered_ = false;
  bool reset_pending_ = false;
  std::vector<IoAccess> trace_;
  std::vector<CoprocessorAccess> coprocessor_record_;
  std::size_t console_history_ = SIZE_MAX;
  bool outputs_muted_ = false;
  std::function<void(const ExceptionEvent&)> muted_exception_output_;  // the CPU's, while muted
  std::uint64_t inputs_ = 0;
};

}  // namespace vboard
