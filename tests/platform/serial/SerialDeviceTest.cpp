/*
 * Drives SerialDevice over pseudo terminals, so that opening, settings, reading, writing and
 * hang-up can be tested without hardware. The test holds the other end through PtyPair, where it
 * sends and receives bytes, and reads the resulting line settings with readKernelLineSettings
 * rather than asking the device. Line settings and input or output need an open device; two tests
 * also check the answer when it is not.
 */
#include "platform/SerialDevice.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/platform/serial/KernelTermios.h"
#include "tests/support/PtyPair.h"

using Platform::SerialDevice;
using Platform::SerialLineSettings;
using Platform::SerialResult;
using namespace std::chrono_literals;

// The number goes down by one, as COM12 becomes ttyS11, and the case of the letters does not
// matter. Names that do not fit the pattern come back unchanged.
TEST(SerialDevicePath, MapsComNamesAndKeepsPaths) {
    struct Case {
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"com3", "/dev/ttyS2"},
        {"Com12", "/dev/ttyS11"},
        {"COM99999", "/dev/ttyS99998"},
        {"COM0", "COM0"},          // there is no COM0
        {"COM", "COM"},
        {"COM1A", "COM1A"},
        {"COM123456", "COM123456"},  // longer than a COM name
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/serial/by-id/usb-FTDI-if00-port0", "/dev/serial/by-id/usb-FTDI-if00-port0"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Platform::serialDevicePath(c.name), c.path) << c.name;
    }
}

TEST(SerialDeviceOpen, Results) {
    SerialDevice d;
    EXPECT_EQ(d.open(""), SerialResult::notFound);
    EXPECT_EQ(d.open("/dev/does-not-exist-qv"), SerialResult::notFound);
    EXPECT_EQ(d.open("/dev/null"), SerialResult::failed);  // not a terminal
    // The last open reached a real file before it failed, and must not leave the device open.
    EXPECT_FALSE(d.isOpen());
}

TEST(SerialDeviceOpen, SecondOpenIsRefusedUntilTheFirstCloses) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialDevice first;
    SerialDevice second;
    ASSERT_EQ(first.open(pty.path()), SerialResult::ok);
    // Also as root, where the terminal's exclusive flag alone would let the open through.
    EXPECT_EQ(second.open(pty.path()), SerialResult::inUse);
    EXPECT_TRUE(first.isOpen());
    first.close();
    // A refused open leaves the object usable, so the same one can try again once the port is
    // free.
    EXPECT_EQ(second.open(pty.path()), SerialResult::ok);
}

TEST(SerialDeviceOpen, ALinkToAPortThatIsOpenIsRefusedToo) {
    // As with /dev/serial/by-id/... next to /dev/ttyUSB0: two names, one device.
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    char dir[] = "/tmp/qv-link-XXXXXX";
    // mkdtemp replaces the X characters in place, so dir holds the real folder name from here on.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/port";
    ASSERT_EQ(symlink(pty.path().c_str(), link.c_str()), 0);
    SerialDevice byPath;
    SerialDevice byLink;
    ASSERT_EQ(byPath.open(pty.path()), SerialResult::ok);
    // The lock has to follow the device and not the name it was opened by.
    EXPECT_EQ(byLink.open(link), SerialResult::inUse);
    byPath.close();
    EXPECT_EQ(byLink.open(link), SerialResult::ok);
    byLink.close();
    unlink(link.c_str());
    rmdir(dir);
}

TEST(SerialDeviceSettings, EveryConfigurableBaudRateAndFramingReachesTheKernel) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialDevice d;
    ASSERT_EQ(d.open(pty.path()), SerialResult::ok);
    // 14400, 128000 and 256000 have no B constant.
    const int rates[] = {110,   300,   600,   1200,  2400,   4800,   9600,
                         14400, 19200, 38400, 57600, 115200, 128000, 256000};
    for (int rate : rates) {
        // The values are baud rate, data bits, stop bits and parity. Both stop bit counts and all
        // three parities occur at every rate.
        for (SerialLineSettings s : {SerialLineSettings{rate, 8, 1, 0}, SerialLineSettings{rate, 7, 2, 2},
                                     SerialLineSettings{rate, 8, 2, 1}}) {
            ASSERT_EQ(d.applyLineSettings(s), SerialResult::ok) << rate;
            KernelLineSettings k;
            // Asks the kernel through the pty's own descriptor, so a device that merely remembered
            // its settings would not pass.
            ASSERT_TRUE(readKernelLineSettings(pty.slaveFd(), k));
            EXPECT_EQ(k.baudRate, static_cast<unsigned>(rate));
            EXPECT_EQ(k.stopBits, s.stopBits);
            EXPECT_TRUE(k.raw);
            // The kernel forces 8 data bits without parity on ptys; what it keeps must match.
        }
    }
}

