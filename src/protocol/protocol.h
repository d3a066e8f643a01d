// Protocol core: the facts of the chip's UART protocol, kept in one place and
// shared by the sensor library and the chip simulator. Internal: not installed,
// not exported from the shared library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace usproto {

inline constexpr std::uint8_t kSyncByte = 0x55;

// 115200 baud, 8 data bits, no parity, two stop bits: 1 start + 8 + 2 = 11 bits a byte.
inline constexpr unsigned kBaud = 115200;
inline constexpr unsigned kBitsPerByte = 11;
inline constexpr long kByteTimeNs = 1'000'000'000L * kBitsPerByte / kBaud;  // ~95.5 us

// Codes 0-16 address one chip (address in bits 7-5 of the command byte);
// 17-25 are broadcasts; 26-31 are not commands at all.
inline constexpr std::uint8_t kCodeMask = 0x1F;
inline constexpr std::uint8_t kLastAddressedCode = 16;
inline constexpr std::uint8_t kLastKnownCode = 25;
inline constexpr std::uint8_t kNumCommandCodes = 17;  // the sensor's commandCodes table

// Command codes the library sends, by name.
enum Code : std::uint8_t {
    kPreset1BurstListen = 0,
    kPreset2BurstListen = 1,
    kMeasResult = 5,
    kRegisterRead = 9,
    kRegisterWrite = 10,
    kEepromBulkRead = 11,
    kEepromBulkWrite = 12,
    kTvgBulkRead = 13,
    kTvgBulkWrite = 14,
    kThresholdBulkRead = 15,
    kThresholdBulkWrite = 16,
};

// Where a frame's data bytes come from.
enum class Source : std::uint8_t { None, ObjectCount, AuxParam, RegAddr, RegData, UserData, Settings };

struct Segment {
    Source source = Source::None;
    std::uint8_t offset = 0;  // into userData or the settings record
    std::uint8_t length = 0;
};

struct Command {
    bool known = false;
    std::array<Segment, 2> segments{};

    constexpr std::size_t dataLength() const { return segments[0].length + segments[1].length; }
};

inline constexpr std::size_t kUserDataLength = 20;
inline constexpr std::size_t kSettingsLength = 57;

namespace detail {
constexpr Segment one(Source s) { return {s, 0, 1}; }
constexpr Command none() { return {true, {}}; }
constexpr Command of(Segment a, Segment b = {}) { return {true, {a, b}}; }

constexpr std::array<Command, 32> makeTable() {
    std::array<Command, 32> t{};  // 26-31 stay unknown
    const Command objects = of(one(Source::ObjectCount));
    const Command aux = of(one(Source::AuxParam));
    const Command regWrite = of(one(Source::RegAddr), one(Source::RegData));
    const Command eeprom = of({Source::UserData, 0, 20}, {Source::Settings, 0, 23});  // transducer block 0-22
    const Command tvg = of({Source::Settings, 0, 7});
    const Command threshold = of({Source::Settings, 25, 32});  // threshold block 25-56
    for (int c : {0, 1, 2, 3, 17, 18, 19, 20}) t[c] = objects;
    t[4] = t[21] = aux;
    for (int c : {5, 6, 7, 8, 11, 13, 15}) t[c] = none();
    t[9] = of(one(Source::RegAddr));
    t[10] = t[22] = regWrite;
    t[12] = t[23] = eeprom;
    t[14] = t[24] = tvg;
    t[16] = t[25] = threshold;
    return t;
}
}  // namespace detail

inline constexpr std::array<Command, 32> kCommands = detail::makeTable();

constexpr const Command& command(std::uint8_t code) { return kCommands[code & kCodeMask]; }

// sync + command byte + data + checksum
constexpr std::size_t frameLength(std::uint8_t code) { return 3 + command(code).dataLength(); }

// The commands that start a measurement (burst and listen, or listen only, either
// preset, addressed or broadcast): the only ones carrying an object count.
constexpr bool isTrigger(std::uint8_t code) {
    const Command& c = command(code);
    return c.known && c.segments[0].source == Source::ObjectCount;
}

