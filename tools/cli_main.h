// The frame both tools' main functions share: parse with CLI11, run the chosen command,
// turn failures into messages on standard error and exit statuses.
#pragma once
#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "build_stamp.h"
#include "tools/cli.h"

namespace tools {

// What is wrong with the words in front of a tool's command, in words a new user can act
// on: the unknown command or option named, and the commands there are. Empty when the
// parser can take the command line from here (a command word, --help or --version first).
inline std::string unknownCommandWord(CLI::App& app, int argc, char** argv) {
    std::vector<CLI::App*> commands = app.get_subcommands([](CLI::App*) { return true; });
    if (commands.empty()) {
        return "";
    }
    std::string list;
    for (const CLI::App* c : commands) {
        list += (list.empty() ? "" : ", ") + c->get_name();
    }
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        if (word.size() > 1 && word[0] == '-') {
            if (word == "--") {
                break;
            }
            std::string option = word.substr(0, word.find('='));
            if (app.get_option_no_throw(option) != nullptr) {
                return "";
            }
            return "unknown option '" + word + "' (options come after the command: " + list + ")";
        }
        for (CLI::App* c : commands) {
            if (c->check_name(word)) {
                return "";
            }
        }
        return "unknown command '" + word + "'; the commands are " + list;
    }
    return "a command is needed: " + list;
}

// Parses the command line into app, then runs run(). --help (-h) and --version print on
// standard output and exit 0; a command line the parser refuses, or a UsageError, exits 2;
// a Failure (or any other error) exits 1. Every message goes to standard error, prefixed
// with the tool's name.
inline int runTool(CLI::App& app, int argc, char** argv, const std::function<int()>& run) {
    const std::string name = app.get_name();
    app.set_version_flag("--version", vardo::versionText(name),
                         "Print the version and the commit it was built from, and exit");
    if (std::string wrong = unknownCommandWord(app, argc, argv); !wrong.empty()) {
        std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", name.c_str(),
                     wrong.c_str());
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help or --version
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", name.c_str(),
                     e.what());
        return kExitUsage;
    }
    try {
        return run();
    } catch (const UsageError& e) {
        // As the parser's own refusals: the reason, then where the usage is.
        std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", name.c_str(),
                     e.what());
        return kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
        return kExitFailed;
    }
}

// A CLI11 check that a text reads as a number of at most max (for options given as
// text so that 0x prefixes work).
inline std::function<std::string(const std::string&)> numberCheck(uint64_t max) {
    return [max](const std::string& text) -> std::string {
        // CLI11 names the option in front of the reason.
        const std::string what = "value";
        try {
            parseNumber(text, max, what);
        } catch (const UsageError& e) {
            return std::string(e.what()).substr(what.size() + 2);
        }
        return "";
    };
}

}  // namespace tools
