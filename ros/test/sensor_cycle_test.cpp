// The node's cycle against ultrasound-sim processes: one process per chip, so a
// chip can be unplugged (its process ended, its terminal gone) and plugged back
// in behind the same symlink, as a USB adapter comes back behind a udev link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sensor_cycle.h"

namespace {

using namespace std::chrono;
using usros::SensorCycle;
using S = UltraSoundStatus;

// ultrasound-sim in a process group of its own; ended with it on every path.
class Sim {
public:
    explicit Sim(const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test killed on its time-out takes its chips along
            dup2(out[1], 1);
            std::vector<std::string> words{ULTRASOUND_SIM};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
        close(out[1]);
        // Its first line names the chip's terminal: wait for it, bounded.
        std::string text;
        const auto deadline = steady_clock::now() + seconds(10);
        while (text.find('\n') == std::string::npos && steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        if (text.find('\n') == std::string::npos) {
            stop();
            throw std::runtime_error("ultrasound-sim printed no chip line");
        }
    }
    ~Sim() { stop(); }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // Ends the process: its terminal is gone, as with an unplugged adapter.
    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            usleep(100'000);
        }
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

class CycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = ::testing::TempDir() + "ultrasound-cycle-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        link0_ = dir_ + "/sensor0";
        link1_ = dir_ + "/sensor1";
        link2_ = dir_ + "/sensor2";
        near_ = std::make_unique<Sim>(std::vector<std::string>{"--link", link0_, "--distance", "1.0"});
        empty_ = std::make_unique<Sim>(std::vector<std::string>{"--link", link1_, "--distance", "none"});
        mid_ = std::make_unique<Sim>(std::vector<std::string>{"--link", link2_, "--distance", "0.5"});
        std::string error;
        auto group = UltraSoundGroup::connect({{0, link0_}, {10, link1_}, {1, link2_}}, seconds(5), &error);
        ASSERT_TRUE(group) << error;
        group->setAirTemperature(0.0);  // 331.3 m/s: a reconnection must not fall back to 343
        cycle_ = std::make_unique<SensorCycle>(std::move(group), milliseconds(2000), milliseconds(100), &cancel_);
    }
    void TearDown() override {
        cycle_.reset();
        near_.reset();
        empty_.reset();
        mid_.reset();
        if (!dir_.empty()) rmdir(dir_.c_str());
    }

    // Cycles until `done` holds for a cycle's readings, at most `limit`; every
    // cycle's readings go to `each` first.
    template <class Done, class Each>
    bool cycleUntil(Done done, Each each, seconds limit = seconds(15)) {
        const auto deadline = steady_clock::now() + limit;
        while (steady_clock::now() < deadline) {
            const auto r = cycle_->measure();
            each(r);
            if (done(r)) return true;
        }
        return false;
    }

    // The simulator's distance at 343 m/s as the sensors report it at 331.3 m/s: the
    // time of flight in whole microseconds, halved, the odd one dropped.
    static double atZeroCelsius(double metres) {
        return static_cast<double>(std::lround(2.0 * metres / 343.0 * 1e6) >> 1) * 1e-6 * 331.3;
    }
    // The readings of the two sensors that stay plugged in, each its own.
    static void othersAreThemselves(const std::vector<UltraSoundReading>& r) {
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[1].status, S::OutOfRange);
        ASSERT_EQ(r[2].status, S::Good);
        EXPECT_NEAR(r[2].distance, atZeroCelsius(0.5), 0.0005);
    }

    std::string dir_, link0_, link1_, link2_;
    std::unique_ptr<Sim> near_, empty_, mid_;
    std::atomic<bool> cancel_{false};  // outlives cycle_
    std::unique_ptr<SensorCycle> cycle_;
};

