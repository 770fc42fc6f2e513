// Board support library: I/O ports and LEDs, the polled UART console and its line input, the
// PWM-timer services, the watchdog stopwatch, clock reprogramming and the bump heap.
#include "2440lib.h"

#include <cstdarg>
#include <cstdint>

#include "2440addr.h"
#include "2440slib.h"
#include "Target.h"
#include "memmap.h"
#include "uart_divisor.hpp"

extern "C" {
// The heap starts at the end of the zero-initialised data, a word boundary.
void* mallocPt = Image$$RW_RAM1$$ZI$$Limit;
}

// The console channel; channel 0 until Uart_Select changes it. Private to this module (debuggers
// and tests find it among the ELF's local symbols).
static int whichUart = 0;

namespace {

constexpr char ESC = 0x1B;
constexpr char BACKSPACE = '\b';
constexpr char ENTER = '\r';

// A counted loop the compiler cannot drop.
void spin(int count) {
  for (volatile int i = 0; i < count; i = i + 1) {
  }
}

// ---- Ports ------------------------------------------------------------------------------

// The registers Port_Init writes, in the order it writes them, as offsets from GPACON: all lie
// within the I/O ports' first 256 bytes.
constexpr std::uintptr_t PORT_REGISTERS[] = {
    GPACON.address, GPBCON.address, GPBUP.address,  GPCCON.address,  GPCUP.address,   GPDCON.address, GPDUP.address,
    GPECON.address, GPEUP.address,  GPFCON.address, GPFUP.address,   GPGCON.address,  GPGUP.address,  GPHCON.address,
    GPHUP.address,  GPJCON.address, GPJUP.address,  EXTINT0.address, EXTINT1.address, EXTINT2.address};
constexpr std::size_t PORT_COUNT = sizeof PORT_REGISTERS / sizeof PORT_REGISTERS[0];
struct PortOffsets {
  std::uint8_t offset[PORT_COUNT];
};
constexpr PortOffsets PORT_OFFSETS = [] {
  PortOffsets offsets{};
  for (std::size_t i = 0; i < PORT_COUNT; ++i)
    offsets.offset[i] = static_cast<std::uint8_t>(PORT_REGISTERS[i] - GPACON.address);
  return offsets;
}();
static_assert(EXTINT2.address - GPACON.address < 256 && GPJUP.address - GPACON.address < 256,
              "port offsets fit a byte");

// One value for each register of PORT_REGISTERS.
struct PortSettings {
  std::uint32_t value[PORT_COUNT];
};
constexpr std::size_t port_index(std::uintptr_t address) {
  std::size_t i = 0;
  while (PORT_REGISTERS[i] != address) ++i;
  return i;
}

// The board's working configuration: memory, NAND, LCD, UART0/1, SD, IIC and camera signals on
// their pins, LEDs (GPB5-GPB8) outputs, buzzer (GPB0) and backlight (GPB1) inputs until the
// timer services take them, CLKOUT pins inputs, every pull-up off, external interrupts on
// falling edges.
constexpr PortSettings WORKING_PORTS{{0x007FFFFF, 0x00015550, 0x000007FF, 0xAAA956AA, 0x0000FFFF,
                                      0xAAAAAAAA, 0x0000FFFF, 0xA02AA800, 0x0000FFFF, 0x000055AA,
                                      0x000000FF, 0x00A2AAAA, 0x0000FFFF, 0x0000FAAA, 0x000007FF,
                                      0x02AAAAAA, 0x00001FFF, 0x22222222, 0x22222222, 0x22222222}};

// The alternative: GPB0-GPB5, GPB7, GPB9 outputs; every GPC pin an LCD signal; GPE5-GPE15
// SD/SPI0/IIC; GPG SPI1, LCD_PWREN, touch screen; UEXTCLK, CLKOUT0 and CLKOUT1 on GPH8-GPH10.
constexpr PortSettings ALTERNATIVE_PORTS = [] {
  PortSettings ports = WORKING_PORTS;
  ports.value[port_index(GPBCON.address)] = 0x00044555;
  ports.value[port_index(GPCCON.address)] = 0xAAAAAAAA;
  ports.value[port_index(GPECON.address)] = 0xAAAAA800;
  ports.value[port_index(GPGCON.address)] = 0xFF95FFBA;
  ports.value[port_index(GPHCON.address)] = 0x002AFAAA;
  return ports;
}();

// Plain stores of whole words, in order.
void write_ports(const PortSettings& ports) {
  for (std::size_t i = 0; i < PORT_COUNT; ++i) {
    *reinterpret_cast<volatile std::uint32_t*>(GPACON.address + PORT_OFFSETS.offset[i]) = ports.value[i];
  }
}

constexpr auto LEDS = GPBDAT.pins<5, 4>;  // GPB5-GPB8, lit when low

// The buzzer on GPB0 (TOUT0) and the backlight control on GPB1 (TOUT1): function and level.
constexpr auto BUZZER_FUNCTION = GPBCON.pin<0>;
constexpr auto BUZZER_LEVEL = GPBDAT.pin<0>;
constexpr auto BACKLIGHT_FUNCTION = GPBCON.pin<1>;
constexpr auto BACKLIGHT_LEVEL = GPBDAT.pin<1>;
constexpr PinFunction PIN_TOUT = PinFunction::SPECIAL_1;  // GPB0 TOUT0, GPB1 TOUT1

// ---- UART -------------------------------------------------------------------------------

// The line and mode of every channel (the fields lie alike in each): 8 data bits, 1 stop bit, no
// parity, normal (not infrared) mode; receive and transmit by polling (interrupt-request-or-
// polling modes), receive-error status interrupt on, receive time-out off, receive interrupt
// pulse, transmit interrupt level, clock PCLK, no break, no loop-back.
constexpr std::uint32_t LINE_8N1 = ULCON0.WORD_LENGTH.of(UartWordLength::BITS_8) |
                                   ULCON0.STOP_BITS.of(UartStopBits::ONE) | ULCON0.PARITY_MODE.of(UartParity::NONE) |
                                   ULCON0.INFRARED_MODE.of(UartLineMode::NORMAL);
constexpr std::uint32_t UART_MODE_POLLED =
    UCON0.RECEIVE_MODE.of(UartTransferMode::INTERRUPT_OR_POLLING) |
    UCON0.TRANSMIT_MODE.of(UartTransferMode::INTERRUPT_OR_POLLING) | UCON0.RX_ERROR_STATUS_INTERRUPT.mask |
    UCON0.RX_INTERRUPT_TYPE.of(UartInterruptType::PULSE) | UCON0.TX_INTERRUPT_TYPE.of(UartInterruptType::LEVEL) |
    UCON0.CLOCK_SELECTION.of(UartClock::PCLK);
static_assert(LINE_8N1 == 0x03 && UART_MODE_POLLED == 0x245, "UART line and mode words");

constexpr int PRINT_BUFFER_SIZE = 256;

// Channel `ch`'s instance of a channel-0 register: the three channels' blocks are alike, each
// UART_CHANNEL_STRIDE above the one before, so UTRSTATn lies n strides above UTRSTAT0, with its
// width and fields.
template <typename Register0>
inline volatile typename Register0::value_type& channel_register(Register0, int ch) {
  return *reinterpret_cast<volatile typename Register0::value_type*>(
      Register0::address + static_cast<std::uintptr_t>(ch) * UART_CHANNEL_STRIDE);
}
template <typename R0, typename R1, typename R2>
constexpr bool channels_alike(R0, R1, R2) {
  return R1::address == R0::address + UART_CHANNEL_STRIDE && R2::address == R0::address + 2 * UART_CHANNEL_STRIDE &&
         sizeof(typename R1::value_type) == sizeof(typename R0::value_type) &&
         sizeof(typename R2::value_type) == sizeof(typename R0::value_type);
}
static_assert(channels_alike(ULCON0, ULCON1, ULCON2) && channels_alike(UCON0, UCON1, UCON2) &&
                  channels_alike(UBRDIV0, UBRDIV1, UBRDIV2) && channels_alike(UTRSTAT0, UTRSTAT1, UTRSTAT2) &&
                  channels_alike(UTXH0, UTXH1, UTXH2) && channels_alike(URXH0, URXH1, URXH2),
              "the UART channels' registers lie alike, one stride apart");

inline bool is_channel(int ch) { return static_cast<unsigned>(ch) <= 2; }

// atoi: leading white space, an optional sign, then decimal digits up to the first other
// character; a value beyond the int range gives the nearest int (INT_MAX or INT_MIN), as the C
// library's conversion does.
std::uint32_t decimal_of(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) text++;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') text++;
  const std::uint32_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
  std::uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    const std::uint32_t digit = static_cast<std::uint32_t>(*text - '0');
    value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
  }
  return negative ? 0u - value : value;
}

