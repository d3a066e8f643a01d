// How far the ultrasound tool's sensors hear: "no echo" in each format, settings of
// one's own from --settings, and info. The tool and ultrasound-sim run as separate
// processes.
//
// Objects meant to give no echo are far beyond what either preset listens for and what
// the tool waits for, so the reading is "no echo" whether the chip stops listening at
// the end of its listening time or hears anything back before the result is asked.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "SimProcess.h"
#include "support.h"
#include "tool_support.h"
#include "ultrasound/ultrasound.h"

using ustest::lines;
using ustool::countOf;
using ustool::SimProcess;
using ustool::split;
using ustool::tool;
using ustool::Watched;

namespace {

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string w; ss >> w;) out.push_back(w);
    return out;
}

// A file of the test's own, removed with it.
class TempFile {
public:
    explicit TempFile(const std::string& text) {
        char name[] = "/tmp/ultrasound-reach-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp");
        close(fd);
        path_ = name;
        std::ofstream(path_) << text;
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The compiled-in reach at 343 m/s, as the figures of the docs, and the listening
// times they come from; and exactly, for the text's three decimals.
constexpr double kPreset1Reach = 0.702;  // 4.096 ms, every position
constexpr double kLongReach = 2.107;     // preset 2, 12.288 ms: positions 0, 3, 10
constexpr double kShortReach = 1.405;    // preset 2, 8.192 ms: positions 1, 2
constexpr double reachOf(double ms) {
    return 343 * ms / 2000;
}
constexpr double kMillimetre = 1e-3;

// Byte 14 = 0x4A: preset 1 listens 20.48 ms (3.512 m), preset 2 45.056 ms (7.727 m).
constexpr std::uint8_t kLongListening = 0x4A;

// Position 0's own settings with byte 14 = `listening`, one word a byte.
std::vector<std::string> settingsWords(std::uint8_t listening) {
    ultrasound::Settings s = *ultrasound::settingsFor(0);
    s.bytes[ultrasound::Settings::kListeningByte] = listening;
    std::vector<std::string> words;
    char buf[8];
    for (std::size_t i = 0; i < s.bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i % 3 ? "%02X" : "0x%02x", s.bytes[i]);  // either way is taken
        words.push_back(buf);
    }
    return words;
}

// As a person would write them: a comment, eight bytes a line.
std::string settingsText(const std::vector<std::string>& words) {
    std::string text = "# position 0, listening longer\n";
    for (std::size_t i = 0; i < words.size(); ++i)
        text += words[i] + ((i % 8 == 7 || i + 1 == words.size()) ? "\n" : " ");
    return text;
}

// ---- No echo -------------------------------------------------------------------------

struct NoEchoCase {
    const char* name;
    std::vector<std::string> scene;  // ultrasound-sim's scene for every chip
    std::vector<int> positions;      // one: measure; more: a group
    std::vector<std::string> extra;  // more of the tool's options
    std::vector<double> reach;       // each sensor's preset-2 reach, as text shows it
};

void PrintTo(const NoEchoCase& c, std::ostream* os) {
    *os << c.name;
}

class ToolNoEcho : public testing::TestWithParam<NoEchoCase> {};

