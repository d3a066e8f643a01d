// --firing: its words, the sets it takes and the schedule they make.
#include "firing.h"

#include <optional>
#include <string_view>

namespace ustool {

namespace {

const char* const kFiringWords =
    "staggered, one-at-a-time, ring or sets:I,J/K,L (the sensors by their order on the command line, from 0)";

// The members after "sets:": sets apart by '/', members by ','; nothing if malformed.
std::optional<ultrasound::FiringSets> parseSets(std::string_view text) {
    // Begins with one empty set so the first member has somewhere to go: "0,2/1,3" fills it with 0
    // and 2, then '/' opens the second for 1 and 3.
    ultrasound::FiringSets sets(1);
    std::string member;
    // Closes the member gathered so far. An empty one is refused, which catches "0,,1", "/0" and
    // "0,".
    const auto take = [&] {
        // Digits only, and few enough that any group of sensors is refused by number.
        if (member.empty() || member.size() > 6 || member.find_first_not_of("0123456789") != std::string::npos)
            return false;
        // At most six digits get here, so std::stoul can neither throw nor overflow.
        sets.back().push_back(std::stoul(member));
        member.clear();
        return true;
    };
    for (const char c : text) {
        if (c != ',' && c != '/') {
            member += c;
            continue;
        }
        if (!take()) return std::nullopt;
        // The new set is never returned empty: the next take() puts a member in it or refuses the
        // text.
        if (c == '/') sets.emplace_back();
    }
    // No separator follows the last member, so it is taken here; this also refuses an empty text.
    if (!take()) return std::nullopt;
    return sets;
}

bool isFiring(const std::string& text) {
    if (text == "staggered" || text == "one-at-a-time" || text == "ring") return true;
    // Checks the form only, as the number of sensors is not known yet. The prefix is tested first,
    // so substr(5) stays within the text.
    return text.rfind("sets:", 0) == 0 && parseSets(std::string_view(text).substr(5));
}

}  // namespace

std::string setsText(const ultrasound::FiringSets& sets) {
    std::string out;
    for (std::size_t k = 0; k < sets.size(); ++k) {
        if (k > 0) out += '/';
        for (std::size_t j = 0; j < sets[k].size(); ++j) out += (j > 0 ? "," : "") + std::to_string(sets[k][j]);
    }
    return out;
}

void addFiringOption(CLI::App* cmd, std::string& text, uscli::Arguments& args, const char* command) {
    args.takes(cmd->add_option("--firing", text,
                               "which sensors fire together: staggered (default: all, 1 ms apart; for sensors that "
                               "cannot hear each other), one-at-a-time (none listens while another fires; a cycle "
                               "takes about N times as long), ring (sensors in a ring facing outward, in the order "
                               "given: those a quarter turn apart or more together) or sets:0,2/1,3 (these sets in "
                               "turn, the sensors by their order on the command line)")
                   ->type_name("staggered|one-at-a-time|ring|sets:LIST"),
               command, kFiringWords, isFiring);
}

FiringChoice firingFor(const std::string& text, std::size_t sensors) {
    FiringChoice c;
    if (text == "one-at-a-time") c.firing = ultrasound::Firing::OneAtATime;
    // Both leave the sets empty and skip checkFiring.
    if (text == "staggered" || text == "one-at-a-time") return c;
    c.firing = ultrasound::Firing::Sets;
    // The dereference relies on isFiring having accepted `text`: only then does parseSets surely
    // return sets.
    c.sets = text == "ring" ? ultrasound::ringSets(sensors) : *parseSets(std::string_view(text).substr(5));
    // Whether the sets suit this many sensors is decided here, for the ring's computed sets as
    // well as for typed ones.
    if (ultrasound::Error why; !ultrasound::checkFiring(c.firing, c.sets, sensors, &why))
        throw uscli::BadArgument{"--firing", "got '" + text + "' (" + why.message + ")", true};
    return c;
}

}  // namespace ustool
