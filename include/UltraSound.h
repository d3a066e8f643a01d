// ultraSound SDK: driver for ultrasonic distance sensors on serial ports.
//
// A sensor is brought up by constructing an UltraSound for its position; it then
// measures with measureDistance(). An UltraSoundGroup brings up several sensors and
// measures them in one staggered cycle with getDistance().
//
// Calls block on the caller's thread; a sensor or a group must not be used from two
// threads at once. Progress and error lines go to standard output.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#define ULTRASOUND_API __attribute__((visibility("default")))
#define ULTRASOUND_LOCAL __attribute__((visibility("hidden")))

// The two compiled-in settings profiles. Position 3 uses Profile1, every other Profile0.
enum class UltraSoundHardware : unsigned char {
    Profile0 = 0,
    Profile1 = 1,
};

// The 57 settings bytes of one sensor, addressed by index:
// 0-22 transducer block (0-6 also the time-varying gain), 23-24 unused, 25-56 threshold block.
struct ULTRASOUND_API HardwareSetting {
    static constexpr std::size_t kSize = 57;
    static constexpr std::size_t kTransducerBlock = 0;  // 23 bytes
    static constexpr std::size_t kFreqByte = 14;        // set from freqPosID, not the profile
    static constexpr std::size_t kThresholdBlock = 25;  // 32 bytes

    // Bytes the profile or freqPosID leaves unset stay 0.
    HardwareSetting(UltraSoundHardware hardwareKind, unsigned int freqPosID);

    unsigned char& operator[](std::size_t i) { return bytes[i]; }
    const unsigned char& operator[](std::size_t i) const { return bytes[i]; }
    const unsigned char* data() const { return bytes.data(); }

    std::array<unsigned char, kSize> bytes{};
};

class ULTRASOUND_API UltraSound {
public:
    // Brings the sensor up on the device of its position: 0 "/dev/ttyTHS1", 10 "/dev/ttyUSB0".
    // Any other position has no device of its own and ends the process.
    explicit UltraSound(unsigned char positionID);
    // The same bring-up, with the profile of positionID, on the device devName.
    UltraSound(unsigned char positionID, const std::string& devName);
    ~UltraSound();

    UltraSound(const UltraSound&) = delete;
    UltraSound& operator=(const UltraSound&) = delete;

    // Serial link.
    void open_set(const char* dev_name);
    int setPort();
    int serialSend(const unsigned char* sendBuf, int sendLen);
    bool serialRead(unsigned char* readBuf, int readLen);

    unsigned char calcChecksum(unsigned char code);
    bool burnEEPROM();

    // Measurement: preSet 0 is preset 1, 1 is preset 2; any other value ends the process.
    void ultrasonicCmd(int preSet);
    bool pullUltrasonicMeasResult(double& distance);
    bool measureDistance(double& distance);
    // Field 0: distance in metres; 1: echo width x 16; 2: echo amplitude.
    double printUltrasonicMeasResult(unsigned char field);
    double printUltrasonicMeasResultExt(unsigned char field, int soundSpeed);

private:
    ULTRASOUND_LOCAL void bringUp(const char* devName);
    ULTRASOUND_LOCAL void sendCommand(unsigned char entry);
    ULTRASOUND_LOCAL void closeLink();
    ULTRASOUND_LOCAL void waitForBytes(int count);

    int serialFd = -1;
    int epollFd = -1;
    unsigned char positionID;
    std::unique_ptr<HardwareSetting> hardwareSetting;
    unsigned char measResult[37]{};
    unsigned char syncByte = 0x55;
    unsigned char deviceAddress = 0;
    unsigned char checksumScratch[44]{};
    unsigned char objectCount = 1;
    unsigned char auxParam = 0;
    unsigned char regAddr = 0;
    unsigned char regData = 0;
    unsigned char commandCodes[17]{};
    unsigned char userData[20]{};
    int waitMinimum = -1;  // the port's VMIN while serialRead waits; -1 until set
};

class ULTRASOUND_API UltraSoundGroup {
public:
    // One sensor per position, each on its position's device, brought up in order.
    UltraSoundGroup(std::vector<unsigned char> positionIDs);
    // Keeps brace lists such as UltraSoundGroup({0}) or ({0, 10}) unambiguous.
    UltraSoundGroup(std::initializer_list<unsigned char> positionIDs);
    // One sensor per (position, device) pair, brought up in order.
    UltraSoundGroup(std::vector<std::pair<unsigned char, std::string>> sensors);
    ~UltraSoundGroup();

    UltraSoundGroup(const UltraSoundGroup&) = delete;
    UltraSoundGroup& operator=(const UltraSoundGroup&) = delete;

    // One measurement cycle; a distance per sensor, in the order given. A sensor whose
    // replies were lost keeps its earlier value: see getValid().
    std::vector<double> getDistance();
    // Whether each sensor's last collection succeeded (a reading below 10 m).
    std::vector<bool> getValid() const;

private:
    std::vector<std::unique_ptr<UltraSound>> sensors;
    std::vector<double> distances;
    std::vector<bool> valid;
};
