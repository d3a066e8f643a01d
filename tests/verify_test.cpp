// connect()'s bring-up that reads back what the chip holds: which frames each kind of
// chip gets, dropped and corrupted frames on the way, and what a success promises.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "protocol.h"
#include "support.h"

using namespace std::chrono_literals;
using ustest::kMs;
using ustest::StdoutCapture;

namespace {

// Each frame the host sent, by what it is for.
std::string kindOf(const ustest::Bytes& f) {
    const std::uint8_t code = f.at(1);
    switch (code) {
        case usproto::kRegisterRead: return f.at(2) == usproto::kBurnRegister ? "burn check" : "test";
        case usproto::kRegisterWrite:
            // The setup register is tested first, so arm and go are told apart only among the
            // other register writes: byte 3 equal to kBurnArm is "arm", and whatever else was
            // written there counts as "go".
            if (f.at(2) == usproto::kSetupRegister) return "setup";
            return f.at(3) == usproto::kBurnArm ? "arm" : "go";
        case usproto::kEepromBulkRead: return "read image";
        case usproto::kEepromBulkWrite: return "write image";
        case usproto::kTvgBulkRead: return "read tvg";
        case usproto::kTvgBulkWrite: return "write tvg";
        case usproto::kThresholdBulkRead: return "read threshold";
        case usproto::kThresholdBulkWrite: return "write threshold";
        case usproto::kMeasResult: return "read result";
        // A code not listed keeps its number, so an unexpected frame shows up in a failed
        // comparison instead of passing for a known kind.
        default: return "code " + std::to_string(code);
    }
}

// The frames come in the order of the chip's log, starting from the last clearLog(). Dropped
// frames are among them: the dropped-write cases below expect both the lost write and its repeat.
std::vector<std::string> kinds(const ussim::SimChip& chip) {
    std::vector<std::string> out;
    for (const auto& f : chip.frames()) out.push_back(kindOf(f.bytes));
    return out;
}

using ustest::Held;
using ustest::heldFor;

std::unique_ptr<UltraSound> connectQuietly(unsigned char position, const std::string& path,
                                           UltraSoundConnectOptions o = {}, UltraSoundError* error = nullptr,
                                           std::string* output = nullptr) {
    // The capture spans the whole connect(), and its text is taken before it goes out of scope.
    // `output` is filled on failure too, so a test can print the library's lines next to a null
    // result.
    StdoutCapture capture;
    auto s = UltraSound::connect(position, path, o, error);
    if (output) *output = capture.text();
    return s;
}

// A chip brought up once and let go: it holds this position's settings.
void configure(ussim::SimChip& chip, unsigned char position) {
    // The connection is a temporary, gone at the end of this statement, so the caller can open the
    // same path. ASSERT_TRUE needs a function returning void, and on failure it leaves only this
    // one.
    ASSERT_TRUE(connectQuietly(position, chip.path()));
    // Emptying the log here means a later kinds() lists just the frames of the bring-up under
    // test.
    chip.clearLog();
}

// The image is read twice before it is written, because a difference counts only once two reads
// agree. Writes are read back before "arm", so the burn never starts on settings that were not
// checked. Other tests build on this order: entry 11, counted from 0, is "arm".
const std::vector<std::string> kFullUpload = {
    "test",        "read image",     "read image",     "write image",     "setup", "write tvg",
    "read image",  "read tvg",       "read threshold", "write threshold",
    "read threshold", "arm",         "go",             "burn check",      "read result"};

struct FramesCase {
    const char* name;
    // Readies the chip; returns the path to connect to.
    std::function<std::string(ussim::SimChip&)> prepare;
    UltraSoundBurn burn;
    std::vector<std::string> frames;
    // False also switches on the checks that the programmed state did not change and that
    // connecting was quick.
    bool burnedNow;  // the chip's EEPROM was programmed by this bring-up
};

TEST(VerifiedBringUp, EachKindOfChipGetsOnlyTheFramesItNeeds) {
    auto fresh = [](ussim::SimChip& c) { return c.path(); };
    auto configured = [](ussim::SimChip& c) {
        configure(c, 10);
        return c.path();
    };
    auto powerLost = [](ussim::SimChip& c) {  // the EEPROM keeps the image; the thresholds are gone
        configure(c, 10);
        // The path is kept before the unplug because the chip comes back under another one, and
        // waitForNewPath() needs the old one to tell them apart.
        const std::string old = c.path();
        c.unplug(0.05);
        const auto back = c.waitForNewPath(old, 3000 * kMs);
        EXPECT_TRUE(back);
        c.clearLog();
        // A lambda that returns a string cannot use ASSERT_TRUE. If the chip never came back, the
        // old path is handed on and the failure is already recorded.
        return back.value_or(old);
    };
    const FramesCase cases[] = {
        // Each ends by reading the result the chip holds, to tell a first reading's lost
        // trigger apart.
        {"configured: reads only",
         configured,
         UltraSoundBurn::IfChanged,
         {"test", "read image", "read threshold", "read result"},
         false},
        {"power lost: the thresholds again",
         powerLost,
         UltraSoundBurn::IfChanged,
         {"test", "read image", "read threshold", "write threshold", "read threshold", "read result"},
         false},
        {"fresh: everything, verified, one burn", fresh, UltraSoundBurn::IfChanged, kFullUpload, true},
        {"always: the constructor's frames",
         configured,
         UltraSoundBurn::Always,
         {"test", "write threshold", "write image", "setup", "write tvg", "arm", "go", "burn check"},
         true},
    };
    // The position must be the same 10 that configure() and connectQuietly() use in this test;
    // with another one the configured chip would differ and be written again.
    const Held want = heldFor(10);
    for (const FramesCase& c : cases) {
        SCOPED_TRACE(c.name);
        ussim::SimChip chip;
        const std::string path = c.prepare(chip);
        // Taken after prepare(), so the burn that configure() itself causes is not held against
        // the bring-up being tested.
        const bool wasProgrammed = chip.programmed();
        UltraSoundConnectOptions o;
        o.burn = c.burn;
        const usclock::Nanos start = usclock::now();
        auto s = connectQuietly(10, path, o);
        const usclock::Nanos took = usclock::now() - start;
        ASSERT_TRUE(s);
        // The log is compared before measure() is called below, since a measurement sends frames
        // of its own.
        EXPECT_EQ(kinds(chip), c.frames);
        // eeprom() is what the chip's registers hold now, storedEeprom() what a burn has made
        // permanent. A success has to leave the wanted image in both.
        EXPECT_EQ(chip.eeprom(), want.image);
        EXPECT_EQ(chip.storedEeprom(), want.image);
        EXPECT_EQ(chip.threshold(), want.threshold);
        EXPECT_TRUE(s->burned());
        // The time limit applies only where no burn is expected. In the other cases the "arm" and
        // "go" entries of the frame list show that one was made.
        if (!c.burnedNow) {
            EXPECT_EQ(chip.programmed(), wasProgrammed);
            EXPECT_LT(took, 400 * kMs) << "no pause after the answer, no burn";  // about 15 ms
        }
        EXPECT_EQ(s->measure().status, UltraSoundStatus::Good);
    }
}

struct FaultCase {
    const char* name;
    bool configuredFirst;
    // Text for parseFault(): what goes wrong, then which frames it hits. In these cases code=11
    // picks the image read, 12 the image write and 16 the threshold write. Without "always" or a
    // probability the fault strikes once, which is why a single repeat is enough.
    const char* fault;
    std::vector<std::string> frames;
    int rewrites;  // "... writing it again" lines
};

TEST(VerifiedBringUp, DroppedFramesAreWrittenAgainAndBadReadsReadAgain) {
    std::vector<std::string> thresholdTwice = kFullUpload;
    // Inserting before entry 11, "arm", repeats the threshold write and its read-back: 15 frames
    // become 17.
    thresholdTwice.insert(thresholdTwice.begin() + 11, {"write threshold", "read threshold"});
    // Writing the image again brings the setup and the TVG write with it, so one lost frame costs
    // four more, 19 in all, yet only one "writing it again" line.
    const std::vector<std::string> imageTwice = {
        "test",       "read image", "read image",     "write image",    "setup",          "write tvg",
        "read image", "write image", "setup",         "write tvg",      "read image",     "read tvg",
        "read threshold", "write threshold", "read threshold", "arm", "go", "burn check", "read result"};
    // The four frames of a configured chip plus one more image read. The second read matches the
    // wanted image, so the bad first one has no effect.
    const std::vector<std::string> readTwice = {"test", "read image", "read image", "read threshold", "read result"};
    const FaultCase cases[] = {
        {"a dropped threshold write", false, "drop,code=16", thresholdTwice, 1},
        {"a dropped image write", false, "drop,code=12", imageTwice, 1},
        // Read again: neither one is a difference, so nothing is written or burned.
        {"a read-back that fails its checksum", true, "corrupt:0x01@5,code=11", readTwice, 0},
        {"a read-back with a flip the checksum cannot see", true, "corrupt:0xFF@1,code=11", readTwice, 0},
        {"a read-back with bytes after it", true, "extra:1,code=11", readTwice, 0},
        {"a read-back that never came", true, "noreply,code=11", readTwice, 0},
    };
    const Held want = heldFor(0);
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        ussim::SimChip chip;
        if (c.configuredFirst) configure(chip, 0);
        const bool wasProgrammed = chip.programmed();
        // Injected after configure(), or that first bring-up would meet the one-time fault and use
        // it up.
        chip.inject(*ussim::parseFault(c.fault));
        std::string out;
        auto s = connectQuietly(0, chip.path(), {}, nullptr, &out);
        ASSERT_TRUE(s) << out;
        EXPECT_EQ(kinds(chip), c.frames);
        EXPECT_EQ(chip.eeprom(), want.image);
        EXPECT_EQ(chip.threshold(), want.threshold);
        EXPECT_EQ(chip.storedEeprom(), want.image);
        if (c.configuredFirst) {
            EXPECT_EQ(chip.programmed(), wasProgrammed);
        }
        const auto l = ustest::lines(out);
        // Ties the frames to what the user is told. A repeated read must not be reported as a
        // rewrite, hence the expected 0 in the read-back cases.
        EXPECT_EQ(std::count_if(l.begin(), l.end(),
                                [](const std::string& x) { return x.find("writing it again") != std::string::npos; }),
                  c.rewrites);
    }
}

