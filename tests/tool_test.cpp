// The ultrasound tool against ultrasound-sim, both as separate processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "SimProcess.h"
#include "support.h"

using ustest::lines;

namespace {

// Replaces this process with `program` and `args`.
[[noreturn]] void execProgram(const char* program, std::vector<std::string> args);

// The command that runs a target program, under the emulator when cross-built.
std::vector<std::string> commandFor(const char* program, const std::vector<std::string>& args) {
    std::vector<std::string> words;
#ifdef ULTRASOUND_EMULATOR
    std::stringstream emulator(ULTRASOUND_EMULATOR);
    for (std::string w; emulator >> w;) words.push_back(w);
#endif
    words.emplace_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// ultrasound-sim as a child process, with as many chips as "-n" asks for.
struct SimProcess : ussim::SimProcess {
    explicit SimProcess(const std::vector<std::string>& args)
        : ussim::SimProcess(commandFor(ULTRASOUND_SIM, args), chipsIn(args)) {}
    static std::size_t chipsIn(const std::vector<std::string>& args) {
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "-n") return std::stoul(args[i + 1]);
        return 1;
    }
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

constexpr double kOneMetre = ustest::reportedMetres(5831);

TEST(Tool, MeasureCsvHasAHeaderAndOneRowPerReading) {
    SimProcess sim({});
    const auto r = tool({"measure", "--device", sim.path(0), "--count", "3", "--interval", "10", "--format", "csv"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    EXPECT_EQ(rows[0], "time,position,distance_m,valid");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto f = split(rows[i], ',');
        ASSERT_EQ(f.size(), 4u) << rows[i];
        EXPECT_EQ(f[1], "0");
        EXPECT_NEAR(std::stod(f[2]), kOneMetre, 1e-6);
        EXPECT_EQ(f[3], "true");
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
        EXPECT_NEAR(j.at("distance").get<double>(), at343 * 331.3 / 343, 1e-6);
        EXPECT_TRUE(j.at("time").is_string());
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
        EXPECT_NEAR(s[0].at("distance").get<double>(), kOneMetre, 1e-6);
        EXPECT_EQ(s[1].at("position"), 2);
        EXPECT_FALSE(s[1].at("valid").get<bool>());
        EXPECT_TRUE(s[1].at("distance").is_null());
    }
}

TEST(Tool, GroupCsvMarksAPreset2Fallback) {
    SimProcess sim({"-n", "2", "--distance", "none", "--distance2", "1.0"});
    const auto r = tool({"group", "-s", "0:" + sim.path(0), "-s", "1:" + sim.path(1), "--format", "csv", "-q"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "time,s0_distance_m,s0_valid,s1_distance_m,s1_valid");
    const auto f = split(rows[1], ',');
    ASSERT_EQ(f.size(), 5u);
    EXPECT_NEAR(std::stod(f[1]), kOneMetre, 1e-6);
    EXPECT_EQ(f[2], "true");
    EXPECT_EQ(f[4], "true");
}

TEST(Tool, BadArgumentsExit2WithOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"measure", "--format", "xml"},
        {"measure", "--count", "0"},
        {"measure", "--count", "2", "--follow"},
        {"group"},
        {"group", "--sensor", "x"},
        {"group", "--sensor", "0:/dev/a", "--sensor", "1"},
        {"nosuch"},
        {},
    };
    for (const auto& args : cases) {
        const auto r = tool(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(r.exitStatus, 2) << joined;
        EXPECT_EQ(lines(r.err).size(), 1u) << joined << "\n" << r.err;
        EXPECT_EQ(r.out, "") << joined;
    }
    const auto help = tool({"group", "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("--sensor"), std::string::npos);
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

TEST(Tool, CtrlCEndsAFollowCleanly) {
    SimProcess sim({});
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execProgram(ULTRASOUND_TOOL, {"measure", "-d", sim.path(0), "--follow", "-i", "20", "--format", "csv", "-q"});
    }
    close(out[1]);
    std::FILE* data = fdopen(out[0], "r");
    char line[256];
    for (int i = 0; i < 3; ++i) ASSERT_NE(std::fgets(line, sizeof line, data), nullptr);  // header + 2 rows
    kill(pid, SIGINT);
    std::string rest;
    while (std::fgets(line, sizeof line, data)) rest += line;
    std::fclose(data);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(rest.empty() || rest.back() == '\n') << rest;  // no half-written row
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
