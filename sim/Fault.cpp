// Text form of the simulator's faults, for the command line.
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "Fault.h"

namespace ussim {

namespace {

struct Name {
    const char* text;
    FaultKind kind;
    // Whether a value must follow the colon; without it, parseFault rejects any non-empty value.
    bool takesValue;
};

constexpr Name kNames[] = {
    {"silent", FaultKind::SilentRegisterReads, true}, {"noreply", FaultKind::NoReply, false},
    {"late", FaultKind::LateReply, true},             {"short", FaultKind::ShortReply, true},
    {"split", FaultKind::SplitReply, true},           {"extra", FaultKind::ExtraBytes, true},
    {"corrupt", FaultKind::CorruptByte, true},        {"burnfail", FaultKind::BurnFailure, false},
    {"hangup", FaultKind::HangUp, false},             {"unplug", FaultKind::Unplug, true},
    {"drop", FaultKind::Drop, false},                 {"flip", FaultKind::Flip, false},
};

// Base 0 lets positions and values be written in hex, as in 0x01, but also reads a leading zero as
// octal: "010" gives 8. A number too big for long comes back as LONG_MAX and fails the range
// check. On failure out keeps its old value.
bool parseInt(const std::string& s, int& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 0);
    if (*end != '\0' || v < 0 || v > 1'000'000) return false;
    out = static_cast<int>(v);
    return true;
}

// Digits with at most one point, then an exponent if any (7e-05): what strtod takes
// besides is left out, a sign in front, hex, inf, nan and spaces.
bool isDecimalText(const std::string& s) {
    // run moves the shared i past a stretch of digits and returns how many it passed. So "5.",
    // ".5" and "7e-05" are accepted, while "." has no digits and "1e" has an empty exponent.
    std::size_t i = 0, digits = 0;
    const auto run = [&] {
        std::size_t n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
        return n;
    };
    digits += run();
    if (i < s.size() && s[i] == '.') {
        ++i;
        digits += run();
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (run() == 0) return false;
    }
    return i == s.size();
}

// Seconds or a probability: a decimal number, no sign.
bool parseDecimal(const std::string& s, double max, double& out) {
    if (!isDecimalText(s)) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The text check lets "1e999" through; strtod turns it into infinity, which the upper bound
    // rejects.
    if (*end != '\0' || !(v >= 0 && v <= max)) return false;
    out = v;
    return true;
}

constexpr double kMaxSeconds = 1'000'000;

// ",always", ",code=N" and the like; the error, or empty.
std::string applyModifier(const std::string& part, Fault& f) {
    if (part == "always") {
        f.persistent = true;
    } else if (part.rfind("code=", 0) == 0) {
        // A negative code cannot be typed, so -1 (any code) is had only by leaving the modifier
        // out. f.code may already hold a rejected number here, which does no harm as the caller
        // drops the whole fault on an error.
        if (!parseInt(part.substr(5), f.code) || f.code > 31) return "bad code in '" + part + "'";
    } else if (part.rfind("skip=", 0) == 0) {
        if (!parseInt(part.substr(5), f.skip)) return "bad count in '" + part + "'";
    } else if (part.rfind("p=", 0) == 0) {
        if (!parseDecimal(part.substr(2), 1.0, f.probability)) return "bad probability in '" + part + "' (0 to 1, as in p=0.05 or p=7e-05)";
        f.persistent = true;  // a chance on every match, not one fault
    } else if (part.rfind("after=", 0) == 0) {
        if (!parseDecimal(part.substr(6), kMaxSeconds, f.after)) return "bad seconds in '" + part + "'";
    } else {
        return "unknown modifier '" + part + "'";
    }
    return {};
}

}  // namespace

// Splits the text at commas: the first part is the name with its optional value and position, the
// rest are modifiers applied from left to right, so a repeated one overrides the earlier. The
// first error ends the parse with nullopt, and error, which may be null, is written only then.
std::optional<Fault> parseFault(const std::string& text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<Fault> {
        if (error) *error = why;
        return std::nullopt;
    };
    std::vector<std::string> parts;
    std::stringstream ss(text);
    // An empty text gives no parts at all. A trailing comma adds none either, but an empty part
    // between two commas is kept and later refused as an unknown modifier.
    for (std::string p; std::getline(ss, p, ',');) parts.push_back(p);
    if (parts.empty()) return fail("empty fault");

    std::string head = parts[0], arg;
    if (auto colon = head.find(':'); colon != std::string::npos) {
        arg = head.substr(colon + 1);
        head.resize(colon);
    }
    const Name* name = nullptr;
    for (const Name& n : kNames)
        if (head == n.text) name = &n;
    if (!name) return fail("unknown fault '" + head + "'");

    Fault f;
    f.kind = name->kind;
    // With no "@", a corruption hits the first byte (index 0), while a split falls after the first
    // byte (a count of 1).
    f.position = f.kind == FaultKind::CorruptByte ? 0 : 1;
    // Handled ahead of the other kinds that take a value, because its argument is in seconds, goes
    // to its own field and has no position.
    if (f.kind == FaultKind::Unplug) {
        if (!parseDecimal(arg, kMaxSeconds, f.seconds)) return fail("fault 'unplug' needs the seconds away, as in unplug:2.5");
    } else if (name->takesValue) {
        std::string value = arg, position;
        if (auto at = arg.find('@'); at != std::string::npos) {
            value = arg.substr(0, at);
            position = arg.substr(at + 1);
        }
        const bool delay = f.kind == FaultKind::LateReply || f.kind == FaultKind::SplitReply;
        double ms = 0;
        if (delay) {
            // Milliseconds, with a fraction where a test needs a byte between two waits' ends.
            if (!parseDecimal(value, kMaxSeconds, ms)) return fail("fault '" + head + "' needs milliseconds, as in " + head + ":2.5");
            // For late:2.5, value is cut to 2 while delay holds the full 2,500,000 ns;
            // FaultPlan::shape reads delay for these two kinds.
            f.value = static_cast<int>(ms);
            f.delay = static_cast<Nanos>(std::llround(ms * 1e6));
        } else if (!parseInt(value, f.value)) {
            return fail("fault '" + head + "' needs a number, as in " + head + ":2");
        }
        // For corrupt:3@0x01 the value is 3 and the position 1; an "@" with nothing after it
        // leaves the default position.
        if (!position.empty() && !parseInt(position, f.position)) return fail("bad position in '" + parts[0] + "'");
    } else if (!arg.empty()) {
        return fail("fault '" + head + "' takes no value");
    }
    for (std::size_t i = 1; i < parts.size(); ++i)
        if (std::string why = applyModifier(parts[i], f); !why.empty()) return fail(why);
    return f;
}

}  // namespace ussim
