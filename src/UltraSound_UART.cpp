// One sensor: its serial link, frames, bring-up and distance measurement.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "UltraSound.h"
#include "clock.h"
#include "console.h"
#include "positions.h"
#include "protocol.h"

namespace {

using usclock::kMs;

// Every reply must be queued within this long of its request.
constexpr usclock::Nanos kReplyBudget = 30 * kMs;

// Connection test: register read of 0x4C at device address 0, fixed bytes 55 09 4C AA.
constexpr usproto::Frame kConnectionTest =
    usproto::buildFrame(usproto::kRegisterRead, 0, usproto::Fields{.regAddr = usproto::kStatusRegister});
static_assert(kConnectionTest.size == 4 && kConnectionTest.bytes[2] == 0x4C && kConnectionTest.bytes[3] == 0xAA);
constexpr std::uint8_t kConnectionTestFirstByte = 0x44;  // anything but "ready"
constexpr usclock::Nanos kConnectionRetry = 500 * kMs;

// EEPROM burn (registers in the protocol core).
using usproto::kBurnArm;
using usproto::kBurnDoneBit;
using usproto::kBurnGo;
using usproto::kBurnRegister;
constexpr usclock::Nanos kBurnArmPause = 1 * kMs;
constexpr usclock::Nanos kBurnProgramPause = 1000 * kMs;  // the chip programs within a second
constexpr usclock::Nanos kBurnCheckPause = 100 * kMs;

// Register 0x26 written during bring-up.
constexpr std::uint8_t kSetupRegister = 0x26;
constexpr std::uint8_t kSetupValue = 0xCF;

// The time of flight is there and back; sound travels 343 m/s in air at about 20 C.
constexpr int kSpeedOfSound = 343;
constexpr double kValidLimit = 10.0;  // metres; at and beyond this a reading is not trusted
constexpr usclock::Nanos kEchoPause = 15 * kMs;

}  // namespace

UltraSound::UltraSound(unsigned char positionID) : positionID(positionID) { bringUp(nullptr); }

UltraSound::UltraSound(unsigned char positionID, const std::string& devName) : positionID(positionID) {
    bringUp(devName.c_str());
}

UltraSound::~UltraSound() { closeLink(); }

void UltraSound::closeLink() {
    if (epollFd >= 0) close(epollFd);
    if (serialFd >= 0) close(serialFd);
    epollFd = serialFd = -1;
}

void UltraSound::bringUp(const char* devName) {
    syncByte = usproto::kSyncByte;
    deviceAddress = 0;
    objectCount = 1;
    auxParam = regAddr = regData = 0;
    std::fill(std::begin(userData), std::end(userData), 0);

    if (!uspos::accepted(positionID)) uslog::line("[ERROR] The positionID of UltraSound should be 0 to 3");

    static_assert(sizeof(commandCodes) == usproto::kNumCommandCodes);
    for (unsigned char k = 0; k < usproto::kNumCommandCodes; ++k) commandCodes[k] = k;

    if (positionID == 10) uslog::line("ID = 10");
    const char* device = devName != nullptr ? devName : uspos::devicePath(positionID);
    if (device == nullptr) {
        // Nothing to talk to: the connection test would wait forever.
        uslog::line("[ERROR] No serial device for positionID " + std::to_string(positionID));
        std::exit(-1);
    }
    open_set(device);

    hardwareSetting = std::make_unique<HardwareSetting>(uspos::profileFor(positionID), positionID);

    const usclock::FineTimers fine;
    // Wait for the chip, however long it takes. Nothing empties the port between
    // attempts, so a late reply is what the next attempt reads.
    unsigned char reply[usproto::kRegisterReplyLength] = {kConnectionTestFirstByte, 0, 0};
    do {
        serialSend(kConnectionTest.bytes.data(), static_cast<int>(kConnectionTest.size));
        serialRead(reply, sizeof reply);
        uslog::line("Test Connection");
        usclock::pause(kConnectionRetry);
    } while (reply[0] != usproto::kDiagReady);

    sendCommand(usproto::kThresholdBulkWrite);
    sendCommand(usproto::kEepromBulkWrite);
    regAddr = kSetupRegister;
    regData = kSetupValue;
    sendCommand(usproto::kRegisterWrite);
    sendCommand(usproto::kTvgBulkWrite);
    burnEEPROM();
}

