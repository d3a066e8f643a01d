// The ultrasound tool against ultrasound-sim, both as separate processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "SimProcess.h"
#include "support.h"
#include "tool_support.h"
#include "ultrasound/ultrasound.h"

using ustest::lines;
using ustool::chipsIn;
using ustool::commandFor;
using ustool::countOf;
using ustool::execProgram;
using ustool::SimProcess;
using ustool::split;
using ustool::tool;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The simulator's arguments with every echo exactly as the scene gives it: for a test
// that checks a distance to the micrometre, which the chip's jitter would move.
std::vector<std::string> noJitter(std::vector<std::string> args) {
    args.push_back("--no-jitter");
    return args;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The tool running alongside the test: its output collected as it comes, so the
// test can wait for a line, signal it, and read its CPU time while it runs. With
// `outLines`, the reader of its standard output goes away once that many lines are
// in, as `| head -N` does.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string>& args, std::size_t outLines = 0) : outLines_(outLines) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            execProgram(ULTRASOUND_TOOL, args);
        }
        close(out[1]);
        close(err[1]);
        reader_ = std::thread([this, o = out[0], e = err[0]] { pump(o, e); });
    }
    ~ToolProcess() {
        if (!reaped_) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Waits until `done(out, err)` holds or `timeout` passes.
    bool waitFor(const std::function<bool(const std::string&, const std::string&)>& done,
                 std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, timeout, [&] { return done(out_, err_) || closed_; }) && done(out_, err_);
    }
    bool waitForOut(const std::string& text, std::size_t times, std::chrono::milliseconds timeout) {
        return waitFor([&](const std::string& o, const std::string&) { return countOf(o, text) >= times; }, timeout);
    }
    bool waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
        return waitFor([&](const std::string&, const std::string& e) { return e.find(text) != std::string::npos; },
                       timeout);
    }
    // Waits until it has closed its output, as it does when it exits.
    bool waitForExit(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, timeout, [&] { return closed_; });
    }
    std::string out() {
        std::lock_guard lock(mu_);
        return out_;
    }
    std::string err() {
        std::lock_guard lock(mu_);
        return err_;
    }
    void signal(int sig) { kill(pid_, sig); }
    // User and system time so far, from /proc.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        std::stringstream rest(all.substr(all.rfind(')') + 2));  // past the command name
        std::vector<std::string> f;
        for (std::string w; rest >> w;) f.push_back(w);
        if (f.size() < 13) return -1;
        return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    // Exit status, or -1 if it did not exit normally.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    void pump(int o, int e) {
        pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0 && poll(fds, 2, -1) >= 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard lock(mu_);
                (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
                changed_.notify_all();
                if (i == 0 && outLines_ > 0 && countOf(out_, "\n") >= outLines_) {
                    close(fds[0].fd);
                    fds[0].fd = -1;
                    --open;
                }
            }
        }
        std::lock_guard lock(mu_);
        closed_ = true;
        changed_.notify_all();
    }

    std::size_t outLines_ = 0;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::mutex mu_;
    std::condition_variable changed_;
    std::string out_, err_;
    bool closed_ = false;
    std::thread reader_;
};

// A symlink to a simulator's terminal that the test can take away, so that a tool
// retrying a lost line never reaches a terminal number handed out again since.
class Link {
public:
    explicit Link(const std::string& target) {
        char dir[] = "/tmp/ultrasound-tool-XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        path_ = dir_ + "/sensor";
        if (!target.empty() && symlink(target.c_str(), path_.c_str()) != 0) throw std::runtime_error("symlink");
    }
    ~Link() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }
    void remove() { unlink(path_.c_str()); }

private:
    std::string dir_, path_;
};

// A directory of the test's own, removed with its files.
class TempDir {
public:
    TempDir() {
        char dir[] = "/tmp/ultrasound-tool-XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        dir_ = dir;
    }
    ~TempDir() {
        for (const auto& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) {
        files_.push_back(dir_ + "/" + name);
        return files_.back();
    }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

// ultrasound-sim with --verbose, its standard error (a line per frame) kept in `log`:
// the frames another process sent it, to be counted once the run is over.
struct VerboseSim : ussim::SimProcess {
    VerboseSim(const std::string& log, const std::vector<std::string>& args)
        : ussim::SimProcess(loggedTo(log, args), chipsIn(args)) {}
    static std::vector<std::string> loggedTo(const std::string& log, std::vector<std::string> args) {
        args.insert(args.begin(), "--verbose");
        std::vector<std::string> command = {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" 2>\"$log\"", "sh", log};
        for (auto& w : commandFor(ULTRASOUND_SIM, args)) command.push_back(w);
        return command;
    }
};

// EEPROM burns the simulators logging to `log` received: the register write that
// starts one, as --verbose shows a received frame.
std::size_t burnsIn(const std::string& log) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return countOf(text, " rx 55 0A 40 69 4C");
}

// The simulator's own scene when not told one: preset 1 0.5 m, within its 0.70 m, and
// preset 2 1.2 m.
constexpr double kDefaultScene = ustest::reportedMetres(2915);
constexpr double kDefaultScene2 = ustest::reportedMetres(6997);
constexpr double kOneMetre = ustest::reportedMetres(5831);
constexpr double kSpeedAt0C = 331.3;
constexpr double kSpeedPerC = 0.606;

// A temperature as the command line takes it.
std::string celsius(double c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", c);
    return buf;
}

TEST(Tool, MeasureCsvHasAHeaderAndOneRowPerReading) {
    SimProcess sim({});
    const auto r = tool({"measure", "--device", sim.path(0), "--count", "3", "--interval", "10", "--format", "csv"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    EXPECT_EQ(rows[0], "time,position,distance_m,status,valid");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto f = split(rows[i], ',');
        ASSERT_EQ(f.size(), 5u) << rows[i];
        EXPECT_EQ(f[1], "0");
        EXPECT_NEAR(std::stod(f[2]), kDefaultScene, ustest::kJitterMetres);
        EXPECT_EQ(f[3], "ok");
        EXPECT_EQ(f[4], "true");
    }
    // By default the library's own lines are kept back; with --verbose they go to
    // standard error, not into the data.
    EXPECT_EQ(r.err, "");
    const auto v = tool({"measure", "--device", sim.path(0), "--count", "3", "--interval", "10", "--format", "csv", "-v"});
    ASSERT_EQ(v.exitStatus, 0) << v.err;
    EXPECT_EQ(lines(v.out).size(), 4u) << v.out;
    EXPECT_EQ(v.out.find("Test Connection"), std::string::npos);
    EXPECT_NE(v.err.find("Test Connection"), std::string::npos);
}

TEST(Tool, MeasureJsonLinesParseAndTemperatureRescales) {
    SimProcess sim({"--distance", "2.0"});
    const auto r = tool({"measure", "--device", sim.path(0), "--position", "3", "--count", "2", "--interval", "0",
                         "--format", "json", "--temperature", "0", "--quiet"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");  // --quiet
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 2u);
    const double at343 = ustest::reportedMetres(11662);
    for (const auto& row : rows) {
        const auto j = nlohmann::json::parse(row);
        EXPECT_EQ(j.at("position"), 3);
        EXPECT_TRUE(j.at("valid").get<bool>());
        EXPECT_EQ(j.at("status"), "ok");
        EXPECT_NEAR(j.at("distance").get<double>(), at343 * 331.3 / 343, ustest::kJitterMetres);
        EXPECT_TRUE(j.at("time").is_string());
    }
}

// 0 C alone cannot tell a wrong coefficient: take temperatures where it matters, on
// one sensor and on a group (whose sensors each get the speed).
TEST(Tool, TemperatureSetsTheSpeedOfSound) {
    struct Case {
        const char* command;
        double celsius;
    };
    for (const Case& c : {Case{"measure", 30}, Case{"measure", -10}, Case{"group", 30}, Case{"group", -10}}) {
        SCOPED_TRACE(std::string(c.command) + " at " + std::to_string(c.celsius) + " C");
        SimProcess sim(noJitter({"-n", "2"}));
        std::vector<std::string> args = {c.command, "-c", "1", "--format", "json", "-q",
                                         "--temperature", std::to_string(c.celsius)};
        if (std::string(c.command) == "measure") {
            args.insert(args.end(), {"-d", sim.path(0)});
        } else {
            args.insert(args.end(), {"-s", "0:" + sim.path(0), "-s", "1:" + sim.path(1), "--timeout", "5"});
        }
        const auto r = tool(args);
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        const auto rows = lines(r.out);
        ASSERT_EQ(rows.size(), 1u) << r.out;
        const auto j = nlohmann::json::parse(rows[0]);
        std::vector<nlohmann::json> readings;
        if (j.contains("sensors")) readings.assign(j.at("sensors").begin(), j.at("sensors").end());
        else readings.push_back(j);
        ASSERT_EQ(readings.size(), std::string(c.command) == "measure" ? 1u : 2u);
        const double expected = kDefaultScene * (kSpeedAt0C + kSpeedPerC * c.celsius) / 343.0;
        for (const auto& reading : readings) {
            EXPECT_EQ(reading.at("status"), "ok");
            EXPECT_NEAR(reading.at("distance").get<double>(), expected, 1e-6);
        }
    }
}

TEST(Tool, GroupReportsEverySensorWithItsValidity) {
    // Sensor 1 answers nothing after bring-up: its column must not look like a reading.
    SimProcess sim({"-n", "2", "--fault", "1/noreply,code=5,always"});
    const auto r = tool({"group", "--sensor", "0:" + sim.path(0), "--sensor", "2:" + sim.path(1), "--count", "2",
                         "--interval", "0", "--format", "json"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    for (const auto& row : rows) {
        const auto s = nlohmann::json::parse(row).at("sensors");
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0].at("position"), 0);
        EXPECT_TRUE(s[0].at("valid").get<bool>());
        EXPECT_EQ(s[0].at("status"), "ok");
        EXPECT_NEAR(s[0].at("distance").get<double>(), kDefaultScene, ustest::kJitterMetres);
        EXPECT_EQ(s[1].at("position"), 2);
        EXPECT_FALSE(s[1].at("valid").get<bool>());
        EXPECT_EQ(s[1].at("status"), "no reply");
        EXPECT_TRUE(s[1].at("distance").is_null());
    }
}

TEST(Tool, GroupCsvMarksAPreset2Fallback) {
    SimProcess sim(noJitter({"-n", "2", "--distance", "none", "--distance2", "1.0"}));
    const auto r = tool({"group", "-s", "0:" + sim.path(0), "-s", "1:" + sim.path(1), "--format", "csv", "-q"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0],
              "time,s0_position,s0_device,s0_distance_m,s0_status,s0_valid,"
              "s1_position,s1_device,s1_distance_m,s1_status,s1_valid");
    const auto f = split(rows[1], ',');
    ASSERT_EQ(f.size(), 11u);
    EXPECT_NEAR(std::stod(f[3]), kOneMetre, 1e-6);
    EXPECT_EQ(f[4], "ok");
    EXPECT_EQ(f[5], "true");
    EXPECT_EQ(f[10], "true");
}

// Each sensor of a group row is told by the position and device it was given, in
// every format: an index alone would not say which sensor failed. The order given
// is kept, positions out of order and one device behind a link with a comma in it.
TEST(Tool, GroupRowsNameEachSensorsPositionAndDevice) {
    TempDir dir;
    SimProcess sim({"-n", "2", "--fault", "1/noreply,code=5,always"});
    const std::string link = dir.file("front,left");
    ASSERT_EQ(symlink(sim.path(1).c_str(), link.c_str()), 0);
    struct Sensor {
        int position;
        std::string device, status;
    };
    const std::vector<Sensor> want = {{3, sim.path(0), "ok"}, {0, link, "no reply"}};
    for (const char* format : {"text", "csv", "json"}) {
        SCOPED_TRACE(format);
        const auto r = tool({"group", "-s", "3:" + want[0].device, "-s", "0:" + want[1].device, "-c", "2", "-i", "0",
                             "--format", format, "-q"});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        std::vector<std::string> rows = lines(r.out);
        if (std::string(format) == "csv") {
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows.front(),
                      "time,s0_position,s0_device,s0_distance_m,s0_status,s0_valid,"
                      "s1_position,s1_device,s1_distance_m,s1_status,s1_valid");
            rows.erase(rows.begin());
        }
        ASSERT_EQ(rows.size(), 2u) << r.out;
        for (const auto& row : rows) {
            SCOPED_TRACE(row);
            std::vector<Sensor> got;
            if (std::string(format) == "text") {
                // TIME  position P on DEV  READING | position P on DEV  READING
                const auto first = row.find("  ");
                ASSERT_NE(first, std::string::npos);
                std::string rest = row.substr(first + 2);
                for (std::size_t at = 0; at != std::string::npos;) {
                    const auto bar = rest.find(" | ", at);
                    const std::string part = rest.substr(at, bar == std::string::npos ? bar : bar - at);
                    at = bar == std::string::npos ? bar : bar + 3;
                    ASSERT_EQ(part.rfind("position ", 0), 0u) << part;
                    const auto on = part.find(" on "), gap = part.find("  ");
                    ASSERT_NE(on, std::string::npos);
                    ASSERT_NE(gap, std::string::npos);
                    std::string reading = part.substr(gap + 2);
                    if (const auto m = reading.find(" m "); m != std::string::npos) reading = reading.substr(m + 3);
                    got.push_back({std::stoi(part.substr(9, on - 9)), part.substr(on + 4, gap - on - 4), reading});
                }
            } else if (std::string(format) == "csv") {
                // The comma in the link's name is quoted as CSV quotes it.
                const std::string quoted = "\"" + link + "\"";
                const auto at = row.find(quoted);
                ASSERT_NE(at, std::string::npos);
                std::string plain = row;
                plain.replace(at, quoted.size(), "LINK");
                const auto f = split(plain, ',');
                ASSERT_EQ(f.size(), 11u);
                for (int i = 0; i < 2; ++i) {
                    const std::string device = f[2 + 5 * i] == "LINK" ? link : f[2 + 5 * i];
                    got.push_back({std::stoi(f[1 + 5 * i]), device, f[4 + 5 * i]});
                }
            } else {
                const auto j = nlohmann::json::parse(row);
                for (const auto& s : j.at("sensors"))
                    got.push_back({s.at("position").get<int>(), s.at("device").get<std::string>(),
                                   s.at("status").get<std::string>()});
            }
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got[i].position, want[i].position) << i;
                EXPECT_EQ(got[i].device, want[i].device) << i;
                EXPECT_EQ(got[i].status, want[i].status) << i;
            }
        }
    }
}