TEST(VerifiedBringUp, UnderDroppedFramesNoSuccessWithoutTheSettingsInTheChip) {
    // Every kind of frame, settings and reads and burn alike, is missed three times in ten.
    constexpr int kChips = 12, kRounds = 2;
    const Held want = heldFor(0);
    int succeeded = 0, burned = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<ussim::SimChip>> chips;
        // Both vectors get their full size before a thread starts, so each thread writes only its
        // own element and nothing is reallocated under it. `up` is declared after `chips`, so the
        // connections close before the chips they talk to are destroyed.
        std::vector<std::unique_ptr<UltraSound>> up(kChips);
        std::vector<UltraSoundError> why(kChips);
        for (int i = 0; i < kChips; ++i) {
            ussim::ChipOptions o;
            // Gives the seeds 100 to 111 in round 0 and 112 to 123 in round 1, so no two chips
            // share one.
            o.seed = static_cast<std::uint64_t>(100 + round * kChips + i);
            chips.push_back(std::make_unique<ussim::SimChip>(o));
            chips.back()->inject(*ussim::parseFault("drop,p=0.3"));
        }
        {
            // Standard output belongs to the whole process, so one capture covers all the threads
            // in place of connectQuietly() in each. Declared before `threads`, it ends only after
            // the jthreads have joined at the closing brace.
            StdoutCapture quiet;
            std::vector<std::jthread> threads;
            for (int i = 0; i < kChips; ++i)
                threads.emplace_back([&, i] { up[i] = UltraSound::connect(0, chips[i]->path(), {}, &why[i]); });
        }
        for (int i = 0; i < kChips; ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + ", chip " + std::to_string(i));
            if (!up[i]) {
                // A bring-up may fail under this much loss, but only for one of these three
                // reasons.
                EXPECT_TRUE(why[i].code == UltraSoundErrorCode::SettingsRejected ||
                            why[i].code == UltraSoundErrorCode::NoAnswer || why[i].code == UltraSoundErrorCode::BurnFailed)
                    << why[i].message;
                continue;
            }
            ++succeeded;
            EXPECT_EQ(chips[i]->eeprom(), want.image);
            EXPECT_EQ(chips[i]->threshold(), want.threshold);
            // A success may still report that it was not burned. Then only the registers and
            // thresholds are promised, and the stored image is not checked.
            if (up[i]->burned()) {
                ++burned;
                EXPECT_EQ(chips[i]->storedEeprom(), want.image);
            }
        }
    }
    // At least 12 of the 24 bring-ups have to succeed.
    EXPECT_GE(succeeded, kChips * kRounds / 2);  // the faults must not make the test vacuous
    EXPECT_GT(burned, 0);
}

