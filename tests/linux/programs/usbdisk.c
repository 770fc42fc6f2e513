// A guest program for the Linux USB storage test: waits (up to 20 s) for the USB disk /dev/sda
// (on devtmpfs at /devtmp), mounts its ext2 file system on /mnt and prints
//   usbdisk: FILE bytes N fnv1a HASH us MICROSECONDS
// for each file named in its arguments (read whole, with the time the reads took), then writes
// /mnt/written.txt (the text below), syncs and unmounts it:
//   usbdisk: wrote N bytes
// Exits 0, or 1 after a line saying what failed.
#include "../guest.h"

enum { kChunk = 16384 };

static unsigned char buffer[kChunk];
static const char kWritten[] = "written by the guest through usb-storage\n";

static int fail(const char* what) {
  printf("usbdisk: %s: error %d\n", what, errno);
  return 1;
}

static long long microseconds(void) {
  struct timeval tv;
  gettimeofday(&tv, 0);
  return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

static int report(const char* name) {
  char path[96] = "/mnt/";
  strncpy(path + 5, name, sizeof path - 6);
  const long long start = microseconds();
  const int fd = open(path, O_RDONLY, 0);
  if (fd < 0) return fail(path);
  unsigned hash = 0x811C9DC5, bytes = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) return fail(path);
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) hash = (hash ^ buffer[i]) * 0x01000193u;
    bytes += (unsigned)n;
  }
  close(fd);
  char h[9];
  printf("usbdisk: %s bytes %u fnv1a %s us %d\n", name, bytes, hex8(hash, h), (int)(microseconds() - start));
  return 0;
}

int main(int argc, char** argv) {
  mkdir("/devtmp", 0755);
  mkdir("/mnt", 0755);
  if (mount("devtmpfs", "/devtmp", "devtmpfs", 0, 0) != 0 && errno != EBUSY) return fail("devtmpfs");
  int fd = -1;
  for (int tries = 0; tries < 200 && fd < 0; ++tries) {
    fd = open("/devtmp/sda", O_RDONLY, 0);
    if (fd < 0) usleep(100000);
  }
  if (fd < 0) return fail("/devtmp/sda");
  close(fd);
  if (mount("/devtmp/sda", "/mnt", "ext2", 0, 0) != 0) return fail("mount");
  for (int i = 1; i < argc; ++i)
    if (report(argv[i]) != 0) return 1;
  fd = open("/mnt/written.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fail("/mnt/written.txt");
  if (write(fd, kWritten, sizeof kWritten - 1) != (ssize_t)(sizeof kWritten - 1)) return fail("write");
  if (fsync(fd) != 0) return fail("fsync");
  close(fd);
  if (umount2("/mnt", 0) != 0) return fail("umount");
  printf("usbdisk: wrote %d bytes\n", (int)(sizeof kWritten - 1));
  return 0;
}