// One cause per status, each seen in every format with its exit status: only "ok"
// is valid, and a run with no valid reading exits 1.
struct StatusCase {
    const char* name;
    std::vector<std::string> sim;
    const char* word;
    std::optional<double> distance;  // the distance shown, if any
    const char* text = nullptr;      // the text format's words, where they say more
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ToolStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(ToolStatus, ShowsInTextCsvAndJson) {
    const StatusCase& c = GetParam();
    const bool ok = std::string(c.word) == "ok";
    for (const char* format : {"text", "csv", "json"}) {
        SCOPED_TRACE(format);
        SimProcess sim(c.sim);  // a fresh chip each time: a hang-up takes its terminal away
        const auto r = tool({"measure", "-d", sim.path(0), "-c", "2", "-i", "0", "--format", format, "-q"});
        EXPECT_EQ(r.exitStatus, ok ? 0 : 1) << r.err;
        std::vector<std::string> rows = lines(r.out);
        if (std::string(format) == "csv") {
            ASSERT_FALSE(rows.empty());
            rows.erase(rows.begin());
        }
        ASSERT_EQ(rows.size(), 2u) << r.out;
        for (const auto& row : rows) {
            SCOPED_TRACE(row);
            if (std::string(format) == "text") {
                const std::string tail = "  position 0  " + std::string(c.text ? c.text : c.word);
                if (c.distance) {
                    const auto m = row.find(" m ");
                    ASSERT_NE(m, std::string::npos);
                    EXPECT_EQ(row.substr(m + 3), c.word);
                    EXPECT_NEAR(std::stod(row.substr(row.rfind("  ", m) + 2)), *c.distance, ustest::kJitterMetres + 1e-4);
                } else {
                    EXPECT_TRUE(row.ends_with(tail));
                }
            } else if (std::string(format) == "csv") {
                const auto f = split(row, ',');
                ASSERT_EQ(f.size(), 5u);
                if (c.distance) {
                    EXPECT_NEAR(std::stod(f[2]), *c.distance, ustest::kJitterMetres);
                } else {
                    EXPECT_EQ(f[2], "");
                }
                EXPECT_EQ(f[3], c.word);
                EXPECT_EQ(f[4], ok ? "true" : "false");
            } else {
                const auto j = nlohmann::json::parse(row);
                if (c.distance) {
                    EXPECT_NEAR(j.at("distance").get<double>(), *c.distance, ustest::kJitterMetres);
                } else {
                    EXPECT_TRUE(j.at("distance").is_null());
                }
                EXPECT_EQ(j.at("status"), c.word);
                EXPECT_EQ(j.at("valid").get<bool>(), ok);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachCause, ToolStatus,
    testing::Values(StatusCase{"Good", {}, "ok", kDefaultScene},
                    // Nothing heard: a reply, and no distance in it.
                    StatusCase{"NoEcho", {"--distance", "none"}, "no echo", std::nullopt, "no echo within 2.107 m"},
                    StatusCase{"NoReply", {"--fault", "noreply,code=5,always"}, "no reply", std::nullopt},
                    // A flipped bit of the time of flight would be a wrong distance, 4 cm off.
                    StatusCase{"BadReply", {"--fault", "corrupt:0x01@1,code=5,always"}, "bad reply", std::nullopt},
                    // At the first trigger: the bring-up's own read of the chip's result is code 5.
                    StatusCase{"LineLost", {"--fault", "hangup,code=0"}, "line lost", std::nullopt}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// Late, split, stray and flipped bytes on the line: whatever the tool reports, a
// reading it calls valid is the scene's distance, preset 1's or, after a preset 1
// reply that failed, preset 2's (the output does not say which).
class ToolOnAFaultyLine : public testing::TestWithParam<const char*> {};

TEST_P(ToolOnAFaultyLine, ReportsNoWrongValidDistance) {
    SimProcess sim(noJitter({"--fault", GetParam()}));
    const auto r = tool({"measure", "-d", sim.path(0), "-c", "8", "-i", "0", "--format", "json", "-q"});
    ASSERT_NE(r.exitStatus, -1) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 8u) << r.out << r.err;
    for (const auto& row : rows) {
        const auto j = nlohmann::json::parse(row);
        EXPECT_EQ(j.at("valid").get<bool>(), j.at("status") == "ok") << row;
        if (j.at("valid").get<bool>()) {
            const double d = j.at("distance").get<double>();
            EXPECT_TRUE(std::fabs(d - kDefaultScene) < 1e-6 || std::fabs(d - kDefaultScene2) < 1e-6) << row;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ToolOnAFaultyLine,
                         testing::Values("split:45@2,code=5,skip=3",  // the tail would pass for the next reply
                                         "late:20,code=5,always", "extra:2,code=5,always", "short:4,code=5,always",
                                         "corrupt:0x01@1,code=5,always", "corrupt:0x80@2,code=5,always",
                                         "corrupt:0x40@0,code=5,always"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c && *c != ','; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name + "_" + std::to_string(info.index);
                         });

TEST(Tool, GroupShowsEachSensorsStatus) {
    SimProcess sim({"-n", "4", "--fault", "1/noreply,code=5,always", "--fault", "2/corrupt:0x01@2,code=5,always",
                    "--fault", "3/hangup,code=0"});
    std::vector<std::string> args = {"group", "-c", "2", "-i", "0", "--timeout", "5", "--format", "json", "-q"};
    for (int i = 0; i < 4; ++i) args.insert(args.end(), {"-s", std::to_string(i) + ":" + sim.path(i)});
    const auto r = tool(args);
    EXPECT_EQ(r.exitStatus, 0) << r.err;  // sensor 0 measured
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    const char* words[] = {"ok", "no reply", "bad reply", "line lost"};
    for (const auto& row : rows) {
        const auto s = nlohmann::json::parse(row).at("sensors");
        ASSERT_EQ(s.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(s[i].at("status"), words[i]) << row;
            EXPECT_EQ(s[i].at("valid").get<bool>(), i == 0) << row;
        }
    }
}

TEST(Tool, ExitStatusSaysWhetherAnythingWasMeasured) {
    struct Case {
        std::vector<std::string> sim;
        int exit;
    };
    const Case cases[] = {
        {{}, 0},
        // The bring-up's read of the chip's result and the first reading get their replies,
        // the rest none: still measured.
        {{"--fault", "noreply,code=5,always,skip=2"}, 0},
        {{"--distance", "none"}, 1},
        {{"--fault", "noreply,code=5,always"}, 1},
    };
    for (const Case& c : cases) {
        SimProcess sim(c.sim);
        const auto r = tool({"measure", "-d", sim.path(0), "-c", "3", "-i", "0", "--format", "csv", "-q"});
        EXPECT_EQ(r.exitStatus, c.exit) << r.out << r.err;
        EXPECT_EQ(lines(r.out).size(), 4u) << r.out;  // every reading reported all the same
    }
}

// A refused command line: exit 2, nothing on standard output, one line on standard
// error in the programs' shared form, naming the option, what it got and what it takes
// (the needles empty where a case has none). Gives the line for more checks.
std::string expectOneBadArgumentLine(const ustest::ChildResult& r, const std::string& prefix,
                                     const std::string& names, const std::string& got,
                                     const std::string& takes) {
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "") << "nothing on standard output";
    const auto said = lines(r.err);
    EXPECT_EQ(said.size(), 1u) << r.err;
    if (said.size() != 1) return {};
    const std::string& line = said[0];
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_NE(line.find(names), std::string::npos) << line;
    if (!got.empty()) {
        EXPECT_NE(line.find(got), std::string::npos) << line;
    }
    if (!takes.empty()) {
        EXPECT_NE(line.find(takes), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("Value "), std::string::npos) << line;  // no CLI11 wording left
    return line;
}

// Every bad argument of every subcommand: exit 2, nothing on standard output, and one
// line on standard error that names the option, says what it got and what it takes.
TEST(Tool, BadArgumentsExit2WithOneLineNamingTheOption) {
    struct Case {
        std::vector<std::string> args;
        std::string names;  // the option or word the line must name
        std::string got;    // the value it must quote, if any
        bool takes;         // whether it must say what the option takes
    };
    const Case cases[] = {
        {{"measure", "--count", "0"}, "--count", "0", true},
        {{"measure", "-c", "2.5"}, "--count", "2.5", true},
        {{"measure", "-c"}, "--count", "", true},  // a missing value
        {{"measure", "--count", "2", "--follow"}, "--follow", "", false},
        {{"measure", "--interval", "-5"}, "--interval", "-5", true},
        {{"measure", "-i", "soon"}, "--interval", "soon", true},
        {{"measure", "--format", "xml"}, "--format", "xml", true},
        {{"measure", "--temperature", "abc"}, "--temperature", "abc", true},
        {{"measure", "-t", celsius(ultrasound::kMaxAirTemperature + 1)}, "--temperature",
         celsius(ultrasound::kMaxAirTemperature + 1), true},
        {{"measure", "-t", "nan"}, "--temperature", "nan", true},
        {{"measure", "-d", "/dev/a", "--timeout", "1e13"}, "--timeout", "1e13", true},  // 0 waits for ever
        {{"measure", "-d", "/dev/a", "--timeout", "-1"}, "--timeout", "-1", true},
        {{"measure", "-d", "/dev/a", "--timeout", "soon"}, "--timeout", "soon", true},
        {{"measure", "-d", "/dev/a", "--timeout"}, "--timeout", "", true},
        {{"measure", "-d", "/dev/a", "--burn", "never"}, "--burn", "never", true},
        {{"measure", "-d", "/dev/a", "--burn", ""}, "--burn", "", true},
        {{"measure", "--position", "256"}, "--position", "256", true},
        {{"measure", "-p", "x"}, "--position", "x", true},
        {{"measure", "--position", "1"}, "--device", "", true},  // no device of its own
        {{"measure", "--position", "3", "--timeout", "1"}, "--device", "", true},
        {{"measure", "--device", ""}, "--device", "", true},
        {{"measure", "-d"}, "--device", "", true},
        {{"measure", "-d", "/dev/a", "-q", "-v"}, "--verbose", "", false},
        {{"measure", "--frobnicate"}, "--frobnicate", "", false},
        {{"measure", "-d", "/dev/a", "extra"}, "extra", "", false},
        {{"group"}, "--sensor", "", true},
        {{"group", "--sensor", "x"}, "--sensor", "x", true},
        {{"group", "--sensor", "0:"}, "--sensor", "0:", true},
        {{"group", "--sensor", "256:/dev/a"}, "--sensor", "256:/dev/a", true},
        {{"group", "--sensor", "0:/dev/a", "--sensor", "1"}, "--sensor", "1", true},
        {{"group", "--sensor", "2"}, "--sensor", "2", true},
        {{"group", "--sensor", "2", "--timeout", "1"}, "--sensor", "2", true},
        {{"group", "--sensor", "0:/dev/a", "--burn", "Always"}, "--burn", "Always", true},
        {{"group", "-s", "0:/dev/a", "-c", "0"}, "--count", "0", true},
        {{"group", "-s", "0:/dev/a", "--format", "yaml"}, "--format", "yaml", true},
        {{"group", "-s", "0:/dev/a", "--timeout", "x"}, "--timeout", "x", true},
        {{"group", "-s", "0:/dev/a", "--position", "1"}, "--position", "", false},  // measure's, not group's
        {{"demo", "--sensors", "0"}, "--sensors", "0", true},
        {{"demo", "-n", "17"}, "--sensors", "17", true},
        {{"demo", "--seconds", "-1"}, "--seconds", "-1", true},
        {{"demo", "--seconds"}, "--seconds", "", true},
        {{"demo", "--count", "1"}, "--count", "", false},
        {{"scan", "--ports", ""}, "--ports", "", true},
        {{"scan", "--ports"}, "--ports", "", true},
        {{"scan", "--timeout", "0"}, "--timeout", "0", true},
        {{"scan", "--timeout", "60"}, "--timeout", "60", true},
        {{"scan", "/dev/ttyUSB0"}, "/dev/ttyUSB0", "", false},
        {{"nosuch"}, "nosuch", "", true},
        {{"--frobnicate"}, "--frobnicate", "", false},
        {{"--frobnicate", "measure"}, "--frobnicate", "", false},
        {{}, "subcommand", "", true},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "'" + a + "' ";
        SCOPED_TRACE(joined);
        expectOneBadArgumentLine(tool(c.args), "ultrasound: ", c.names,
                                 c.got.empty() ? "" : "got '" + c.got + "'", c.takes ? "takes " : "");
    }
    const auto help = tool({"group", "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("--sensor"), std::string::npos);
    EXPECT_NE(help.out.find("--timeout"), std::string::npos);
    EXPECT_NE(help.out.find("--burn"), std::string::npos);
    EXPECT_NE(help.out.find("--verbose"), std::string::npos);
    const auto scanHelp = tool({"scan", "--help"});
    EXPECT_EQ(scanHelp.exitStatus, 0);
    EXPECT_NE(scanHelp.out.find("writes 4 bytes"), std::string::npos) << scanHelp.out;
}

// A position is the library's to take: one it has no settings for is a bad argument,
// said in the library's words on the option's line, before any byte reaches a port;
// with a device given or not, alone or as any member of a group.
TEST(Tool, APositionWithNoSettingsIsRefusedInTheLibrarysWords) {
    ussim::SimChip chip;
    const std::string dev = chip.path(), other = "/nonexistent/ttyUSB9";
    struct Case {
        std::vector<std::string> args;
        std::string option, got;
        std::vector<ultrasound::Member> asked;  // what the tool asks of the library
    };
    const Case cases[] = {
        {{"measure", "--position", "300"}, "--position", "300", {{300, ""}}},
        {{"measure", "-p", "300", "-d", dev}, "--position", "300", {{300, dev}}},
        {{"measure", "-p", "-1", "-d", dev}, "--position", "-1", {{-1, dev}}},
        {{"measure", "-p", "4", "-d", dev, "--timeout", "1"}, "--position", "4", {{4, dev}}},
        {{"group", "-s", "300"}, "--sensor", "300", {{300, ""}}},
        {{"group", "-s", "0:" + dev, "-s", "11:" + other}, "--sensor", "11:" + other, {{0, dev}, {11, other}}},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "'" + a + "' ";
        SCOPED_TRACE(joined);
        ultrasound::Error why;
        if (c.args[0] == "measure") {
            ASSERT_EQ(ultrasound::Sensor::connect(c.asked[0].position, c.asked[0].device, {}, &why), nullptr);
        } else {
            ASSERT_EQ(ultrasound::Group::connect(c.asked, {}, &why), nullptr);
        }
        ASSERT_EQ(why.code, ultrasound::ErrorCode::BadArgument) << why.message;
        expectOneBadArgumentLine(tool(c.args), "ultrasound: ", c.option, "got '" + c.got + "' (" + why.message + ")",
                                 "takes ");
    }
    EXPECT_TRUE(chip.frames().empty()) << "a refused position reached the chip";
}

// Every position the library lists is one the tool takes, and each reading shows it.
TEST(Tool, EveryPositionTheLibraryListsIsTaken) {
    const auto positions = ultrasound::positions();
    SimProcess sim(noJitter({"-n", std::to_string(positions.size())}));
    std::vector<std::string> args = {"group", "-c", "1", "--timeout", "5", "--format", "json", "-q"};
    for (std::size_t i = 0; i < positions.size(); ++i)
        args.insert(args.end(), {"-s", std::to_string(positions[i].position) + ":" + sim.path(static_cast<int>(i))});
    const auto r = tool(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    const auto sensors = nlohmann::json::parse(rows[0]).at("sensors");
    ASSERT_EQ(sensors.size(), positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        EXPECT_EQ(sensors[i].at("position"), positions[i].position) << rows[0];
        EXPECT_EQ(sensors[i].at("status"), "ok") << rows[0];
        EXPECT_NEAR(sensors[i].at("distance").get<double>(), kDefaultScene, 1e-6) << rows[0];
    }
}

// The air temperatures the library takes, and no others: each of its bounds is taken
// and measures at its speed of sound; a little beyond either is refused, in words that
// give the bounds. Each taken case has a chip and a distance of its own.
TEST(Tool, TemperatureIsTakenUpToTheLibrarysBoundsAndNoFurther) {
    struct Case {
        double celsius;
        const char* distance;  // the scene's, for a taken one
        unsigned echoUs;       // its round trip at 343 m/s
    };
    const double coldest = ultrasound::kMinAirTemperature, warmest = ultrasound::kMaxAirTemperature;
    // 0.6 m is preset 1's; 2.0 m is beyond what it hears, and preset 2's.
    const Case cases[] = {{coldest, "0.6", 3499}, {warmest, "2.0", 11662}, {coldest - 0.1, nullptr, 0},
                          {warmest + 0.1, nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(celsius(c.celsius) + " C");
        if (!c.distance) {
            const auto r = tool({"measure", "-d", "/dev/a", "-t", celsius(c.celsius)});
            const std::string line =
                expectOneBadArgumentLine(r, "ultrasound: ", "--temperature", "got '" + celsius(c.celsius) + "'", "takes ");
            EXPECT_NE(line.find(celsius(coldest) + " to " + celsius(warmest)), std::string::npos) << line;
            continue;
        }
        SimProcess sim(noJitter({"--distance", c.distance}));
        const auto r = tool({"measure", "-d", sim.path(0), "-t", celsius(c.celsius), "--format", "json", "-q"});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        const auto rows = lines(r.out);
        ASSERT_EQ(rows.size(), 1u) << r.out;
        const auto j = nlohmann::json::parse(rows[0]);
        EXPECT_EQ(j.at("status"), "ok");
        EXPECT_NEAR(j.at("distance").get<double>(),
                    ustest::reportedMetres(c.echoUs) * (kSpeedAt0C + kSpeedPerC * c.celsius) / 343.0, 1e-6);
    }
}

// The simulator's bad arguments, those CLI11 finds and those found once parsed, get
// the tool's treatment: exit 2 before any chip is announced, one line naming the option.
TEST(SimCommand, BadArgumentsExit2WithOneLineNamingTheOption) {
    TempDir dir;
    const std::string shortImage = dir.file("short"), missing = dir.file("missing");
    std::FILE* f = std::fopen(shortImage.c_str(), "w");
    std::fputs("seven b", f);
    std::fclose(f);
    struct Case {
        std::vector<std::string> args;
        std::string names;
        std::string got;  // what must follow "got ", if anything
        bool takes;
    };
    const Case cases[] = {
        {{"-n", "0"}, "--chips", "'0'", true},
        {{"--chips", "65"}, "--chips", "'65'", true},
        {{"-n", "two"}, "--chips", "'two'", true},
        {{"-n"}, "--chips", "", true},
        {{"--distance", "abc"}, "--distance", "'abc'", true},
        {{"--distance", "1.5m"}, "--distance", "'1.5m'", true},
        {{"--distance", "nan"}, "--distance", "'nan'", true},
        {{"--distance2", "-1"}, "--distance2", "'-1'", true},
        {{"--distance2"}, "--distance2", "", true},
        {{"--sweep", "0.3:1"}, "--sweep", "'0.3:1'", true},
        {{"--sweep", "0.3:1:0"}, "--sweep", "'0.3:1:0'", true},
        {{"--turnaround-us", "-1"}, "--turnaround-us", "'-1'", true},
        {{"--turnaround-us", "1000001"}, "--turnaround-us", "'1000001'", true},
        {{"--seed", "-1"}, "--seed", "'-1'", true},
        {{"--seed", "18446744073709551616"}, "--seed", "'18446744073709551616'", true},
        {{"--fault", "nosuchfault"}, "--fault", "'nosuchfault'", true},
        {{"--fault", "late:soon"}, "--fault", "'late:soon'", true},
        {{"--fault", "noreply,code=x"}, "--fault", "'noreply,code=x'", true},
        {{"--fault", "noreply,p=7e"}, "--fault", "'noreply,p=7e' (bad probability", true},  // 7e-05 is taken
        {{"--fault", "noreply,p=inf"}, "--fault", "'noreply,p=inf' (bad probability", true},
        {{"--fault", "flip:2"}, "--fault", "'flip:2' (fault 'flip' takes no value)", true},
        {{"-n", "2", "--fault", "2/noreply"}, "--fault", "'2/noreply'", true},  // no chip 2
        {{"-n", "2", "--first-chip", "3", "--fault", "2/noreply"}, "--fault", "'2/noreply' (no chip 2 of 2 numbered from 3)",
         true},
        {{"--first-chip", "-1"}, "--first-chip", "'-1'", true},
        {{"--first-chip", "65536"}, "--first-chip", "'65536'", true},
        {{"--fault", "x/noreply"}, "--fault", "'x/noreply'", true},
        {{"--fault"}, "--fault", "", true},
        {{"-n", "2", "--link", dir.file("a")}, "--link", "1 path for 2 chips", true},
        {{"--link"}, "--link", "", true},
        {{"--eeprom-file", missing, "--eeprom-file", missing}, "--eeprom-file", "2 paths for 1 chip", true},
        {{"--eeprom-file", shortImage}, "--eeprom-file", "'" + shortImage + "' (a file of 7 bytes)", true},
        {{"--eeprom-file", "/dev/null"}, "--eeprom-file", "'/dev/null' (not a regular file)", true},
        {{"--no-wire-timing=x"}, "--no-wire-timing", "'x'", true},
        {{"--no-jitter=x"}, "--no-jitter", "'x'", true},
        {{"--bogus"}, "--bogus", "", false},
        {{"--verbose", "extra"}, "extra", "", false},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "'" + a + "' ";
        SCOPED_TRACE(joined);
        const std::string line =
            expectOneBadArgumentLine(ustest::runInChild([&] { execProgram(ULTRASOUND_SIM, c.args); }),
                                     "ultrasound-sim: ", c.names, c.got.empty() ? "" : "got " + c.got,
                                     c.takes ? ", takes " : "");
        EXPECT_NE(line.find("(see ultrasound-sim --help)"), std::string::npos) << line;
        EXPECT_EQ(line.find("not expected"), std::string::npos) << line;
    }
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "a refused run creates no EEPROM file";
    // What the refused forms stand beside: a chance and a time with an exponent.
    SimProcess exponents({"--fault", "noreply,code=5,p=7e-05", "--fault", "flip,after=1e1"});
    EXPECT_FALSE(exponents.path(0).empty());
    const auto exact = ustest::runInChild([&] { execProgram(ULTRASOUND_SIM, {"-n", "0"}); });
    EXPECT_EQ(exact.err, "ultrasound-sim: --chips: got '0', takes a whole number from 1 to 64 (see ultrasound-sim --help)\n");
    const auto help = ustest::runInChild([&] { execProgram(ULTRASOUND_SIM, {"--help"}); });
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("--eeprom-file"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
}

// A set-up split over processes: a process whose chips are numbered from N serves
// chip N as a single process would, its faults given by that number and its draws
// those of SEED + N, not of its own first chip's seed.
TEST(SimCommand, FirstChipServesChipNAsASingleProcessWould) {
    const std::string chance = "noreply,code=5,p=0.5";
    // Which readings of a sensor on `device` got a reply: the chip's draws, in order.
    const auto draws = [](const std::string& device) {
        const auto r = tool({"measure", "-d", device, "-c", "24", "-i", "0", "--format", "csv", "-q"});
        std::string seen;
        for (const auto& row : lines(r.out)) seen += row.find(",ok,") != std::string::npos ? 'y' : 'n';
        return seen;
    };
    SimProcess whole({"-n", "2", "--fault", "1/" + chance, "--no-wire-timing"});
    SimProcess split({"--first-chip", "1", "--fault", "1/" + chance, "--no-wire-timing"});
    SimProcess first({"--fault", chance, "--no-wire-timing"});
    const std::string ofWhole = draws(whole.path(1)), ofSplit = draws(split.path(0)), ofFirst = draws(first.path(0));
    EXPECT_NE(ofWhole.find('n'), std::string::npos) << ofWhole;  // the fault fired
    EXPECT_EQ(ofSplit, ofWhole) << "chip 1 of its own process drew otherwise";
    EXPECT_NE(ofFirst, ofWhole) << "chip 1 drew from chip 0's seed";
}

// The tool says the library's version, and the simulator, which does not link the
// library, the same one.
TEST(Tool, VersionOfTheToolAndTheSimulatorIsTheLibrarys) {
    const std::string version = ultrasound::version();
    struct Case {
        const char* program;
        std::string expected;
    };
    for (const Case& c : {Case{ULTRASOUND_TOOL, "ultrasound " + version}, Case{ULTRASOUND_SIM, "ultrasound-sim " + version}}) {
        SCOPED_TRACE(c.program);
        const auto r = ustest::runInChild([&] { execProgram(c.program, {"--version"}); });
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out, c.expected + "\n");
        EXPECT_EQ(r.err, "");
    }
    const std::string header = std::to_string(ULTRASOUND_VERSION_MAJOR) + "." + std::to_string(ULTRASOUND_VERSION_MINOR) +
                               "." + std::to_string(ULTRASOUND_VERSION_PATCH);
    EXPECT_EQ(version, header);
}

// With --timeout, bring-up gives up with a reason and exit 1 instead of waiting for
// ever or ending the process with 255. The reason is the last line, naming its device once.
TEST(Tool, TimeoutGivesUpWithAReason) {
    SimProcess silent({"-n", "2", "--fault", "1/silent:100000,always"});
    struct Case {
        std::vector<std::string> args;
        std::string device, reason;
        double atLeastS;
    };
    const std::string dev = silent.path(1);
    const Case cases[] = {
        {{"measure", "-d", dev, "--timeout", "1"}, dev, "no chip answered on " + dev + " within 1 s", 1.0},
        {{"measure", "-d", dev, "--timeout", "1.5", "-q"}, dev, "no chip answered on " + dev + " within 1.5 s", 1.5},
        // The silent one of two: named with its position, while the other came up.
        {{"group", "-s", "0:" + silent.path(0), "-s", "3:" + dev, "--timeout", "1"}, dev,
         "sensor 1 (position 3): no chip answered on " + dev, 1.0},
        {{"measure", "-d", "/nonexistent/ttyUSB9", "--timeout", "1", "-q"}, "/nonexistent/ttyUSB9",
         "/nonexistent/ttyUSB9: No such file or directory", 0},
        {{"measure", "-d", "/dev/null", "--timeout", "1"}, "/dev/null", "/dev/null is not a serial port", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.reason);
        const auto start = Clock::now();
        const auto r = tool(c.args);
        const double took = secondsSince(start);
        EXPECT_EQ(r.exitStatus, 1) << r.err;
        EXPECT_EQ(r.out, "");
        const auto said = lines(r.err);
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.back().find(c.reason), 0u) << r.err;
        EXPECT_EQ(countOf(said.back(), c.device), 1u) << said.back();
        EXPECT_GE(took, c.atLeastS - 0.05);
        EXPECT_LT(took, c.atLeastS + 1.1 + 3.0);  // the timeout, one retry interval and the burn, generously
    }
}

// While a chip is silent, --verbose tells each attempt as it fails: the reply's
// time-out, then the attempt, up to the reason; none held back, lost or told twice.
// Without it the reason is all there is.
TEST(Tool, EachAttemptOnASilentChipIsToldBeforeTheReason) {
    SimProcess silent({"--fault", "silent:100000,always"});
    const std::string dev = silent.path(0);
    const std::string noReply = "[ERROR] Serial communication: epoll wait error";
    for (const char* command : {"measure", "group"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, "--timeout", "1"};
        if (std::string(command) == "measure") args.insert(args.end(), {"-d", dev});
        else args.insert(args.end(), {"-s", "0:" + dev});
        const auto plain = tool(args);
        EXPECT_EQ(plain.exitStatus, 1) << plain.err;
        ASSERT_EQ(lines(plain.err).size(), 1u) << plain.err;
        EXPECT_NE(plain.err.find("no chip answered on " + dev), std::string::npos) << plain.err;
        args.push_back("-v");
        const auto r = tool(args);
        EXPECT_EQ(r.exitStatus, 1) << r.err;
        const auto said = lines(r.err);
        ASSERT_GE(said.size(), 2u) << r.err;
        EXPECT_NE(said.back().find("no chip answered on " + dev), std::string::npos) << r.err;
        std::size_t attempts = 0;
        for (std::size_t i = 0; i + 1 < said.size(); ++i) {
            if (said[i] != "Test Connection") continue;
            ++attempts;
            ASSERT_GT(i, 0u) << r.err;
            EXPECT_EQ(said[i - 1], noReply) << r.err;
        }
        EXPECT_GE(attempts, 2u) << r.err;
        EXPECT_EQ(countOf(r.err, noReply), attempts) << r.err;
    }
}

// A device that cannot be brought up ends the run with exit 1 and its reason said
// once, whatever the options: a missing one, one another program holds, a regular
// file; one sensor or the second of a group (named with its position); waiting for
// ever or with --timeout; quiet, normal or verbose.
TEST(Tool, ADeviceThatCannotBeBroughtUpExits1WithItsReasonOnce) {
    TempDir dir;
    const std::string missing = dir.file("ttyUSB9");  // never made
    const std::string file = dir.file("notes");
    std::ofstream(file) << "not a port\n";
    SimProcess sim({"-n", "2"});
    const std::string held = sim.path(0), spare = sim.path(1);
    ToolProcess holder({"measure", "-d", held, "--follow", "-i", "20", "--format", "csv", "-q"});
    ASSERT_TRUE(holder.waitForOut(",ok,", 1, 20s)) << holder.err();

    struct Device {
        const char* name;
        std::string path, reason;
    };
    const Device devices[] = {
        {"missing", missing, missing + ": No such file or directory"},
        {"in use", held, held + " is in use by another program"},
        {"a regular file", file, file + " is not a serial port"},
    };
    const std::vector<std::vector<std::string>> extras = {{}, {"-q"}, {"-v"}, {"--timeout", "2"}, {"--timeout", "2", "-v"}};
    for (const Device& d : devices) {
        for (const bool group : {false, true}) {
            for (const auto& extra : extras) {
                std::vector<std::string> args = {group ? "group" : "measure", "-c", "1"};
                if (group) args.insert(args.end(), {"-s", "0:" + spare, "-s", "3:" + d.path});
                else args.insert(args.end(), {"-d", d.path});
                args.insert(args.end(), extra.begin(), extra.end());
                std::string joined;
                for (const auto& a : args) joined += a + " ";
                SCOPED_TRACE(std::string(d.name) + ": " + joined);
                const std::string reason = group ? "sensor 1 (position 3): " + d.reason : d.reason;
                const auto r = tool(args);
                EXPECT_EQ(r.exitStatus, 1) << r.err;
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(countOf(r.err, d.reason), 1u) << r.err;
                const auto said = lines(r.err);
                EXPECT_EQ(std::count(said.begin(), said.end(), reason), 1) << r.err;
            }
        }
    }
    holder.signal(SIGINT);
    EXPECT_EQ(holder.wait(), 0);
}

// The library's fixed line for a reply's time-out, "epoll wait error", is for
// --verbose, as the library words it; by default and with --quiet the rows say it.
TEST(Tool, AReadTimeOutIsTheLibrarysLineOnlyWithVerbose) {
    SimProcess sim({"--fault", "noreply,code=5,always"});
    const std::string dev = sim.path(0);
    const std::string fixed = "[ERROR] Serial communication: epoll wait error";
    struct Case {
        const char* command;
        const char* flag;  // nullptr: neither
    };
    for (const Case& c : {Case{"measure", nullptr}, Case{"measure", "-v"}, Case{"measure", "-q"}, Case{"group", nullptr},
                          Case{"group", "--verbose"}}) {
        const std::string flag = c.flag ? c.flag : "";
        SCOPED_TRACE(std::string(c.command) + " " + flag);
        std::vector<std::string> args = {c.command, "-c", "2", "-i", "0", "--format", "csv"};
        if (std::string(c.command) == "measure") args.insert(args.end(), {"-d", dev});
        else args.insert(args.end(), {"-s", "0:" + dev});
        if (c.flag) args.push_back(c.flag);
        const auto r = tool(args);
        EXPECT_EQ(r.exitStatus, 1) << r.err;  // nothing measured
        EXPECT_EQ(countOf(r.out, ",no reply,"), 2u) << r.out;
        if (flag == "-q" || flag.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_GE(countOf(r.err, fixed), 2u) << r.err;  // at least one a reading
            EXPECT_NE(r.err.find("Test Connection"), std::string::npos) << r.err;
        }
    }
}

void expectSameSettings(const termios& after, const termios& before);

// A terminal the test holds as the library holds a port: locked and exclusive.
class HeldTerminal {
public:
    HeldTerminal() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        path_ = ttyname(slave_);
        flock(slave_, LOCK_EX | LOCK_NB);
        ioctl(slave_, TIOCEXCL);
    }
    ~HeldTerminal() {
        ioctl(slave_, TIOCNXCL);
        close(slave_);
        close(master_);
    }
    HeldTerminal(const HeldTerminal&) = delete;
    HeldTerminal& operator=(const HeldTerminal&) = delete;
    const std::string& path() const { return path_; }
    int slave() const { return slave_; }
    // What was written to the terminal so far.
    ustest::Bytes received() const {
        ustest::Bytes got;
        pollfd p{master_, POLLIN, 0};
        std::uint8_t buf[256];
        while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

protected:
    struct Free {};
    explicit HeldTerminal(Free) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        path_ = ttyname(slave_);
    }

private:
    int master_ = -1, slave_ = -1;
    std::string path_;
};

// A terminal with nothing behind it: free, and no chip answers.
struct SilentTerminal : HeldTerminal {
    SilentTerminal() : HeldTerminal(Free{}) {}
};

// A scan's line: the port, its status (words), then the names that lead to it.
struct ScanLine {
    std::string status;
    std::set<std::string> names;
};

std::map<std::string, ScanLine> scanLines(const std::string& out) {
    std::map<std::string, ScanLine> byPort;
    for (const auto& line : lines(out)) {
        std::stringstream words(line);
        std::string port, w;
        words >> port;
        ScanLine l;
        while (words >> w) {
            if (w.front() == '/') l.names.insert(w);
            else l.status += (l.status.empty() ? "" : " ") + w;
        }
        byPort[port] = l;
    }
    return byPort;
}

// Which port a sensor is on: two chips, a port another program holds and a terminal
// with no chip, reached through a directory of links (two of them to one chip, one to
// nowhere) and a regular file. Each real port is listed once with the links to it;
// the chips and the silent terminal got the connection test and nothing else; the
// held port got no byte.
TEST(Tool, ScanFindsTheChipsAndLeavesAHeldPortAlone) {
    TempDir dir, logs;
    const std::string log = logs.file("sim.log");
    std::map<std::string, ScanLine> first, second;
    int firstExit = -1, secondExit = -1;
    HeldTerminal held;
    SilentTerminal silent;
    termios silentBefore{};
    tcgetattr(silent.slave(), &silentBefore);
    std::vector<std::string> chips;
    {
        VerboseSim sim(log, {"-n", "2"});
        chips = {sim.path(0), sim.path(1)};
        const std::string a = dir.file("chip-a"), a2 = dir.file("chip-a-again"), b = dir.file("chip-b"),
                          h = dir.file("held"), q = dir.file("quiet"), gone = dir.file("gone"), notes = dir.file("notes");
        for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
                 {a, chips[0]}, {a2, chips[0]}, {b, chips[1]}, {h, held.path()}, {q, silent.path()}, {gone, "/nonexistent/tty"}})
            ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
        std::ofstream(notes) << "not a port\n";
        const std::string all = a.substr(0, a.rfind('/')) + "/*";

        const auto r = tool({"scan", "--ports", all});
        firstExit = r.exitStatus;
        EXPECT_EQ(r.err, "");
        first = scanLines(r.out);
        EXPECT_EQ(lines(r.out).size(), first.size()) << r.out;  // each port once
        EXPECT_EQ(first.size(), 5u) << r.out;
        EXPECT_EQ(first[chips[0]].names, (std::set<std::string>{a, a2})) << r.out;
        EXPECT_EQ(first[chips[1]].names, std::set<std::string>{b}) << r.out;
        EXPECT_EQ(first[held.path()].names, std::set<std::string>{h}) << r.out;
        EXPECT_EQ(first[silent.path()].names, std::set<std::string>{q}) << r.out;
        EXPECT_TRUE(first[notes].names.empty()) << r.out;

        // Without a chip among them: exit 1. A glob may name a port itself.
        const auto none = tool({"scan", "--ports", h, "--ports", silent.path(), "--timeout", "0.05"});
        secondExit = none.exitStatus;
        second = scanLines(none.out);
    }  // the simulator is done logging
    EXPECT_EQ(firstExit, 0);
    EXPECT_EQ(first[chips[0]].status, "chip");
    EXPECT_EQ(first[chips[1]].status, "chip");
    EXPECT_EQ(first[held.path()].status, "in use");
    EXPECT_EQ(first[silent.path()].status, "no answer");
    EXPECT_EQ(first[dir.file("notes")].status, "not a serial port");
    EXPECT_EQ(secondExit, 1);
    EXPECT_EQ(second.size(), 2u);
    EXPECT_EQ(second[held.path()].status, "in use");
    EXPECT_EQ(second[silent.path()].status, "no answer");

    // Each chip heard one frame, the 4-byte connection test, once: no upload, no burn.
    std::ifstream in(log);
    const std::string heard((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(countOf(heard, " rx "), 2u) << heard;
    EXPECT_EQ(countOf(heard, " rx 55 09 4C AA"), 2u) << heard;
    for (const auto& chip : {"chip 0: ", "chip 1: "}) EXPECT_EQ(countOf(heard, chip), 2u) << heard;  // rx and tx
    EXPECT_EQ(held.received(), ustest::Bytes{});
    EXPECT_EQ(silent.received(), (ustest::Bytes{0x55, 0x09, 0x4C, 0xAA, 0x55, 0x09, 0x4C, 0xAA}));  // two scans
    termios silentAfter{};
    tcgetattr(silent.slave(), &silentAfter);
    expectSameSettings(silentAfter, silentBefore);
}

// UltraSound::probe's answers, in this process: a port that cannot be taken is
// refused before any byte goes out, a silent chip once the time-out is over, and the
// probe prints nothing.
TEST(Probe, SaysWhyNoChipAnswered) {
    ussim::SimChip chip, silentChip;
    silentChip.inject(*ussim::parseFault("silent:100000"));
    HeldTerminal held;
    struct Case {
        const char* name;
        std::string device;
        std::optional<UltraSoundErrorCode> code;  // nothing: a chip answered
        int systemError;
        double atLeastS;
    };
    const Case cases[] = {
        {"a chip", chip.path(), std::nullopt, 0, 0},
        {"a silent chip", silentChip.path(), UltraSoundErrorCode::NoAnswer, 0, 0.2},
        {"missing", "/nonexistent/ttyUSB9", UltraSoundErrorCode::OpenFailed, ENOENT, 0},
        {"not a terminal", "/dev/null", UltraSoundErrorCode::NotASerialPort, 0, 0},
        {"held by another program", held.path(), UltraSoundErrorCode::InUse, 0, 0},
        {"no name", "", UltraSoundErrorCode::NoDevice, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UltraSoundError e;
        ustest::StdoutCapture out;
        const auto start = Clock::now();
        const bool answered = UltraSound::probe(c.device, 200ms, &e);
        const double took = secondsSince(start);
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(answered, !c.code.has_value());
        EXPECT_GE(took, c.atLeastS - 0.01);
        EXPECT_LT(took, c.atLeastS + 2.0);
        if (!c.code) continue;
        EXPECT_EQ(e.code, *c.code) << e.message;
        EXPECT_EQ(e.device, c.device);
        if (c.systemError) {
            EXPECT_EQ(e.systemError, c.systemError);
        }
        EXPECT_NE(e.message.find(c.device), std::string::npos) << e.message;
    }
    EXPECT_EQ(held.received(), ustest::Bytes{});
    for (const ussim::SimChip* heard : {&chip, &silentChip}) {
        const auto frames = heard->frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].bytes, (ustest::Bytes{0x55, 0x09, 0x4C, 0xAA}));
    }
}

// The link asks a USB adapter's driver for low latency; a probe, which only passes
// by, puts the flag back as it found it, and the port's exclusive flag too.
TEST(Probe, LeavesTheLowLatencyFlagAsFound) {
    ussim::SimChip chip;
    ustest::pretendSerialDriver(chip.path());
    const bool answered = UltraSound::probe(chip.path(), 100ms);
    ustest::pretendSerialDriver("");
    EXPECT_TRUE(answered);
    std::vector<int> sets;
    unsigned long lastExclusive = 0;
    for (const auto& call : ustest::ioctlCalls(chip.path())) {
        if (call.request == TIOCSSERIAL) sets.push_back(call.serialFlags);
        if (call.request == TIOCEXCL || call.request == TIOCNXCL) lastExclusive = call.request;
    }
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_NE(sets[0] & ASYNC_LOW_LATENCY, 0);
    EXPECT_EQ(sets[1] & ASYNC_LOW_LATENCY, 0);
    EXPECT_EQ(lastExclusive, static_cast<unsigned long>(TIOCNXCL));
}

TEST(Tool, ScanOfNoPortsSaysSoAndExits1) {
    TempDir dir;
    const auto r = tool({"scan", "--ports", dir.file("none") + "*"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("no serial ports"), std::string::npos) << r.err;
}

TEST(Tool, ASecondProgramOnAPortInUseIsRefusedAndTheFirstMeasuresOn) {
    SimProcess sim({});
    const std::string dev = sim.path(0);
    ToolProcess first({"measure", "-d", dev, "--follow", "-i", "20", "--format", "csv", "-q"});
    ASSERT_TRUE(first.waitForOut(",ok,", 2, 20s)) << first.err();

    // With or without --timeout, quiet or verbose: the reason once, and exit 1.
    for (const std::vector<std::string>& extra :
         std::vector<std::vector<std::string>>{{}, {"-q"}, {"-v"}, {"--timeout", "2"}}) {
        std::vector<std::string> args = {"measure", "-d", dev, "-c", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto start = Clock::now();
        const auto second = tool(args);
        EXPECT_LT(secondsSince(start), 3.0);  // "in use" is known at once, not after a bring-up
        EXPECT_EQ(second.exitStatus, 1) << second.err;
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(countOf(second.err, dev + " is in use by another program"), 1u) << second.err;
    }

    // The first went on undisturbed: more readings, every one of them good.
    const std::size_t before = countOf(first.out(), "\n");
    ASSERT_TRUE(first.waitForOut("\n", before + 5, 20s)) << first.err();
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(), 0);
    const auto rows = lines(first.out());
    ASSERT_GT(rows.size(), 1u);
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(split(rows[i], ',').at(3), "ok") << rows[i];

    // Once the first has let go, the port is free again.
    const auto third = tool({"measure", "-d", dev, "-c", "1", "-q"});
    EXPECT_EQ(third.exitStatus, 0) << third.err;
    EXPECT_NE(third.out.find(" ok"), std::string::npos) << third.out;
}

TEST(Tool, FollowWaitsForAnUnpluggedAdapterAndMeasuresOn) {
    Link link("");
    // The adapter goes after 10 readings and is back 2 s later on another terminal,
    // behind the same link.
    SimProcess sim({"--link", link.path(), "--fault", "unplug:2,code=5,skip=10"});
    ToolProcess t({"measure", "-d", link.path(), "--follow", "-i", "20", "--format", "csv", "-q"});
    ASSERT_TRUE(t.waitForErr("line lost: " + link.path() + "; waiting for it to come back", 30s)) << t.err();
    const auto lostAt = Clock::now();
    // As udev takes an unplugged adapter's link away: the old terminal's number may be
    // handed to another program's terminal meanwhile. The simulator makes it anew.
    link.remove();
    const std::size_t rowsAtLoss = lines(t.out()).size();
    ASSERT_TRUE(t.waitFor(
        [&](const std::string& o, const std::string&) {
            const auto rows = lines(o);
            return rows.size() > rowsAtLoss + 3 && rows.back().find(",ok,") != std::string::npos;
        },
        30s))
        << t.out() << t.err();
    EXPECT_GE(secondsSince(lostAt), 2.0 - 0.3);  // nothing read while it was out
    t.signal(SIGINT);
    EXPECT_EQ(t.wait(), 0);

    EXPECT_EQ(countOf(t.err(), "line lost"), 1u) << t.err();
    const auto rows = lines(t.out());
    std::size_t lost = 0, okAfter = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::string status = split(rows[i], ',').at(3);
        if (status == "line lost") {
            ++lost;
        } else {
            EXPECT_EQ(status, "ok") << rows[i];
            okAfter += lost > 0;
        }
    }
    EXPECT_EQ(lost, 1u);  // one row marks the gap
    EXPECT_GE(okAfter, 3u);
}

// Seconds of the day of a row's "time", "2026-12-22T17:40:05.030Z".
double secondsOfDay(const std::string& iso) {
    return std::stoi(iso.substr(11, 2)) * 3600.0 + std::stoi(iso.substr(14, 2)) * 60.0 + std::stod(iso.substr(17, 6));
}

// In a group the other sensors measure on, every cycle, while one adapter is away,
// and it comes back by itself. While it is away its link leads to a chip that never
// answers, so each attempt takes the whole bring-up time-out: a reconnection that
// held up the cycle would leave a gap of seconds between rows. Both ways of bringing
// a group up.
TEST(Tool, GroupFollowMeasuresOnWhileOneSensorIsUnplugged) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
    };
    const Case cases[] = {{"side by side, --timeout 2", {"--timeout", "2"}}, {"one after another", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link0(""), link1("");
        SimProcess silent({"--fault", "silent:1000000,always"});
        SimProcess sim(
            {"-n", "2", "--link", link0.path(), "--link", link1.path(), "--fault", "1/unplug:3,code=5,skip=10"});
        std::vector<std::string> args = {"group",    "-s",     "0:" + link0.path(), "-s",    "1:" + link1.path(),
                                         "--follow", "-i",     "20",                "--format", "json",
                                         "-q"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ToolProcess t(args);
        ASSERT_TRUE(t.waitForErr("line lost: " + link1.path() + "; waiting for it to come back", 30s)) << t.err();
        // The simulator took its link away at the unplug and moves it back at the return.
        link1.remove();
        ASSERT_EQ(symlink(silent.path(0).c_str(), link1.path().c_str()), 0);
        ASSERT_TRUE(t.waitFor(
            [&](const std::string& o, const std::string& e) {
                const auto rows = lines(o);
                return e.find("line back: " + link1.path()) != std::string::npos && !rows.empty() &&
                       nlohmann::json::parse(rows.back()).at("sensors")[1].at("status") == "ok";
            },
            40s))
            << t.err();
        t.signal(SIGINT);
        EXPECT_EQ(t.wait(), 0);

        EXPECT_EQ(countOf(t.err(), "line lost"), 1u) << t.err();
        std::size_t whileLost = 0;
        double longestGap = 0, lastTime = -1, lostFrom = -1, lostUntil = -1;
        std::string phase = "before";
        for (const auto& row : lines(t.out())) {
            const auto j = nlohmann::json::parse(row);
            const auto s = j.at("sensors");
            const double time = secondsOfDay(j.at("time"));
            EXPECT_EQ(s[0].at("status"), "ok") << row;
            const std::string s1 = s[1].at("status");
            if (s1 == "line lost") {
                EXPECT_NE(phase, "after") << row;  // one outage, told once
                if (phase == "lost") longestGap = std::max(longestGap, time - lastTime);
                else lostFrom = time;
                phase = "lost";
                ++whileLost;
            } else {
                EXPECT_EQ(s1, "ok") << row;
                if (phase == "lost") {
                    phase = "after";
                    lostUntil = time;
                }
            }
            lastTime = time;
        }
        EXPECT_EQ(phase, "after");
        EXPECT_GE(lostUntil - lostFrom, 3.0 - 0.3);  // the unplug's length: it was really away
        EXPECT_GE(whileLost, 20u);                   // about one row every 20 ms and a cycle
        EXPECT_LT(longestGap, 1.0) << "the cycle waited for a reconnection attempt";
    }
}

// Without --follow a group does not bring a lost member back, whichever way it was
// brought up: the chip returns after half a second, and the member stays lost.
TEST(Tool, GroupWithoutFollowLeavesALostLineLost) {
    for (const bool timeout : {true, false}) {
        SCOPED_TRACE(timeout ? "--timeout" : "one after another");
        Link link0(""), link1("");
        SimProcess sim(
            // After the bring-up's read of the chip's result and two readings.
            {"-n", "2", "--link", link0.path(), "--link", link1.path(), "--fault", "1/unplug:0.5,code=5,skip=3"});
        std::vector<std::string> args = {"group", "-s", "0:" + link0.path(), "-s", "1:" + link1.path(), "-c", "25",
                                         "-i", "100", "--format", "csv"};
        if (timeout) args.insert(args.end(), {"--timeout", "5"});
        const auto r = tool(args);
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        const auto rows = lines(r.out);
        ASSERT_EQ(rows.size(), 26u) << r.out;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const auto f = split(rows[i], ',');
            ASSERT_EQ(f.size(), 11u) << rows[i];
            EXPECT_EQ(f[4], "ok") << rows[i];
            EXPECT_EQ(f[9], i <= 2 ? "ok" : "line lost") << rows[i];
        }
        EXPECT_EQ(r.err.find("reconnecting"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("line back"), std::string::npos) << r.err;
    }
}

// Every line lost for good, of one sensor or of a whole group: each told once, the
// gap marked by one row, then no rows and no spinning until Ctrl-C.
TEST(Tool, FollowAfterAHangUpSaysSoOnceAndIdles) {
    for (const bool group : {false, true}) {
        SCOPED_TRACE(group ? "group" : "measure");
        const std::size_t n = group ? 2 : 1;
        SimProcess sim({"-n", std::to_string(n), "--fault", "hangup,code=5,skip=5"});
        std::vector<std::unique_ptr<Link>> links;
        std::vector<std::string> args = {group ? "group" : "measure", "--follow", "-i", "0", "--format", "csv", "-q"};
        for (std::size_t i = 0; i < n; ++i) {
            links.push_back(std::make_unique<Link>(sim.path(i)));
            if (group) args.insert(args.end(), {"-s", std::to_string(i) + ":" + links[i]->path()});
            else args.insert(args.end(), {"-d", links[i]->path()});
        }
        ToolProcess t(args);
        // Told on standard error, and the rows that mark the gap written (they may follow the
        // lines by a moment, more so under emulation). A group's members may go a cycle
        // apart: a member whose result was confirmed asked the chip once more.
        ASSERT_TRUE(t.waitFor(
            [&](const std::string& o, const std::string& e) {
                return countOf(e, "line lost: ") == n && countOf(o, ",line lost,") == n;
            },
            30s))
            << t.err();
        for (auto& link : links) link->remove();  // the adapters stay away

        const std::size_t rowsBefore = lines(t.out()).size();
        const double cpuBefore = t.cpuSeconds();
        const auto start = Clock::now();
        std::this_thread::sleep_for(3s);  // a window to measure over, not a wait for anything
        const double cpu = t.cpuSeconds() - cpuBefore;
        const double wall = secondsSince(start);
        EXPECT_LT(cpu, 0.25 * wall) << cpu << " s of CPU in " << wall << " s";  // a spin would take all of it
        EXPECT_EQ(lines(t.out()).size(), rowsBefore) << t.out();

        t.signal(SIGINT);
        const auto stopAt = Clock::now();
        EXPECT_EQ(t.wait(), 0);  // it measured before the lines went
        EXPECT_LT(secondsSince(stopAt), 5.0);
        EXPECT_EQ(countOf(t.err(), "line lost"), n) << t.err();
        std::size_t gapRows = 0;
        for (const auto& row : lines(t.out())) gapRows += row.find(",line lost,") != std::string::npos;
        EXPECT_GE(gapRows, 1u) << t.out();
        EXPECT_LE(gapRows, n) << t.out();  // one row a cycle in which members went
        EXPECT_EQ(countOf(t.out(), ",line lost,"), n) << t.out();
    }
}

// Runs the tool with its standard error on a terminal; its exit status and what the
// terminal showed.
std::pair<int, std::string> toolOnATerminal(const std::vector<std::string>& args) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {-1, "openpty failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 2);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        close(master);
        execProgram(ULTRASOUND_TOOL, args);
    }
    close(slave);
    std::string err;
    char buf[1024];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

// On a terminal the start of each sensor's bring-up becomes a progress line naming
// its device, also when the group brings its sensors up all at once.
TEST(Tool, ProgressLinesOnATerminal) {
    SimProcess sim({"-n", "2"});
    const auto [status, err] = toolOnATerminal(
        {"group", "-s", "0:" + sim.path(0), "-s", "1:" + sim.path(1), "-c", "1", "--timeout", "5", "-q"});
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("bringing up sensor 1 of 2 on "), std::string::npos) << err;
    EXPECT_NE(err.find("bringing up sensor 2 of 2 on "), std::string::npos) << err;
    for (int i = 0; i < 2; ++i) EXPECT_NE(err.find(" on " + sim.path(i) + " "), std::string::npos) << err;
    EXPECT_EQ(err.find("Test Connection"), std::string::npos) << err;  // -q
}

// A line unplugged during its bring-up is opened again, with a second "dev_name: "
// line for the same device: still one progress line per sensor, each on its own device.
TEST(Tool, ProgressLinesNameEachSensorOnceWhenALineIsReopenedDuringBringUp) {
    Link link0(""), link1("");
    SimProcess sim({"-n", "2", "--link", link0.path(), "--link", link1.path(), "--fault", "0/unplug:1"});
    const auto [status, err] =
        toolOnATerminal({"group", "-s", "0:" + link0.path(), "-s", "1:" + link1.path(), "-c", "1", "-q"});
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(countOf(err, "bringing up sensor "), 2u) << err;
    EXPECT_NE(err.find("bringing up sensor 1 of 2 on " + link0.path() + " "), std::string::npos) << err;
    EXPECT_NE(err.find("bringing up sensor 2 of 2 on " + link1.path() + " "), std::string::npos) << err;
}

TEST(SimCommand, LinksToItsTerminalButNeverReplacesAFile) {
    char dir[] = "/tmp/ultrasound-link-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/ttyTHS1", link = std::string(dir) + "/sensor0";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);

    const auto refused = ustest::runInChild([&] { execProgram(ULTRASOUND_SIM, {"--link", file}); });
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.err.find("not a symlink"), std::string::npos) << refused.err;
    char buf[16] = {};
    f = std::fopen(file.c_str(), "r");
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(buf, "keep");

    {
        SimProcess sim({"--link", link});
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
    }
    EXPECT_NE(access(link.c_str(), F_OK), 0);  // removed at SIGTERM
    unlink(file.c_str());
    rmdir(dir);
}

// Ctrl-C ends a follow between rows, and the exit status still says whether
// anything was measured.
TEST(Tool, CtrlCEndsAFollowCleanly) {
    struct Case {
        std::vector<std::string> sim;
        const char* status;
        int exit;
    };
    for (const Case& c : {Case{{}, ",ok,", 0}, Case{{"--distance", "none"}, ",no echo,", 1}}) {
        SimProcess sim(c.sim);
        ToolProcess t({"measure", "-d", sim.path(0), "--follow", "-i", "20", "--format", "csv", "-q"});
        ASSERT_TRUE(t.waitForOut(c.status, 2, 20s)) << t.err();
        t.signal(SIGINT);
        EXPECT_EQ(t.wait(), c.exit);
        const std::string out = t.out();
        EXPECT_TRUE(out.back() == '\n') << out;  // no half-written row
    }
}

// A terminal as another program finds it: its settings, and whether it is exclusive
// (nothing where an emulator does not know TIOCGEXCL).
struct PortState {
    termios settings{};
    std::optional<bool> exclusive;
};

PortState stateOf(const ustest::RawPort& port) {
    PortState s;
    tcgetattr(port.fd(), &s.settings);
    int on = 0;
    if (ioctl(port.fd(), TIOCGEXCL, &on) == 0) s.exclusive = on != 0;
    return s;
}

void expectSameSettings(const termios& after, const termios& before) {
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
}

// SIGINT or SIGTERM during a bring-up, whether the tool waits for a silent chip or sits
// in the burn's 1 s pause (a fresh chip's, or any with --burn always), with or without
// --timeout: it ends at once with 128 + the signal and one line, and the port is as it
// was, not left raw and exclusive, where no other user could open it.
TEST(Tool, ASignalDuringBringUpEndsItAndLeavesThePortAsFound) {
    enum class Phase { WaitingForChip, Burning };
    struct Case {
        const char* name;
        bool group;  // sensor 0 burning while sensor 1 waits for its silent chip
        bool timeout;
        Phase phase;
        int signal;
        const char* burn;  // --burn, if given
    };
    const Case cases[] = {
        {"measure, waiting", false, false, Phase::WaitingForChip, SIGINT, nullptr},
        {"measure, burning", false, false, Phase::Burning, SIGTERM, nullptr},
        {"measure --burn always, burning", false, false, Phase::Burning, SIGINT, "always"},
        {"measure --timeout, waiting", false, true, Phase::WaitingForChip, SIGTERM, nullptr},
        {"measure --timeout, burning", false, true, Phase::Burning, SIGINT, nullptr},
        {"measure --timeout --burn always, burning", false, true, Phase::Burning, SIGTERM, "always"},
        {"group, waiting", true, false, Phase::WaitingForChip, SIGINT, nullptr},
        {"group, burning and waiting", true, false, Phase::Burning, SIGINT, nullptr},
        {"group --burn always, burning and waiting", true, false, Phase::Burning, SIGTERM, "always"},
        {"group --timeout, waiting", true, true, Phase::WaitingForChip, SIGINT, nullptr},
        {"group --timeout, burning and waiting", true, true, Phase::Burning, SIGTERM, nullptr},
        {"group --timeout --burn always, burning and waiting", true, true, Phase::Burning, SIGINT, "always"},
    };
    const ustest::Bytes burnGo = {0x55, 0x0A, 0x40, 0x69, 0x4C};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In this process, so the test sees each frame as it arrives and signals on cue.
        std::vector<std::unique_ptr<ussim::SimChip>> chips;
        for (int i = 0; i < (c.group ? 2 : 1); ++i) chips.push_back(std::make_unique<ussim::SimChip>());
        ussim::SimChip& cue = *chips.front();
        if (c.phase == Phase::WaitingForChip) cue.inject(*ussim::parseFault("silent:100000"));
        if (c.group) chips.back()->inject(*ussim::parseFault("silent:100000"));
        std::vector<std::unique_ptr<ustest::RawPort>> watchers;  // opened before the tool takes the ports
        std::vector<PortState> before;
        for (const auto& chip : chips) {
            watchers.push_back(std::make_unique<ustest::RawPort>(chip->path(), /*configure=*/false));
            before.push_back(stateOf(*watchers.back()));
        }

        std::vector<std::string> args = {c.group ? "group" : "measure", "-c", "1", "-q"};
        if (c.group) {
            for (std::size_t i = 0; i < chips.size(); ++i)
                args.insert(args.end(), {"-s", std::to_string(i) + ":" + chips[i]->path()});
        } else {
            args.insert(args.end(), {"-d", cue.path()});
        }
        if (c.timeout) args.insert(args.end(), {"--timeout", "60"});
        if (c.burn) args.insert(args.end(), {"--burn", c.burn});
        ToolProcess t(args);
        const bool cued = cue.waitFor(
            [&](const std::vector<ussim::LogEntry>& log) {
                std::size_t tests = 0;
                for (const auto& e : log) {
                    if (e.kind != ussim::LogEntry::Kind::Frame) continue;
                    if (e.bytes == burnGo) return true;
                    tests += e.code == 9;
                }
                return c.phase == Phase::WaitingForChip && tests >= 2;
            },
            20'000 * ustest::kMs);
        ASSERT_TRUE(cued) << t.err();
        t.signal(c.signal);
        const auto signalled = Clock::now();
        const bool ended = t.waitForExit(10s);
        const double took = secondsSince(signalled);
        ASSERT_TRUE(ended) << "still running 10 s after the signal";  // and killed
        EXPECT_EQ(t.wait(), 128 + c.signal) << t.err();
        // Well short of what is left of the burn's pause, let alone a wait for ever.
        EXPECT_LT(took, 0.7);
        EXPECT_EQ(t.out(), "");
        EXPECT_EQ(lines(t.err()).size(), 1u) << t.err();
        EXPECT_NE(t.err().find("cancelled"), std::string::npos) << t.err();
        for (std::size_t i = 0; i < chips.size(); ++i) {
            SCOPED_TRACE("port " + std::to_string(i));
            const PortState after = stateOf(*watchers[i]);
            expectSameSettings(after.settings, before[i].settings);
            EXPECT_EQ(before[i].exclusive.value_or(false), false);
            EXPECT_EQ(after.exclusive.value_or(false), false);
        }
    }
}

// A reader of the rows that goes away after the first (| head -1) ends a follow with
// 0 and the ports as they were found: a death by SIGPIPE would leave them raw and
// exclusive, where no other user could open them. The demo's chips are its own.
TEST(Tool, AReaderThatGoesAwayEndsAFollowWithThePortsAsFound) {
    struct Case {
        const char* command;
        int chips;
    };
    for (const Case& c : {Case{"measure", 1}, Case{"group", 2}, Case{"demo", 0}}) {
        SCOPED_TRACE(c.command);
        std::vector<std::unique_ptr<ussim::SimChip>> chips;
        std::vector<std::unique_ptr<ustest::RawPort>> watchers;  // opened before the tool takes the ports
        std::vector<PortState> before;
        for (int i = 0; i < c.chips; ++i) {
            chips.push_back(std::make_unique<ussim::SimChip>());
            watchers.push_back(std::make_unique<ustest::RawPort>(chips.back()->path(), /*configure=*/false));
            before.push_back(stateOf(*watchers.back()));
        }
        std::vector<std::string> args = {c.command};
        if (std::string(c.command) == "measure") args.insert(args.end(), {"-d", chips[0]->path()});
        for (std::size_t i = 0; std::string(c.command) == "group" && i < chips.size(); ++i)
            args.insert(args.end(), {"-s", std::to_string(i) + ":" + chips[i]->path()});
        if (std::string(c.command) != "demo") args.insert(args.end(), {"--follow", "-i", "20", "--timeout", "10", "-q"});

        ToolProcess t(args, /*outLines=*/1);
        ASSERT_TRUE(t.waitForExit(30s)) << "still running 30 s on: " << t.err();  // and killed
        EXPECT_EQ(t.wait(), 0) << t.err();
        EXPECT_EQ(t.err(), "");
        EXPECT_FALSE(lines(t.out()).empty());
        for (std::size_t i = 0; i < chips.size(); ++i) {
            SCOPED_TRACE("port " + std::to_string(i));
            const PortState after = stateOf(*watchers[i]);
            expectSameSettings(after.settings, before[i].settings);
            EXPECT_EQ(after.exclusive.value_or(false), false);
        }
    }
}

// A chip that keeps its EEPROM over a power cycle is burned by the first run only:
// the second finds its settings there and is up without the burn's 1 s pause.
TEST(Tool, MeasureBurnsAChipOnceAcrossAPowerCycle) {
    TempDir dir;
    const std::string eeprom = dir.file("eeprom"), link = dir.file("sensor");
    for (std::size_t run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const std::string log = dir.file("sim" + std::to_string(run) + ".log");
        ustest::ChildResult r;
        double took = 0;
        {
            VerboseSim sim(log, noJitter({"--eeprom-file", eeprom, "--link", link}));  // powered up
            const auto start = Clock::now();
            r = tool({"measure", "-d", link, "-c", "1", "--timeout", "5", "--format", "json", "-q"});
            took = secondsSince(start);
        }  // and off again
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        const auto rows = lines(r.out);
        ASSERT_EQ(rows.size(), 1u) << r.out;
        const auto j = nlohmann::json::parse(rows[0]);
        EXPECT_EQ(j.at("status"), "ok");
        EXPECT_NEAR(j.at("distance").get<double>(), kDefaultScene, 1e-6);
        EXPECT_EQ(burnsIn(log), run == 0 ? 1u : 0u);
        if (run == 1) {
            EXPECT_LT(took, 1.0);  // generous: the burn's pause alone is 1 s
        }
    }
}

// --burn reaches each way the tool brings sensors up: on chips that hold their
// settings already, if-changed (the default) burns none of them and always each.
TEST(Tool, BurnOptionReachesEveryBringUp) {
    TempDir dir;
    const std::vector<std::string> chips = {"-n", "2", "--eeprom-file", dir.file("eeprom0"), "--eeprom-file",
                                            dir.file("eeprom1")};
    {
        SimProcess fresh(chips);
        const auto r = tool({"group", "-s", "0:" + fresh.path(0), "-s", "1:" + fresh.path(1), "-c", "1", "--timeout",
                             "5", "-q"});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
    }
    struct Case {
        const char* name;
        bool group, timeout;
        const char* burn;  // --burn, if given
        std::size_t burns;
    };
    const Case cases[] = {
        {"measure", false, false, nullptr, 0},
        {"measure --burn if-changed", false, false, "if-changed", 0},
        {"measure --burn always", false, false, "always", 1},
        {"group, one after another", true, false, "if-changed", 0},
        {"group, one after another, --burn always", true, false, "always", 2},
        {"group --timeout, side by side", true, true, nullptr, 0},
        {"group --timeout, side by side, --burn always", true, true, "always", 2},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string log = dir.file("sim" + std::to_string(i) + ".log");
        ustest::ChildResult r;
        {
            VerboseSim sim(log, chips);
            std::vector<std::string> args = {c.group ? "group" : "measure", "-c", "1", "--format", "csv", "-q"};
            if (c.group) args.insert(args.end(), {"-s", "0:" + sim.path(0), "-s", "1:" + sim.path(1)});
            else args.insert(args.end(), {"-d", sim.path(0)});
            if (c.timeout) args.insert(args.end(), {"--timeout", "5"});
            if (c.burn) args.insert(args.end(), {"--burn", c.burn});
            r = tool(args);
        }
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        const auto rows = lines(r.out);
        ASSERT_EQ(rows.size(), 2u) << r.out;
        EXPECT_EQ(countOf(rows[1], ",ok,"), c.group ? 2u : 1u) << rows[1];
        EXPECT_EQ(burnsIn(log), c.burns);
    }
}

// A --follow reconnection is a bring-up too: a chip back from an unplug still holds
// what was burned, so if-changed burns it once in all and always at each bring-up.
TEST(Tool, FollowReconnectsWithTheBurnAsked) {
    struct Case {
        const char* command;
        const char* burn;
        std::size_t burns;
    };
    // A group's reconnections run in the background, brought up with the group's options.
    const Case cases[] = {{"measure", "if-changed", 1}, {"measure", "always", 2},
                          {"group --timeout", "if-changed", 1}, {"group --timeout", "always", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " --burn " + c.burn);
        TempDir dir;
        const std::string link = dir.file("sensor"), log = dir.file("sim.log");
        {
            VerboseSim sim(log, {"--link", link, "--fault", "unplug:1,code=5,skip=3"});
            std::vector<std::string> args = {"--follow", "-i", "20", "--burn", c.burn, "--format", "csv", "-q"};
            if (std::string(c.command) == "measure") args.insert(args.begin(), {"measure", "-d", link});
            else args.insert(args.begin(), {"group", "-s", "0:" + link, "--timeout", "5"});
            ToolProcess t(args);
            ASSERT_TRUE(t.waitForErr("line back: " + link, 30s)) << t.err();
            const std::size_t rowsBack = lines(t.out()).size();
            ASSERT_TRUE(t.waitFor(
                [&](const std::string& o, const std::string&) {
                    const auto rows = lines(o);
                    return rows.size() > rowsBack && rows.back().find(",ok,") != std::string::npos;
                },
                30s))
                << t.out();
            t.signal(SIGINT);
            EXPECT_EQ(t.wait(), 0);
        }
        EXPECT_EQ(burnsIn(log), c.burns);
    }
}

TEST(Tool, DemoRunsAndSummarises) {
    const auto r = tool({"demo", "--sensors", "2", "--seconds", "1"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("summary: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sensor 1: "), std::string::npos);
    EXPECT_EQ(r.out.find("Test Connection"), std::string::npos);
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos);  // plain lines when piped
}

}  // namespace