TEST(VerifiedBringUp, FlippedReadBacksNeverBurnAConfiguredChip) {
    // Half the image reads have a byte turned 0x00 <-> 0xFF, which the checksum cannot
    // see: a difference is acted on only when two reads agree on it.
    ussim::ChipOptions o;
    o.seed = 7;
    ussim::SimChip chip(o);
    // Configured before the fault is injected, so the chip starts out holding the right image and
    // any later burn would come from a misread.
    configure(chip, 0);
    chip.inject(*ussim::parseFault("flip,code=11,p=0.5"));
    int burns = 0;
    for (int i = 0; i < 20; ++i) {
        std::string out;
        auto s = connectQuietly(0, chip.path(), {}, nullptr, &out);
        ASSERT_TRUE(s) << out;
        const auto sent = kinds(chip);
        burns += static_cast<int>(std::count(sent.begin(), sent.end(), std::string("go")));
        // Without this the next pass would count the frames of earlier ones again.
        chip.clearLog();
    }
    EXPECT_EQ(burns, 0);
    EXPECT_EQ(chip.storedEeprom(), heldFor(0).image);
}

TEST(VerifiedBringUp, ABurnThatDoesNotTakeIsTriedAgainThenFails) {
    struct BurnCase {
        const char* fault;
        int burns;  // "go" frames
        bool up;
    };
    // A one-time failure needs a second burn. A lasting one is given up after the third, and
    // connect() returns null.
    const BurnCase cases[] = {{"burnfail", 2, true}, {"burnfail,always", 3, false}};
    for (const BurnCase& c : cases) {
        SCOPED_TRACE(c.fault);
        ussim::SimChip chip;
        chip.inject(*ussim::parseFault(c.fault));
        UltraSoundError e;
        std::string out;
        auto s = connectQuietly(0, chip.path(), {}, &e, &out);
        const auto sent = kinds(chip);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string("go")), c.burns);
        // Each burn is followed by exactly one check, so the two counts have to match.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string("burn check")), c.burns);
        if (c.up) {
            ASSERT_TRUE(s) << out;
            EXPECT_TRUE(s->burned());
            EXPECT_EQ(chip.storedEeprom(), heldFor(0).image);
            continue;
        }
        EXPECT_FALSE(s);
        EXPECT_EQ(e.code, UltraSoundErrorCode::BurnFailed);
        EXPECT_EQ(e.message, chip.path() + ": the chip did not store its settings; power it off and on");
        EXPECT_EQ(std::string(UltraSoundErrorCodeName(e.code)), "burn_failed");
        // Its registers hold what they held, so the next bring-up does not find the image
        // there and take it for burned; and the port was let go.
        EXPECT_EQ(chip.eeprom(), ussim::ChipModel::Eeprom{}) << ::testing::PrintToString(sent);
        // The "always" fault would otherwise spoil the next bring-up as well.
        chip.clearFaults();
        chip.clearLog();
        auto again = connectQuietly(0, chip.path());
        ASSERT_TRUE(again);
        const auto resent = kinds(chip);
        // A single "go" shows that the failed attempt left the chip recognised as not configured,
        // and that one burn then suffices.
        EXPECT_EQ(std::count(resent.begin(), resent.end(), std::string("go")), 1);
        EXPECT_EQ(chip.storedEeprom(), heldFor(0).image);
    }
}