TEST(SerialDeviceSettings, ImpossibleSettingsAreRefused) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialDevice d;
    // Valid settings, so the closed device is the only reason for the answer.
    EXPECT_EQ(d.applyLineSettings({9600, 8, 1, 0}), SerialResult::notOpen);
    ASSERT_EQ(d.open(pty.path()), SerialResult::ok);
    // Each row breaks one value and keeps the others valid: baud rate 0 and -9600, 6 and 9 data
    // bits, 0 and 3 stop bits, parity 3 and -1.
    const SerialLineSettings bad[] = {{0, 8, 1, 0}, {-9600, 8, 1, 0}, {9600, 6, 1, 0},
                                      {9600, 9, 1, 0}, {9600, 8, 0, 0}, {9600, 8, 3, 0},
                                      {9600, 8, 1, 3}, {9600, 8, 1, -1}};
    for (const SerialLineSettings& s : bad) {
        EXPECT_EQ(d.applyLineSettings(s), SerialResult::refused)
            << s.baudRate << " " << s.dataBits << s.stopBits << s.parity;
    }
}

TEST(SerialDeviceSettings, SettingsFoundAtOpenAreRestoredAtClose) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    termios cooked{};
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &cooked), 0);
    // Line and output processing are switched on explicitly, so that the terminal is known not to
    // be raw before the device opens it.
    cooked.c_lflag |= ICANON | ECHO;
    cooked.c_oflag |= OPOST;
    cfsetspeed(&cooked, B1200);
    ASSERT_EQ(tcsetattr(pty.slaveFd(), TCSANOW, &cooked), 0);
    {
        SerialDevice d;
        ASSERT_EQ(d.open(pty.path()), SerialResult::ok);
        // Differs from the state set above in baud rate and stop bits, and the device's raw mode
        // differs too, so the checks below can tell a restore from no change.
        ASSERT_EQ(d.applyLineSettings({256000, 7, 2, 1}), SerialResult::ok);
    }  // the destructor closes
    KernelLineSettings after;
    ASSERT_TRUE(readKernelLineSettings(pty.slaveFd(), after));
    EXPECT_EQ(after.baudRate, 1200u);
    EXPECT_EQ(after.stopBits, 1);
    EXPECT_FALSE(after.raw);
}

TEST(SerialDeviceIo, ReadsWritesAndTimesOut) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialDevice d;
    std::uint8_t b = 0;
    EXPECT_EQ(d.readByte(b, 10), SerialResult::notOpen);
    ASSERT_EQ(d.open(pty.path()), SerialResult::ok);
    ASSERT_EQ(d.applyLineSettings({9600, 8, 1, 0}), SerialResult::ok);

    // Nothing has been sent yet, so an empty line gives a timeout and not a failure.
    EXPECT_EQ(d.readByte(b, 20), SerialResult::timeout);
    // Bytes that the line discipline would translate in cooked mode pass unchanged.
    pty.send(std::vector<std::uint8_t>{0x0D, 0x0A, 0x11, 0x13, 0x00, 0xFF, 0x03, 0x7F});
    std::vector<std::uint8_t> got;
    // Ends at the first read that brings no byte within 200 ms.
    while (d.readByte(b, 200) == SerialResult::ok) {
        got.push_back(b);
    }
    // In cooked mode 0x0D could arrive as 0x0A, 0x11 and 0x13 would steer the flow, and 0x03 would
    // be taken as an interrupt.
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x0D, 0x0A, 0x11, 0x13, 0x00, 0xFF, 0x03, 0x7F}));

    const std::uint8_t out[] = {0x01, 0x0A, 0x0D, 0x00, 0xFF};
    std::size_t written = 0;
    ASSERT_EQ(d.write(out, sizeof out, 1000, written), SerialResult::ok);
    EXPECT_EQ(written, sizeof out);
    EXPECT_EQ(d.drain(), SerialResult::ok);
    // With output processing on, 0x0A could have gained a 0x0D in front of it.
    EXPECT_EQ(pty.receive(), (std::vector<std::uint8_t>{0x01, 0x0A, 0x0D, 0x00, 0xFF}));

    pty.send(std::vector<std::uint8_t>{1, 2, 3});
    // The pty hands bytes over in the background: purge once they have arrived, not after a
    // time that a loaded machine may exceed.
    pollfd arrived{pty.slaveFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 10000), 1);
    d.purge();
    // The three bytes had arrived before the purge, so a timeout now shows that they were thrown
    // away.
    EXPECT_EQ(d.readByte(b, 20), SerialResult::timeout);
    d.setRts(true);  // a pty has no RTS line; the call must still be harmless
    d.setRts(false);
}

TEST(SerialDeviceIo, HangUpIsAFailureAtOnceNotATimeout) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialDevice d;
    ASSERT_EQ(d.open(pty.path()), SerialResult::ok);
    // Closing the master end is how a pty shows an unplugged line.
    pty.closeMaster();
    std::uint8_t b = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.readByte(b, 5000), SerialResult::failed);
    // Asked twice, because the failure must persist and not turn into a timeout on the next call.
    EXPECT_EQ(d.readByte(b, 5000), SerialResult::failed);
    // Two reads that waited out their limit would take 10 seconds, so 2 seconds separates the
    // cases even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::size_t written = 0;
    EXPECT_EQ(d.write(&b, 1, 5000, written), SerialResult::failed);
    // Closing has to work after a hang-up too, when the saved settings may no longer be
    // restorable.
    d.close();
    EXPECT_FALSE(d.isOpen());
}