void UltraSound::open_set(const char* dev_name) {
    uslog::line(std::string("dev_name: ") + dev_name);
    closeLink();  // a second call replaces the port instead of leaking it

    serialFd = open(dev_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (serialFd < 0) {
        std::perror("[ERROR] open serial error");
        std::exit(-1);
    }

    termios options;
    std::memset(&options, 0, sizeof options);
    tcgetattr(serialFd, &options);
    cfsetispeed(&options, B115200);
    cfsetospeed(&options, B115200);
    tcsetattr(serialFd, TCSANOW, &options);

    options.c_iflag &= ~(INPCK | ICRNL | IXON | IXANY | IXOFF);
    options.c_iflag |= IGNPAR;
    options.c_cflag &= ~(CSIZE | PARENB);
    options.c_cflag |= CS8 | CSTOPB | CREAD | CLOCAL;
    options.c_oflag &= ~(OPOST | ONLCR);
    options.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN);
    options.c_cc[VTIME] = 1;
    options.c_cc[VMIN] = 0;
    tcflush(serialFd, TCIOFLUSH);
    tcsetattr(serialFd, TCSANOW, &options);
    waitMinimum = -1;

    epollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = serialFd;
    const int rc = epoll_ctl(epollFd, EPOLL_CTL_ADD, serialFd, &ev);
    if (rc != 0) uslog::line("[ERROR] Serial communication: epoll set error: " + std::to_string(rc));
}

int UltraSound::setPort() { return 0; }

int UltraSound::serialSend(const unsigned char* sendBuf, int sendLen) {
    setPort();
    int total = 0;
    while (total < sendLen) {
        const ssize_t n = write(serialFd, sendBuf + total, static_cast<std::size_t>(sendLen - total));
        if (n < 0) {
            if (errno == EINTR) continue;
            uslog::line("[ERROR] serialSend error");
            return -1;
        }
        if (n == 0) break;
        total += static_cast<int>(n);
    }
    return total;
}

// In raw mode with VTIME 0, the terminal reports input only once VMIN bytes are
// queued: the wait then wakes once per reply, when it is complete, instead of on
// its first byte. Set only when the wanted count changes.
void UltraSound::waitForBytes(int count) {
    const int min = std::clamp(count, 1, 255);
    if (min == waitMinimum) return;
    termios t;
    if (tcgetattr(serialFd, &t) != 0) return;
    t.c_cc[VMIN] = static_cast<cc_t>(min);
    t.c_cc[VTIME] = 0;
    if (tcsetattr(serialFd, TCSANOW, &t) == 0) waitMinimum = min;
}