// The addressed command a broadcast does for every chip at once; other codes are their own.
constexpr std::uint8_t addressedTwin(std::uint8_t code) {
    const std::uint8_t c = code & kCodeMask;
    switch (c) {
        case 17: case 18: case 19: case 20: case 21: return static_cast<std::uint8_t>(c - 17);
        case 22: return kRegisterWrite;
        case 23: return kEepromBulkWrite;
        case 24: return kTvgBulkWrite;
        case 25: return kThresholdBulkWrite;
        default: return c;
    }
}

namespace detail {
constexpr bool twinsCarryTheSameData() {
    for (unsigned c = kLastAddressedCode + 1; c <= kLastKnownCode; ++c) {
        const Command &a = command(static_cast<std::uint8_t>(c)), &b = command(addressedTwin(static_cast<std::uint8_t>(c)));
        if (addressedTwin(static_cast<std::uint8_t>(c)) > kLastAddressedCode || a.dataLength() != b.dataLength() ||
            a.segments[0].source != b.segments[0].source)
            return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::twinsCarryTheSameData());

// The chip's configuration blocks, as long as the bulk writes that fill them.
inline constexpr std::size_t kEepromBlockLength = command(kEepromBulkWrite).dataLength();  // user data + transducer
inline constexpr std::size_t kTvgBlockLength = command(kTvgBulkWrite).dataLength();
inline constexpr std::size_t kThresholdBlockLength = command(kThresholdBulkWrite).dataLength();

// The bulk read that gives back what a bulk write stored; nothing (0) for other codes.
constexpr std::uint8_t readBackOf(std::uint8_t writeCode) {
    switch (writeCode & kCodeMask) {
        case kEepromBulkWrite: return kEepromBulkRead;
        case kTvgBulkWrite: return kTvgBulkRead;
        case kThresholdBulkWrite: return kThresholdBulkRead;
        default: return 0;
    }
}

// The block a bulk read gives: its write's data, in the same order.
constexpr std::size_t bulkReadLength(std::uint8_t readCode) {
    switch (readCode & kCodeMask) {
        case kEepromBulkRead: return kEepromBlockLength;
        case kTvgBulkRead: return kTvgBlockLength;
        case kThresholdBulkRead: return kThresholdBlockLength;
        default: return 0;
    }
}
static_assert(bulkReadLength(readBackOf(kEepromBulkWrite)) == kEepromBlockLength);

// The EEPROM image: registers 0x00-0x2A, laid out as the EEPROM bulk write's data
// (user data, then settings bytes 0-22). A burn stores it; power-up loads it back.
// The threshold block has registers of its own that the EEPROM does not keep.
inline constexpr std::uint8_t kImageFirstRegister = 0x00;
inline constexpr std::size_t kImageLength = kEepromBlockLength;
constexpr bool inImage(std::uint8_t reg) { return reg >= kImageFirstRegister && reg < kImageFirstRegister + kImageLength; }
// Settings byte i of the transducer block sits in image register kImageSettingsRegister + i.
inline constexpr std::uint8_t kImageSettingsRegister = kImageFirstRegister + kUserDataLength;
// The time-varying-gain block is settings bytes 0-6: the image's registers 0x14-0x1A.
inline constexpr std::uint8_t kTvgFirstRegister = kImageSettingsRegister;
static_assert(kTvgFirstRegister == 0x14 && kImageLength == 43);

inline constexpr std::size_t kMaxDataLength = 43;
inline constexpr std::size_t kMaxFrameLength = 3 + kMaxDataLength;
inline constexpr std::size_t kScratchLength = 1 + kMaxDataLength;

// Replies carry no sync byte: diagnostic byte, data, checksum.
inline constexpr std::size_t kRegisterReplyLength = 3;
inline constexpr std::size_t kMeasReplyLength = 6;  // one object
// A bulk read's reply: diagnostic byte, the block, checksum.
constexpr std::size_t bulkReplyLength(std::uint8_t readCode) { return 2 + bulkReadLength(readCode); }
inline constexpr std::size_t kMaxReplyLength = 2 + kEepromBlockLength;
inline constexpr std::uint8_t kDiagReady = 0x40;

// The chip's registers that bring-up uses. Writing kBurnArm then kBurnGo into
// kBurnRegister programs the EEPROM; kBurnDoneBit of that register then reads set.
inline constexpr std::uint8_t kStatusRegister = 0x4C;  // read by the connection test
inline constexpr std::uint8_t kBurnRegister = 0x40;
inline constexpr std::uint8_t kBurnArm = 0x68;
inline constexpr std::uint8_t kBurnGo = 0x69;
inline constexpr std::uint8_t kBurnDoneBit = 0x04;
// Bring-up writes this image register after the EEPROM bulk write (settings byte 18's
// place), so the image holds kSetupValue there rather than the profile's byte.
inline constexpr std::uint8_t kSetupRegister = 0x26;
inline constexpr std::uint8_t kSetupValue = 0xCF;
static_assert(inImage(kSetupRegister) && kSetupRegister - kImageSettingsRegister == 18);

// End-around-carry sum, then ones' complement. A sum of exactly 255 is not folded.
constexpr std::uint8_t checksumOf(std::span<const std::uint8_t> bytes) {
    unsigned s = 0;
    for (std::uint8_t b : bytes) {
        s += b;
        if (s > 255) s -= 255;
    }
    return static_cast<std::uint8_t>(~s & 0xFF);
}

// The byte the checksum covers in place of the command byte.
constexpr std::uint8_t coveredCommandByte(std::uint8_t code, std::uint8_t deviceAddress) {
    const std::uint8_t c = code & kCodeMask;
    return c <= kLastAddressedCode ? static_cast<std::uint8_t>(c + 32 * (deviceAddress & 7)) : c;
}

// The values a sensor puts into frames.
struct Fields {
    std::uint8_t objectCount = 1;
    std::uint8_t auxParam = 0;
    std::uint8_t regAddr = 0;
    std::uint8_t regData = 0;
    const std::uint8_t* userData = nullptr;  // kUserDataLength bytes
    const std::uint8_t* settings = nullptr;  // kSettingsLength bytes
};

// Writes the data bytes of `code`, in order; returns their count.
constexpr std::size_t writeData(std::uint8_t code, const Fields& f, std::uint8_t* out) {
    std::size_t n = 0;
    for (const Segment& seg : command(code).segments) {
        for (std::size_t i = 0; i < seg.length; ++i) {
            switch (seg.source) {
                case Source::ObjectCount: out[n++] = f.objectCount; break;
                case Source::AuxParam: out[n++] = f.auxParam; break;
                case Source::RegAddr: out[n++] = f.regAddr; break;
                case Source::RegData: out[n++] = f.regData; break;
                case Source::UserData: out[n++] = f.userData[seg.offset + i]; break;
                case Source::Settings: out[n++] = f.settings[seg.offset + i]; break;
                case Source::None: break;
            }
        }
    }
    return n;
}

// Fills `scratch` (kScratchLength bytes) with the checksum's input and returns the checksum.
constexpr std::uint8_t checksum(std::uint8_t code, std::uint8_t deviceAddress, const Fields& f,
                                std::uint8_t* scratch) {
    const std::uint8_t c = code & kCodeMask;
    if (!command(c).known) return 0xFF;  // checksum of an empty input
    scratch[0] = coveredCommandByte(c, deviceAddress);
    const std::size_t n = 1 + writeData(c, f, scratch + 1);
    return checksumOf(std::span<const std::uint8_t>(scratch, n));
}

struct Frame {
    std::array<std::uint8_t, kMaxFrameLength> bytes{};
    std::size_t size = 0;

    constexpr std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// sync, command byte, data, the given checksum.
constexpr Frame frameOf(std::uint8_t commandByte, std::span<const std::uint8_t> data, std::uint8_t sum) {
    Frame fr;
    fr.bytes[0] = kSyncByte;
    fr.bytes[1] = commandByte;
    std::size_t n = 2;
    for (std::uint8_t b : data) fr.bytes[n++] = b;
    fr.bytes[n++] = sum;
    fr.size = n;
    return fr;
}

// The data bytes that checksum() left in its scratch, after the covered command byte.
constexpr std::span<const std::uint8_t> scratchData(std::uint8_t code, const std::uint8_t* scratch) {
    return {scratch + 1, command(code).dataLength()};
}

// A frame whose data and checksum come from the same fields.
constexpr Frame buildFrame(std::uint8_t code, std::uint8_t deviceAddress, const Fields& f) {
    std::array<std::uint8_t, kScratchLength> scratch{};
    const std::uint8_t sum = checksum(code, deviceAddress, f, scratch.data());
    return frameOf(code, scratchData(code, scratch.data()), sum);
}

// The measurement reply for one object, by byte.
namespace meas {
inline constexpr std::size_t kDiagnostic = 0;
inline constexpr std::size_t kTofHigh = 1;  // time of flight, us, there and back
inline constexpr std::size_t kTofLow = 2;
inline constexpr std::size_t kEchoWidth = 3;
inline constexpr std::size_t kAmplitude = 4;
inline constexpr std::size_t kChecksum = 5;
}  // namespace meas
static_assert(meas::kChecksum + 1 == kMeasReplyLength);

// Time of flight (us, there and back) of the measurement reply.
constexpr unsigned timeOfFlight(std::span<const std::uint8_t> reply) {
    return static_cast<unsigned>(reply[meas::kTofHigh]) << 8 | reply[meas::kTofLow];
}

// The time of flight of a result with nothing heard: no echo within the listening time.
inline constexpr unsigned kNoEcho = 0xFFFF;

// Settings byte 14 (image register 0x22) holds the chip's listening time after a burst,
// per preset: bits 7-4 for preset 1, bits 3-0 for preset 2. The chip listens
// kListeningStepNs * (n + 1); an echo back later is not heard.
inline constexpr std::size_t kListeningByte = 14;
inline constexpr std::uint8_t kListeningRegister = kImageSettingsRegister + kListeningByte;
static_assert(kListeningRegister == 0x22);
inline constexpr std::int64_t kListeningStepNs = 4'096'000;
// `preset`: 1 or 2.
constexpr unsigned listeningSteps(std::uint8_t listeningByte, int preset) {
    return (preset == 1 ? listeningByte >> 4 : listeningByte & 0x0F) + 1u;
}
constexpr std::int64_t listeningTimeNs(std::uint8_t listeningByte, int preset) {
    return kListeningStepNs * listeningSteps(listeningByte, preset);
}
static_assert(listeningTimeNs(0x02, 1) == 4'096'000 && listeningTimeNs(0x02, 2) == 12'288'000);
static_assert(listeningTimeNs(0x4A, 1) == 20'480'000 && listeningTimeNs(0x4A, 2) == 45'056'000);
static_assert(listeningTimeNs(0xFF, 2) == 65'536'000);

// Every reply's diagnostic byte has its two top bits 01.
inline constexpr std::uint8_t kDiagMask = 0xC0;
constexpr bool diagnosticPlausible(std::uint8_t diag) { return (diag & kDiagMask) == kDiagReady; }

// A reply ends with the checksum of its diagnostic and data bytes, summed as the
// frames' are. The sum is mod 255, so a byte turned from 0x00 into 0xFF (or back)
// leaves it unchanged: that one corruption passes.
constexpr std::uint8_t replyChecksum(std::span<const std::uint8_t> body) { return checksumOf(body); }

constexpr bool replyIntact(std::span<const std::uint8_t> reply) {
    if (reply.size() < 2 || !diagnosticPlausible(reply[0])) return false;
    return reply.back() == replyChecksum(reply.first(reply.size() - 1));
}

}  // namespace usproto
