// ultrasound._ultrasound: the library's public API as Python classes.
//
// Every call that talks to a sensor releases the GIL, so other Python threads run
// while a sensor waits, and takes the lock of the C++ object it uses: the library
// allows one caller at a time, Python programs do not promise that.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <ultrasound/ultrasound.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace us = ultrasound;

namespace {

// The library's text as a Python str: UTF-8, but a device path's bytes need not be,
// and those are escaped rather than failing the call.
py::str pyText(std::string_view text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string reasonOf(const us::Error& e) { return e.message.empty() ? "cannot connect to " + e.device : e.message; }

// A call the library refused: raised in Python as ultrasound.ConnectError with the
// library's reason and code, or as ValueError for an argument it cannot take.
struct Refusal : std::runtime_error {
    explicit Refusal(us::Error e) : std::runtime_error(reasonOf(e)), error(std::move(e)) {}
    us::Error error;
};

// Raised in Python as ultrasound.AwayError: a group member's call while the group
// brings it back in the background, which owns the C++ sensor meanwhile.
struct MemberAway : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The enum.Enum classes Status and ErrorCode, and the ConnectError class, made at
// import; kept for the life of the process.
py::handle statusType;
py::handle errorCodeType;
py::handle connectErrorType;

// printf into a string: for the messages and docstrings that carry the library's numbers.
template <class... Args>
std::string printed(const char* format, Args... args) {
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(s.data(), s.size() + 1, format, args...);
    return s;
}

// The library's name of a value in upper case, as a Python enum's member is named.
std::string upperName(const char* name) {
    std::string n = name;
    for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n;
}

bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

double seconds(std::chrono::duration<double> d) { return d.count(); }
double seconds(std::chrono::steady_clock::time_point t) { return seconds(t.time_since_epoch()); }

// A year bounds a time well inside milliseconds' range.
constexpr double kLongestSeconds = 365.0 * 86400.0;

std::chrono::milliseconds milliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

std::chrono::milliseconds toTimeout(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kLongestSeconds)
        throw py::value_error("timeout must be a number of seconds, 0 or more");
    return milliseconds(seconds);
}

std::chrono::milliseconds toRetryEvery(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > kLongestSeconds)
        throw py::value_error("retry_every must be a positive number of seconds");
    return milliseconds(seconds);
}

us::Burn toBurn(const std::string& burn) {
    if (burn == "if_changed") return us::Burn::IfChanged;
    if (burn == "always") return us::Burn::Always;
    throw py::value_error("burn must be 'if_changed' or 'always', not '" + burn + "'");
}

us::Options toOptions(double timeout, const std::string& burn) {
    us::Options options;
    options.timeout = toTimeout(timeout);
    options.burn = toBurn(burn);
    return options;
}

// Which positions have settings is the library's to say: it refuses the others with
// its own message. Only what an int cannot hold is refused here, rather than cut short.
int toPosition(long long position) {
    if (position < INT_MIN || position > INT_MAX)
        throw py::value_error("position " + std::to_string(position) + " is not a sensor position");
    return static_cast<int>(position);
}

// The library's one rule for an air temperature, checked before any sensor is used
// so that a bad value is a ValueError whatever the sensor's state.
void checkTemperature(double celsius) {
    if (us::validAirTemperature(celsius)) return;
    throw py::value_error(printed("air temperature must be %g to %g degrees Celsius, not %g", us::kMinAirTemperature,
                                  us::kMaxAirTemperature, celsius));
}

std::string typeName(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// Settings as Python has them: bytes, a bytearray, or any sequence of 57 ints 0-255,
// checked here with a message naming the byte, so that nothing is cut short on its way
// to the library and no device is touched for a mistake. `what` names the argument.
us::Settings toSettings(py::handle value, const std::string& what) {
    if (PyUnicode_Check(value.ptr()))
        throw py::type_error(what + " must be bytes, not str: parse_settings() reads them from text");
    if (!PySequence_Check(value.ptr()))
        throw py::type_error(what + " must be bytes or a sequence of ints, not " + typeName(value));
    const auto seq = py::reinterpret_borrow<py::sequence>(value);
    const std::size_t n = seq.size();
    if (n != us::Settings::kSize)
        throw py::value_error(printed("%s must be %zu bytes, not %zu", what.c_str(), us::Settings::kSize, n));
    us::Settings settings;
    for (std::size_t i = 0; i < n; ++i) {
        const py::object item = seq[i];
        if (!PyIndex_Check(item.ptr()))
            throw py::type_error(printed("%s byte %zu must be an int, not ", what.c_str(), i) + typeName(item));
        // Clipped, not wrapped: 2**70 stays out of range.
        const Py_ssize_t v = PyNumber_AsSsize_t(item.ptr(), nullptr);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (v < 0 || v > 255)
            throw py::value_error(printed("%s byte %zu must be 0 to 255, not ", what.c_str(), i) +
                                  py::repr(item).cast<std::string>());
        settings.bytes[i] = static_cast<std::uint8_t>(v);
    }
    return settings;
}

py::bytes toBytes(const us::Settings& settings) {
    return {reinterpret_cast<const char*>(settings.bytes.data()), settings.bytes.size()};
}

// A group's settings: None for each position's own, one settings for all, or a sequence
// of them, one per member. One settings is told from a sequence of them by its first item.
std::vector<us::Settings> toGroupSettings(py::handle value) {
    if (value.is_none()) return {};
    const bool one = PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || !PySequence_Check(value.ptr()) ||
                     PyUnicode_Check(value.ptr()) || py::len(value) == 0 ||
                     PyIndex_Check(py::reinterpret_borrow<py::sequence>(value)[0].ptr());
    if (one) return {toSettings(value, "settings")};
    std::vector<us::Settings> out;
    const auto seq = py::reinterpret_borrow<py::sequence>(value);
    for (std::size_t i = 0; i < seq.size(); ++i) out.push_back(toSettings(seq[i], printed("settings[%zu]", i)));
    return out;
}

// A group's schedule as Python names it. "ring" is ring_sets() of the group's size; a
// list of sets stands for the sets schedule, so no sets can go with another one.
struct FiringChoice {
    us::Firing firing = us::Firing::Staggered;
    us::FiringSets sets;
};

const char* const kFiringWords = "'staggered', 'one_at_a_time', 'ring' or a list of sets of member indices";

bool isText(py::handle v) { return PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()); }

