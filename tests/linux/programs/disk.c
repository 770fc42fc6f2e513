// A guest program for the Linux storage tests: its first argument names a disk (sda: the USB
// stick, mmcblk0: the SD card). It waits (up to 20 s) for the disk on devtmpfs at /devtmp, mounts
// its ext2 file system on /mnt (read-only where the disk refuses a read-write mount:
//   disk: DEV is read-only (mount error N)
// ) and prints
//   disk: FILE bytes N fnv1a HASH us MICROSECONDS
// for each file named in the other arguments (read whole, with the time the reads took), then
// writes /mnt/written.txt ("written by the guest on DEV") and /mnt/copy.bin, a copy of the last
// file named, syncs and unmounts it:
//   disk: copied N bytes us MICROSECONDS
//   disk: wrote N bytes
// or, where the write is refused,
//   disk: write refused: error N
// Exits 0, or 1 after a line saying what failed.
#include "../guest.h"

#ifndef MS_RDONLY
#define MS_RDONLY 1
#endif

enum { kChunk = 16384 };

static unsigned char buffer[kChunk];

static int fail(const char* what) {
  printf("disk: %s: error %d\n", what, errno);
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
  printf("disk: %s bytes %u fnv1a %s us %d\n", name, bytes, hex8(hash, h), (int)(microseconds() - start));
  return 0;
}

// `name` copied to /mnt/copy.bin, synced.
static int copy(const char* name) {
  char path[96] = "/mnt/";
  strncpy(path + 5, name, sizeof path - 6);
  const long long start = microseconds();
  const int from = open(path, O_RDONLY, 0);
  const int to = open("/mnt/copy.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (from < 0 || to < 0) return fail("copy.bin");
  unsigned bytes = 0;
  for (ssize_t n; (n = read(from, buffer, sizeof buffer)) != 0; bytes += (unsigned)n) {
    if (n < 0 || write(to, buffer, n) != n) return fail("copy.bin");
  }
  if (fsync(to) != 0) return fail("fsync copy.bin");
  close(from);
  close(to);
  printf("disk: copied %u bytes us %d\n", bytes, (int)(microseconds() - start));
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return fail("no disk named");
  char device[64] = "/devtmp/";
  strncpy(device + 8, argv[1], sizeof device - 9);
  mkdir("/devtmp", 0755);
  mkdir("/mnt", 0755);
  if (mount("devtmpfs", "/devtmp", "devtmpfs", 0, 0) != 0 && errno != EBUSY) return fail("devtmpfs");
  int fd = -1;
  for (int tries = 0; tries < 200 && fd < 0; ++tries) {
    fd = open(device, O_RDONLY, 0);
    if (fd < 0) usleep(100000);
  }
  if (fd < 0) return fail(device);
  close(fd);
  if (mount(device, "/mnt", "ext2", 0, 0) != 0) {
    if (errno != EACCES && errno != EROFS) return fail("mount");
    printf("disk: %s is read-only (mount error %d)\n", argv[1], errno);
    if (mount(device, "/mnt", "ext2", MS_RDONLY, 0) != 0) return fail("mount read-only");
  }
  for (int i = 2; i < argc; ++i)
    if (report(argv[i]) != 0) return 1;
  char text[96] = "written by the guest on ";
  strncpy(text + strlen(text), argv[1], sizeof text - strlen(text) - 2);
  ssize_t length = (ssize_t)strlen(text);
  text[length++] = '\n';
  fd = open("/mnt/written.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    printf("disk: write refused: error %d\n", errno);
  } else {
    if (write(fd, text, length) != length) return fail("write");
    if (fsync(fd) != 0) return fail("fsync");
    close(fd);
    if (argc > 2 && copy(argv[argc - 1]) != 0) return 1;
  }
  if (umount2("/mnt", 0) != 0) return fail("umount");
  if (fd >= 0) printf("disk: wrote %d bytes\n", (int)length);
  return 0;
}
