// The ultrasound tool against ultrasound-sim, both as separate processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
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
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "SimProcess.h"
#include "support.h"

using ustest::lines;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Replaces this process with `program` and `args`.
[[noreturn]] void execProgram(const char* program, std::vector<std::string> args);

std::vector<std::string> commandFor(const char* program, const std::vector<std::string>& args) {
    return ustest::commandFor(ULTRASOUND_EMULATOR, program, args);
}

// As many chips as ultrasound-sim's "-n" asks for.
std::size_t chipsIn(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-n") return std::stoul(args[i + 1]);
    return 1;
}

// ultrasound-sim as a child process.
struct SimProcess : ussim::SimProcess {
    explicit SimProcess(const std::vector<std::string>& args)
        : ussim::SimProcess(commandFor(ULTRASOUND_SIM, args), chipsIn(args)) {}
};

void execProgram(const char* program, std::vector<std::string> args) {
    std::vector<std::string> words = commandFor(program, args);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

ustest::ChildResult tool(std::vector<std::string> args) {
    return ustest::runInChild([&] { execProgram(ULTRASOUND_TOOL, args); });
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string f; std::getline(ss, f, sep);) out.push_back(f);
    if (!s.empty() && s.back() == sep) out.push_back("");
    return out;
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The tool running alongside the test: its output collected as it comes, so the
// test can wait for a line, signal it, and read its CPU time while it runs.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string>& args) {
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
            }
        }
        std::lock_guard lock(mu_);
        closed_ = true;
        changed_.notify_all();
    }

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

constexpr double kOneMetre = ustest::reportedMetres(5831);
// What a chip with nothing in reach answers: the largest time of flight.
constexpr double kNothingInReach = ustest::reportedMetres(0xFFFF);
constexpr double kSpeedAt0C = 331.3;
constexpr double kSpeedPerC = 0.606;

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
        EXPECT_NEAR(std::stod(f[2]), kOneMetre, 1e-6);
        EXPECT_EQ(f[3], "ok");
        EXPECT_EQ(f[4], "true");
    }
    // The library's own lines went to standard error, not into the data.
    EXPECT_EQ(r.out.find("Test Connection"), std::string::npos);
    EXPECT_NE(r.err.find("Test Connection"), std::string::npos);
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
        EXPECT_NEAR(j.at("distance").get<double>(), at343 * 331.3 / 343, 1e-6);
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
        SimProcess sim({"-n", "2"});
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
        const double expected = kOneMetre * (kSpeedAt0C + kSpeedPerC * c.celsius) / 343.0;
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
        EXPECT_NEAR(s[0].at("distance").get<double>(), kOneMetre, 1e-6);
        EXPECT_EQ(s[1].at("position"), 2);
        EXPECT_FALSE(s[1].at("valid").get<bool>());
        EXPECT_EQ(s[1].at("status"), "no reply");
        EXPECT_TRUE(s[1].at("distance").is_null());
    }
}

