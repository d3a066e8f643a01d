// ultrasound._ultrasound: the library's public API as Python classes.
//
// Every call that talks to a sensor releases the GIL, so other Python threads run
// while a sensor waits, and takes the lock of the C++ object it uses: the library
// allows one caller at a time, Python programs do not promise that.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <UltraSound.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Raised in Python as ultrasound.ConnectError, with the library's reason.
struct ConnectFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The Status enum.Enum class, made at import; kept for the life of the process.
py::handle statusType;

// The library's names of the statuses in upper case, as an enum's members are named.
const std::array<std::string, 5> kStatusNames = [] {
    std::array<std::string, 5> names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string n = UltraSoundStatusName(static_cast<UltraSoundStatus>(i));
        for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        names[i] = std::move(n);
    }
    return names;
}();

bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

std::chrono::milliseconds toTimeout(double seconds) {
    // A year bounds it well inside milliseconds' range.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 365.0 * 86400.0)
        throw py::value_error("timeout must be a number of seconds, 0 or more");
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

unsigned char toPosition(long long position) {
    if (position < 0 || position > 255) throw py::value_error("position must be 0 to 255");
    return static_cast<unsigned char>(position);
}

void checkSpeed(double metresPerSecond) {
    if (!std::isfinite(metresPerSecond) || metresPerSecond <= 0)
        throw py::value_error("speed of sound must be a positive number of metres per second");
}

void checkTemperature(double celsius) {
    if (!std::isfinite(celsius) || UltraSound::kSpeedOfSoundAt0C + UltraSound::kSpeedOfSoundPerDegree * celsius <= 0)
        throw py::value_error("air temperature must give a positive speed of sound");
}

// The C++ objects behind Python objects, and the lock that serialises calls on them.
// A group's sensors share their group's.
struct Lines {
    std::mutex lock;
    std::unique_ptr<UltraSound> sensor;      // a sensor on its own,
    std::unique_ptr<UltraSoundGroup> group;  // or a group
    std::atomic<bool> open{true};            // read without the lock

    void close() {  // under the lock
        open = false;
        sensor.reset();
        group.reset();
    }
};

// A KeyboardInterrupt (or SystemExit) that a signal handler raised while the log
// sink ran Python code on the main thread: raised when the blocking call returns.
PyObject* deferred = nullptr;
unsigned long mainThread = 0;

// After a blocking call: the interrupt that came during it, if any.
void afterBlocking() {
    if (deferred) {
        py::object e = py::reinterpret_steal<py::object>(deferred);
        deferred = nullptr;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
        throw py::error_already_set();
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Runs `f` with the GIL released and the lines locked, then lets a Ctrl-C that came
// during the call raise KeyboardInterrupt.
template <class F>
auto blocking(Lines& lines, F&& f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        {
            py::gil_scoped_release nogil;
            std::lock_guard hold(lines.lock);
            f();
        }
        afterBlocking();
    } else {
        std::optional<R> result;
        {
            py::gil_scoped_release nogil;
            std::lock_guard hold(lines.lock);
            result.emplace(f());
        }
        afterBlocking();
        return std::move(*result);
    }
}

// Drops a reference to `lines`; if it was the last, closes the ports without the GIL,
// since closing may log, and the log sink of another thread may be waiting for it.
void release(std::shared_ptr<Lines>& lines) {
    if (!lines) return;
    if (lines.use_count() == 1 && PyGILState_Check() && !interpreterFinalizing()) {
        py::gil_scoped_release nogil;
        lines.reset();
    } else {
        lines.reset();
    }
}

double seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

struct Reading {
    UltraSoundReading r;

    // NaN where no usable reply came, so that no comparison with a limit passes.
    double distance() const { return r.measured() ? r.distance : std::nan(""); }
    py::object status() const { return statusType(static_cast<int>(r.status)); }

    std::string repr() const {
        const auto i = static_cast<std::size_t>(r.status);
        char buf[160];
        std::snprintf(buf, sizeof buf, "Reading(distance=%.4f, status=Status.%s, preset=%u, echo_width=%g, amplitude=%u, time=%.6f)",
                      distance(), i < kStatusNames.size() ? kStatusNames[i].c_str() : "?", static_cast<unsigned>(r.preset),
                      r.echoWidth, static_cast<unsigned>(r.amplitude), seconds(r.time));
        return buf;
    }
};

class Sensor {
public:
    Sensor(std::unique_ptr<UltraSound> s, unsigned char position, std::string device)
        : lines_(std::make_shared<Lines>()), position_(position), device_(std::move(device)) {
        lines_->sensor = std::move(s);
    }
    // A group's member: keeps the group's C++ object alive.
    Sensor(std::shared_ptr<Lines> group, std::size_t index, unsigned char position, std::string device)
        : lines_(std::move(group)), index_(index), member_(true), position_(position), device_(std::move(device)) {}
    ~Sensor() { release(lines_); }
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    static std::unique_ptr<Sensor> connect(long long position, const std::filesystem::path& device, double timeout) {
        const unsigned char pos = toPosition(position);
        const auto limit = toTimeout(timeout);
        const std::string dev = device.string();
        std::string error;
        std::unique_ptr<UltraSound> s;
        {
            py::gil_scoped_release nogil;
            s = UltraSound::connect(pos, dev, limit, &error);
        }
        afterBlocking();
        if (!s) throw ConnectFailure(error.empty() ? "cannot connect to " + dev : error);
        return std::make_unique<Sensor>(std::move(s), pos, dev);
    }

    Reading measure() {
        return call([](UltraSound& s) { return Reading{s.measure()}; });
    }
    bool reconnect(double timeout) {
        const auto limit = toTimeout(timeout);
        std::string error;
        const bool ok = call([&](UltraSound& s) { return s.reconnect(limit, &error); });
        if (!ok && !error.empty())
            py::module_::import("logging").attr("getLogger")("ultrasound").attr("warning")("reconnect: %s", error);
        return ok;
    }
    double speedOfSound() {
        return call([](UltraSound& s) { return s.speedOfSound(); });
    }
    void setSpeedOfSound(double v) {
        checkSpeed(v);
        call([&](UltraSound& s) { s.setSpeedOfSound(v); });
    }
    double airTemperature() {
        return (speedOfSound() - UltraSound::kSpeedOfSoundAt0C) / UltraSound::kSpeedOfSoundPerDegree;
    }
    void setAirTemperature(double c) {
        checkTemperature(c);
        call([&](UltraSound& s) { s.setAirTemperature(c); });
    }
    bool connected() {
        return call([](UltraSound& s) { return s.connected(); });
    }
    bool burned() {
        return call([](UltraSound& s) { return s.burned(); });
    }
    unsigned char position() const { return position_; }
    const std::string& device() const { return device_; }
    bool closed() const { return !lines_ || !lines_->open; }

    // A sensor on its own closes its port; a group's member only lets go of the
    // group, whose ports stay open until the group closes.
    void close() {
        std::shared_ptr<Lines> hold = lines_;
        if (!hold) return;
        if (!member_) blocking(*hold, [&] { hold->close(); });
        release(lines_);
        release(hold);
    }

    std::string repr() {
        return "<ultrasound.Sensor position " + std::to_string(position_) + " on " + device_ +
               (closed() ? ", closed>" : ">");
    }

private:
    // Runs f(sensor) as a blocking call. The copy of lines_ keeps them alive through
    // the call, whatever a close() on another thread does meanwhile.
    template <class F>
    std::invoke_result_t<F&, UltraSound&> call(F&& f) {
        std::shared_ptr<Lines> hold = lines_;
        if (!hold) throw py::value_error("the sensor is closed");
        return blocking(*hold, [&] { return f(get(*hold)); });
    }
    // Only under the lock.
    UltraSound& get(Lines& lines) {
        if (member_) {
            if (!lines.group) throw py::value_error("the sensor's group is closed");
            return lines.group->sensor(index_);
        }
        if (!lines.sensor) throw py::value_error("the sensor is closed");
        return *lines.sensor;
    }

    std::shared_ptr<Lines> lines_;
    std::size_t index_ = 0;
    bool member_ = false;
    unsigned char position_;
    std::string device_;
};

class Group {
public:
    using Members = std::vector<std::pair<long long, std::filesystem::path>>;

    Group(std::unique_ptr<UltraSoundGroup> g, std::vector<std::pair<unsigned char, std::string>> members)
        : lines_(std::make_shared<Lines>()), members_(std::move(members)) {
        lines_->group = std::move(g);
    }
    ~Group() { release(lines_); }
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    static std::unique_ptr<Group> connect(const Members& sensors, double timeout) {
        if (sensors.empty()) throw py::value_error("a group needs at least one sensor");
        const auto limit = toTimeout(timeout);
        std::vector<std::pair<unsigned char, std::string>> members;
        for (const auto& [position, device] : sensors) members.emplace_back(toPosition(position), device.string());
        std::string error;
        std::unique_ptr<UltraSoundGroup> g;
        {
            py::gil_scoped_release nogil;
            g = UltraSoundGroup::connect(members, limit, &error);
        }
        afterBlocking();
        if (!g) throw ConnectFailure(error.empty() ? "cannot connect the group" : error);
        return std::make_unique<Group>(std::move(g), std::move(members));
    }

    std::vector<Reading> measure() {
        return call([](UltraSoundGroup& g) {
            std::vector<Reading> out;
            for (const UltraSoundReading& r : g.measure()) out.push_back(Reading{r});
            return out;
        });
    }
    void setAirTemperature(double c) {
        checkTemperature(c);
        call([&](UltraSoundGroup& g) { g.setAirTemperature(c); });
    }
    std::size_t size() const { return members_.size(); }
    std::unique_ptr<Sensor> item(long long i) {
        const auto n = static_cast<long long>(members_.size());
        if (i < 0) i += n;
        if (i < 0 || i >= n) throw py::index_error("group index out of range");
        if (closed()) throw py::value_error("the group is closed");
        const auto& [position, device] = members_[static_cast<std::size_t>(i)];
        return std::make_unique<Sensor>(lines_, static_cast<std::size_t>(i), position, device);
    }
    bool closed() const { return !lines_ || !lines_->open; }
    void close() {
        std::shared_ptr<Lines> hold = lines_;
        if (!hold) return;
        blocking(*hold, [&] { hold->close(); });
        release(lines_);
        release(hold);
    }
    std::string repr() const {
        std::string s = "<ultrasound.Group of " + std::to_string(members_.size());
        return s + (closed() ? ", closed>" : ">");
    }

private:
    template <class F>
    std::invoke_result_t<F&, UltraSoundGroup&> call(F&& f) {
        std::shared_ptr<Lines> hold = lines_;
        if (!hold) throw py::value_error("the group is closed");
        return blocking(*hold, [&] {
            if (!hold->group) throw py::value_error("the group is closed");
            return f(*hold->group);
        });
    }

    std::shared_ptr<Lines> lines_;
    std::vector<std::pair<unsigned char, std::string>> members_;
};

// The library's lines, as records of the logger "ultrasound". They may come from
// the group's bring-up threads, which hold no GIL.
void emit(const UltraSoundLogLine& line) {
    const int level = line.level == UltraSoundLogLevel::Error ? 30 : 10;  // WARNING, DEBUG
    py::object logger = py::module_::import("logging").attr("getLogger")("ultrasound");
    if (!logger.attr("isEnabledFor")(level).cast<bool>()) return;
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(line.text.data(), static_cast<Py_ssize_t>(line.text.size()), "backslashreplace"));
    if (!text) throw py::error_already_set();
    logger.attr("log")(level, text);
}

void logLine(const UltraSoundLogLine& line) {
    py::gil_scoped_acquire gil;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            emit(line);
            return;
        } catch (py::error_already_set& e) {
            // Python code here runs the main thread's signal handlers: keep their
            // exception for the caller, and log the line once more.
            const bool fromSignal = e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
            if (fromSignal && !deferred && PyThread_get_thread_ident() == mainThread) {
                deferred = e.value().inc_ref().ptr();
                continue;
            }
            e.discard_as_unraisable("ultrasound log sink");
            return;
        }
    }
}

