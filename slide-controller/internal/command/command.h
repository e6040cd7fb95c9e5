// A small command tree over CLI11: nested commands with their help texts, flags (a persistent one applies to the
// command and all below it), an argument rule counted by our own code so that its texts are ours, pre-runs and a
// body. Execute parses the process arguments, runs the chosen command and writes "Error: ..." and the command's
// usage to standard error when it fails.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "internal/app/context.h"
#include "internal/errors/errors.h"

namespace kesh::command {

using Args = std::vector<std::string>;

class Command {
public:
    // An error when the arguments do not fit the command.
    using ArgsRule = std::function<errors::Error(const Command&, const Args&)>;
    // A pre-run prepares the context for what follows it.
    using PreRun = std::function<errors::Error(Command&, app::Context&, const Args&)>;
    using Run = std::function<errors::Error(Command&, const app::Context&, const Args&)>;

    // The root command.
    Command(std::string name, std::string shortHelp, std::string longHelp = {}, std::string example = {});
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // A sub-command, listed in help in the order added.
    Command& AddCommand(std::string name, std::string shortHelp, std::string longHelp = {}, std::string example = {});

    // Flags; a persistent flag is accepted by every command below this one too. The value is read with Bool/String.
    void BoolFlag(const std::string& shortName, const std::string& longName, const std::string& help,
                  bool persistent = false);
    void StringFlag(const std::string& shortName, const std::string& longName, const std::string& defaultValue,
                    const std::string& help);
    // The value of a flag of this command or a persistent one above it (false / "" when there is none).
    bool Bool(const std::string& longName) const;
    std::string String(const std::string& longName) const;

    // Enables --version on this (the root) command: it prints "<name> version <text>" and a line feed.
    void SetVersion(std::string text);

    ArgsRule args;            // none: any arguments
    PreRun persistentPreRun;  // runs for this command and every one below it (the nearest one only)
    PreRun preRun;            // runs for this command only, before its body
    Run run;                  // none: the command prints its help

    const std::string& Name() const { return name_; }
    // "kesh health app".
    std::string Path() const;
    Command* Parent() const { return parent_; }
    // The program as it was invoked (argv[0] of the last Execute), for commands that start a copy of it.
    const std::string& Program() const;
    // The usage block and the full help text, as written on errors and for --help.
    std::string UsageString() const;
    std::string HelpString() const;

    // Root only: parses argv, runs the chosen command. Returns its error (already reported on standard error).
    errors::Error Execute(int argc, const char* const* argv, app::Context ctx);

private:
    struct Flag;
    Command(Command* parent, CLI::App* cli, std::string name, std::string shortHelp, std::string longHelp,
            std::string example);
    Flag& addFlag(const std::string& shortName, const std::string& longName, const std::string& help);
    void addHelp();
    const Flag* findFlag(const std::string& longName) const;
    std::string flagBlock(bool inherited) const;
    Command* chosen();
    Command* find(const Args& path);
    errors::Error runChosen(app::Context& ctx);

    std::unique_ptr<CLI::App> ownedCli_;  // the root's
    CLI::App* cli_;
    Command* parent_;
    std::string name_, short_, long_, example_;
    std::string version_;
    std::string program_;  // the root's
    std::vector<std::unique_ptr<Command>> children_;
    std::vector<std::unique_ptr<Flag>> flags_;
    Args args_;  // the positional arguments, filled by the parser
};

// Argument rules with the usual texts.
Command::ArgsRule NoArgs();                     // "unknown command %q for %q"
Command::ArgsRule ExactArgs(std::size_t n);     // "accepts %d arg(s), received %d"
Command::ArgsRule MaximumNArgs(std::size_t n);  // "accepts at most %d arg(s), received %d"

}  // namespace kesh::command