inline bool console_is_a_channel() { return is_channel(whichUart); }

// Reads one line up to Enter into `line`, at most `capacity` - 1 characters and a NUL (nothing with
// a capacity of 0); characters beyond that are neither stored nor echoed. A backspace takes back
// the last character, if any, and shows as the erase sequence "\b \b"; with `raw_backspace` it is
// echoed as the bare 0x08 instead, also on an empty line. Every other character is echoed as
// Uart_SendByte sends it. Without a console channel no Enter can ever arrive: the line is empty.
// Returns the end of the line (its NUL).
char* read_line(char* line, unsigned int capacity, bool raw_backspace) {
  char* const last = capacity > 0 ? line + (capacity - 1) : line;  // room for the NUL
  char* position = line;
  if (console_is_a_channel()) {
    for (char c = Uart_Getch(); c != ENTER; c = Uart_Getch()) {
      if (c == BACKSPACE) {
        if (position > line) {
          position--;
          if (!raw_backspace) Uart_Printf("\b \b");
        }
        if (raw_backspace) Uart_SendByte(BACKSPACE);
      } else if (position < last) {
        *position++ = c;
        Uart_SendByte(static_cast<unsigned char>(c));
      }
    }
  }
  if (capacity > 0) *position = '\0';
  return position;
}