// TypeError for what is no schedule at all, ValueError for a name or sets the group of
// `members` cannot take. With `whole` false only what a std::size_t cannot hold is
// refused here (a member below 0), the rest left to the library. No members: the
// library refuses the empty group first.
FiringChoice toFiring(py::handle value, std::size_t members, bool whole) {
    if (PyUnicode_Check(value.ptr())) {
        const std::string name = value.cast<std::string>();
        if (name == "staggered") return {us::Firing::Staggered, {}};
        if (name == "one_at_a_time") return {us::Firing::OneAtATime, {}};
        if (name == "ring") return {us::Firing::Sets, us::ringSets(members)};
        throw py::value_error(std::string("firing must be ") + kFiringWords + ", not " +
                              py::repr(value).cast<std::string>());
    }
    if (isText(value) || !PySequence_Check(value.ptr()))
        throw py::type_error(std::string("firing must be ") + kFiringWords + ", not " + typeName(value));
    std::vector<std::vector<long long>> given;
    const auto sets = py::reinterpret_borrow<py::sequence>(value);
    for (std::size_t k = 0; k < sets.size(); ++k) {
        const py::object set = sets[k];
        if (isText(set) || !PySequence_Check(set.ptr()))
            throw py::type_error(printed("firing set %zu must be a list of member indices, not ", k) + typeName(set));
        given.emplace_back();
        const auto seq = py::reinterpret_borrow<py::sequence>(set);
        for (std::size_t j = 0; j < seq.size(); ++j) {
            const py::object item = seq[j];
            if (!PyIndex_Check(item.ptr()) || PyBool_Check(item.ptr()))
                throw py::type_error(printed("firing set %zu: a member index must be an int, not ", k) +
                                     typeName(item));
            // Clipped, not wrapped: 2**70 is a member the group does not have.
            const Py_ssize_t v = PyNumber_AsSsize_t(item.ptr(), nullptr);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            given.back().push_back(v);
        }
    }
    // An index below 0 is one the group does not have, as one past it is; the library's
    // indices cannot hold it.
    for (std::size_t k = 0; k < given.size(); ++k)
        for (const long long i : given[k])
            if (i < 0 && members > 0)
                throw py::value_error(printed("firing set %zu names sensor %lld, and the group has %zu (0-%zu)", k, i,
                                              members, members - 1));
    FiringChoice choice{us::Firing::Sets, {}};
    for (const auto& set : given) {
        choice.sets.emplace_back();
        for (const long long i : set) choice.sets.back().push_back(static_cast<std::size_t>(i));
    }
    if (members > 0 && whole)
        if (us::Error why; !us::checkFiring(choice.firing, choice.sets, members, &why)) throw py::value_error(why.message);
    return choice;
}

// Only 1 and 2 exist; the library's zero for another would read as "listens not at all".
int toPreset(long long preset) {
    if (preset != 1 && preset != 2) throw py::value_error("preset must be 1 or 2, not " + std::to_string(preset));
    return static_cast<int>(preset);
}

// The C++ objects behind Python objects, and the lock that serialises calls on them.
// A group's sensors share their group's.
struct Lines {
    std::mutex lock;
    std::unique_ptr<us::Sensor> sensor;  // a sensor on its own,
    std::unique_ptr<us::Group> group;    // or a group
    std::atomic<bool> open{true};        // read without the lock

    void close() {  // under the lock
        open = false;
        sensor.reset();
        group.reset();
    }
};

// Every Sensor and Group that owns ports, weakly, for closeAll() at exit.
std::mutex ownersLock;
std::vector<std::weak_ptr<Lines>> owners;

void track(const std::shared_ptr<Lines>& lines) {
    std::lock_guard hold(ownersLock);
    std::erase_if(owners, [](const std::weak_ptr<Lines>& w) { return w.expired(); });
    owners.push_back(lines);
}

// At exit, with the GIL: closes what is still open, so that a program that ends by
// sys.exit() (from its SIGTERM handler, say) puts its ports back even for objects the
// interpreter never finalises: a daemon thread's, one in a reference cycle.
void closeAll() {
    std::vector<std::shared_ptr<Lines>> open;
    {
        std::lock_guard hold(ownersLock);
        for (const auto& w : owners)
            if (auto lines = w.lock()) open.push_back(std::move(lines));
        owners.clear();
    }
    // Closing may log, and a library thread in the log sink may be waiting for the GIL.
    py::gil_scoped_release nogil;
    for (const auto& lines : open) {
        std::lock_guard hold(lines->lock);
        lines->close();
    }
}

