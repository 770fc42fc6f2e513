// led NAME VALUE [NAME VALUE...]: sets each LED's brightness through the LED class in sysfs
// (/sys/class/leds/NAME/brightness, sysfs mounted on /sys first), printing "led: NAME VALUE" or
// the error. Exits 1 when any LED is missing.
#include "../guest.h"

int main(int argc, char** argv) {
  if (mount("sysfs", "/sys", "sysfs", 0, 0) != 0 && errno != EBUSY) printf("led: mount sysfs error %d\n", errno);
  int failed = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    char path[96] = "/sys/class/leds/";
    strncat(path, argv[i], 48);
    strncat(path, "/brightness", 16);
    const int fd = open(path, O_WRONLY, 0);
    if (fd < 0 || write(fd, argv[i + 1], strlen(argv[i + 1])) < 0) {
      printf("led: %s error %d\n", argv[i], errno);
      failed = 1;
    } else {
      printf("led: %s %s\n", argv[i], argv[i + 1]);
    }
    if (fd >= 0) close(fd);
  }
  return failed;
}
