/*
 * Checks the text of command-line values and turns parse failures into one-line messages that end
 * by pointing to the help. The words for what an option accepts are stored per command and option
 * when its check is attached, and looked up again when a failure is explained. Those words must
 * therefore be registered before parsing, under the same option name that CLI11 puts in its
 * messages, since the explanations cut the name back out of that text.
 */
#include "args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace uscli {

namespace {

// CLI11 names the option first: "--count: 1 required INT missing".
std::string leadingName(const std::string& message) {
    // Without a colon the name comes back empty.
    const auto colon = message.find(':');
    return colon == std::string::npos ? std::string() : message.substr(0, colon);
}

}  // namespace

// The character filter turns away the leading blanks that strtol would skip. What passes it can
// still be malformed: "5-3" stops at the second sign and "+" converts nothing, so both leave *end
// off the terminator.
bool wholeNumberIn(const std::string& text, long min, long max) {
    if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) return false;
    char* end = nullptr;
    // strtol leaves errno alone on success, so a stale error would otherwise reject a good number;
    // overflow sets it.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' && errno == 0 && v >= min && v <= max;
}

std::optional<double> number(const std::string& text) {
    // Decimal only: strtod would also take "inf", "nan" and hex.
    if (text.empty() || text.find_first_not_of("+-0123456789.eE") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno != 0 || !std::isfinite(v)) return std::nullopt;
    return v;
}

bool numberIn(const std::string& text, double min, double max) {
    const auto v = number(text);
    return v && *v >= min && *v <= max;
}

// Unlike numberIn, the lower bound itself is refused: with min 0, "0" fails and "0.1" can pass.
bool numberAbove(const std::string& text, double min, double max) {
    const auto v = number(text);
    return v && *v > min && *v <= max;
}

// `last` brings its own spaces: a, b, c with " or " gives "a, b or c". A single word gets no
// separator.
std::string joined(const std::vector<std::string>& words, const char* last) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i)
        out += (i == 0 ? "" : i + 1 == words.size() ? last : ", ") + words[i];
    return out;
}

CLI::Option* Arguments::takes(CLI::Option* option, const std::string& command, std::string what,
                              std::function<bool(const std::string&)> ok) {
    // Passes a copy of `what`, because the validator below still needs the words.
    describe(command, option->get_name(), what);
    option->check(CLI::Validator(
        [what, ok = std::move(ok)](std::string& value) {
            // To CLI11 an empty string means the value is accepted; other text becomes the
            // validation error.
            return ok(value) ? std::string() : "got '" + value + "', takes " + what;
        },
        ""));
    // As most programs do: the last of a repeated option counts.
    if (option->get_items_expected_max() <= 1) option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    return option;
}

void Arguments::describe(const std::string& command, const std::string& option, std::string what) {
    // A second description for the same pair replaces the first. An empty command leaves a key
    // starting with a space, which what() builds likewise.
    what_[command + " " + option] = std::move(what);
}

std::string Arguments::what(const std::string& command, const std::string& option) const {
    const auto it = what_.find(command + " " + option);
    return it == what_.end() ? std::string() : it->second;
}

std::string Arguments::seeHelp(const std::string& command) const {
    return " (see " + program_ + " " + (command.empty() ? std::string() : command + " ") + "--help)";
}

// The exception's type selects how its message is taken apart; a type or shape not recognised
// passes through in CLI11's own words.
std::string Arguments::explain(const CLI::ParseError& e, const std::string& command) const {
    const std::string message = e.what();
    std::string line;
    if (dynamic_cast<const CLI::ValidationError*>(&e)) {
        line = message;  // "--count: got '0', takes ..." from the checks above
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
        const std::string name = leadingName(message);
        const std::string words = what(command, name);
        line = name + ": no value given" + (words.empty() ? "" : ", takes " + words);
    } else if (dynamic_cast<const CLI::ConversionError*>(&e)) {
        // "Could not convert: --count = abc": what the checks let through, should any.
        const auto at = message.find(": "), eq = message.find(" = ");
        if (at != std::string::npos && eq != std::string::npos && eq > at) {
            const std::string name = message.substr(at + 2, eq - at - 2);
            // No words: a flag given a value ("--verbose=x").
            const std::string words = what(command, name);
            line = name + ": got '" + message.substr(eq + 3) + "', takes " + (words.empty() ? "no value" : words);
        } else {
            line = message;
        }
    } else if (dynamic_cast<const CLI::RequiredError*>(&e)) {
        // "--sensor is required"
        const std::string name = message.substr(0, message.find(' '));
        const std::string words = what(command, name);
        line = name + ": not given" + (words.empty() ? "" : ", takes " + words);
    } else if (dynamic_cast<const CLI::ExcludesError*>(&e)) {
        // "--count excludes --follow"
        const auto sp = message.find(" excludes ");
        // In the example `sp` is 7 and " excludes " is 10 long, so the second name starts at 17:
        // "--follow: cannot go with --count".
        line = sp == std::string::npos ? message
                                       : message.substr(sp + 10) + ": cannot go with " + message.substr(0, sp);
    } else {
        line = message;
    }
    return program_ + ": " + line + seeHelp(command);
}

std::string Arguments::explain(const BadArgument& bad, const std::string& command) const {
    // The accepted values are added only if the error asks for them and the option was described.
    const std::string words = bad.takesFollow ? what(command, bad.option) : std::string();
    const std::string takes = words.empty() ? std::string() : ", takes " + words;
    return program_ + ": " + bad.option + ": " + bad.text + takes + seeHelp(command);
}

// A lone "-" counts as an argument, not an option.
std::string Arguments::explainExtra(const std::string& arg, const std::string& command) const {
    const std::string where = command.empty() ? "" : command + ": ";
    if (arg.size() > 1 && arg[0] == '-')
        return program_ + ": " + where + "unknown option '" + arg + "'" + seeHelp(command);
    return program_ + ": " + where + "unexpected argument '" + arg + "', takes options only" + seeHelp(command);
}

}  // namespace uscli