// py::gil_scoped_release, except for a thread whose call ends once the interpreter is
// finalising (a daemon thread at exit): Python ends it by unwinding it from where it
// takes the GIL back, which aborts the whole process when that is a noexcept
// destructor, as gil_scoped_release's is. This one lets the unwind through; callers
// keep their own exceptions out of its scope (nogil()), since an unwind on top of
// one aborts as well.
class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() noexcept(false) { PyEval_RestoreThread(state_); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

// f() with the GIL released; what it throws is thrown once the GIL is back.
template <class F>
auto nogil(F&& f) -> decltype(f()) {
    using R = decltype(f());
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    {
        WithoutGil released;
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                result.emplace(true);
            } else {
                result.emplace(f());
            }
#if defined(__GLIBCXX__)
        } catch (abi::__forced_unwind&) {
            throw;  // the thread's end, from a log line that wanted the GIL
#endif
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// A KeyboardInterrupt (or SystemExit) that a signal handler raised while the log
// sink ran Python code on the main thread: raised when the blocking call returns.
PyObject* deferred = nullptr;
unsigned long mainThread = 0;

// With the GIL: raises the interrupt that came during a blocking call, if any, or
// runs the signal handlers that are due and raises what they raise.
void raisePending() {
    if (deferred) {
        py::object e = py::reinterpret_steal<py::object>(deferred);
        deferred = nullptr;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
        throw py::error_already_set();
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Runs `f` with the GIL released, then lets a Ctrl-C that came during the call raise
// KeyboardInterrupt.
template <class F>
auto interruptible(F&& f) -> decltype(f()) {
    if constexpr (std::is_void_v<decltype(f())>) {
        nogil(f);
        raisePending();
    } else {
        auto result = nogil(f);
        raisePending();
        return result;
    }
}

// interruptible(f) with the lines locked.
template <class F>
auto blocking(Lines& lines, F&& f) -> decltype(f()) {
    return interruptible([&]() -> decltype(f()) {
        std::lock_guard hold(lines.lock);
        return f();
    });
}

// How often the main thread looks for signals while a bring-up runs.
constexpr std::chrono::milliseconds kSignalSlice{10};

// Runs the bring-up f(options) with the GIL released, its options given a cancel flag.
// On the main thread, where Python runs signal handlers, it runs on a worker while
// this thread runs them every slice: a handler that raises (Ctrl-C) cancels the
// bring-up, and its exception is raised once the worker is done with the port.
// Elsewhere it runs as any blocking call.
template <class F>
auto cancellable(const us::Options& options, F&& f) {
    using R = std::invoke_result_t<F&, const us::Options&>;
    std::atomic<bool> cancel{false};
    us::Options cancelled = options;
    cancelled.cancel = &cancel;
    if (PyThread_get_thread_ident() != mainThread) return nogil([&] { return f(cancelled); });
    std::packaged_task<R()> task([&] { return f(cancelled); });
    std::future<R> done = task.get_future();
    std::thread worker;
    {
        py::gil_scoped_release nogil;
        worker = std::thread(std::move(task));
    }
    for (bool finished = false; !finished;) {
        {
            py::gil_scoped_release nogil;
            finished = done.wait_for(kSignalSlice) == std::future_status::ready;
        }
        try {
            raisePending();
        } catch (py::error_already_set&) {
            cancel = true;
            {
                // What the bring-up came to is dropped here: a sensor closes without the GIL.
                py::gil_scoped_release nogil;
                worker.join();
                try {
                    done.get();
                } catch (...) {
                }
            }
            throw;
        }
    }
    worker.join();
    return done.get();
}

// Drops a reference to `lines`; if it was the last, closes the ports without the GIL,
// since closing may log, and the log sink of another thread may be waiting for it.
void release(std::shared_ptr<Lines>& lines) {
    if (!lines) return;
    if (lines.use_count() == 1 && PyGILState_Check() && !interpreterFinalizing()) {
        WithoutGil released;
        lines.reset();
    } else {
        lines.reset();
    }
}

// A ConnectError for `e`, made and not raised.
py::object connectError(const us::Error& e) {
    // The path as Python gave it: os.fsencode's bytes, decoded back.
    py::object device = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(e.device.data(), static_cast<Py_ssize_t>(e.device.size())));
    if (!device) throw py::error_already_set();
    py::object error = py::reinterpret_borrow<py::object>(connectErrorType)(pyText(reasonOf(e)));
    error.attr("code") = py::reinterpret_borrow<py::object>(errorCodeType)(static_cast<int>(e.code));
    error.attr("device") = device;
    error.attr("errno") = e.systemError != 0 ? py::object(py::int_(e.systemError)) : py::object(py::none());
    return error;
}

struct Reading {
    us::Reading r;

    // NaN where no usable reply came, so that no comparison with a limit passes.
    double distance() const { return r.measured() ? r.distance : std::nan(""); }
    py::object status() const { return statusType(static_cast<int>(r.status)); }
    // None for the zero time point: no reply came.
    static py::object monotonic(std::chrono::steady_clock::time_point t) {
        if (t == std::chrono::steady_clock::time_point{}) return py::none();
        return py::float_(seconds(t));
    }
    py::object triggered() const { return monotonic(r.triggered); }
    py::object heard() const { return monotonic(r.heard); }

    std::string repr() const {
        return printed("Reading(distance=%.4f, status=Status.%s, preset=%d, echo_width=%g, amplitude=%d, time=%.6f)",
                       distance(), upperName(us::statusName(r.status)).c_str(), r.preset, r.echoWidthUs, r.amplitude,
                       seconds(r.time));
    }
};

class Sensor {
public:
    Sensor(std::unique_ptr<us::Sensor> s, int position, std::string device)
        : lines_(std::make_shared<Lines>()), position_(position), device_(std::move(device)) {
        lines_->sensor = std::move(s);
        track(lines_);
    }
    // A group's member: keeps the group's C++ object alive.
    Sensor(std::shared_ptr<Lines> group, std::size_t index, int position, std::string device)
        : lines_(std::move(group)), index_(index), member_(true), position_(position), device_(std::move(device)) {}
    ~Sensor() { release(lines_); }
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    static std::unique_ptr<Sensor> connect(long long position, const std::filesystem::path& device, double timeout,
                                           const std::string& burn, const py::object& settings) {
        const int pos = toPosition(position);
        const std::string dev = device.string();
        const us::Options options = toOptions(timeout, burn);
        std::optional<us::Settings> own;
        if (!settings.is_none()) own = toSettings(settings, "settings");
        us::Error error;
        std::unique_ptr<us::Sensor> s = cancellable(options, [&](const us::Options& o) {
            return own ? us::Sensor::connectWith(pos, dev, *own, o, &error) : us::Sensor::connect(pos, dev, o, &error);
        });
        if (!s) throw Refusal(std::move(error));
        return std::make_unique<Sensor>(std::move(s), pos, dev);
    }

    Reading measure() {
        return call([](us::Sensor& s) { return Reading{s.measure()}; });
    }
    bool reconnect(double timeout, const std::string& burn) {
        const us::Options options = toOptions(timeout, burn);
        std::shared_ptr<Lines> hold = lines_;
        if (!hold) throw py::value_error("the sensor is closed");
        us::Error error;
        // Locked by the bring-up's thread: a signal handler that uses this sensor
        // meanwhile waits its turn instead of locking it twice.
        const bool ok = cancellable(options, [&](const us::Options& o) {
            std::lock_guard locked(hold->lock);
            return get(*hold).reconnect(o, &error);
        });
        if (!ok && !error.message.empty())
            py::module_::import("logging").attr("getLogger")("ultrasound").attr("warning")("reconnect: %s",
                                                                                          pyText(error.message));
        return ok;
    }
    double speedOfSound() {
        return call([](us::Sensor& s) { return s.speedOfSound(); });
    }
    // What speed the library takes is its own rule.
    void setSpeedOfSound(double v) {
        if (!call([&](us::Sensor& s) { return s.setSpeedOfSound(v); }))
            throw py::value_error("speed of sound must be a positive, finite number of metres per second");
    }
    double airTemperature() { return us::airTemperatureFor(speedOfSound()); }
    void setAirTemperature(double c) {
        checkTemperature(c);
        call([&](us::Sensor& s) { s.setAirTemperature(c); });
    }
    // An away member is not connected: its group has not taken it back yet.
    bool connected() {
        std::shared_ptr<Lines> hold = lines_;
        if (!hold) throw py::value_error("the sensor is closed");
        return blocking(*hold, [&] {
            if (member_ && hold->group && hold->group->away(index_)) return false;
            return get(*hold).connected();
        });
    }
    bool burned() {
        return call([](us::Sensor& s) { return s.burned(); });
    }
    us::Reach reach() {
        return call([](us::Sensor& s) { return s.reach(); });
    }
    py::bytes settings() {
        return toBytes(call([](us::Sensor& s) { return s.settings(); }));
    }
    int position() const { return position_; }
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
    std::invoke_result_t<F&, us::Sensor&> call(F&& f) {
        std::shared_ptr<Lines> hold = lines_;
        if (!hold) throw py::value_error("the sensor is closed");
        return blocking(*hold, [&] { return f(get(*hold)); });
    }
    // Only under the lock: a member goes away only in a cycle of its group, which
    // takes the same lock, so one found home stays home through the call.
    us::Sensor& get(Lines& lines) {
        if (member_) {
            if (!lines.group) throw py::value_error("the sensor's group is closed");
            if (const std::optional<us::Error> why = lines.group->awayReason(index_))
                throw MemberAway("sensor " + std::to_string(index_) + " of the group (position " +
                                 std::to_string(position_) + " on " + device_ +
                                 ") is away, being brought back by its group (" + why->message +
                                 "); see Group.away()");
            return lines.group->sensor(index_);
        }
        if (!lines.sensor) throw py::value_error("the sensor is closed");
        return *lines.sensor;
    }

    std::shared_ptr<Lines> lines_;
    std::size_t index_ = 0;
    bool member_ = false;
    int position_;
    std::string device_;
};

class Group {
public:
    using Members = std::vector<std::pair<long long, std::filesystem::path>>;

    Group(std::unique_ptr<us::Group> g, std::vector<us::Member> members)
        : lines_(std::make_shared<Lines>()), members_(std::move(members)) {
        lines_->group = std::move(g);
        track(lines_);
    }
    ~Group() { release(lines_); }
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // An empty list is the library's to refuse, as a position is.
    static std::unique_ptr<Group> connect(const Members& sensors, double timeout, const std::string& burn,
                                          bool autoReconnect, double retryEvery, bool requireAll,
                                          const py::object& settings, const py::object& firing) {
        us::Options options = toOptions(timeout, burn);
        options.autoReconnect = autoReconnect;
        options.retryEvery = toRetryEvery(retryEvery);
        options.requireAll = requireAll;
        std::vector<us::Member> members;
        for (const auto& [position, device] : sensors) members.push_back({toPosition(position), device.string()});
        // Their count is the library's to check, as the members' positions are.
        const std::vector<us::Settings> own = toGroupSettings(settings);
        // In full here: nothing is brought up for a schedule the group would refuse.
        const FiringChoice schedule = toFiring(firing, members.size(), true);
        us::Error error;
        std::unique_ptr<us::Group> g = cancellable(
            options, [&](const us::Options& o) { return us::Group::connectWith(members, own, o, &error); });
        if (!g) throw Refusal(std::move(error));
        // Checked above; should the library still refuse, its ports go without the GIL.
        if (!g->setFiring(schedule.firing, schedule.sets, &error)) {
            nogil([&] { g.reset(); });
            throw Refusal(std::move(error));
        }
        return std::make_unique<Group>(std::move(g), std::move(members));
    }

    void setFiring(const py::object& firing) {
        const FiringChoice schedule = toFiring(firing, members_.size(), false);
        us::Error error;
        if (!call([&](us::Group& g) { return g.setFiring(schedule.firing, schedule.sets, &error); }))
            throw py::value_error(error.message);
    }
    std::string firing() {
        return us::firingName(call([](us::Group& g) { return g.firing(); }));
    }
    us::FiringSets firingSets() {
        return call([](us::Group& g) { return g.firingSets(); });
    }

    std::vector<Reading> measure() {
        return call([](us::Group& g) {
            std::vector<Reading> out;
            for (const us::Reading& r : g.measure()) out.push_back(Reading{r});
            return out;
        });
    }
    void setAirTemperature(double c) {
        checkTemperature(c);
        call([&](us::Group& g) { g.setAirTemperature(c); });
    }
    std::vector<us::Reach> reach() {
        return call([](us::Group& g) { return g.reach(); });
    }
    std::size_t size() const { return members_.size(); }
    std::unique_ptr<Sensor> item(long long i) {
        const std::size_t at = index(i);
        if (closed()) throw py::value_error("the group is closed");
        const us::Member& member = members_[at];
        return std::make_unique<Sensor>(lines_, at, member.position, member.device);
    }
    bool away(long long i) {
        const std::size_t at = index(i);
        return call([&](us::Group& g) { return g.away(at); });
    }
    // None while the member is home; otherwise a ConnectError, not raised.
    py::object awayReason(long long i) {
        const std::size_t at = index(i);
        const std::optional<us::Error> why = call([&](us::Group& g) { return g.awayReason(at); });
        return why ? connectError(*why) : py::none();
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
    std::size_t index(long long i) const {
        const auto n = static_cast<long long>(members_.size());
        if (i < 0) i += n;
        if (i < 0 || i >= n) throw py::index_error("group index out of range");
        return static_cast<std::size_t>(i);
    }
    template <class F>
    std::invoke_result_t<F&, us::Group&> call(F&& f) {
        std::shared_ptr<Lines> hold = lines_;
        if (!hold) throw py::value_error("the group is closed");
        return blocking(*hold, [&] {
            if (!hold->group) throw py::value_error("the group is closed");
            return f(*hold->group);
        });
    }

    std::shared_ptr<Lines> lines_;
    std::vector<us::Member> members_;
};

// Whether a chip answers on `device`: False when none did in time, ConnectError when
// the device could not be asked (missing, held, not a serial port).
bool probe(const std::filesystem::path& device, double timeout) {
    const std::string dev = device.string();
    const std::chrono::milliseconds wait = toTimeout(timeout);
    us::Error error;
    if (interruptible([&] { return us::probe(dev, wait, &error); })) return true;
    if (error.code == us::ErrorCode::NoAnswer) return false;
    throw Refusal(std::move(error));
}

// The positions the library has settings for, each with its own device or None.
py::dict positions() {
    py::dict out;
    for (const us::Position& p : us::positions())
        out[py::int_(p.position)] = p.device ? py::object(pyText(p.device)) : py::object(py::none());
    return out;
}

py::bytes settingsFor(long long position) {
    const int pos = toPosition(position);
    if (const std::optional<us::Settings> settings = us::settingsFor(pos)) return toBytes(*settings);
    std::string known;
    for (const us::Position& p : us::positions()) known += (known.empty() ? "" : ", ") + std::to_string(p.position);
    throw py::value_error("position " + std::to_string(pos) + " has no settings (positions are " + known + ")");
}

py::bytes parseSettings(std::string_view text) {
    std::string error;
    if (const std::optional<us::Settings> settings = us::parseSettings(text, &error)) return toBytes(*settings);
    // The word it quotes may end inside a character: escaped, not refused.
    PyErr_SetObject(PyExc_ValueError, pyText(error).ptr());
    throw py::error_already_set();
}

double listeningTime(const py::object& settings, long long preset) {
    return seconds(us::listeningTime(toSettings(settings, "settings"), toPreset(preset)));
}

// The library's lines, as records of the logger "ultrasound". They may come from
// the group's bring-up threads, which hold no GIL.
void emit(const us::LogLine& line) {
    const int level = line.level == us::LogLevel::Error ? 30 : 10;  // WARNING, DEBUG
    py::object logger = py::module_::import("logging").attr("getLogger")("ultrasound");
    if (!logger.attr("isEnabledFor")(level).cast<bool>()) return;
    logger.attr("log")(level, pyText(line.text));
}

void logLine(const us::LogLine& line) {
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
    us::Log::setHandler({});
}

// An enum.Enum class of the package: a member per value, named as the library names
// it, with the enumerator's number.
template <class Values, class E = std::remove_cvref_t<decltype(*std::begin(std::declval<const Values&>()))>>
py::handle defineEnum(py::module_& m, const char* name, const Values& values, const char* (*nameOf)(E),
                      const char* doc) {
    py::list members;
    for (const E value : values) members.append(py::make_tuple(upperName(nameOf(value)), static_cast<int>(value)));
    py::object e = py::module_::import("enum").attr("Enum")(name, members, py::arg("module") = "ultrasound");
    e.attr("__doc__") = doc;
    m.attr(name) = e;
    return e.inc_ref();
}

void defineStatus(py::module_& m) {
    const std::string doc = printed(
        "What became of one measurement.\n\n"
        "GOOD          a reply below the validity limit (%g m)\n"
        "OUT_OF_RANGE  an echo heard at the limit or beyond: a distance, but not a valid one\n"
        "NO_REPLY      nothing, or too little, within %lld ms\n"
        "BAD_REPLY     a reply that failed its checks (checksum, diagnostic byte), or a repeat\n"
        "              of the chip's last result that a second burst did not change\n"
        "LINE_LOST     the line is gone (unplugged adapter): reconnect()\n"
        "NO_ECHO       the chip answered and heard no echo within its listening time: nothing\n"
        "              within the sensor's reach (Sensor.reach), and nothing known beyond it",
        us::kValidLimit, static_cast<long long>(us::kReplyWait.count()));
    statusType = defineEnum(m, "Status", us::kStatuses, &us::statusName, doc.c_str());
}

void defineErrorCode(py::module_& m) {
    errorCodeType = defineEnum(m, "ErrorCode", us::kErrorCodes, &us::errorCodeName,
                               "Why a bring-up failed: ConnectError.code.\n\n"
                               "OPEN_FAILED        the device could not be opened (errno: ENOENT for a missing path)\n"
                               "IN_USE             another program, or another Sensor, holds the port\n"
                               "NOT_A_SERIAL_PORT  /dev/null, a regular file, a pipe\n"
                               "NO_DEVICE          an empty device name\n"
                               "NO_ANSWER          no chip answered within the time-out\n"
                               "SETTINGS_REJECTED  the chip did not hold a settings block after four writes\n"
                               "LINE_LOST          the line went away and was not back by the time-out\n"
                               "CANCELLED          the bring-up was cancelled\n"
                               "BURN_FAILED        the chip did not store its settings in its EEPROM after three burns\n"
                               "BAD_ARGUMENT       a value the library cannot take (a position with no settings):\n"
                               "                   raised as ValueError with its reason, not as ConnectError");
}

// A Refusal as ConnectError, or as ValueError where the library refused an argument:
// the caller's mistake, which no retry mends.
void raiseRefusal(const Refusal& refusal) {
    if (refusal.error.code == us::ErrorCode::BadArgument) {
        PyErr_SetObject(PyExc_ValueError, pyText(reasonOf(refusal.error)).ptr());
        return;
    }
    const py::object error = connectError(refusal.error);
    PyErr_SetObject(connectErrorType.ptr(), error.ptr());
}

void defineConnectError(py::module_& m) {
    py::register_exception<Refusal>(m, "ConnectError", PyExc_Exception);
    py::object type = m.attr("ConnectError");
    type.attr("__doc__") =
        "A sensor or a group could not be brought up. str() is the reason, one line naming\n"
        "the device; the attributes are for a program to act on:\n\n"
        "code    an ErrorCode\n"
        "device  the failing sensor's device path, as given\n"
        "errno   the system's error number (ENOENT for a missing path), or None";
    // Also on the class, so that a ConnectError made in Python has them.
    type.attr("code") = py::none();
    type.attr("device") = py::none();
    type.attr("errno") = py::none();
    connectErrorType = type.inc_ref();
    // Tried before the one register_exception made.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Refusal& refusal) {
            raiseRefusal(refusal);
        }
    });
}

void defineAwayError(py::module_& m) {
    static py::handle type = py::register_exception<MemberAway>(m, "AwayError", PyExc_RuntimeError).inc_ref();
    type.attr("__doc__") =
        "A call on group[i] while its group brings member i back in the background (see\n"
        "Group.away()): the member is its reconnection's until it rejoins the cycle.";
    // The message names a device path, which need not be UTF-8.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const MemberAway& away) {
            PyErr_SetObject(type.ptr(), pyText(away.what()).ptr());
        }
    });
}