// Waits until channel `ch`'s status bit `ready` is 1.
void wait_on(int ch, std::uint32_t ready) {
  while (!(channel_register(UTRSTAT0, ch) & ready)) {
  }
}

void send_on(int ch, std::uint8_t byte) {
  wait_on(ch, UTRSTAT0.TX_BUFFER_EMPTY.mask);
  channel_register(UTXH0, ch) = byte;
}

// ---- Formatted output ----------------------------------------------------------------------

// Widths and precisions are held to this: any beyond the buffer shows the same text.
constexpr int FIELD_LIMIT = 1 << 12;

// The flags of a conversion, bit n for FLAG_CHARACTERS[n].
constexpr char FLAG_CHARACTERS[] = "-+ #0";
constexpr unsigned LEFT = 1u << 0, PLUS = 1u << 1, SPACE = 1u << 2, ALTERNATE = 1u << 3, ZERO_PAD = 1u << 4;

// A width or precision at `fmt` into `n`: decimal digits (0 when there are none), or '*' for the
// next int argument, which may be negative. Returns the position after it.
const char* field_number(const char* fmt, int& n, va_list& ap) {
  n = 0;
  if (*fmt == '*') {
    ++fmt;
    n = va_arg(ap, int);
    if (n < -FIELD_LIMIT) n = -FIELD_LIMIT;
  } else {
    for (; *fmt >= '0' && *fmt <= '9'; ++fmt) {
      if (n < FIELD_LIMIT) n = n * 10 + (*fmt - '0');
    }
  }
  if (n > FIELD_LIMIT) n = FIELD_LIMIT;
  return fmt;
}