TEST(Tool, GroupCsvMarksAPreset2Fallback) {
    SimProcess sim({"-n", "2", "--distance", "none", "--distance2", "1.0"});
    const auto r = tool({"group", "-s", "0:" + sim.path(0), "-s", "1:" + sim.path(1), "--format", "csv", "-q"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "time,s0_distance_m,s0_status,s0_valid,s1_distance_m,s1_status,s1_valid");
    const auto f = split(rows[1], ',');
    ASSERT_EQ(f.size(), 7u);
    EXPECT_NEAR(std::stod(f[1]), kOneMetre, 1e-6);
    EXPECT_EQ(f[2], "ok");
    EXPECT_EQ(f[3], "true");
    EXPECT_EQ(f[6], "true");
}

// One cause per status, each seen in every format with its exit status: only "ok"
// is valid, and a run with no valid reading exits 1.
struct StatusCase {
    const char* name;
    std::vector<std::string> sim;
    const char* word;
    std::optional<double> distance;  // the distance shown, if any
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
                const std::string tail = "  position 0  " + std::string(c.word);
                if (c.distance) {
                    const auto m = row.find(" m ");
                    ASSERT_NE(m, std::string::npos);
                    EXPECT_EQ(row.substr(m + 3), c.word);
                    EXPECT_NEAR(std::stod(row.substr(row.rfind("  ", m) + 2)), *c.distance, 1e-4);
                } else {
                    EXPECT_TRUE(row.ends_with(tail));
                }
            } else if (std::string(format) == "csv") {
                const auto f = split(row, ',');
                ASSERT_EQ(f.size(), 5u);
                if (c.distance) {
                    EXPECT_NEAR(std::stod(f[2]), *c.distance, 1e-6);
                } else {
                    EXPECT_EQ(f[2], "");
                }
                EXPECT_EQ(f[3], c.word);
                EXPECT_EQ(f[4], ok ? "true" : "false");
            } else {
                const auto j = nlohmann::json::parse(row);
                if (c.distance) {
                    EXPECT_NEAR(j.at("distance").get<double>(), *c.distance, 1e-6);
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
    testing::Values(StatusCase{"Good", {}, "ok", kOneMetre},
                    // Nothing in reach: a reply with a distance that is not valid.
                    StatusCase{"OutOfRange", {"--distance", "none"}, "out of range", kNothingInReach},
                    StatusCase{"NoReply", {"--fault", "noreply,code=5,always"}, "no reply", std::nullopt},
                    // A flipped bit of the time of flight would be a wrong distance, 4 cm off.
                    StatusCase{"BadReply", {"--fault", "corrupt:0x01@1,code=5,always"}, "bad reply", std::nullopt},
                    StatusCase{"LineLost", {"--fault", "hangup,code=5"}, "line lost", std::nullopt}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// Late, split, stray and flipped bytes on the line: whatever the tool reports, a
// reading it calls valid is the scene's distance.
class ToolOnAFaultyLine : public testing::TestWithParam<const char*> {};

TEST_P(ToolOnAFaultyLine, ReportsNoWrongValidDistance) {
    SimProcess sim({"--fault", GetParam()});
    const auto r = tool({"measure", "-d", sim.path(0), "-c", "8", "-i", "0", "--format", "json", "-q"});
    ASSERT_NE(r.exitStatus, -1) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 8u) << r.out << r.err;
    for (const auto& row : rows) {
        const auto j = nlohmann::json::parse(row);
        EXPECT_EQ(j.at("valid").get<bool>(), j.at("status") == "ok") << row;
        if (j.at("valid").get<bool>()) {
            EXPECT_NEAR(j.at("distance").get<double>(), kOneMetre, 1e-6) << row;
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
                    "--fault", "3/hangup,code=5"});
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
        // The first reading is good, the rest get no reply: still measured.
        {{"--fault", "noreply,code=5,always,skip=1"}, 0},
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

TEST(Tool, BadArgumentsExit2WithOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"measure", "--format", "xml"},
        {"measure", "--count", "0"},
        {"measure", "--count", "2", "--follow"},
        {"measure", "-d", "/dev/a", "--burn", "never"},
        {"measure", "-d", "/dev/a", "--burn", ""},
        {"group", "--sensor", "0:/dev/a", "--burn", "Always"},
        {"measure", "--device", ""},
        {"measure", "--device", "", "--timeout", "1"},
        {"measure", "-d", "/dev/a", "--timeout", "0"},
        {"measure", "-d", "/dev/a", "--timeout", "-1"},
        {"measure", "-d", "/dev/a", "--timeout", "soon"},
        {"measure", "--position", "1", "--timeout", "1"},  // no device of its own to time out on
        {"group"},
        {"group", "--sensor", "x"},
        {"group", "--sensor", "0:"},
        {"group", "--sensor", "0:/dev/a", "--sensor", "1"},
        {"group", "--sensor", "2", "--timeout", "1"},
        {"nosuch"},
        {},
    };
    for (const auto& args : cases) {
        const auto r = tool(args);
        std::string joined;
        for (const auto& a : args) joined += "'" + a + "' ";
        EXPECT_EQ(r.exitStatus, 2) << joined;
        EXPECT_EQ(lines(r.err).size(), 1u) << joined << "\n" << r.err;
        EXPECT_EQ(r.out, "") << joined;
    }
    const auto help = tool({"group", "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("--sensor"), std::string::npos);
    EXPECT_NE(help.out.find("--timeout"), std::string::npos);
    EXPECT_NE(help.out.find("--burn"), std::string::npos);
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

TEST(Tool, ASecondProgramOnAPortInUseIsRefusedAndTheFirstMeasuresOn) {
    SimProcess sim({});
    const std::string dev = sim.path(0);
    ToolProcess first({"measure", "-d", dev, "--follow", "-i", "20", "--format", "csv", "-q"});
    ASSERT_TRUE(first.waitForOut(",ok,", 2, 20s)) << first.err();

    // Without --timeout the fatal path of the library; with it, a reason and exit 1.
    struct Case {
        std::vector<std::string> extra;
        int exit;
    };
    for (const Case& c : {Case{{}, 255}, Case{{"-q"}, 255}, Case{{"--timeout", "2"}, 1}}) {
        std::vector<std::string> args = {"measure", "-d", dev, "-c", "1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto start = Clock::now();
        const auto second = tool(args);
        EXPECT_LT(secondsSince(start), 3.0);  // "in use" is known at once, not after a bring-up
        EXPECT_EQ(second.exitStatus, c.exit) << second.err;
        EXPECT_EQ(second.out, "");
        const std::string line = c.exit == 255 ? "[ERROR] open serial error: " + dev + " is in use by another program"
                                               : dev + " is in use by another program";
        EXPECT_NE(second.err.find(line), std::string::npos) << second.err;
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
            {"-n", "2", "--link", link0.path(), "--link", link1.path(), "--fault", "1/unplug:0.5,code=5,skip=2"});
        std::vector<std::string> args = {"group", "-s", "0:" + link0.path(), "-s", "1:" + link1.path(), "-c", "25",
                                         "-i", "100", "--format", "csv"};
        if (timeout) args.insert(args.end(), {"--timeout", "5"});
        const auto r = tool(args);
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        const auto rows = lines(r.out);
        ASSERT_EQ(rows.size(), 26u) << r.out;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const auto f = split(rows[i], ',');
            ASSERT_EQ(f.size(), 7u) << rows[i];
            EXPECT_EQ(f[2], "ok") << rows[i];
            EXPECT_EQ(f[5], i <= 2 ? "ok" : "line lost") << rows[i];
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
        // Told on standard error, and the row that marks the gap written (it may follow the
        // lines by a moment, more so under emulation).
        ASSERT_TRUE(t.waitFor(
            [&](const std::string& o, const std::string& e) {
                return countOf(e, "line lost: ") == n && countOf(o, "line lost") >= 1;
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
        EXPECT_EQ(gapRows, 1u) << t.out();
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
    for (const Case& c : {Case{{}, ",ok,", 0}, Case{{"--distance", "none"}, ",out of range,", 1}}) {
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
            VerboseSim sim(log, {"--eeprom-file", eeprom, "--link", link});  // powered up
            const auto start = Clock::now();
            r = tool({"measure", "-d", link, "-c", "1", "--timeout", "5", "--format", "json", "-q"});
            took = secondsSince(start);
        }  // and off again
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        const auto rows = lines(r.out);
        ASSERT_EQ(rows.size(), 1u) << r.out;
        const auto j = nlohmann::json::parse(rows[0]);
        EXPECT_EQ(j.at("status"), "ok");
        EXPECT_NEAR(j.at("distance").get<double>(), kOneMetre, 1e-6);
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