void defineReading(py::module_& m) {
    py::class_<Reading>(m, "Reading", "One measurement of one sensor.")
        .def_property_readonly("distance", &Reading::distance,
                               "Metres at the sensor's speed of sound; NaN where nothing was measured "
                               "(NO_ECHO, NO_REPLY, BAD_REPLY, LINE_LOST).")
        .def_property_readonly("status", &Reading::status, "A Status.")
        .def_property_readonly(
            "preset", [](const Reading& r) { return r.r.preset; }, "1 or 2: the preset whose reply this is; 0 if none.")
        .def_property_readonly(
            "echo_width", [](const Reading& r) { return r.r.echoWidthUs; },
            "How long the echo stayed above its threshold, in microseconds.")
        .def_property_readonly(
            "amplitude", [](const Reading& r) { return r.r.amplitude; },
            "The echo's peak, 0-255, in the chip's own units.")
        .def_property_readonly("triggered", &Reading::triggered,
                               "When the burst of `preset` was sent, in seconds of time.monotonic(); None if\n"
                               "there was none.")
        .def_property_readonly("heard", &Reading::heard,
                               "When the sound met the object (triggered plus half the time of flight), in\n"
                               "seconds of time.monotonic(); None unless the reading is good.")
        .def_property_readonly(
            "time", [](const Reading& r) { return seconds(r.r.time); },
            "When the reply was read, in seconds of time.monotonic().")
        .def_property_readonly(
            "valid", [](const Reading& r) { return r.r.valid(); }, "True only for Status.GOOD.")
        .def("__repr__", &Reading::repr);
}