// The conversions Uart_Printf promises (2440lib.h), from `text` up to `last` at most, where the
// text ends whatever follows; returns the end of the text. Stops at a conversion it does not
// know, whose argument it cannot take.
char* format(char* text, char* const last, const char* fmt, va_list ap) {
  for (char ch; (ch = *fmt++) != '\0' && text != last;) {
    if (ch != '%') {
      *text++ = ch;
      continue;
    }
    unsigned flags = 0;
    for (;; ++fmt) {
      unsigned i = 0;
      while (FLAG_CHARACTERS[i] != '\0' && FLAG_CHARACTERS[i] != *fmt) i++;
      if (FLAG_CHARACTERS[i] == '\0') break;
      flags |= 1u << i;
    }
    int width;
    fmt = field_number(fmt, width, ap);
    if (width < 0) {
      flags |= LEFT;
      width = -width;
    }
    int precision = -1;  // none; a negative one counts as none
    if (*fmt == '.') {
      ++fmt;
      fmt = field_number(fmt, precision, ap);
      if (precision < 0) precision = -1;
    }
    // hh and h narrow the argument to 8 or 16 bits; l, z and t name 32-bit types here.
    unsigned drop = 0;  // high bits of the argument that its type does not have
    for (; *fmt == 'h'; ++fmt) drop = drop == 0 ? 16 : 24;
    if (*fmt == 'l' || *fmt == 'z' || *fmt == 't') {
      if (*++fmt == 'l') break;  // no 64-bit arguments
    }
    const char conversion = *fmt++;
    // Every argument is one word, a pointer too: taken once, whatever the conversion.
    static_assert(sizeof(const char*) == sizeof(std::uint32_t), "a pointer argument is one word");
    const std::uint32_t argument = conversion == '%' ? '%' : va_arg(ap, std::uint32_t);

    char digits[11];  // a number's digits, from the end; the character of %c and %%
    const char* body = digits;
    int length = 1;
    char prefix[2];  // sign, or 0x
    int prefix_length = 0;
    int zeros = 0;
    if (conversion == 'c' || conversion == '%') {
      digits[0] = static_cast<char>(argument);
    } else if (conversion == 's') {
      body = reinterpret_cast<const char*>(argument);
      if (body == nullptr) body = "(null)";
      length = 0;
      while (length != precision && body[length] != '\0') length++;
    } else {
      const bool is_signed = conversion == 'd' || conversion == 'i';
      const bool hexadecimal = conversion == 'x' || conversion == 'X' || conversion == 'p';
      const unsigned base = hexadecimal ? 16 : conversion == 'o' ? 8 : 10;
      if (base == 10 && !is_signed && conversion != 'u') break;
      // The argument narrowed to its type, sign-extended for %d and %i.
      std::uint32_t value = argument << drop;
      value = is_signed ? static_cast<std::uint32_t>(static_cast<std::int32_t>(value) >> drop) : value >> drop;
      if (is_signed && static_cast<std::int32_t>(value) < 0) {
        value = 0u - value;
        prefix[prefix_length++] = '-';
      } else if (is_signed && (flags & (PLUS | SPACE))) {
        prefix[prefix_length++] = (flags & PLUS) ? '+' : ' ';
      }
      // A pointer is shown as 0x and its hexadecimal digits, null too.
      if (conversion == 'p' || (hexadecimal && (flags & ALTERNATE) && value != 0)) {
        prefix[0] = '0';
        prefix[1] = conversion == 'X' ? 'X' : 'x';
        prefix_length = 2;
      }
      // The digits from the last one back; none for 0 (the precision adds its zero). Letters in
      // lower case but for %X: bit 5 set, which the digits' codes have already.
      char* first = digits + sizeof digits;
      for (; value != 0; value /= base) {
        const char digit = "0123456789ABCDEF"[value % base];
        *--first = conversion == 'X' ? digit : static_cast<char>(digit | 0x20);
      }
      body = first;
      length = static_cast<int>(digits + sizeof digits - first);
      if (precision < 0) {
        precision = 1;
      } else {
        flags &= ~ZERO_PAD;  // a precision sets the zeros itself
      }
      if ((flags & ALTERNATE) && base == 8 && precision <= length) precision = length + 1;  // %#o: a 0 first
      if (precision > length) zeros = precision - length;
      if ((flags & (ZERO_PAD | LEFT)) == ZERO_PAD && width - prefix_length - length > zeros) {
        zeros = width - prefix_length - length;
      }
    }
    // The field: spaces to the width, then the prefix, the zeros and the body; the spaces last
    // when LEFT. Character i of it, as far as the buffer goes.
    const int content = prefix_length + zeros + length;
    const int padding = width > content ? width - content : 0;
    const int lead = (flags & LEFT) ? 0 : padding;
    for (int i = 0; i < content + padding && text != last; ++i) {
      int j = i - lead;
      char c = ' ';
      if (j >= 0 && j < prefix_length) {
        c = prefix[j];
      } else if ((j -= prefix_length) >= 0 && j < zeros) {
        c = '0';
      } else if ((j -= zeros) >= 0 && j < length) {
        c = body[j];
      }
      *text++ = c;
    }
  }
  return text;
}