void resetSink() {
    // Without the GIL: a library thread may be in the sink, waiting for it.
    py::gil_scoped_release nogil;
    UltraSoundLog::setHandler({});
}

// The Status enum.Enum class, as the package shows it.
void defineStatus(py::module_& m) {
    py::list members;
    for (std::size_t i = 0; i < kStatusNames.size(); ++i) members.append(py::make_tuple(kStatusNames[i], i));
    py::object status = py::module_::import("enum").attr("Enum")("Status", members, py::arg("module") = "ultrasound");
    char doc[512];
    std::snprintf(doc, sizeof doc,
                  "What became of one measurement.\n\n"
                  "GOOD          a reply below the validity limit (%g m)\n"
                  "OUT_OF_RANGE  a good reply at or beyond the limit: no object within reach\n"
                  "NO_REPLY      nothing, or too little, within 30 ms\n"
                  "BAD_REPLY     a reply that failed its checks (checksum, diagnostic byte)\n"
                  "LINE_LOST     the line is gone (unplugged adapter): reconnect()",
                  UltraSound::kValidLimit);
    status.attr("__doc__") = doc;
    m.attr("Status") = status;
    statusType = status.inc_ref();
}

void defineConnectError(py::module_& m) {
    py::register_exception<ConnectFailure>(m, "ConnectError", PyExc_Exception);
    m.attr("ConnectError").attr("__doc__") =
        "A sensor or a group could not be brought up: the device cannot be opened, is in use\n"
        "or is not a serial port, or no chip answered within the time-out. str() is the reason.";
}