void defineReach(py::module_& m) {
    const std::string doc = printed(
        "How far a sensor hears with each preset, in metres at its speed of sound: the farthest\n"
        "object whose echo its chip still listens for and measure() still waits for. With the\n"
        "compiled-in settings at %g m/s, 0.702 m and 2.107 m (positions 0, 3, 10) or 1.405 m\n"
        "(1, 2). A NO_ECHO reading says nothing about what is beyond `farthest`.",
        us::kDefaultSpeedOfSound);
    py::class_<us::Reach>(m, "Reach", doc.c_str())
        .def_readonly("preset1", &us::Reach::preset1, "Metres, with preset 1.")
        .def_readonly("preset2", &us::Reach::preset2, "Metres, with preset 2.")
        .def_property_readonly("farthest", &us::Reach::farthest, "The farther of the two, in metres.")
        .def("__repr__", [](const us::Reach& r) {
            return printed("Reach(preset1=%.3f, preset2=%.3f)", r.preset1, r.preset2);
        });
}

void defineSensor(py::module_& m) {
    const std::string speedDoc = printed(
        "Metres per second used for every distance this sensor reports (default %g); ValueError\n"
        "unless positive and finite.",
        us::kDefaultSpeedOfSound);
    const std::string temperatureDoc = printed(
        "Degrees Celsius, %g to %g (ValueError otherwise); setting it sets speed_of_sound\n"
        "to %g + %g C m/s.",
        us::kMinAirTemperature, us::kMaxAirTemperature, us::kSpeedOfSoundAt0C, us::kSpeedOfSoundPerDegree);
    py::class_<Sensor>(m, "Sensor",
                       "One sensor on its serial line. Made by Sensor.connect() or by indexing a Group.\n"
                       "A context manager: leaving the `with` block closes its port.")
        .def_static("connect", &Sensor::connect, py::arg("position"), py::arg("device"), py::arg("timeout") = 5.0,
                    py::kw_only(), py::arg("burn") = "if_changed", py::arg("settings") = py::none(),
                    "Brings a sensor up on `device` with the settings of `position`, one of\n"
                    "positions(); ValueError with the library's reason for any other.\n\n"
                    "timeout   seconds to wait for the chip and its settings' reads and writes; an\n"
                    "          EEPROM burn takes about 1.1 s more\n"
                    "burn      'if_changed' (the default): read the chip's settings back, write only\n"
                    "          what differs and burn the EEPROM only when its image changed, so a\n"
                    "          configured chip is up in milliseconds; 'always': write everything and\n"
                    "          burn the EEPROM every time\n"
                    "settings  57 bytes (bytes, or any sequence of ints 0-255) to upload instead of\n"
                    "          the position's own: settings_for(position) changed, or parse_settings();\n"
                    "          measure() then waits out their listening times (see reach). ValueError\n"
                    "          for a wrong length or a value out of range, before the device is touched\n\n"
                    "Raises ConnectError with the reason and its code. Ctrl-C ends the bring-up at\n"
                    "once, with the port released, and raises KeyboardInterrupt.")
        .def("measure", &Sensor::measure, "One measurement (preset 1, then preset 2 if that fails): a Reading.")
        .def("reconnect", &Sensor::reconnect, py::arg("timeout") = 5.0, py::kw_only(), py::arg("burn") = "if_changed",
             "Reopens the device path (a symlink is resolved anew) and brings the sensor up again,\n"
             "with `timeout` and `burn` as in Sensor.connect(). True on success; the reason of a\n"
             "failure goes to the logger 'ultrasound'. Ctrl-C ends it at once, the port released.")
        .def_property("speed_of_sound", &Sensor::speedOfSound, &Sensor::setSpeedOfSound, speedDoc.c_str())
        .def_property("air_temperature", &Sensor::airTemperature, &Sensor::setAirTemperature,
                      temperatureDoc.c_str())
        .def_property_readonly("connected", &Sensor::connected,
                               "Whether the port is open; False once the line was lost, until reconnect(),\n"
                               "and for a group's member while it is away.")
        .def_property_readonly("burned", &Sensor::burned,
                               "Whether the chip's EEPROM holds this sensor's settings: burned by the last\n"
                               "bring-up, or found there.")
        .def_property_readonly("reach", &Sensor::reach,
                               "How far measure() hears with each preset, at the current speed of sound: a\n"
                               "Reach.")
        .def_property_readonly("settings", &Sensor::settings,
                               "The 57 settings bytes this sensor uploads and verifies at each bring-up.")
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
                      "Sensors measured together in cycles, fired as set_firing() says. len(group), group[i] gives a\n"
                      "Sensor that keeps the group alive; while member i is away (away(i)) its Sensor\n"
                      "raises AwayError. A context manager, like Sensor.")
        .def_static("connect", &Group::connect, py::arg("sensors"), py::arg("timeout") = 5.0, py::kw_only(),
                    py::arg("burn") = "if_changed", py::arg("auto_reconnect") = true, py::arg("retry_every") = 1.0,
                    py::arg("require_all") = true, py::arg("settings") = py::none(), py::arg("firing") = "staggered",
                    "Brings up the sensors [(position, device), ...] concurrently, one thread per line,\n"
                    "with `timeout` and `burn` as in Sensor.connect(). If any fails, the others are\n"
                    "released and ConnectError names the failing one (its device in .device). An\n"
                    "empty list, or a position not in positions(), raises ValueError.\n\n"
                    "auto_reconnect  a member whose line is lost is brought back in the background,\n"
                    "                every `retry_every` seconds, while the others keep their cycle;\n"
                    "                its readings are LINE_LOST meanwhile and measure() never waits for\n"
                    "                it (see away()). False: it stays lost until group[i].reconnect()\n"
                    "require_all     False: members that fail their first bring-up start away instead\n"
                    "                of failing the connect, and join once they come up (with\n"
                    "                auto_reconnect; without it they stay lost)\n"
                    "settings        as Sensor.connect() takes them, one for every member, or a list\n"
                    "                of them, one per member in order; None: each position's own\n"
                    "firing          which members fire together, as set_firing() takes it; checked\n"
                    "                before any device is touched")
        .def("measure", &Group::measure, "One cycle: a Reading per sensor, in the order given.")
        .def("set_firing", &Group::setFiring, py::arg("firing"),
             "Which members fire together, from the next cycle on. Sensors that share the air hear\n"
             "each other: one listening while a neighbour's echo comes back takes it for its own.\n\n"
             "'staggered'      every member in one round, triggers 1 ms apart: the quickest, and\n"
             "                 the default; for sensors that cannot hear each other\n"
             "'one_at_a_time'  none listens while another fires; a cycle takes about len(group)\n"
             "                 times as long\n"
             "'ring'           sets for sensors in a ring facing outward, in the order given:\n"
             "                 ring_sets(len(group))\n"
             "[[0, 2], [1, 3]] these sets of member indices in turn, each member in exactly one\n\n"
             "ValueError with the library's reason for an unknown name or sets it cannot take\n"
             "(a member left out, named twice or out of range, an empty set); TypeError for what\n"
             "is neither a name nor a list of lists of ints.")
        .def_property_readonly("firing", &Group::firing,
                               "The schedule's name: 'staggered', 'one_at_a_time' or 'sets' (also after\n"
                               "'ring').")
        .def_property_readonly("firing_sets", &Group::firingSets,
                               "The sets the cycle fires in turn, as lists of member indices: one of every\n"
                               "member for 'staggered', one per member for 'one_at_a_time'.")
        .def("set_air_temperature", &Group::setAirTemperature, py::arg("celsius"),
             "Sets every sensor's speed of sound for this air temperature, as Sensor.air_temperature\n"
             "does; an away member's applies when it is back.")
        .def_property_readonly("reach", &Group::reach,
                               "How far each member hears in the cycle, at its speed of sound: a Reach per\n"
                               "member, in order.")
        .def("away", &Group::away, py::arg("index"),
             "Whether member `index` is away: its line lost (or never up), and being brought back\n"
             "in the background. Meanwhile group[index] raises AwayError for anything that would\n"
             "use the sensor; it rejoins at the start of the cycle after it is back.")
        .def("away_reason", &Group::awayReason, py::arg("index"),
             "Why member `index` is away: a ConnectError (not raised) for the last attempt, with\n"
             "code, device and errno (code LINE_LOST before the first attempt); None when it is home.")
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
    m.def("_reset_log_sink", &resetSink, "Sends the library's lines nowhere again.");
    us::Log::setHandler(&logLine);
    // Lines after the interpreter is gone must not reach for its GIL.
    py::module_::import("atexit").attr("register")(m.attr("_reset_log_sink"));
}