TEST(VerifiedBringUp, ReconnectAfterAnUnplugNeedsNoBurn) {
    ussim::SimChip chip;
    auto s = connectQuietly(0, chip.path());
    ASSERT_TRUE(s);
    const std::string old = chip.path();
    chip.unplug(0.05);
    // The old connection is still held here: it must report the lost line as a status.
    EXPECT_EQ(s->measure().status, UltraSoundStatus::LineLost);
    ASSERT_TRUE(chip.waitForNewPath(old, 3000 * kMs));
    chip.clearLog();
    // The same path would be the caller's stable link; here the chip's new terminal.
    s = connectQuietly(0, chip.path());
    ASSERT_TRUE(s);
    const auto sent = kinds(chip);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string("go")), 0);
    EXPECT_TRUE(s->burned());
    // The thresholds were lost with the power, so the bring-up has to have written them again.
    EXPECT_EQ(chip.threshold(), heldFor(0).threshold);
}

TEST(VerifiedBringUp, ACancelDuringTheReadsEndsItAndReleasesThePort) {
    ussim::SimChip chip;
    chip.inject(*ussim::parseFault("noreply,code=11,always"));  // each image read waits its 30 ms
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        // Waiting for the first image read in the log makes the cancel arrive during the reads and
        // not before them. After 3 s without one, cancel is set all the same, so the thread ends.
        chip.waitFor([](const std::vector<ussim::LogEntry>& log) {
            for (const auto& e : log)
                if (e.kind == ussim::LogEntry::Kind::Frame && e.code == usproto::kEepromBulkRead) return true;
            return false;
        }, 3000 * kMs);
        cancel = true;
    });
    UltraSoundConnectOptions o;
    // connect() reads the flag through this pointer while the other thread sets it, so it is
    // atomic and outlives the call.
    o.cancel = &cancel;
    UltraSoundError e;
    auto s = connectQuietly(0, chip.path(), o, &e);
    // Joined before the checks and before `cancel` and `chip` go out of scope, as the thread uses
    // both.
    canceller.join();
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(e.code, UltraSoundErrorCode::Cancelled);
    const auto sent = kinds(chip);
    // The cancel follows the first read, so at most two more may slip in before connect() notices
    // it.
    EXPECT_LT(std::count(sent.begin(), sent.end(), std::string("read image")), 4);
    StdoutCapture quiet;
    ustest::RawPort again(chip.path());  // let go
}

}  // namespace
