// ultrasound: measure with real sensors, or watch simulated ones, from the command line.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "tool.h"

namespace {

struct Subcommand {
    std::unique_ptr<ustool::Command> command;
    CLI::App* app = nullptr;
};

// "measure, group, info, demo or scan".
std::string commandWords(const std::vector<Subcommand>& subs) {
    std::vector<std::string> names;
    for (const auto& s : subs) names.push_back(s.app->get_name());
    return uscli::joined(names, " or ");
}

bool known(const std::vector<Subcommand>& subs, const std::string& name) {
    for (const auto& s : subs)
        if (s.app->get_name() == name) return true;
    return false;
}

// The subcommand the user named, if any: the first word that is no option (the tool's
// own options take no value).
std::string commandIn(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') return argv[i];
    return {};
}

// The first option ahead of the subcommand that is none of the tool's own.
std::string optionBeforeCommand(int argc, char** argv) {
    for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        if (a != "-h" && a != "--help" && a != "--version") return a;
    }
    return {};
}

// The one line for a command line CLI11 refused.
std::string refusal(const CLI::ParseError& e, const uscli::Arguments& args, const std::vector<Subcommand>& subs,
                    int argc, char** argv) {
    const std::string command = commandIn(argc, argv);
    const std::string before = optionBeforeCommand(argc, argv);
    const std::string see = " (see ultrasound --help)";
    if (dynamic_cast<const CLI::ExtrasError*>(&e) && !before.empty())
        return args.explainExtra(before, "");  // an option of the tool's own that it does not have
    if (command.empty() && argc > 1)
        return args.explainExtra(argv[1], "");  // the tool's own options are flags CLI11 knows
    if (command.empty() && dynamic_cast<const CLI::RequiredError*>(&e))
        return "ultrasound: no subcommand given, takes " + commandWords(subs) + see;
    if (!command.empty() && !known(subs, command))
        return "ultrasound: unknown subcommand '" + command + "', takes " + commandWords(subs) + see;
    return args.explain(e, command);
}

// Parses the command line and runs the subcommand it names; the exit status.
int parseAndRun(CLI::App& app, uscli::Arguments& args, std::vector<Subcommand>& subs, int argc, char** argv) {
    try {
        app.parse(argc, argv);
        for (auto& s : subs) {
            if (!*s.app) continue;
            if (!s.app->remaining().empty()) {
                std::fprintf(stderr, "%s\n", args.explainExtra(s.app->remaining().front(), s.app->get_name()).c_str());
                return 2;
            }
            s.command->check();
            return s.command->run();
        }
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s\n", refusal(e, args, subs, argc, argv).c_str());
        return 2;
    } catch (const uscli::BadArgument& bad) {
        std::fprintf(stderr, "%s\n", args.explain(bad, commandIn(argc, argv)).c_str());
        return 2;
    }
    return 2;  // require_subcommand(1) leaves none unnamed
}

}  // namespace

int main(int argc, char** argv) {
    // `ultrasound measure --follow | head -1`: SIGPIPE would end the tool with no
    // destructor run, its ports left raw and exclusive. Ignored, the write fails with
    // EPIPE instead and the run ends as the loop sees that.
    signal(SIGPIPE, SIG_IGN);
    CLI::App app{
        "Ultrasonic distance sensors on serial ports: measure, see how far one hears, find which port a sensor is "
        "on, or try it all on simulated chips.",
        "ultrasound"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("ultrasound ") + ultrasound::version(), "print the version and exit");
    uscli::Arguments args("ultrasound");
    std::vector<Subcommand> subs;
    for (auto make : {ustool::measureCommand, ustool::groupCommand, ustool::infoCommand, ustool::demoCommand,
                      ustool::scanCommand}) {
        Subcommand s{make(), nullptr};
        s.app = s.command->add(app, args);
        s.app->allow_extras();  // said in the same words as the rest
        subs.push_back(std::move(s));
    }
    return parseAndRun(app, args, subs, argc, argv);
}