void defineFunctions(py::module_& m) {
    const std::string probeDoc = printed(
        "Whether a chip answers on `device`: the connection test alone, nothing uploaded or\n"
        "burned, its reply awaited up to `timeout` seconds (at least %g). False when none\n"
        "answered; ConnectError, with its code, when the device could not be asked: missing,\n"
        "not a serial port, or held by another program or Sensor, which is not written to.",
        seconds(us::kReplyWait));
    m.def("probe", &probe, py::arg("device"), py::arg("timeout") = seconds(us::kReplyWait), probeDoc.c_str());
    m.def("settings_for", &settingsFor, py::arg("position"),
          "The compiled-in settings of `position` (one of positions()), as 57 bytes; ValueError\n"
          "for any other. bytearray(settings_for(0)) is a start for settings of one's own.");
    m.def("parse_settings", &parseSettings, py::arg("text"),
          "Settings from text: 57 bytes in hexadecimal (\"42\" or \"0x42\"), apart by spaces, commas\n"
          "or line ends, \"#\" starting a comment to the end of its line. ValueError with the\n"
          "library's one-line reason (the byte's number and its text, or the count).");
    const std::string listeningDoc = printed(
        "Seconds the chip listens for an echo after a burst of `preset` (1 or 2) with\n"
        "`settings`: %g ms x (n + 1), n from byte %zu (bits 7-4 preset 1, bits 3-0 preset 2).\n"
        "An echo back later is not heard: NO_ECHO. Sound goes there and back, so it reaches\n"
        "listening_time(...) * speed_of_sound / 2 metres.",
        // Byte 0 listens the shortest time, the step of every longer one.
        seconds(us::listeningTime(us::Settings{}, 1)) * 1000.0, us::Settings::kListeningByte);
    m.def("listening_time", &listeningTime, py::arg("settings"), py::arg("preset"), listeningDoc.c_str());
    m.def(
        "ring_sets",
        [](long long members) {
            if (members < 0) throw py::value_error("members must be 0 or more, not " + std::to_string(members));
            return us::ringSets(static_cast<std::size_t>(members));
        },
        py::arg("members"),
        "Firing sets for `members` sensors facing outward around a robot, at equal steps, member i\n"
        "at i steps: each set holds members at least 90 degrees apart, in as few sets as that\n"
        "greedy rule gives ([[0, 2, 4], [1, 3, 5]] for 6; one set for 4, a quarter turn apart).");
    m.def("positions", &positions,
          "The positions the library has settings for, in order: {position: its own device, or\n"
          "None where it has none}.");
}

// Registered after the log sink's reset, so it runs before it: closing may log.
void closeAtExit(py::module_& m) {
    m.def("_close_all", &closeAll, "Closes every Sensor and Group still open.");
    py::module_::import("atexit").attr("register")(m.attr("_close_all"));
}

}  // namespace

PYBIND11_MODULE(_ultrasound, m) {
    m.doc() = "Bindings of the ultraSound SDK; import the package `ultrasound` instead.";
    // The loaded library's own version, not the one this module was built against.
    m.attr("__version__") = us::version();

    // The classes are named as the package shows them: ultrasound.Sensor, not
    // ultrasound._ultrasound.Sensor, in reprs, signatures and help().
    m.attr("__name__") = "ultrasound";
    defineStatus(m);
    defineErrorCode(m);
    defineConnectError(m);
    defineAwayError(m);
    defineReading(m);
    defineReach(m);
    defineSensor(m);
    defineGroup(m);
    defineFunctions(m);
    m.attr("__name__") = "ultrasound._ultrasound";
    routeLibraryLines(m);
    closeAtExit(m);
}