// ---- PWM timers -------------------------------------------------------------------------

constexpr std::uint32_t COUNT_BUFFER_MAX = 0xFFFF;  // count buffers hold 16 bits
constexpr std::uint32_t BACKLIGHT_PERIOD = 390;     // 391 ticks of PCLK / 256: about 500 Hz
constexpr unsigned BACKLIGHT_FULL = 100;

// The interactive tests' instructions, each printed by one Uart_Printf.
constexpr char BUZZER_TEST_HEADER[] =
    "\nBUZZER TEST ( PWM Control )\n"
    "Press +/- to increase/reduce the frequency of BUZZER !\n"
    "Press 'ESC' key to Exit this program !\n\n";
constexpr char BACKLIGHT_TEST_HEADER[] =
    "\nNOTE : ONLY SOME type LCD kit  SUPPORT backlight adjust!!!\n"
    "Press +/- to increase/reduce the light of LCD !\n"
    "Press 'ESC' to Exit this test program !\n\n";
static_assert(sizeof BUZZER_TEST_HEADER <= PRINT_BUFFER_SIZE && sizeof BACKLIGHT_TEST_HEADER <= PRINT_BUFFER_SIZE,
              "each header fits one Uart_Printf");

// ---- Watchdog ---------------------------------------------------------------------------

constexpr std::uint32_t WATCHDOG_FULL_COUNT = 0xFFFF;

// WTCON with the prescaler that gives the watchdog 1 MHz from PCLK, as it is (a PCLK above
// 256 MHz would spill into the bits above), and everything else 0: stopped.
std::uint32_t watchdog_prescaler() { return (PCLK / 1000000 - 1) << WTCON.PRESCALER.lsb; }

}  // namespace