TEST_F(CycleTest, LostLineComesBackWhileTheOtherSensorKeepsMeasuring) {
    auto first = cycle_->measure();
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(first[0].status, S::Good);
    EXPECT_NEAR(first[0].distance, atZeroCelsius(1.0), 0.0005);
    othersAreThemselves(first);

    int others = 0;
    auto otherKeepsGoing = [&](const std::vector<UltraSoundReading>& r) {
        othersAreThemselves(r);
        // Nothing from the unplugged sensor may pass for a distance.
        EXPECT_NE(r[0].status, S::Good) << "reading " << r[0].distance << " from a line that is gone";
        ++others;
    };

    near_->stop();  // unplugged
    ASSERT_TRUE(cycleUntil([](const auto& r) { return r[0].status == S::LineLost; }, otherKeepsGoing));
    EXPECT_TRUE(cycle_->away(0));
    EXPECT_FALSE(cycle_->away(1));
    EXPECT_FALSE(cycle_->allAway());
    // With nothing at the link's path, attempts fail and say why.
    ASSERT_TRUE(cycleUntil([&](const auto&) { return !cycle_->lastError(0).empty(); }, otherKeepsGoing, seconds(5)));

    // Plugged back in, but the chip stays silent for a while: an attempt blocks
    // for its whole time-out, and the cycle must not wait for it.
    near_ = std::make_unique<Sim>(std::vector<std::string>{"--link", link0_, "--distance", "1.0", "--fault", "silent:6"});
    auto last = steady_clock::now();
    auto longest = steady_clock::duration::zero();
    const int before = others;
    auto timed = [&](const std::vector<UltraSoundReading>& r) {
        const auto now = steady_clock::now();
        longest = std::max(longest, now - last);
        last = now;
        if (r[0].status != S::Good) otherKeepsGoing(r);
        else othersAreThemselves(r);
    };
    ASSERT_TRUE(cycleUntil([](const auto& r) { return r[0].status == S::Good; }, timed, seconds(20)));
    EXPECT_LT(longest, milliseconds(1000)) << "a cycle waited for the reconnection";
    EXPECT_GT(others - before, 20) << "the plugged-in sensors were hardly measured meanwhile";

    const auto back = cycle_->measure();
    ASSERT_EQ(back[0].status, S::Good);
    EXPECT_NEAR(back[0].distance, atZeroCelsius(1.0), 0.0005) << "the speed of sound was lost in the reconnection";
    othersAreThemselves(back);
    EXPECT_EQ(cycle_->reconnects(0), 1u);
    EXPECT_EQ(cycle_->reconnects(1), 0u);
    EXPECT_EQ(cycle_->reconnects(2), 0u);
    EXPECT_FALSE(cycle_->away(0));
    EXPECT_TRUE(cycle_->lastError(0).empty());
}

TEST_F(CycleTest, EveryLineLostAndBack) {
    near_->stop();
    empty_->stop();
    mid_->stop();
    auto allLost = [](const auto& r) {
        return r[0].status == S::LineLost && r[1].status == S::LineLost && r[2].status == S::LineLost;
    };
    ASSERT_TRUE(cycleUntil(allLost, [](const auto&) {}));
    // A cycle with every sensor away must not spin through the wire or hang.
    const auto start = steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        const auto r = cycle_->measure();
        EXPECT_TRUE(allLost(r));
        EXPECT_NE(r[0].time, steady_clock::time_point{}) << "a lost reading is stamped";
    }
    EXPECT_LT(steady_clock::now() - start, seconds(2));
    // Nothing to measure: a caller can wait instead, and nothing comes back while the chips are gone.
    ASSERT_TRUE(cycle_->allAway());
    const auto waited = steady_clock::now();
    EXPECT_FALSE(cycle_->awaitReturn(waited + milliseconds(300)));
    EXPECT_GE(steady_clock::now() - waited, milliseconds(290));

    near_ = std::make_unique<Sim>(std::vector<std::string>{"--link", link0_, "--distance", "1.0"});
    empty_ = std::make_unique<Sim>(std::vector<std::string>{"--link", link1_, "--distance", "none"});
    mid_ = std::make_unique<Sim>(std::vector<std::string>{"--link", link2_, "--distance", "0.5"});
    // The wait ends with the first return, long before its deadline.
    const auto back = steady_clock::now();
    ASSERT_TRUE(cycle_->awaitReturn(back + seconds(60)));
    EXPECT_LT(steady_clock::now() - back, seconds(20));
    EXPECT_FALSE(cycle_->allAway());
    ASSERT_TRUE(cycleUntil([](const auto& r) { return r[0].status == S::Good && r[1].status == S::OutOfRange &&
                                                      r[2].status == S::Good; },
                           [](const auto&) {}, seconds(20)));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cycle_->reconnects(i), 1u) << "sensor " << i;
    othersAreThemselves(cycle_->measure());
}

struct Destruction {
    const char* name;
    bool cancelled;         // the cancel flag is set just before the cycle is destroyed
    milliseconds noLonger;  // generous
};
void PrintTo(const Destruction& d, std::ostream* os) { *os << d.name; }

class DestroyedWhileAnAttemptIsUnderWay : public CycleTest, public ::testing::WithParamInterface<Destruction> {};

TEST_P(DestroyedWhileAnAttemptIsUnderWay, ReturnsInTime) {
    near_->stop();
    ASSERT_TRUE(cycleUntil([](const auto& r) { return r[0].status == S::LineLost; }, [](const auto&) {}));
    // A chip that never answers: the attempt runs into its 2 s time-out.
    near_ = std::make_unique<Sim>(std::vector<std::string>{"--link", link0_, "--fault", "silent:1,always"});
    for (int i = 0; i < 5; ++i) cycle_->measure();
    if (GetParam().cancelled) cancel_.store(true);
    const auto start = steady_clock::now();
    cycle_.reset();
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    EXPECT_LT(took, GetParam().noLonger) << took.count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Cycle, DestroyedWhileAnAttemptIsUnderWay,
    ::testing::Values(
        // At most one attempt's time-out plus its upload and burn, with room to spare.
        Destruction{"left_to_run", false, milliseconds(8000)},
        // The cancelled attempt ends within 50 ms, far within what is left of its 2 s.
        Destruction{"cancelled", true, milliseconds(1000)}),
    [](const ::testing::TestParamInfo<Destruction>& info) { return std::string(info.param.name); });

}  // namespace