void defineReading(py::module_& m) {
    py::class_<Reading>(m, "Reading", "One measurement of one sensor.")
        .def_property_readonly("distance", &Reading::distance,
                               "Metres at the sensor's speed of sound; NaN when no usable reply came "
                               "(NO_REPLY, BAD_REPLY, LINE_LOST).")
        .def_property_readonly("status", &Reading::status, "A Status.")
        .def_property_readonly(
            "preset", [](const Reading& r) { return static_cast<int>(r.r.preset); },
            "1 or 2: the preset whose reply this is; 0 if none.")
        .def_property_readonly(
            "echo_width", [](const Reading& r) { return r.r.echoWidth; }, "The echo's width, x 16.")
        .def_property_readonly(
            "amplitude", [](const Reading& r) { return static_cast<int>(r.r.amplitude); }, "The echo's amplitude, 0-255.")
        .def_property_readonly(
            "time", [](const Reading& r) { return seconds(r.r.time); },
            "When the reply was read, in seconds of time.monotonic().")
        .def_property_readonly(
            "valid", [](const Reading& r) { return r.r.valid(); }, "True only for Status.GOOD.")
        .def("__repr__", &Reading::repr);
}

void defineSensor(py::module_& m) {
    char temperatureDoc[128];
    std::snprintf(temperatureDoc, sizeof temperatureDoc,
                  "Degrees Celsius; setting it sets speed_of_sound to %g + %g C m/s.", UltraSound::kSpeedOfSoundAt0C,
                  UltraSound::kSpeedOfSoundPerDegree);
    py::class_<Sensor>(m, "Sensor",
                       "One sensor on its serial line. Made by Sensor.connect() or by indexing a Group.\n"
                       "A context manager: leaving the `with` block closes its port.")
        .def_static("connect", &Sensor::connect, py::arg("position"), py::arg("device"), py::arg("timeout") = 5.0,
                    "Brings a sensor up on `device` with the settings of `position` (0-255).\n\n"
                    "Waits up to `timeout` seconds for the chip to answer; the settings upload\n"
                    "and EEPROM burn take about 1.1 s more. Raises ConnectError with the reason.")
        .def("measure", &Sensor::measure, "One measurement (preset 1, then preset 2 if that fails): a Reading.")
        .def("reconnect", &Sensor::reconnect, py::arg("timeout") = 5.0,
             "Reopens the device path (a symlink is resolved anew) and brings the sensor up again.\n"
             "True on success; the reason of a failure goes to the logger 'ultrasound'.")
        .def_property("speed_of_sound", &Sensor::speedOfSound, &Sensor::setSpeedOfSound,
                      "Metres per second used for every distance this sensor reports (default 343).")
        .def_property("air_temperature", &Sensor::airTemperature, &Sensor::setAirTemperature, temperatureDoc)
        .def_property_readonly("connected", &Sensor::connected,
                               "Whether the port is open; False once the line was lost, until reconnect().")
        .def_property_readonly("burned", &Sensor::burned, "Whether the last bring-up's EEPROM burn succeeded.")
        .def_property_readonly("position", &Sensor::position)
        .def_property_readonly("device", &Sensor::device)
        .def_property_readonly("closed", &Sensor::closed)
        .def("close", &Sensor::close,
             "Closes the port at once; later calls raise ValueError. A group's sensor only lets go of\n"
             "its group, whose ports stay open until the group is closed.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Sensor& s, py::args) { s.close(); })
        .def("__repr__", &Sensor::repr);
}

void defineGroup(py::module_& m) {
    py::class_<Group>(m, "Group",
                      "Sensors measured together in one staggered cycle. len(group), group[i] gives a\n"
                      "Sensor that keeps the group alive. A context manager, like Sensor.")
        .def_static("connect", &Group::connect, py::arg("sensors"), py::arg("timeout") = 5.0,
                    "Brings up the sensors [(position, device), ...] concurrently, one thread per line.\n"
                    "If any fails, the others are released and ConnectError names the failing one.")
        .def("measure", &Group::measure, "One cycle: a Reading per sensor, in the order given.")
        .def("set_air_temperature", &Group::setAirTemperature, py::arg("celsius"),
             "Sets every sensor's speed of sound for this air temperature.")
        .def("__len__", &Group::size)
        .def("__getitem__", &Group::item, py::arg("index"))
        .def_property_readonly("closed", &Group::closed)
        .def("close", &Group::close, "Closes every port at once; later calls raise ValueError.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Group& g, py::args) { g.close(); })
        .def("__repr__", &Group::repr);
}

// The library's lines go to the logger "ultrasound" from import on, until exit.
void routeLibraryLines(py::module_& m) {
    // Signal handlers run there only; the module may be imported on another thread.
    mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    m.def("_reset_log_sink", &resetSink, "Sends the library's lines to standard output again.");
    UltraSoundLog::setHandler(&logLine);
    // Lines after the interpreter is gone must not reach for its GIL.
    py::module_::import("atexit").attr("register")(m.attr("_reset_log_sink"));
}

}  // namespace

PYBIND11_MODULE(_ultrasound, m) {
    m.doc() = "Bindings of the ultraSound SDK; import the package `ultrasound` instead.";

    // The classes are named as the package shows them: ultrasound.Sensor, not
    // ultrasound._ultrasound.Sensor, in reprs, signatures and help().
    m.attr("__name__") = "ultrasound";
    defineStatus(m);
    defineConnectError(m);
    defineReading(m);
    defineSensor(m);
    defineGroup(m);
    m.attr("__name__") = "ultrasound._ultrasound";
    routeLibraryLines(m);
}
