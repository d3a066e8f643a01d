// ultrasound info: what a sensor brought up hears, and how far.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "run.h"
#include "tool.h"

namespace ustool {

namespace {

// Everything info says, gathered once the sensor is up.
struct Facts {
    std::string device;
    int position = 0;
    std::string settingsPath;  // empty: the position's own
    // Only a starting value: run() replaces it with the speed the sensor reports.
    double speedOfSound = ultrasound::kDefaultSpeedOfSound;
    // Index 0 is preset 1, index 1 is preset 2.
    double listeningMs[2] = {0, 0};
    // Reach of a single sensor's measure() and of a group's cycle, kept apart because each is
    // asked of a different object in run().
    ultrasound::Reach measure, group;
    bool burned = false;
};

// A fixed number of decimals keeps columns steady: 0.5 with 3 gives "0.500". Text beyond the
// buffer would be cut, not overrun it.
std::string fixed(double v, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// %g drops trailing zeros and keeps six significant digits, so 343.0 reads "343" and 343.25 stays
// "343.25".
std::string speedText(double speed) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", speed);
    return buf;
}

std::string textOf(const Facts& f) {
    char rows[512];
    // The temporary strings live until the whole call ends, so their c_str() pointers hold while
    // snprintf reads them. %-11s pads the first value to the width of "preset 1" and its three
    // spaces, which puts the second under "preset 2".
    std::snprintf(rows, sizeof rows,
                  "                 preset 1   preset 2\n"
                  "listening time   %-11s%s\n"
                  "reach, measure   %-11s%s\n"
                  "reach, group     %-11s%s\n",
                  (fixed(f.listeningMs[0], 3) + " ms").c_str(), (fixed(f.listeningMs[1], 3) + " ms").c_str(),
                  (fixed(f.measure.preset1, 3) + " m").c_str(), (fixed(f.measure.preset2, 3) + " m").c_str(),
                  (fixed(f.group.preset1, 3) + " m").c_str(), (fixed(f.group.preset2, 3) + " m").c_str());
    const std::string settings =
        f.settingsPath.empty() ? "position " + std::to_string(f.position) + "'s own" : f.settingsPath;
    return "device           " + f.device + "\nposition         " + std::to_string(f.position) + "\nsettings         " +
           settings + "\nspeed of sound   " + speedText(f.speedOfSound) + " m/s\n" + rows + "eeprom           " +
           (f.burned ? "holds these settings" : "does not hold these settings") + "\n";
}

// Header and row are one string, so a column added to one has to be added at the same place in the
// other. The settings field is empty when the position's own are in use, and reaches have six
// decimals where the text form has three.
std::string csvOf(const Facts& f) {
    // As a reading's CSV: units in the column names.
    return "device,position,settings,speed_of_sound_m_s,listening1_ms,listening2_ms,measure_reach1_m,"
           "measure_reach2_m,group_reach1_m,group_reach2_m,eeprom_holds_settings\n" +
           csvField(f.device) + "," + std::to_string(f.position) + "," + csvField(f.settingsPath) + "," +
           speedText(f.speedOfSound) + "," + fixed(f.listeningMs[0], 3) + "," + fixed(f.listeningMs[1], 3) + "," +
           fixed(f.measure.preset1, 6) + "," + fixed(f.measure.preset2, 6) + "," + fixed(f.group.preset1, 6) + "," +
           fixed(f.group.preset2, 6) + "," + (f.burned ? "true" : "false") + "\n";
}

std::string jsonOf(const Facts& f) {
    // Numbers written as the readings write theirs, not as a double's shortest form.
    const auto pair = [](double a, double b, int decimals) {
        // Both presets as a JSON object, for instance {"preset1":1.250,"preset2":2.500} with 3
        // decimals.
        return "{\"preset1\":" + fixed(a, decimals) + ",\"preset2\":" + fixed(b, decimals) + "}";
    };
    // An absent path becomes a bare null, while a given one is quoted and escaped by dump(), so it
    // cannot be taken for null even if the file has that name.
    const std::string settings = f.settingsPath.empty() ? "null" : nlohmann::json(f.settingsPath).dump();
    return "{\"device\":" + nlohmann::json(f.device).dump() + ",\"position\":" + std::to_string(f.position) +
           ",\"settings\":" + settings + ",\"speed_of_sound\":" + speedText(f.speedOfSound) +
           ",\"listening_ms\":" + pair(f.listeningMs[0], f.listeningMs[1], 3) +
           ",\"reach_measure\":" + pair(f.measure.preset1, f.measure.preset2, 6) +
           ",\"reach_group\":" + pair(f.group.preset1, f.group.preset2, 6) +
           ",\"eeprom_holds_settings\":" + (f.burned ? "true" : "false") + "}\n";
}

// A group's failure names its member ("sensor 0 (position 3): ..."); info has one
// sensor, named by its device in the rest of the message already.
ultrasound::Error aboutTheOne(ultrasound::Error e, int position) {
    // Neither prefix begins the other, so at most one can match and the order of trial is free.
    // With position 3, "sensor 0 (position 3): no reply" becomes "no reply"; a message with
    // neither prefix is returned as it came.
    for (const std::string& prefix :
         {"sensor 0 (position " + std::to_string(position) + "): ", std::string("sensor 0: ")})
        if (e.message.rfind(prefix, 0) == 0) {
            e.message.erase(0, prefix.size());
            break;
        }
    return e;
}

// Takes the format and bring-up options but not those for count, interval or follow, since it
// writes one report and takes no readings. check() has to come before run(): it settles the device
// and loads the settings that run() hands to the bring-up.
class Info : public Command {
public:
    CLI::App* add(CLI::App& app, uscli::Arguments& args) override {
        auto* cmd = app.add_subcommand(
            "info", "bring one sensor up and say how long it listens and how far it hears with each preset");
        sensor_.add(cmd, args);
        addFormatOptions(cmd, o_, args);
        addBringUpOptions(cmd, o_, args);
        cmd->footer(
            "Reach: the farthest object whose echo the chip listens for and the tool waits for; a reading of "
            "'no echo' says nothing beyond it. Exit status: 0 once the sensor was brought up, 1 when it could not "
            "be, 2 for a bad argument, 130 or 143 after SIGINT or SIGTERM during the bring-up.");
        return cmd;
    }
    void check() override {
        sensor_.check();
        loadSettings(o_);
    }
    int run() override;

private:
    RunOptions o_;
    OneSensor sensor_;
};

int Info::run() {
    const std::string& device = sensor_.device();
    LibraryLines lines(o_.verbosity(), 1, {device});
    // Set up before the bring-up, so a signal during it can be seen in gStop afterwards.
    stopOnSignals();
    // A group of one: its sensor's reach is measure()'s, the group's the cycle's, from the
    // one bring-up.
    ultrasound::Error error;
    const std::unique_ptr<ultrasound::Group> group = ultrasound::Group::connectWith(
        {{sensor_.position(), device}}, o_.settingsList(), bringUpOptions(o_.bringUpTimeoutS(), o_.burn()), &error);
    // Done before the error is passed on, so bringUpEnded(), the refusal and the failure message
    // all get the shortened text.
    if (!group) error = aboutTheOne(error, sensor_.position());
    lines.bringUpEnded(group ? nullptr : &error);
    // A refused argument is thrown and blamed on --position, with the text the user typed; other
    // failures end with an exit status from bringUpFailed().
    if (!group && error.code == ultrasound::ErrorCode::BadArgument)
        throw refusedByTheLibrary("--position", sensor_.positionText(), error);
    if (!group) return bringUpFailed(error);
    // The bring-up can succeed although a signal came in meanwhile; the command still ends as
    // signalled, and returning destroys the group.
    if (gStop) return endedBySignal("bring-up of " + device + " cancelled");
    // Has to precede the reads of speed and reach below, as both depend on the temperature.
    if (o_.temperature) group->setAirTemperature(*o_.temperature);
    const ultrasound::Sensor& sensor = group->sensor(0);
    Facts f;
    f.device = device;
    f.position = sensor.position();
    f.settingsPath = o_.settingsPath;
    f.speedOfSound = sensor.speedOfSound();
    // Presets count from 1 and the array from 0. The conversion to a double of milliseconds keeps
    // the fraction that a whole-number duration would drop.
    for (int preset : {1, 2})
        f.listeningMs[preset - 1] =
            std::chrono::duration<double, std::milli>(ultrasound::listeningTime(sensor.settings(), preset)).count();
    f.measure = sensor.reach();
    f.group = group->reach().at(0);
    f.burned = sensor.burned();
    const std::string out = o_.format() == Format::Json ? jsonOf(f) : o_.format() == Format::Csv ? csvOf(f) : textOf(f);
    // Cleared so that a value left by an earlier call is not taken for the output's. If the stream
    // fails without setting errno, EIO stands in. The flush makes a full disk or closed pipe show
    // here, while the exit status can still tell of it.
    errno = 0;
    std::fputs(out.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return outputEnded(errno != 0 ? errno : EIO);
    return 0;
}

}  // namespace

std::unique_ptr<Command> infoCommand() {
    return std::make_unique<Info>();
}

}  // namespace ustool
