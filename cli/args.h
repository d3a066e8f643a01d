// The command lines of the ultrasound tool and of ultrasound-sim: what each option takes,
// in words, and the one line a bad argument gets.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace uscli {

// A bad command line found after CLI11's parse (a position with no device, say).
struct BadArgument {
    std::string option;  // as the user wrote it: "--device"
    std::string text;    // the rest of the line: "got 'x', takes ..."
    // Whether the option's own words follow the text, as ", takes WHAT": for a value
    // refused by what the option feeds, which knows why but not what the option takes.
    bool takesFollow = false;
};

class Arguments {
public:
    // `program` starts every line and names the --help to see: "ultrasound".
    explicit Arguments(std::string program) : program_(std::move(program)) {}

    // Checks `option` of `command` with `ok`; its failure reads "got 'V', takes WHAT".
    // Also the words for a missing value.
    CLI::Option* takes(CLI::Option* option, const std::string& command, std::string what,
                       std::function<bool(const std::string&)> ok);
    // The words for an option of `command` that takes no checked value.
    void describe(const std::string& command, const std::string& option, std::string what);

    // The single line for a parse failure of `command` ("" before any subcommand).
    std::string explain(const CLI::ParseError& e, const std::string& command) const;
    std::string explain(const BadArgument& bad, const std::string& command) const;
    // For arguments CLI11 left over: an unknown option or an extra argument.
    std::string explainExtra(const std::string& arg, const std::string& command) const;

private:
    std::string what(const std::string& command, const std::string& option) const;
    std::string seeHelp(const std::string& command) const;
    std::string program_;
    std::map<std::string, std::string> what_;  // "command --option" to its words
};

// Whole numbers and numbers as a person types them: all of the text, decimal.
bool wholeNumberIn(const std::string& text, long min, long max);
std::optional<double> number(const std::string& text);
bool numberIn(const std::string& text, double min, double max);
bool numberAbove(const std::string& text, double min, double max);

// "a, b or c", with `last` between the last two (" or ", " and ").
std::string joined(const std::vector<std::string>& words, const char* last);

}  // namespace uscli