// Nothing heard is not a distance: no number in any format, and text says how far
// the sensor listened, its own preset 2's reach.
TEST_P(ToolNoEcho, ShowsInTextCsvAndJsonWithTheSensorsReach) {
    const NoEchoCase& c = GetParam();
    std::vector<std::string> simArgs = c.scene;
    simArgs.insert(simArgs.end(), {"-n", std::to_string(c.positions.size())});
    SimProcess sim(simArgs);
    std::vector<std::string> base;
    if (c.positions.size() == 1) {
        base = {"measure", "-p", std::to_string(c.positions[0]), "-d", sim.path(0)};
    } else {
        base = {"group", "--timeout", "5"};
        for (std::size_t i = 0; i < c.positions.size(); ++i)
            base.insert(base.end(), {"-s", std::to_string(c.positions[i]) + ":" + sim.path(i)});
    }
    base.insert(base.end(), c.extra.begin(), c.extra.end());
    base.insert(base.end(), {"-c", "2", "-i", "0", "-q"});
    const std::size_t n = c.positions.size();

    for (const char* format : {"text", "csv", "json"}) {
        SCOPED_TRACE(format);
        std::vector<std::string> args = base;
        args.insert(args.end(), {"--format", format});
        const auto r = tool(args);
        EXPECT_EQ(r.exitStatus, 1) << "nothing was measured\n" << r.err;
        std::vector<std::string> rows = lines(r.out);
        if (std::string(format) == "csv") {
            ASSERT_FALSE(rows.empty());
            rows.erase(rows.begin());  // the header
        }
        ASSERT_EQ(rows.size(), 2u) << r.out;
        for (const std::string& row : rows) {
            SCOPED_TRACE(row);
            if (std::string(format) == "text") {
                const auto parts = split(row, '|');
                ASSERT_EQ(parts.size(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    char want[64];
                    std::snprintf(want, sizeof want, "  no echo within %.3f m", c.reach[i]);
                    const std::string part = i + 1 < n ? parts[i].substr(0, parts[i].size() - 1) : parts[i];
                    EXPECT_TRUE(part.size() >= std::strlen(want) &&
                                part.compare(part.size() - std::strlen(want), std::string::npos, want) == 0)
                        << "sensor " << i << ": '" << part << "', not ending in '" << want << "'";
                }
            } else if (std::string(format) == "csv") {
                const auto f = split(row, ',');
                const std::size_t per = n == 1 ? 4 : 5;  // a group's sensors have a device column
                ASSERT_EQ(f.size(), 1 + per * n);
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t at = 1 + per * i + (n == 1 ? 1 : 2);
                    EXPECT_EQ(f[at], "") << "sensor " << i << ": a distance for nothing heard";
                    EXPECT_EQ(f[at + 1], "no echo");
                    EXPECT_EQ(f[at + 2], "false");
                }
            } else {
                const auto j = nlohmann::json::parse(row);
                std::vector<nlohmann::json> sensors;
                if (j.contains("sensors"))
                    sensors.assign(j.at("sensors").begin(), j.at("sensors").end());
                else
                    sensors.push_back(j);
                ASSERT_EQ(sensors.size(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    EXPECT_TRUE(sensors[i].at("distance").is_null()) << sensors[i];
                    EXPECT_EQ(sensors[i].at("status"), "no echo");
                    EXPECT_FALSE(sensors[i].at("valid").get<bool>());
                    EXPECT_EQ(sensors[i].at("position"), c.positions[i]);
                }
            }
        }
    }
}

// At 30 C sound is 349.48 m/s: the reach grows with it.
constexpr double kAt30C = (331.3 + 0.606 * 30) / 343;

INSTANTIATE_TEST_SUITE_P(
    EachKind, ToolNoEcho,
    testing::Values(
        NoEchoCase{"NothingThere", {"--distance", "none"}, {0}, {}, {reachOf(12.288)}},
        NoEchoCase{"FarAway", {"--distance", "6.0", "--distance2", "6.5"}, {0}, {}, {reachOf(12.288)}},
        NoEchoCase{"ShortPosition", {"--distance", "none"}, {1}, {}, {reachOf(8.192)}},
        NoEchoCase{"WarmAir", {"--distance", "none"}, {3}, {"-t", "30"}, {reachOf(12.288) * kAt30C}},
        // Each member its own reach, in the order given.
        NoEchoCase{
            "Group", {"--distance", "6.0", "--distance2", "6.5"}, {2, 10}, {}, {reachOf(8.192), reachOf(12.288)}}),
    [](const testing::TestParamInfo<NoEchoCase>& info) { return std::string(info.param.name); });

// --verbose says each sensor's reach once, on standard error.
TEST(ToolReach, VerboseSaysEachSensorsReachOnce) {
    struct Case {
        std::vector<int> positions;
    };
    for (const Case& c : {Case{{1}}, Case{{0, 2}}}) {
        SCOPED_TRACE(c.positions.size() == 1 ? "measure" : "group");
        SimProcess sim({"-n", std::to_string(c.positions.size())});
        std::vector<std::string> args;
        if (c.positions.size() == 1) {
            args = {"measure", "-p", "1", "-d", sim.path(0)};
        } else {
            args = {"group", "--timeout", "5"};
            for (std::size_t i = 0; i < c.positions.size(); ++i)
                args.insert(args.end(), {"-s", std::to_string(c.positions[i]) + ":" + sim.path(i)});
        }
        args.insert(args.end(), {"-c", "3", "-i", "0", "-v"});
        const auto r = tool(args);
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(lines(r.out).size(), 3u) << "the reach goes to standard error, not into the data";
        for (std::size_t i = 0; i < c.positions.size(); ++i) {
            char want[160];
            std::snprintf(
                want, sizeof want, "position %d on %s reaches %.3f m with preset 1 and %.3f m with preset 2 at 343 m/s",
                c.positions[i], sim.path(i).c_str(), kPreset1Reach, c.positions[i] == 0 ? kLongReach : kShortReach);
            EXPECT_EQ(countOf(r.err, std::string(want) + "\n"), 1u) << r.err;
        }
    }
}

// ---- Settings of one's own -----------------------------------------------------------

// Preset 1's object is beyond even the long listening time, preset 2's at 5 m: with the
// compiled-in settings nothing is heard; with byte 14 = 0x4A preset 2 hears 5 m, and
// the distance says it was preset 2 (preset 1's would read 7 m).
TEST(ToolReach, SettingsWithALongerListeningTimeHearFarther) {
    const TempFile settings(settingsText(settingsWords(kLongListening)));
    constexpr double kPreset2Object = 5.0;
    struct Case {
        const char* command;
        bool withSettings;
    };
    for (const Case& c : {Case{"measure", false}, Case{"measure", true}, Case{"group", true}}) {
        SCOPED_TRACE(std::string(c.command) + (c.withSettings ? " with --settings" : " with its own settings"));
        SimProcess sim({"--distance", "7.0", "--distance2", "5.0"});
        std::vector<std::string> args = {c.command, "-c", "2", "-i", "0", "--format", "json", "-q"};
        if (std::string(c.command) == "measure")
            args.insert(args.end(), {"-d", sim.path(0)});
        else
            args.insert(args.end(), {"-s", "0:" + sim.path(0), "--timeout", "5"});
        if (c.withSettings) args.insert(args.end(), {"--settings", settings.path()});
        const auto r = tool(args);
        ASSERT_EQ(r.exitStatus, c.withSettings ? 0 : 1) << r.err;
        const auto rows = lines(r.out);
        ASSERT_EQ(rows.size(), 2u) << r.out;
        for (const auto& row : rows) {
            auto j = nlohmann::json::parse(row);
            if (j.contains("sensors")) j = j.at("sensors").at(0);
            if (!c.withSettings) {
                EXPECT_EQ(j.at("status"), "no echo") << row;
                continue;
            }
            EXPECT_EQ(j.at("status"), "ok") << row;
            EXPECT_TRUE(j.at("valid").get<bool>());
            EXPECT_NEAR(j.at("distance").get<double>(), kPreset2Object, 0.01) << row;
        }
    }
}

// A file the tool cannot use is one line naming it and what is wrong, and exit 2,
// before the device is opened: nothing reaches the terminal.
TEST(ToolReach, ABadSettingsFileIsOneLineAndTouchesNoDevice) {
    std::vector<std::string> oneShort = settingsWords(0x04), badByte = oneShort;
    oneShort.pop_back();
    badByte[1] = "zz";
    const TempFile shortFile(settingsText(oneShort)), badByteFile(settingsText(badByte));
    const std::string missing = shortFile.path() + ".missing";
    struct Case {
        const char* name;
        std::string path;
        const char* says;  // a part of what is wrong, as the line says it
    };
    const std::vector<Case> cases = {
        {"56 bytes", shortFile.path(), "56 bytes where settings have 57"},
        {"a bad byte", badByteFile.path(), "\"zz\" is not a hexadecimal byte"},
        {"no file", missing, "No such file or directory"},
        {"a directory", "/tmp", "Is a directory"},
    };
    for (const char* command : {"measure", "group", "info"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(command) + ", " + c.name);
            const Watched device;
            std::vector<std::string> args = {command, "--settings", c.path};
            if (std::string(command) == "group")
                args.insert(args.end(), {"-s", "0:" + device.path()});
            else
                args.insert(args.end(), {"-d", device.path()});
            const auto r = tool(args);
            EXPECT_EQ(r.exitStatus, 2);
            EXPECT_EQ(r.out, "");
            const auto errLines = lines(r.err);
            ASSERT_EQ(errLines.size(), 1u) << r.err;
            EXPECT_EQ(errLines[0].rfind("ultrasound: --settings: " + c.path + ": ", 0), 0u) << errLines[0];
            EXPECT_NE(errLines[0].find(c.says), std::string::npos) << errLines[0];
            EXPECT_FALSE(device.written()) << "the device was written to";
        }
    }
}

