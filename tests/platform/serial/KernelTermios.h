#pragma once

// What the kernel holds for a terminal, read with termios2 so that every baud rate shows.
struct KernelLineSettings {
    unsigned baudRate = 0;
    int dataBits = 0;
    int stopBits = 0;
    int parity = 0;  // 0 none, 1 odd, 2 even
    bool raw = false;  // no input, output or line processing
};

bool readKernelLineSettings(int fd, KernelLineSettings& out);
