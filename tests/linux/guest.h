// What the guest programs share on top of nolibc: 8-digit hex numbers (nolibc's printf has no
// field widths), the exit status macros and the system calls nolibc 6.1 lacks.
#pragma once

// `value` as 8 lower-case hex digits into `text` (9 bytes with the terminating 0).
static inline const char* hex8(unsigned value, char* text) {
  for (int i = 7; i >= 0; --i, value >>= 4) text[i] = "0123456789abcdef"[value & 0xF];
  text[8] = '\0';
  return text;
}

#define EXITED(status) (((status)&0x7F) == 0)
#define EXIT_STATUS(status) (((status) >> 8) & 0xFF)

static inline void pause_forever(void) {
  for (;;) my_syscall0(__NR_pause);
}
