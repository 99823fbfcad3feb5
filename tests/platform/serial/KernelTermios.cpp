/*
 * Reads a terminal's line settings with the TCGETS2 ioctl and reduces its flags to plain numbers,
 * leaving the result untouched if the call fails.
 */
#include "tests/platform/serial/KernelTermios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

bool readKernelLineSettings(int fd, KernelLineSettings& out) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return false;
    }
    out.baudRate = t.c_ospeed;
    // Sizes other than 7 and 8 bits give 0.
    out.dataBits = (t.c_cflag & CSIZE) == CS7 ? 7 : (t.c_cflag & CSIZE) == CS8 ? 8 : 0;
    out.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    out.parity = !(t.c_cflag & PARENB) ? 0 : (t.c_cflag & PARODD) ? 1 : 2;
    out.raw = t.c_lflag == 0 && t.c_oflag == 0 && !(t.c_iflag & (ICRNL | IXON | ISTRIP));
    return true;
}
