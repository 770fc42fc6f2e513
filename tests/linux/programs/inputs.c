// A guest program for the Linux input test: reads the board's buttons and touch screen as a Linux
// program would. It mounts devtmpfs on /devtmp, opens the event devices of "gpio-keys" (K1-K5)
// and of "S3C24XX TouchScreen", and asks the GPIO character device for edges of line 11 of the
// GPIOG chip (K6, which the mini2440's board file leaves out of gpio-keys). Then it prints one line
// per input:
//   inputs: key CODE VALUE          a key event (VALUE 1 pressed, 0 released)
//   inputs: touch down X Y          a touch report with the pen down, at ADC counts X, Y
//   inputs: touch up                the pen lifted
//   inputs: gpio GPG11 falling|rising
// and exits 0 once COUNT (its argument) of them are seen, where a press's reports with the pen
// down (the first and those of a drag) count once; 1 when a device is missing.
#include <linux/gpio.h>
#include <linux/ioctl.h>

#include "../guest.h"

// <linux/input.h> wants the C library's <sys/time.h>, which nolibc has not: the names used here,
// as that header gives them.
struct input_event {
  struct timeval time;
  unsigned short type, code;
  int value;
};
#define EV_SYN 0x00
#define EV_KEY 0x01
#define EV_ABS 0x03
#define SYN_REPORT 0
#define ABS_X 0x00
#define ABS_Y 0x01
#define BTN_TOUCH 0x14a
#define EVIOCGNAME(len) _IOC(_IOC_READ, 'E', 0x06, len)

enum { kMaxDevices = 8 };

static int open_event_device(const char* wanted) {
  for (int n = 0; n < kMaxDevices; ++n) {
    char path[32] = "/devtmp/input/event0";
    path[19] = (char)('0' + n);
    const int fd = open(path, O_RDONLY, 0);
    if (fd < 0) continue;
    char name[64] = {0};
    if (ioctl(fd, EVIOCGNAME(sizeof name - 1), name) >= 0 && strcmp(name, wanted) == 0) return fd;
    close(fd);
  }
  printf("inputs: no event device \"%s\"\n", wanted);
  return -1;
}

// A line of the chip labelled `label`, requested for both edges; the line's event descriptor.
static int request_edges(const char* label, unsigned line) {
  for (int n = 0; n < 16; ++n) {
    char path[32] = "/devtmp/gpiochip0";
    if (n < 10) {
      path[16] = (char)('0' + n);
    } else {
      path[16] = '1';
      path[17] = (char)('0' + n - 10);
      path[18] = '\0';
    }
    const int chip = open(path, O_RDONLY, 0);
    if (chip < 0) continue;
    struct gpiochip_info info;
    memset(&info, 0, sizeof info);
    if (ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info) >= 0 && strcmp(info.label, label) == 0) {
      struct gpio_v2_line_request request;
      memset(&request, 0, sizeof request);
      request.offsets[0] = line;
      request.num_lines = 1;
      strcpy(request.consumer, "inputs");
      request.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
      const int ok = ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request);
      close(chip);
      if (ok < 0) {
        printf("inputs: %s line %u: error %d\n", label, line, errno);
        return -1;
      }
      return request.fd;
    }
    close(chip);
  }
  printf("inputs: no GPIO chip \"%s\"\n", label);
  return -1;
}

int main(int argc, char** argv) {
  int wanted = argc > 1 ? atoi(argv[1]) : 1;
  mkdir("/devtmp", 0755);
  if (mount("devtmpfs", "/devtmp", "devtmpfs", 0, 0) != 0 && errno != EBUSY) {  // usbdisk may have mounted it
    printf("inputs: devtmpfs: error %d\n", errno);
    return 1;
  }
  struct pollfd fds[3];
  fds[0].fd = open_event_device("gpio-keys");
  fds[1].fd = open_event_device("S3C24XX TouchScreen");
  fds[2].fd = request_edges("GPIOG", 11);
  for (int i = 0; i < 3; ++i) {
    if (fds[i].fd < 0) return 1;
    fds[i].events = POLLIN;
  }
  printf("inputs: ready\n");
  int x = 0, y = 0, down = 0, was_down = 0;
  while (wanted > 0) {
    if (poll(fds, 3, -1) < 0) {
      printf("inputs: poll: error %d\n", errno);
      return 1;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      struct input_event e;
      if (read(fds[i].fd, &e, sizeof e) != sizeof e) continue;
      if (i == 0 && e.type == EV_KEY) {
        printf("inputs: key %d %d\n", e.code, e.value);
        --wanted;
      } else if (i == 1 && e.type == EV_ABS) {
        if (e.code == ABS_X) x = e.value;
        if (e.code == ABS_Y) y = e.value;
      } else if (i == 1 && e.type == EV_KEY && e.code == BTN_TOUCH) {
        down = e.value;
      } else if (i == 1 && e.type == EV_SYN && e.code == SYN_REPORT) {
        if (down)
          printf("inputs: touch down %d %d\n", x, y);
        else
          printf("inputs: touch up\n");
        if (down != was_down) --wanted;
        was_down = down;
      }
    }
    if (fds[2].revents & POLLIN) {
      struct gpio_v2_line_event e;
      if (read(fds[2].fd, &e, sizeof e) == sizeof e) {
        printf("inputs: gpio GPG11 %s\n", e.id == GPIO_V2_LINE_EVENT_FALLING_EDGE ? "falling" : "rising");
        --wanted;
      }
    }
  }
  return 0;
}
