// net tcp ADDRESS PORT BYTES: connects to ADDRESS:PORT (an echo server), sends BYTES bytes of a
// pattern in 16 KB pieces, reads each piece back and checks it; prints "net: tcp BYTES bytes
// intact in N us" (kernel time) or what went wrong.
// net listen PORT: accepts one connection on PORT, sends back every byte it reads until the
// peer closes its side, then prints "net: listen echoed N bytes".
#include <linux/in.h>
#include <linux/net.h>

#include "../guest.h"

// From the C library's socket headers, which the kernel's UAPI does not carry.
enum { AF_INET = 2, SOCK_STREAM = 1 };
enum { kPiece = 16384 };
static unsigned char out[kPiece], in[kPiece];

static int sys_socket(int domain, int type, int protocol) { return my_syscall3(__NR_socket, domain, type, protocol); }
static int sys_connect(int fd, const struct sockaddr_in* a) { return my_syscall3(__NR_connect, fd, a, sizeof *a); }
static int sys_bind(int fd, const struct sockaddr_in* a) { return my_syscall3(__NR_bind, fd, a, sizeof *a); }
static int sys_listen(int fd, int backlog) { return my_syscall2(__NR_listen, fd, backlog); }
static int sys_accept(int fd) { return my_syscall3(__NR_accept, fd, 0, 0); }
static int sys_shutdown(int fd, int how) { return my_syscall2(__NR_shutdown, fd, how); }

static unsigned short big16(unsigned v) { return (unsigned short)((v & 0xFF) << 8 | (v >> 8 & 0xFF)); }

// "10.0.2.2" in network order.
static unsigned parse_address(const char* text) {
  unsigned value = 0, part = 0, shift = 0;
  for (const char* c = text;; ++c) {
    if (*c == '.' || *c == '\0') {
      value |= part << shift;
      shift += 8;
      part = 0;
      if (*c == '\0') break;
    } else {
      part = part * 10 + (unsigned)(*c - '0');
    }
  }
  return value;
}

static long micros(void) {
  struct timeval tv;
  gettimeofday(&tv, 0);
  return tv.tv_sec * 1000000L + tv.tv_usec;
}

static int write_all(int fd, const unsigned char* data, int size) {
  for (int done = 0; done < size;) {
    const int n = write(fd, data + done, size - done);
    if (n <= 0) return -1;
    done += n;
  }
  return 0;
}

static int tcp(const char* host, int port, int bytes) {
  const int fd = sys_socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in peer = {.sin_family = AF_INET, .sin_port = big16(port), .sin_addr = {parse_address(host)}};
  if (fd < 0 || sys_connect(fd, &peer) != 0) {
    printf("net: tcp connect to %s:%d failed (error %d)\n", host, port, fd < 0 ? -fd : errno);
    return 1;
  }
  const long start = micros();
  for (int sent = 0; sent < bytes; sent += kPiece) {
    const int piece = bytes - sent < kPiece ? bytes - sent : kPiece;
    for (int i = 0; i < piece; ++i) out[i] = (unsigned char)((unsigned)(sent + i) * 7 + ((unsigned)(sent + i) >> 12));
    if (write_all(fd, out, piece) != 0) {
      printf("net: tcp send failed at byte %d (error %d)\n", sent, errno);
      return 1;
    }
    for (int got = 0; got < piece;) {
      const int n = read(fd, in + got, piece - got);
      if (n <= 0) {
        printf("net: tcp echo ended at byte %d (error %d)\n", sent + got, n < 0 ? errno : 0);
        return 1;
      }
      got += n;
    }
    if (memcmp(in, out, piece) != 0) {
      printf("net: tcp echo differs in the piece at byte %d\n", sent);
      return 1;
    }
  }
  const long elapsed = micros() - start;
  close(fd);
  printf("net: tcp %d bytes intact in %ld us\n", bytes, elapsed);
  return 0;
}

static int listen_once(int port) {
  const int fd = sys_socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in self = {.sin_family = AF_INET, .sin_port = big16(port), .sin_addr = {0}};
  if (fd < 0 || sys_bind(fd, &self) != 0 || sys_listen(fd, 1) != 0) {
    printf("net: listen on %d failed (error %d)\n", port, errno);
    return 1;
  }
  printf("net: listening on %d\n", port);
  const int peer = sys_accept(fd);
  if (peer < 0) {
    printf("net: accept failed (error %d)\n", -peer);
    return 1;
  }
  int total = 0;
  for (;;) {
    const int n = read(peer, in, sizeof in);
    if (n < 0) {
      printf("net: listen read failed (error %d)\n", errno);
      return 1;
    }
    if (n == 0) break;
    if (write_all(peer, in, n) != 0) return 1;
    total += n;
  }
  sys_shutdown(peer, 1);
  close(peer);
  close(fd);
  printf("net: listen echoed %d bytes\n", total);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "tcp") == 0) return tcp(argv[2], atoi(argv[3]), atoi(argv[4]));
  if (argc == 3 && strcmp(argv[1], "listen") == 0) return listen_once(atoi(argv[2]));
  printf("net: usage: net tcp ADDRESS PORT BYTES | net listen PORT\n");
  return 2;
}
