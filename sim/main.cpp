// ultrasound-sim: serves simulated sensor chips on pseudo-terminals until
// SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Ring.h"
#include "SimChip.h"
#include "args.h"
#include "protocol.h"

namespace {

// "none", or metres, which the --distance check lets through as decimal text only.
std::optional<double> parseDistance(const std::string& s) {
    // An empty optional stands for no object at all, which is a different thing from a distance of
    // 0.
    if (s == "none") return std::nullopt;
    // std::stod throws on text with no number in it, the empty string included, so callers test
    // for an option that was not given first.
    return std::stod(s);
}

// NEAR:FAR:PERIOD[:OFFSET2], the last the metres preset 2 finds the object beyond preset 1.
std::optional<ussim::Sweep> parseSweep(const std::string& text) {
    // Takes the numbers one after another: for 0.3:2.5:6, strtod stops at each colon, the loop
    // steps over it, and the end of the text after 6 leaves v with three values.
    std::vector<double> v;
    const char* at = text.c_str();
    for (;;) {
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so a value left
        // from an earlier call would refuse a good number.
        errno = 0;
        const double x = std::strtod(at, &end);
        // end == at means no number was found, as in an empty field or after a trailing colon.
        // strtod also takes "inf" and "nan", which isfinite turns away.
        if (end == at || errno != 0 || !std::isfinite(x)) return std::nullopt;
        v.push_back(x);
        if (*end == '\0') break;
        // Anything but a colon after a number refuses the whole text, so 0.3m:1:2 is not read as
        // 0.3.
        if (*end != ':') return std::nullopt;
        at = end + 1;
    }
    if (v.size() != 3 && v.size() != 4) return std::nullopt;
    ussim::Sweep s;
    s.nearM = v[0];
    s.farM = v[1];
    s.periodS = v[2];
    // With three values the offset keeps the default that Sweep gives it.
    if (v.size() == 4) s.offset2M = v[3];
    // NEAR may be the larger of the two, so the smaller one is tested, with and without the
    // offset. 0.3:1:2:-0.5 is refused because preset 2 would come to 0.3 - 0.5 = -0.2 m.
    if (s.periodS <= 0 || std::min(s.nearM, s.farM) < 0 || std::min(s.nearM, s.farM) + s.offset2M < 0) return std::nullopt;
    return s;
}

// I:J:METRES[,p=P]: chip J hears chip I's burst after METRES; the chips' range is checked
// once the count is known. Nothing for a text of another form.
std::optional<ussim::CrosstalkPath> parseCrosstalk(const std::string& text) {
    // Without a comma the whole text is the head and the tail stays empty, which leaves the
    // probability at 1.
    std::string head = text, tail;
    if (const auto comma = text.find(','); comma != std::string::npos) {
        head = text.substr(0, comma);
        tail = text.substr(comma + 1);
    }
    // A missing first colon makes c2 npos as well, so the one test below covers both. For
    // 1:0:1.2,p=0.5 the head is 1:0:1.2, c1 is 1 and c2 is 3, giving i = 1, j = 0 and m = 1.2.
    const auto c1 = head.find(':'), c2 = c1 == std::string::npos ? c1 : head.find(':', c1 + 1);
    if (c2 == std::string::npos) return std::nullopt;
    const std::string i = head.substr(0, c1), j = head.substr(c1 + 1, c2 - c1 - 1), m = head.substr(c2 + 1);
    // Checked before std::stoi, which throws on text that is no number or does not fit an int.
    if (!uscli::wholeNumberIn(i, 0, 65535) || !uscli::wholeNumberIn(j, 0, 65535)) return std::nullopt;
    if (std::stoi(i) == std::stoi(j)) return std::nullopt;  // a chip's own echo is its scene's
    if (!uscli::numberAbove(m, 0, 100)) return std::nullopt;
    ussim::CrosstalkPath path{std::stoi(i), std::stoi(j), *uscli::number(m), 1.0};
    if (!tail.empty()) {
        // rfind with start 0 can match at the front alone, so this is a prefix test: the tail must
        // begin with p= and hold a number from 0 to 1 after it.
        if (tail.rfind("p=", 0) != 0 || !uscli::numberIn(tail.substr(2), 0, 1)) return std::nullopt;
        path.probability = *uscli::number(tail.substr(2));
    }
    return path;
}

// N[:RADIUS]: the chip count and the robot's radius in metres.
std::optional<std::pair<int, double>> parseRing(const std::string& text) {
    const auto colon = text.find(':');
    // With no colon, substr gets npos as its length and takes the whole text: 8 gives 8 chips at
    // the default radius, 12:0.3 gives 12 chips at 0.3 m.
    const std::string n = text.substr(0, colon);
    if (!uscli::wholeNumberIn(n, 1, 64)) return std::nullopt;
    double radius = ussim::kRingRadius;
    if (colon != std::string::npos) {
        if (!uscli::numberAbove(text.substr(colon + 1), 0, 10)) return std::nullopt;
        radius = *uscli::number(text.substr(colon + 1));
    }
    return std::pair{std::stoi(n), radius};
}

// A symlink at `link` to `target`; never replaces anything that is not a symlink.
bool makeLink(const std::string& link, const std::string& target) {
    // lstat looks at the link itself and not at what it leads to, so a dangling link left by an
    // earlier run is found and replaced too.
    struct stat st{};
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "ultrasound-sim: %s exists and is not a symlink; not replacing it\n", link.c_str());
            return false;
        }
        // symlink does not overwrite an existing name, so the old link has to go first. For a
        // moment there is no link; moveLink avoids that gap once chips are being served.
        unlink(link.c_str());
    }
    // If the unlink above failed, the name is still taken and symlink reports it here.
    if (symlink(target.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "ultrasound-sim: cannot create %s: %s\n", link.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Points `link` at `target` in one step: a program opening the link meanwhile finds
// either the old terminal or the new one, never nothing.
bool moveLink(const std::string& link, const std::string& target) {
    // The temporary name lies beside the link because rename cannot cross file systems; the
    // process id keeps two simulators from using the same one.
    const std::string temp = link + ".new." + std::to_string(getpid());
    // A leftover from an earlier process with the same id would make symlink fail.
    unlink(temp.c_str());
    // rename puts the new link in the old one's place atomically. It runs only if the temporary
    // link was made, so errno belongs to whichever call failed.
    if (symlink(target.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "ultrasound-sim: cannot move %s to %s: %s\n", link.c_str(), target.c_str(), std::strerror(errno));
        // Comes after the message, since unlink may change errno.
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// Removes the link only if it still points at our terminal.
void removeLink(const std::string& link, const std::string& target) {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so one byte of the buffer is kept back for it.
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    // The link is already gone, or the name is no symlink: either way there is nothing of ours to
    // remove.
    if (n < 0) return;
    buf[n] = '\0';
    // Another process may have pointed the link at its own terminal meanwhile; the texts then
    // differ and the link stays.
    if (target == buf) unlink(link.c_str());
}

// Every chip's options but for what the command line says: the one home of the
// simulator's defaults, which --help quotes.
const ussim::ChipOptions& defaults() {
    // Built on the first call, so it is ready whenever a Settings object takes its own defaults
    // from it.
    static const ussim::ChipOptions chip;
    return chip;
}

// The command line as given, mostly still as text. Parsing fills the option fields; applyRing and
// crosstalkPaths then settle chips, ringLayout and paths, which serve and the functions below it
// only read.
struct Settings {
    int chips = 1;
    int firstChip = 0;  // the number of the first chip, for a set-up served by several processes
    // The links and EEPROM files are in chip order: entry i belongs to the chip numbered firstChip
    // + i.
    std::vector<std::string> links, faults, eepromFiles;
    std::string distance, distance2;  // empty: not given
    std::string sweep;
    std::string ring;                    // empty: not given
    std::vector<std::string> crosstalk;
    std::optional<ussim::RingLayout> ringLayout;  // chip i of it is chip firstChip + i
    std::vector<ussim::CrosstalkPath> paths;      // by chip numbers, the ring's included
    bool noWire = false, noJitter = false, verbose = false;
    // Nanoseconds to whole microseconds, dropping any remainder; sharedOptions multiplies by 1000
    // to get back.
    int turnaroundUs = static_cast<int>(defaults().turnaround / 1000);
    std::uint64_t seed = defaults().seed;
};

// Digits are tested first because strtoull also takes leading spaces and a minus sign, turning -1
// into the largest value. What is left to catch is a number past 18446744073709551615, reported
// through errno.
bool isSeed(const std::string& v) {
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    std::strtoull(v.c_str(), nullptr, 10);
    return errno == 0;
}

// Checks --distance and --distance2 alike; parseDistance relies on it having run.
bool isDistance(const std::string& v) { return v == "none" || uscli::numberIn(v, 0, std::numeric_limits<double>::max()); }

// A distance as --distance takes it: metres, or "none".
std::string metres(const std::optional<double>& d) {
    // The inverse of parseDistance, used for help texts. %g drops trailing zeros, so a half is
    // shown as 0.5 and not 0.500000.
    if (!d) return "none";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", *d);
    return buf;
}

// Shared by the check on the option's form and by crosstalkPaths, which refuses chips that are not
// served, so both messages describe the option in the same words.
const char* const kCrosstalkWords =
    "I:J:METRES[,p=P], chips I and J of those served and not the same, METRES above 0 and at most 100, P from 0 to "
    "1, as in 0:1:0.9 or 1:0:1.2,p=0.5";
const char* const kRingWords = "N[:RADIUS], N a whole number from 1 to 64 and RADIUS metres above 0, at most 10, as "
                               "in 8 or 12:0.3";

// Used for errors the parser finds and for those parseFaults finds later.
const char* const kFaultWords = "[CHIP/]KIND[:VALUE[@POS]][,MODIFIER...], as in noreply,code=5 or 1/late:20";

// Each option is bound to a field of s, which must outlive the parse. The checks here see one
// value at a time; whatever depends on the chip count waits until the whole line has been read.
void addChipOptions(CLI::App& app, uscli::Arguments& args, Settings& s) {
    const auto path = [](const std::string& v) { return !v.empty(); };
    args.takes(app.add_option("-n,--chips", s.chips, "number of chips")->type_name("N"), "", "a whole number from 1 to 64",
               [](const std::string& v) { return uscli::wholeNumberIn(v, 1, 64); });
    // With --first-chip 4 and -n 2 the chips are 4 and 5, drawing from SEED+4 and SEED+5, so
    // several processes can split one set-up without sharing numbers or seeds.
    args.takes(app.add_option("--first-chip", s.firstChip,
                              "number the chips from N instead of 0, for one set-up served by several processes: "
                              "chip N's line says 'chip N', its faults are N/..., and it draws from SEED+N")
                   ->type_name("N"),
               "", "a whole number from 0 to 65535", [](const std::string& v) { return uscli::wholeNumberIn(v, 0, 65535); });
    // Only an empty path is refused here. checkOnePerChip compares the number of paths with the
    // chips, as -n or --ring may come later on the line.
    args.takes(app.add_option("--link", s.links, "make a symlink at this path to a chip's terminal (one per chip, in order); "
                                                 "an existing file that is not a symlink is never replaced")
                   ->type_name("PATH"),
               "", "a path, once per chip", path);
    args.takes(app.add_option("--eeprom-file", s.eepromFiles,
                              "keep a chip's EEPROM in this file across runs (one per chip, in order): read at the start, "
                              "created holding a fresh chip's zeros when missing, rewritten after each burn; " +
                                  std::to_string(usproto::kImageLength) + " raw bytes")
                   ->type_name("PATH"),
               "", "a path, once per chip", path);
}

// The scene options stay as text in Settings, so that an empty string can mean "not given" and
// sharedOptions can tell it from a value equal to the default.
void addSceneOptions(CLI::App& app, uscli::Arguments& args, Settings& s) {
    const ussim::ChipOptions& d = defaults();
    args.takes(app.add_option("--distance", s.distance,
                              "object distance in metres for preset 1, or 'none' (default " + metres(d.distance[0]) + ")")
                   ->type_name("METRES|none"),
               "", "a number of metres from 0 up, or 'none'", isDistance);
    args.takes(app.add_option("--distance2", s.distance2,
                              "object distance for preset 2, or 'none' (default: as --distance, and " +
                                  metres(d.distance[1]) + " without it)")
                   ->type_name("METRES|none"),
               "", "a number of metres from 0 up, or 'none'", isDistance);
    // The check is the parser itself with its result thrown away, so a text that passes here also
    // parses in sharedOptions.
    args.takes(app.add_option("--sweep", s.sweep,
                              "NEAR:FAR:PERIOD[:OFFSET2]: an object moving between NEAR and FAR metres, PERIOD seconds a "
                              "round; preset 2 finds it OFFSET2 metres farther (negative: nearer; default 0)")
                   ->type_name("NEAR:FAR:PERIOD[:OFFSET2]"),
               "",
               "NEAR:FAR:PERIOD[:OFFSET2], as in 0.3:2.5:6 or 0.3:1:2:0.5, with PERIOD above 0 and no distance "
               "below 0",
               [](const std::string& v) { return parseSweep(v).has_value(); });
    // By the rule in this text, 8 chips stand 45 degrees apart and hear only their direct
    // neighbours, since two steps already make 90 degrees.
    args.takes(app.add_option("--ring", s.ring,
                              "N[:RADIUS]: N chips (instead of --chips) facing outward at 360/N degree steps around a "
                              "robot of RADIUS metres (default " + metres(ussim::kRingRadius) +
                                  "), chip i at i steps. Chip i's object lies straight ahead, at 0.35 m + 0.05 m x (i "
                                  "mod 5) for preset 1 and 4 cm farther for preset 2 (not with --distance, --distance2 "
                                  "or --sweep). Chips less than 90 degrees apart hear each other: chip I's burst goes "
                                  "out to I's object d_I and straight back to chip J's transducer, a path of d_I + "
                                  "|P_I - T_J| with P_I the object's point, (RADIUS + d_I) along I's direction, and "
                                  "T_J J's transducer, RADIUS along J's; chips 90 degrees or more apart hear nothing "
                                  "of each other")
                   ->type_name("N[:RADIUS]"),
               "", kRingWords, [](const std::string& v) { return parseRing(v).has_value(); });
    args.takes(app.add_option("--crosstalk", s.crosstalk,
                              "I:J:METRES[,p=P] (repeatable): chip J hears chip I's burst after the sound travelled "
                              "METRES (out to a reflector and back to J), at 343 m/s, if it arrives after J's own "
                              "burst, within J's listening time for that burst's preset and before J's result "
                              "request; with p=P each such arrival is heard with probability P (default 1), drawn "
                              "from J's seed. The chip reports the earliest echo it heard, its own object's or "
                              "another chip's, with its jitter")
                   ->type_name("I:J:METRES[,p=P]"),
               "", kCrosstalkWords, [](const std::string& v) { return parseCrosstalk(v).has_value(); });
    app.add_flag("--no-wire-timing", s.noWire,
                 "deliver bytes at once instead of at " + std::to_string(usproto::kBaud) + " baud");
    app.add_flag("--no-jitter", s.noJitter,
                 "every burst's echo exactly as the scene gives it; by default each differs a little, as a real "
                 "chip's: time of flight by up to " + std::to_string(ussim::kTofJitterUs) + " us, echo width by " +
                     std::to_string(ussim::kEchoWidthJitter) + ", amplitude by " +
                     std::to_string(ussim::kEchoAmplitudeJitter));
    // The help text reads s.turnaroundUs while the options are being set up, before any parsing,
    // so it still shows the default.
    args.takes(app.add_option("--turnaround-us", s.turnaroundUs,
                              "microseconds from a request's end to its reply (default " +
                                  std::to_string(s.turnaroundUs) + ")")
                   ->type_name("US"),
               "", "a whole number of microseconds from 0 to 1000000",
               [](const std::string& v) { return uscli::wholeNumberIn(v, 0, 1'000'000); });
}

void addFaultOptions(CLI::App& app, uscli::Arguments& args, Settings& s) {
    // Checked once parsed, where the reason a fault is refused can be said.
    app.add_option("--fault", s.faults,
                   "[CHIP/]KIND[:VALUE[@POS]][,MODIFIER...]. KIND: silent:N (first N register reads unanswered), "
                   "noreply, late:MS, short:K (first K bytes), split:MS@K (gap after K bytes; MS may have decimals), extra:N, "
                   "corrupt:MASK@INDEX, flip (a byte before the checksum that is 0x00 or 0xFF, drawn from the seed, becomes the "
                   "other: the checksum cannot see it), burnfail, drop (the chip misses the frame, as if the line had spoilt it), "
                   "hangup (the line goes at the next frame, for good), "
                   "unplug:SECONDS (the line goes at the next frame; SECONDS later the chip comes back on a new "
                   "terminal with its EEPROM's image and no thresholds, --link moves to it and "
                   "'chip N: back on PATH' goes to standard error). "
                   "Once, unless ',always'; ',code=N' limits it to command N, ',skip=N' lets N matches through "
                   "first, ',p=P' fires on each match with probability P (0 to 1, as in 0.05 or 7e-05) and stays armed, "
                   "',after=SECONDS' arms it only once the chip has run that long (decimals and exponents allowed).")
        ->type_name("FAULT");
    // Gives the words for error messages without a check; parseFaults does the checking.
    args.describe("", "--fault", kFaultWords);
    args.takes(app.add_option("--seed", s.seed,
                              "seed of the draws of p= faults and flip, of the bursts' jitter and of --crosstalk's p=, each from a "
                              "stream of its own; chip N draws from "
                              "SEED+N. Default " + std::to_string(defaults().seed) +
                                  ": runs repeat unless a seed is given")
                   ->type_name("SEED"),
               "", "a whole number from 0 to 18446744073709551615", isSeed);
    app.add_flag("-v,--verbose", s.verbose, "log every frame and reply to standard error");
}

// What every chip shares; the options' checks have let only good values through.
ussim::ChipOptions sharedOptions(const Settings& s) {
    // Starts from a copy of the defaults, so an option that was not given leaves its field as it
    // was.
    ussim::ChipOptions base = defaults();
    // The flags can switch timing and jitter off but cannot switch on what a default has off.
    base.wireTiming = base.wireTiming && !s.noWire;
    base.jitter = base.jitter && !s.noJitter;
    base.turnaround = ussim::Nanos{s.turnaroundUs} * 1000;
    base.verbose = s.verbose;
    // --distance sets both presets and must come before --distance2, which then replaces the
    // second: 1 with a --distance2 of none gives preset 1 an object at 1 m and preset 2 nothing.
    // With --distance2 alone, preset 1 keeps its default.
    if (!s.distance.empty()) base.distance = {parseDistance(s.distance), parseDistance(s.distance)};
    if (!s.distance2.empty()) base.distance[1] = parseDistance(s.distance2);
    if (!s.sweep.empty()) base.sweep = parseSweep(s.sweep);
    return base;
}

// Each --fault with the chip it is for: its index here (-1: every chip).
using ChipFaults = std::vector<std::pair<int, ussim::Fault>>;
ChipFaults parseFaults(const std::vector<std::string>& texts, int firstChip, int chips) {
    ChipFaults parsed;
    for (const std::string& text : texts) {
        // Stays -1 without a CHIP/ prefix, and startChips then gives the fault to every chip.
        int chip = -1;
        std::string kind = text;
        if (auto slash = text.find('/'); slash != std::string::npos) {
            const std::string number = text.substr(0, slash);
            // A fault for a chip that is not there would never fire, and say nothing.
            if (!uscli::wholeNumberIn(number, firstChip, firstChip + chips - 1))
                throw uscli::BadArgument{"--fault", "got '" + text + "' (no chip " + number + " of " +
                                                         std::to_string(chips) +
                                                         (firstChip ? " numbered from " + std::to_string(firstChip) : "") +
                                                         "), takes " + kFaultWords};
            // From chip number to index: with --first-chip 4, the text 5/noreply gives index 1 and
            // the kind noreply.
            chip = std::stoi(number) - firstChip;
            kind = text.substr(slash + 1);
        }
        std::string why;
        // On refusal parseFault leaves its reason in why, which goes into the message next to the
        // text as typed.
        auto f = ussim::parseFault(kind, &why);
        if (!f) throw uscli::BadArgument{"--fault", "got '" + text + "' (" + why + "), takes " + kFaultWords};
        // The order of the command line is kept, and startChips injects the faults in that order.
        parsed.emplace_back(chip, *f);
    }
    return parsed;
}

// One of `paths` a chip, or none; `option` is the one they were given with.
void checkOnePerChip(const std::vector<std::string>& paths, int chips, const std::string& option) {
    // No paths means the option was not used, which is allowed for any number of chips.
    if (paths.empty() || static_cast<int>(paths.size()) == chips) return;
    throw uscli::BadArgument{option, "got " + std::to_string(paths.size()) + (paths.size() == 1 ? " path" : " paths") + " for " + std::to_string(chips) +
                                          (chips == 1 ? " chip" : " chips") + ", takes one " + option +
                                          " per chip, in chip order"};
}

// An EEPROM file that is there must hold a chip's image; a missing one is created.
// Found here rather than at a chip's start, so the line can name the option.
void checkEepromFiles(const std::vector<std::string>& paths) {
    const std::string takes = ", takes a file of the " + std::to_string(usproto::kImageLength) +
                              " bytes of a chip's EEPROM, or a path with no file yet";
    for (const std::string& path : paths) {
        struct stat st{};
        if (stat(path.c_str(), &st) != 0) continue;  // missing: created; other errors: said at the start
        // stat follows symlinks, so a link to a regular file passes, while a directory or a device
        // is refused.
        if (!S_ISREG(st.st_mode))
            throw uscli::BadArgument{"--eeprom-file", "got '" + path + "' (not a regular file)" + takes};
        // The length must match exactly: a shorter or longer file is refused before any chip
        // starts.
        if (static_cast<std::size_t>(st.st_size) != usproto::kImageLength)
            throw uscli::BadArgument{"--eeprom-file", "got '" + path + "' (a file of " + std::to_string(st.st_size) +
                                                           " bytes)" + takes};
    }
}

// The --link symlinks and where each points now; the chips' threads move them.
class Links {
public:
    // linked_ begins with one empty string per path, meaning that no link has been made yet.
    explicit Links(std::vector<std::string> paths) : paths_(std::move(paths)), linked_(paths_.size()) {}

    // True when --link was not given. at() and the entries of linked_ must not be used then, as
    // both vectors have no elements.
    bool empty() const { return paths_.empty(); }
    // Takes the chip's index and not its printed number, and does not check the range.
    const std::string& at(int chip) const { return paths_[static_cast<std::size_t>(chip)]; }

    bool make(int chip, const std::string& target) {
        // On failure the entry stays empty, so removeAll leaves alone a file that makeLink refused
        // to replace.
        if (!makeLink(at(chip), target)) return false;
        std::lock_guard lock(mu_);
        linked_[static_cast<std::size_t>(chip)] = target;
        return true;
    }
    void moved(int chip, const std::string& target) {
        // Held across the change on disk as well, so that the link and its entry in linked_ change
        // together when several chips' threads call moved and gone.
        std::lock_guard lock(mu_);
        // empty() is tested first because every chip reports its return, with or without --link.
        // If the move fails, the entry keeps its former value.
        if (!empty() && moveLink(at(chip), target)) linked_[static_cast<std::size_t>(chip)] = target;
    }
    // A udev link goes while its adapter is out; a link left behind could lead to
    // whatever terminal is given the old number meanwhile.
    void gone(int chip, const std::string& target) {
        std::lock_guard lock(mu_);
        // Acts only if the link still stands for the terminal that went; after a move to another
        // one the entry differs and nothing is removed.
        if (!empty() && linked_[static_cast<std::size_t>(chip)] == target) {
            removeLink(at(chip), target);
            // Marks the link as absent until moved sets it again, so removeAll skips it if the
            // chip does not come back.
            linked_[static_cast<std::size_t>(chip)].clear();
        }
    }
    // Once no chip can move a link any more.
    void removeAll() {
        // Reads linked_ without the lock, which holds because serve destroys the chips before
        // calling this.
        for (std::size_t i = 0; i < paths_.size(); ++i)
            if (!linked_[i].empty()) removeLink(paths_[i], linked_[i]);
    }

private:
    // Declared before linked_, whose size the constructor takes from it. It does not change after
    // construction, so empty() and at() read it without the lock.
    std::vector<std::string> paths_;
    // Guards linked_ between the main thread and the chips' threads.
    std::mutex mu_;
    // Where each link points now, by chip index; empty while there is no link.
    std::vector<std::string> linked_;
};

// Takes the shared options by value and fills in what belongs to one chip. The index i picks from
// the per-chip lists; the number is what users, the air and the seed see.
std::unique_ptr<ussim::SimChip> startChip(int i, ussim::ChipOptions o, const Settings& s, Links& links) {
    const int number = s.firstChip + i;
    o.name = "chip " + std::to_string(number);
    // The crosstalk paths name chips by number, so the air has to know this chip by its number too
    // and not by its index.
    o.airIndex = number;
    if (s.ringLayout) {
        const auto& d = s.ringLayout->chips[static_cast<std::size_t>(i)].distance;
        o.distance = {d[0], d[1]};
    }
    // Unsigned addition wraps round: with the largest seed, chip 1 draws from seed 0.
    o.seed = s.seed + static_cast<std::uint64_t>(number);
    if (!s.eepromFiles.empty()) o.eepromFile = s.eepromFiles[static_cast<std::size_t>(i)];
    // Keeps a reference to links, so links must outlive the chip. The index and number are copied,
    // as this call has long returned when the chip comes back.
    o.onReturn = [i, number, &links](const std::string& path) {
        links.moved(i, path);
        std::fprintf(stderr, "chip %d: back on %s\n", number, path.c_str());
    };
    o.onGone = [i, &links](const std::string& path) { links.gone(i, path); };
    return std::make_unique<ussim::SimChip>(o);
}

// Starts the chips, then prints their lines: nothing is printed when one cannot start
// (an EEPROM file it cannot use: that throws). False once a link cannot be made.
bool startChips(const Settings& s, const ussim::ChipOptions& base, const ChipFaults& faults, Links& links,
                std::vector<std::unique_ptr<ussim::SimChip>>& sims) {
    // All chips start before the second loop makes a link or prints a line, so a chip that throws
    // here leaves no output and no links behind.
    for (int i = 0; i < s.chips; ++i) {
        sims.push_back(startChip(i, base, s, links));
        for (const auto& [chip, f] : faults)
            if (chip < 0 || chip == i) sims.back()->inject(f);
    }
    for (int i = 0; i < s.chips; ++i) {
        const int number = s.firstChip + i;
        const std::string path = sims[static_cast<std::size_t>(i)]->path();
        // The line reads "chip N: PATH", or "chip N: LINK -> PATH" with a link. SimProcess takes
        // what follows the first ": " and cuts it at " -> ", so a change of this format must be
        // made there too.
        if (links.empty()) {
            std::printf("chip %d: %s\n", number, path.c_str());
            continue;
        }
        // Stops at the first link that fails. Lines for earlier chips may already be in the
        // output; serve takes away the links made so far.
        if (!links.make(i, path)) return false;
        std::printf("chip %d: %s -> %s\n", number, links.at(i).c_str(), path.c_str());
    }
    return true;
}

// --ring sets the chip count and each chip's objects, and adds the ring's paths.
void applyRing(const CLI::App& app, Settings& s) {
    if (s.ring.empty()) return;
    // The option's check has already run parseRing on this same text, so the optional holds a
    // value.
    const auto [n, radius] = *parseRing(s.ring);
    const std::string got = "got '" + s.ring + "' with ";
    // count() tells a typed --chips from the default of 1. A typed count that agrees with the ring
    // is accepted, as in --ring 8 -n 8.
    if (app.get_option("--chips")->count() > 0 && s.chips != n)
        throw uscli::BadArgument{"--ring", got + "--chips " + std::to_string(s.chips) + " (it sets the chip count itself)"};
    for (const char* scene : {"--distance", "--distance2", "--sweep"})
        if (app.get_option(scene)->count() > 0)
            throw uscli::BadArgument{"--ring", got + scene + " (the ring gives each chip its own objects)"};
    s.chips = n;
    s.ringLayout = ussim::ringLayout(n, radius);
    // The layout numbers its chips from 0, so both ends are shifted: with --first-chip 4, the path
    // from 0 to 1 becomes the one from 4 to 5. The loop works on copies and leaves the layout as
    // it was.
    for (ussim::CrosstalkPath p : s.ringLayout->paths) {
        p.from += s.firstChip;
        p.to += s.firstChip;
        s.paths.push_back(p);
    }
}

// The ring's paths, then each --crosstalk's, its chips among those served.
std::vector<ussim::CrosstalkPath> crosstalkPaths(const Settings& s) {
    // Starts from a copy of the ring's paths, because the caller puts the result back into
    // s.paths.
    std::vector<ussim::CrosstalkPath> paths = s.paths;
    // The last number served, itself included: 2 chips from 4 on give 5.
    const int last = s.firstChip + s.chips - 1;
    for (const std::string& text : s.crosstalk) {
        const ussim::CrosstalkPath p = *parseCrosstalk(text);
        // Both the chip that sends and the chip that hears must be served by this process.
        for (const int chip : {p.from, p.to})
            if (chip < s.firstChip || chip > last)
                throw uscli::BadArgument{"--crosstalk", "got '" + text + "' (no chip " + std::to_string(chip) + " of " +
                                                            std::to_string(s.chips) +
                                                            (s.firstChip ? " numbered from " + std::to_string(s.firstChip) : "") +
                                                            "), takes " + kCrosstalkWords};
        paths.push_back(p);
    }
    return paths;
}

// Blocked before the chips' threads start, so only sigwait takes them.
sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads inherit the mask of the thread that creates them. A stop signal that arrives while
    // the chips are starting stays pending until serve reaches sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// The command line, checked; the exit status when there is nothing to serve.
std::optional<int> parse(int argc, char** argv, Settings& s, ChipFaults& faults) {
    CLI::App app{"Simulated ultrasonic sensor chips on pseudo-terminals.\n"
                 "Prints one line per chip with the device path to open, then serves until Ctrl-C.\n"
                 "Each chip hears an echo only within its listening time, from settings byte 14 as uploaded "
                 "(4.096 ms a step: preset 1 reaches 0.70 m, preset 2 2.11 m or 1.41 m with the compiled-in "
                 "settings); beyond it, it answers \"no object\"."};
    uscli::Arguments args("ultrasound-sim");
    addChipOptions(app, args, s);
    addSceneOptions(app, args, s);
    addFaultOptions(app, args, s);
    // The SDK's version, which the build passes in: the simulator does not link the SDK.
    app.set_version_flag("--version", std::string("ultrasound-sim ") + ULTRASOUND_SIM_VERSION,
                         "print the version and exit");
    app.allow_extras();  // said below, in the same words as the rest
    try {
        app.parse(argc, argv);
        // Words that no option took are reported before the later checks, so a mistyped option is
        // named first.
        if (!app.remaining().empty()) {
            std::fprintf(stderr, "%s\n", args.explainExtra(app.remaining().front(), "").c_str());
            return 2;
        }
        // Must come first: it may replace the chip count and add paths, and all the checks below
        // read one or the other.
        applyRing(app, s);
        s.paths = crosstalkPaths(s);
        checkOnePerChip(s.links, s.chips, "--link");
        checkOnePerChip(s.eepromFiles, s.chips, "--eeprom-file");
        checkEepromFiles(s.eepromFiles);
        faults = parseFaults(s.faults, s.firstChip, s.chips);
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests are kinds of ParseError in CLI11, so they are caught ahead of
        // it. app.exit prints the text and gives the status.
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s\n", args.explain(e, "").c_str());
        return 2;
    } catch (const uscli::BadArgument& bad) {
        std::fprintf(stderr, "%s\n", args.explain(bad, "").c_str());
        return 2;
    }
    return std::nullopt;
}

// Serves the chips until SIGINT or SIGTERM; the exit status.
int serve(const Settings& s, const ChipFaults& faults) {
    ussim::ChipOptions base = sharedOptions(s);
    // Chips served together share the air, with or without paths through it.
    base.air = std::make_shared<ussim::Air>();
    // The paths are in place before any chip starts, so the first burst already meets the complete
    // air.
    for (const ussim::CrosstalkPath& p : s.paths) base.air->addPath(p);
    const sigset_t stopSignals = blockStopSignals();
    // Declared before sims and so destroyed after it, because the chips' callbacks refer to it.
    Links links(s.links);
    std::vector<std::unique_ptr<ussim::SimChip>> sims;
    bool ok = false;
    try {
        ok = startChips(s, base, faults, links, sims);
    } catch (const std::exception& e) {
        // A chip that cannot start throws before startChips makes its first link, so there is none
        // to remove on this way out.
        std::fprintf(stderr, "ultrasound-sim: %s\n", e.what());
        sims.clear();
        return 2;
    }
    // Output to a pipe is buffered in blocks; without this a parent process waiting for the chips'
    // lines, as SimProcess does, would wait until the simulator ends.
    std::fflush(stdout);
    if (ok) {
        int sig = 0;
        // The main thread sleeps here while the chips work in threads of their own. The signals
        // are blocked, so they are taken here and do not kill the process, and the cleanup below
        // runs.
        sigwait(&stopSignals, &sig);
    }
    sims.clear();  // no chip comes back, and no link moves, from here on
    links.removeAll();
    // 1 means a link could not be made; 2 is kept for a bad command line or a chip that could not
    // start.
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    ChipFaults faults;
    // Tests whether there is a status and not its value: --help ends here with 0, while an empty
    // optional means go on and serve.
    if (const std::optional<int> status = parse(argc, argv, s, faults)) return *status;
    return serve(s, faults);
}