bool UltraSound::serialRead(unsigned char* readBuf, int readLen) {
    const usclock::FineTimers fine;
    const usclock::Nanos deadline = usclock::now() + kReplyBudget;
    int got = 0;
    while (got < readLen) {
        const usclock::Nanos left = deadline - usclock::now();
        if (left <= 0) break;
        waitForBytes(readLen - got);
        epoll_event ev{};
        const int waitMs = static_cast<int>((left + kMs - 1) / kMs);
        const int ready = epoll_wait(epollFd, &ev, 1, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;  // time-out or failure
        if (ev.data.fd != serialFd) continue;
        const ssize_t n = read(serialFd, readBuf + got, static_cast<std::size_t>(readLen - got));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // input reported but none to read: the line is gone
        got += static_cast<int>(n);
    }
    // Out of time: take what did arrive, without waiting for the rest.
    int queued = 0;
    if (got < readLen && ioctl(serialFd, FIONREAD, &queued) == 0 && queued > 0) {
        const ssize_t n = read(serialFd, readBuf + got, static_cast<std::size_t>(std::min(queued, readLen - got)));
        if (n > 0) got += static_cast<int>(n);
    }
    if (got == readLen) return true;
    if (got == 0) {
        uslog::line("[ERROR] Serial communication: epoll wait error");
    } else {
        uslog::line("[ERROR] The received message length is : " + std::to_string(got) + " but not " +
                    std::to_string(readLen));
    }
    return false;
}

unsigned char UltraSound::calcChecksum(unsigned char code) {
    const usproto::Fields fields{objectCount, auxParam, regAddr, regData, userData, hardwareSetting->data()};
    return usproto::checksum(code, deviceAddress, fields, checksumScratch);
}

void UltraSound::sendCommand(unsigned char entry) {
    const unsigned char code = commandCodes[entry];
    const unsigned char sum = calcChecksum(code);  // leaves the frame's data bytes in checksumScratch
    const usproto::Frame frame = usproto::frameOf(code, usproto::scratchData(code, checksumScratch), sum);
    serialSend(frame.bytes.data(), static_cast<int>(frame.size));
}

bool UltraSound::burnEEPROM() {
    const usclock::FineTimers fine;
    regAddr = kBurnRegister;
    regData = kBurnArm;
    sendCommand(usproto::kRegisterWrite);
    usclock::pause(kBurnArmPause);
    regData = kBurnGo;
    sendCommand(usproto::kRegisterWrite);
    usclock::pause(kBurnProgramPause);

    tcflush(serialFd, TCIOFLUSH);
    regAddr = kBurnRegister;
    sendCommand(usproto::kRegisterRead);
    usclock::pause(kBurnCheckPause);

    unsigned char scratch = 0;
    unsigned char status = 0;
    serialRead(&scratch, 1);
    serialRead(&status, 1);
    serialRead(&scratch, 1);
    if (status & kBurnDoneBit) return true;
    uslog::line("[ERROR] burnEEPROM failed");
    return false;
}

void UltraSound::ultrasonicCmd(int preSet) {
    if (preSet != 0 && preSet != 1) {
        uslog::line("[ERROR] The preSet of ultrasonicCmd can only be 0 or 1");
        std::exit(-1);
    }
    sendCommand(static_cast<unsigned char>(usproto::kPreset1BurstListen + preSet));
}

bool UltraSound::pullUltrasonicMeasResult(double& distance) {
    tcflush(serialFd, TCIOFLUSH);
    std::memset(measResult, 0, sizeof measResult);
    sendCommand(usproto::kMeasResult);
    if (!serialRead(measResult, static_cast<int>(usproto::kMeasReplyLength))) return false;
    distance = printUltrasonicMeasResult(0);
    return distance < kValidLimit;
}

bool UltraSound::measureDistance(double& distance) {
    const usclock::FineTimers fine;
    ultrasonicCmd(0);
    usclock::pause(kEchoPause);
    if (pullUltrasonicMeasResult(distance)) return true;
    ultrasonicCmd(1);
    usclock::pause(kEchoPause);
    return pullUltrasonicMeasResult(distance);
}

double UltraSound::printUltrasonicMeasResult(unsigned char field) { return printUltrasonicMeasResultExt(field, kSpeedOfSound); }

double UltraSound::printUltrasonicMeasResultExt(unsigned char field, int soundSpeed) {
    switch (field) {
        case 0: {
            // Half the round trip, the odd microsecond dropped.
            const unsigned oneWayUs = usproto::timeOfFlight(measResult) >> 1;
            return static_cast<double>(oneWayUs) * 1e-6 * soundSpeed;
        }
        case 1: return measResult[3] * 16.0;
        case 2: return static_cast<double>(measResult[4]);
        default: uslog::line("[ERROR] The umr error of printUltrasonicMeasResultExt"); return 0.0;
    }
}
