// The initramfs's /init for the Linux tests: says "init: hello" on its console, reads the first
// NAND partition whole through the MTD layer (/dev/mtd0ro: every page read with the controller's
// hardware ECC checked and corrected) and prints its size, its FNV-1a hash and the partition's ECC
// counts (corrected bit flips, uncorrectable pages). Then it runs the guest programs the kernel
// command line names after "--", one word each, "NAME:ARG:ARG..." running /bin/NAME with those
// arguments, waits for each and prints its exit status; then says "init: sleeping" and sleeps
// for ever (an init that exits makes the kernel panic). The kernel starts it with the console
// open as descriptors 0-2.
#include <mtd/mtd-abi.h>

#include "guest.h"

enum { kChunk = 4096, kMaxArguments = 16 };

static unsigned char buffer[kChunk];

static void report_error(void) {
  char code[9];
  printf("init: mtd0 error %s\n", hex8((unsigned)-errno, code));
}

static void report_mtd0(void) {
  const int fd = open("/dev/mtd0ro", O_RDONLY, 0);
  if (fd < 0) {
    report_error();
    return;
  }
  unsigned hash = 0x811C9DC5, bytes = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      report_error();
      close(fd);
      return;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) hash = (hash ^ buffer[i]) * 0x01000193u;
    bytes += (unsigned)n;
  }
  struct mtd_ecc_stats stats;
  char a[9], b[9], c[9], d[9];
  if (ioctl(fd, ECCGETSTATS, &stats) != 0)
    report_error();
  else
    printf("init: mtd0 bytes %s fnv1a %s corrected %s failed %s\n", hex8(bytes, a), hex8(hash, b),
           hex8(stats.corrected, c), hex8(stats.failed, d));
  close(fd);
}

// Runs "NAME:ARG:ARG..." as /bin/NAME ARG ARG... (the word is split in place).
static void run(char* word, char** envp) {
  static char path[64] = "/bin/";
  char* argv[kMaxArguments + 1];
  int argc = 0;
  argv[argc++] = word;
  for (char* c = word; *c != '\0'; ++c)
    if (*c == ':' && argc < kMaxArguments) {
      *c = '\0';
      argv[argc++] = c + 1;
    }
  argv[argc] = 0;
  strncpy(path + 5, word, sizeof path - 6);
  const pid_t child = fork();
  if (child == 0) {
    execve(path, argv, envp);
    printf("init: cannot run %s (error %d)\n", path, errno);
    exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    printf("init: %s did not run (error %d)\n", word, errno);
    return;
  }
  printf("init: %s exit %d\n", word, EXITED(status) ? EXIT_STATUS(status) : 128 + (status & 0x7F));
}

int main(int argc, char** argv, char** envp) {
  printf("init: hello\n");
  report_mtd0();
  for (int i = 1; i < argc; ++i) run(argv[i], envp);
  printf("init: sleeping\n");
  pause_forever();
}