extern "C" {

// ---- Ports and LEDs -----------------------------------------------------------------------

void Port_Init() { write_ports(WORKING_PORTS); }

void Port_Init0() { write_ports(ALTERNATIVE_PORTS); }

void Led_Display(int data) { LEDS.write(~static_cast<std::uint32_t>(data)); }

// ---- UART ---------------------------------------------------------------------------------

void Uart_Init(int pclk, int baud) {
  if (pclk == 0) pclk = static_cast<int>(PCLK);
  UFCON0 = 0;
  UFCON1 = 0;
  UFCON2 = 0;
  UMCON0 = 0;
  UMCON1 = 0;
  // No divisor exists for a rate of 0 or below; the channels keep their rate then.
  const std::uint32_t divisor = baud > 0 ? static_cast<std::uint32_t>(uart_divisor(pclk, baud)) : 0;
  for (int ch = 0; ch <= 2; ch++) {
    channel_register(ULCON0, ch) = LINE_8N1;
    channel_register(UCON0, ch) = UART_MODE_POLLED;
    if (baud > 0) channel_register(UBRDIV0, ch) = divisor;
  }
  spin(100);
}

void Uart_Select(int ch) { whichUart = ch; }

void Uart_TxEmpty(int ch) {
  if (is_channel(ch)) wait_on(ch, UTRSTAT0.TRANSMITTER_EMPTY.mask);
}

char Uart_Getch() {
  const int ch = whichUart;
  if (!is_channel(ch)) return '\0';
  wait_on(ch, UTRSTAT0.RX_DATA_READY.mask);
  return static_cast<char>(channel_register(URXH0, ch));
}

char Uart_GetKey() {
  const int ch = whichUart;
  if (!is_channel(ch)) return '\0';
  return (channel_register(UTRSTAT0, ch) & UTRSTAT0.RX_DATA_READY.mask) ? static_cast<char>(channel_register(URXH0, ch))
                                                                        : '\0';
}

void Uart_SendByte(int data) {
  const int ch = whichUart;
  if (!is_channel(ch)) return;
  if (data == '\n') send_on(ch, '\r');
  send_on(ch, static_cast<std::uint8_t>(data));
}

void Uart_SendString(const char* pt) {
  while (*pt != '\0') Uart_SendByte(static_cast<unsigned char>(*pt++));
}

void Uart_Printf(const char* fmt, ...) {
  char string[PRINT_BUFFER_SIZE];
  va_list ap;
  va_start(ap, fmt);
  // Bounded: text beyond 255 characters is dropped, never written past the buffer.
  *format(string, string + sizeof string - 1, fmt, ap) = '\0';
  va_end(ap);
  Uart_SendString(string);
}

// ---- Console line input -----------------------------------------------------------------

void Uart_GetString(char* string, unsigned int capacity) {
  read_line(string, capacity, false);
  Uart_SendByte('\n');
}

int Uart_GetIntNum() {
  char str[30];
  char* const end = read_line(str, sizeof str, false);  // Uart_GetString, which sends a line feed last
  Uart_SendByte('\n');
  char* string = str;

  const bool minus = string[0] == '-';
  if (minus) string++;
  // Bit 5 set makes 'X' and 'H' 'x' and 'h', and no other character either of them.
  bool hexadecimal = string[0] == '0' && (string[1] | 0x20) == 'x';
  if (hexadecimal) string += 2;

  int lastIndex = static_cast<int>(end - string) - 1;
  if (lastIndex < 0) return -1;
  if ((string[lastIndex] | 0x20) == 'h') {
    hexadecimal = true;
    string[lastIndex] = '\0';
    lastIndex--;
  }

  std::uint32_t result = 0;  // wraps modulo 2^32, as the int result does
  if (!hexadecimal) {
    result = decimal_of(string);
  } else {
    // 'A' and 'a' count 10, '0' counts 0, and no character is rejected: G counts 16, '.' -2.
    for (int i = 0; i <= lastIndex; i++) {
      const std::uint32_t code = static_cast<unsigned char>(string[i]);
      std::uint32_t zero = '0';
      if (code - 'A' < 26) {
        zero = 'A' - 10;
      } else if (code - 'a' < 26) {
        zero = 'a' - 10;
      }
      result = result * 16 + code - zero;
    }
  }
  return static_cast<int>(minus ? 0u - result : result);
}

int Uart_GetIntNum_GJ() {
  char string[16];
  read_line(string, sizeof string, true);
  std::uint32_t data = 0;
  for (int i = 0; string[i] != '\0'; i++) {
    data *= 10;
    if (string[i] < '0' || string[i] > '9') return -1;
    data += static_cast<std::uint32_t>(string[i] - '0');
  }
  return static_cast<int>(data);
}

// ---- PWM timer services -------------------------------------------------------------------

void Delay(int time) {
  // Timer-3 ticks (PCLK / 8) in one millisecond, minus 1.
  const unsigned int val = (PCLK >> 3) / 1000 - 1;
  const unsigned int half = val >> 1;

  TCFG0.PRESCALER1.write(Prescaler1::DELAY);
  TCFG1.MUX3.write(TimerDivider::DIV_2);
  TCNTB3 = val;
  TCMPB3 = half;
  TCON.TIMER3.write(TimerControl::START | TimerControl::MANUAL_UPDATE | TimerControl::AUTO_RELOAD);
  TCON.TIMER3.clear(TimerControl::MANUAL_UPDATE);  // the timer counts once the update is released

  // Each millisecond ends when the counter reloads: it falls below half way, then jumps back.
  for (int i = 0; i < time; i++) {
    while (TCNTO3 >= half) {
    }
    while (TCNTO3 < half) {
    }
  }
}

void Buzzer_Freq_Set(unsigned int freq) {
  // No tone has frequency 0: silence instead of a division by zero.
  if (freq == 0) {
    Buzzer_Stop();
    return;
  }
  BUZZER_FUNCTION.write(PIN_TOUT);
  TCFG0.PRESCALER0.write(Prescaler0::TIMERS_0_AND_1);
  TCFG1.MUX0.write(TimerDivider::DIV_8);
  // Timer-0 ticks (PCLK / 128) per period; the count buffer holds 16 bits, so a frequency too
  // low for it gets the lowest tone the timer can make.
  std::uint32_t count = (PCLK >> 7) / freq;
  if (count > COUNT_BUFFER_MAX) count = COUNT_BUFFER_MAX;
  TCNTB0 = count;
  TCMPB0 = TCNTB0.read() >> 1;  // about 50 % duty
  // Timer 0's group and its dead zone (off) in one write.
  TCON.modify(TCON.TIMER0.mask | TCON.DEAD_ZONE.mask,
              TCON.TIMER0.of(TimerControl::START | TimerControl::MANUAL_UPDATE | TimerControl::AUTO_RELOAD));
  TCON.TIMER0.clear(TimerControl::MANUAL_UPDATE);  // the timer counts once the update is released
}

void Buzzer_Stop() {
  BUZZER_FUNCTION.write(PinFunction::OUTPUT);
  BUZZER_LEVEL.clear();
}

void Beep(unsigned int freq, unsigned int ms) {
  Buzzer_Freq_Set(freq);
  Delay(static_cast<int>(ms));
  Buzzer_Stop();
}

void BUZZER_PWM_Test() {
  Uart_Printf(BUZZER_TEST_HEADER);

  unsigned short freq = 800;
  Buzzer_Freq_Set(freq);
  for (;;) {
    const unsigned char key = static_cast<unsigned char>(Uart_Getch());
    if (key == '+') {
      if (freq < 2000) freq = static_cast<unsigned short>(freq + 10);
      Buzzer_Freq_Set(freq);
    }
    if (key == '-') {
      if (freq > 11) freq = static_cast<unsigned short>(freq - 10);
      Buzzer_Freq_Set(freq);
    }
    Uart_Printf("\tFreq = %d\n", freq);
    if (key == ESC) {
      Buzzer_Stop();
      return;
    }
  }
}

void LcdBkLtSet(unsigned int HiRatio) {
  if (HiRatio == 0) {
    BACKLIGHT_FUNCTION.write(PinFunction::OUTPUT);
    BACKLIGHT_LEVEL.clear();
    return;
  }
  BACKLIGHT_FUNCTION.write(PIN_TOUT);
  if (HiRatio > BACKLIGHT_FULL) HiRatio = BACKLIGHT_FULL;

  TCON.TIMER1.clear();  // stopped while its clock and counts change
  TCFG0.PRESCALER0.write(Prescaler0::TIMERS_0_AND_1);
  TCFG1.MUX1.write(TimerDivider::DIV_16);
  TCNTB1 = BACKLIGHT_PERIOD;
  TCMPB1 = TCNTB1.read() * (BACKLIGHT_FULL - HiRatio) / BACKLIGHT_FULL;
  // With the inverter on, TOUT1 is high for HiRatio percent of the period. The manual update
  // loads the counts; the timer starts with it released.
  TCON.TIMER1.write(TimerControl::AUTO_RELOAD | TimerControl::INVERTER | TimerControl::MANUAL_UPDATE);
  TCON.TIMER1.write(TimerControl::AUTO_RELOAD | TimerControl::INVERTER | TimerControl::START);
}

void LCD_BackLight_Control() {
  Uart_Printf(BACKLIGHT_TEST_HEADER);

  unsigned char HiRatio = 50;
  LcdBkLtSet(HiRatio);
  for (;;) {
    const unsigned char key = static_cast<unsigned char>(Uart_Getch());
    if (key == '+' && HiRatio < BACKLIGHT_FULL) HiRatio++;
    if (key == '-' && HiRatio > 1) HiRatio--;
    if (key == ESC) return;
    LcdBkLtSet(HiRatio);
    Uart_Printf("LCD backlight HiRatio %d\n", HiRatio);
  }
}

// ---- Watchdog stopwatch -------------------------------------------------------------------

void Timer_Start(int divider) {
  // The division factor field has two bits: dividers 0-3 (16 to 128).
  WTCON = watchdog_prescaler() | WTCON.CLOCK_SELECT.of(static_cast<WatchdogDivider>(divider));
  WTDAT = WATCHDOG_FULL_COUNT;
  WTCNT = WATCHDOG_FULL_COUNT;
  WTCON.modify(WTCON.ENABLE.mask | WTCON.INTERRUPT.mask, WTCON.ENABLE.mask);
}

int Timer_Stop() {
  WTCON = watchdog_prescaler();
  return static_cast<int>(WATCHDOG_FULL_COUNT - WTCNT.read());
}

// ---- Clock reprogramming ------------------------------------------------------------------

// The arguments are placed unmasked, in one store: one wider than its field spills into the next.
void ChangeMPllValue(int mdiv, int pdiv, int sdiv) {
  MPLLCON = (static_cast<std::uint32_t>(mdiv) << MPLLCON.MDIV.lsb) |
            (static_cast<std::uint32_t>(pdiv) << MPLLCON.PDIV.lsb) |
            (static_cast<std::uint32_t>(sdiv) << MPLLCON.SDIV.lsb);
}

void ChangeUPllValue(int mdiv, int pdiv, int sdiv) {
  UPLLCON = (static_cast<std::uint32_t>(mdiv) << UPLLCON.MDIV.lsb) |
            (static_cast<std::uint32_t>(pdiv) << UPLLCON.PDIV.lsb) |
            (static_cast<std::uint32_t>(sdiv) << UPLLCON.SDIV.lsb);
}

void ChangeClockDivider(int hdivn_val, int pdivn_val) {
  HclkDivider hdivn = HclkDivider::FCLK_4;  // also for codes outside the table
  std::uint32_t camdivn_half = 0;
  switch (hdivn_val) {
    case 11: hdivn = HclkDivider::FCLK_1; break;
    case 12: hdivn = HclkDivider::FCLK_2; break;
    case 13: hdivn = HclkDivider::FCLK_3; break;
    case 14: hdivn = HclkDivider::FCLK_4; break;
    case 16:
      hdivn = HclkDivider::FCLK_3;
      camdivn_half = CAMDIVN.HCLK3_HALF.mask;
      break;
    case 18:
      hdivn = HclkDivider::FCLK_4;
      camdivn_half = CAMDIVN.HCLK4_HALF.mask;
      break;
    default: break;
  }
  const PclkDivider pdivn = pdivn_val == 12 ? PclkDivider::HCLK_2 : PclkDivider::HCLK_1;

  CLKDIVN = CLKDIVN.HDIVN.of(hdivn) | CLKDIVN.PDIVN.of(pdivn);
  if (camdivn_half != 0) CAMDIVN.modify(CAMDIVN.HCLK3_HALF.mask | CAMDIVN.HCLK4_HALF.mask, camdivn_half);

  // The core must be clocked from FCLK whenever HCLK is slower.
  if (hdivn != HclkDivider::FCLK_1) {
    MMU_SetAsyncBusMode();
  } else {
    MMU_SetFastBusMode();
  }
}

// ---- Bump heap ----------------------------------------------------------------------------

void* malloc(unsigned int nbyte) {
  void* const returnPt = mallocPt;
  // 64-bit end address: a request that would wrap the 32-bit address space fails too.
  const std::uint64_t rounded = (static_cast<std::uint64_t>(nbyte) + 3) / 4 * 4;
  const std::uint64_t end = reinterpret_cast<std::uintptr_t>(returnPt) + rounded;
  if (end > HEAP_LIMIT) return nullptr;
  mallocPt = reinterpret_cast<void*>(static_cast<std::uintptr_t>(end));
  return returnPt;
}

void free(void* pt) {
  const auto address = reinterpret_cast<std::uintptr_t>(pt);
  const bool in_allocated_part = address >= reinterpret_cast<std::uintptr_t>(Image$$RW_RAM1$$ZI$$Limit) &&
                                 address <= reinterpret_cast<std::uintptr_t>(mallocPt);
  if (in_allocated_part && address % 4 == 0) mallocPt = pt;
}

}  // extern "C"
