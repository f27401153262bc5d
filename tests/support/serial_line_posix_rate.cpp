// The rate a tty holds, whatever it is: termios reports only the rates it names a constant for,
// and the kernel's termios2 header cannot be included beside <termios.h>.
#include <sys/ioctl.h>

#include <cstdint>

#if __has_include(<asm/termbits.h>)
#include <asm/termbits.h>
#endif

namespace ovtest {

std::int32_t TtyRate(int fd) {
#if defined(TCGETS2) && defined(BOTHER)
  termios2 settings{};
  if (::ioctl(fd, TCGETS2, &settings) != 0) return -1;
  return static_cast<std::int32_t>(settings.c_ospeed);
#else
  (void)fd;
  return -1;
#endif
}

}  // namespace ovtest