// ---- info ----------------------------------------------------------------------------

struct InfoWant {
    double listening1Ms, listening2Ms;
    double reach1, reach2;  // metres, for measure and for a group cycle alike
};

// The four figures of the text table's rows, as numbers.
struct InfoTable {
    std::vector<double> listening, measure, group;
    std::string eeprom;
};

InfoTable tableIn(const std::string& text) {
    InfoTable t;
    const auto numbers = [](const std::string& line, std::size_t from) {
        std::vector<double> v;
        const auto w = words(line);
        for (std::size_t i = from; i < w.size(); i += 2) v.push_back(std::stod(w[i]));  // "4.096 ms 12.288 ms"
        return v;
    };
    for (const std::string& line : lines(text)) {
        if (line.rfind("listening time ", 0) == 0) t.listening = numbers(line, 2);
        if (line.rfind("reach, measure ", 0) == 0) t.measure = numbers(line, 2);
        if (line.rfind("reach, group ", 0) == 0) t.group = numbers(line, 2);
        if (line.rfind("eeprom ", 0) == 0) t.eeprom = line.substr(line.find_first_not_of(' ', 6));
    }
    return t;
}

TEST(ToolInfo, SaysEachPresetsListeningTimeAndReach) {
    const TempFile settings(settingsText(settingsWords(kLongListening)));
    struct Case {
        const char* name;
        int position;
        bool withSettings;
        InfoWant want;
    };
    const std::vector<Case> cases = {
        {"position 0", 0, false, {4.096, 12.288, kPreset1Reach, kLongReach}},
        {"position 1", 1, false, {4.096, 8.192, kPreset1Reach, kShortReach}},
        {"position 0 with 0x4A", 0, true, {20.48, 45.056, reachOf(20.48), reachOf(45.056)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim({});
        std::vector<std::string> args = {"info", "-p", std::to_string(c.position), "-d", sim.path(0), "-q"};
        if (c.withSettings) args.insert(args.end(), {"--settings", settings.path()});
        const InfoWant& w = c.want;

        const auto text = tool(args);
        ASSERT_EQ(text.exitStatus, 0) << text.err;
        EXPECT_NE(text.out.find("device           " + sim.path(0) + "\n"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("position         " + std::to_string(c.position) + "\n"), std::string::npos);
        EXPECT_NE(text.out.find(
                      "settings         " +
                      (c.withSettings ? settings.path() : "position " + std::to_string(c.position) + "'s own") + "\n"),
                  std::string::npos)
            << text.out;
        const InfoTable t = tableIn(text.out);
        ASSERT_EQ(t.listening.size(), 2u) << text.out;
        ASSERT_EQ(t.measure.size(), 2u) << text.out;
        ASSERT_EQ(t.group.size(), 2u) << text.out;
        EXPECT_NEAR(t.listening[0], w.listening1Ms, 0.0005);
        EXPECT_NEAR(t.listening[1], w.listening2Ms, 0.0005);
        for (const auto* reach : {&t.measure, &t.group}) {
            EXPECT_NEAR((*reach)[0], w.reach1, kMillimetre);
            EXPECT_NEAR((*reach)[1], w.reach2, kMillimetre);
        }
        // The bring-up burned a fresh chip: it holds them now.
        EXPECT_EQ(t.eeprom, "holds these settings");

        args.insert(args.end(), {"--format", "json"});
        const auto json = tool(args);
        ASSERT_EQ(json.exitStatus, 0) << json.err;
        ASSERT_EQ(lines(json.out).size(), 1u) << json.out;
        const auto j = nlohmann::json::parse(json.out);
        EXPECT_EQ(j.at("device"), sim.path(0));
        EXPECT_EQ(j.at("position"), c.position);
        if (c.withSettings)
            EXPECT_EQ(j.at("settings"), settings.path());
        else
            EXPECT_TRUE(j.at("settings").is_null());
        EXPECT_EQ(j.at("speed_of_sound").get<double>(), 343.0);
        EXPECT_NEAR(j.at("listening_ms").at("preset1").get<double>(), w.listening1Ms, 1e-9);
        EXPECT_NEAR(j.at("listening_ms").at("preset2").get<double>(), w.listening2Ms, 1e-9);
        for (const char* key : {"reach_measure", "reach_group"}) {
            EXPECT_NEAR(j.at(key).at("preset1").get<double>(), w.reach1, kMillimetre) << key;
            EXPECT_NEAR(j.at(key).at("preset2").get<double>(), w.reach2, kMillimetre) << key;
        }
        EXPECT_TRUE(j.at("eeprom_holds_settings").get<bool>());
    }
}

// CSV: a header and one row, the columns as the header names them; the reach at the
// speed of sound of --temperature.
TEST(ToolInfo, CsvHasAHeaderAndOneRowAtTheTemperaturesSpeed) {
    SimProcess sim({});
    const auto r = tool({"info", "-p", "2", "-d", sim.path(0), "-q", "--format", "csv", "-t", "30"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    const auto names = split(rows[0], ','), values = split(rows[1], ',');
    ASSERT_EQ(names.size(), values.size());
    std::map<std::string, std::string> v;
    for (std::size_t i = 0; i < names.size(); ++i) v[names[i]] = values[i];
    EXPECT_EQ(v["device"], sim.path(0));
    EXPECT_EQ(v["position"], "2");
    EXPECT_EQ(v["settings"], "");
    EXPECT_NEAR(std::stod(v["speed_of_sound_m_s"]), 349.48, 1e-9);
    EXPECT_EQ(v["listening1_ms"], "4.096");
    EXPECT_EQ(v["listening2_ms"], "8.192");
    for (const char* key : {"measure_reach1_m", "group_reach1_m"})
        EXPECT_NEAR(std::stod(v[key]), kPreset1Reach * kAt30C, kMillimetre) << key;
    for (const char* key : {"measure_reach2_m", "group_reach2_m"})
        EXPECT_NEAR(std::stod(v[key]), kShortReach * kAt30C, kMillimetre) << key;
    EXPECT_EQ(v["eeprom_holds_settings"], "true");
}

// A sensor that cannot be brought up: its reason once, in the words measure uses, and 1.
TEST(ToolInfo, ADeviceThatCannotBeBroughtUpExits1WithItsReason) {
    const auto info = tool({"info", "-d", "/dev/null", "-q"});
    const auto measure = tool({"measure", "-d", "/dev/null", "-q"});
    EXPECT_EQ(info.exitStatus, 1);
    EXPECT_EQ(info.out, "");
    EXPECT_EQ(info.err, measure.err);
    EXPECT_NE(info.err.find("/dev/null"), std::string::npos) << info.err;
    EXPECT_EQ(lines(info.err).size(), 1u) << info.err;
}

}  // namespace
