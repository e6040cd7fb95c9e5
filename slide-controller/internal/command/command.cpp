/*
 * Wraps one CLI11 App per command. The root owns its App, each sub-command uses one created by
 * add_subcommand, and each flag's storage lives in a heap Flag that the parser writes into.
 * Execute adds a help sub-command when none exists, parses, follows the parsed sub-command chain
 * to the chosen Command and runs it through runChosen. runChosen handles, in order, --help,
 * --version, the argument rule, the nearest persistent pre-run, the pre-run and the body. Help and
 * usage texts are built here from the tree rather than by CLI11.
 */
#include "internal/command/command.h"

#include <algorithm>
#include <iostream>

#include "internal/errors/quote.h"

namespace kesh::command {

// Held behind unique_ptr so the addresses of boolValue and stringValue given to CLI11 stay valid
// as flags_ grows.
struct Command::Flag {
    std::string shortName;
    std::string longName;
    std::string help;
    bool isBool = true;
    bool persistent = false;
    std::string defaultValue;
    bool boolValue = false;
    std::string stringValue;

    // "-p,--port" or "--version".
    std::string cliNames() const { return (shortName.empty() ? "" : "-" + shortName + ",") + "--" + longName; }
};

Command::Command(std::string name, std::string shortHelp, std::string longHelp, std::string example)
    : Command(nullptr, nullptr, std::move(name), std::move(shortHelp), std::move(longHelp), std::move(example)) {}

Command::Command(Command* parent, CLI::App* cli, std::string name, std::string shortHelp, std::string longHelp,
                 std::string example)
    : cli_(cli),
      parent_(parent),
      name_(std::move(name)),
      short_(std::move(shortHelp)),
      long_(std::move(longHelp)),
      example_(std::move(example)) {
    if (!cli_) {
        ownedCli_ = std::make_unique<CLI::App>(short_, name_);
        cli_ = ownedCli_.get();
        // Options of a command above are accepted after a sub-command (the persistent -v); CLI11 checks that they are
        // that command's own.
        cli_->fallthrough();
    }
    // Called with no name, this removes CLI11's own help flag, so the -h/--help added below is an
    // ordinary flag read by runChosen.
    cli_->set_help_flag();
    // One sub-command per level: a later word that names a sibling is an argument, not a second command.
    cli_->require_subcommand(0, 1);
    // Every argument is collected here and counted by the command's own rule; unknown flags stay errors.
    cli_->add_option("args", args_);
    // Added first in every command, which runChosen relies on when it reads flags_.front() as
    // --help.
    BoolFlag("h", "help", "help for " + name_);
}

Command::~Command() = default;

Command& Command::AddCommand(std::string name, std::string shortHelp, std::string longHelp, std::string example) {
    // The child Command keeps this sub-app pointer, so chosen can match CLI11's parsed sub-command
    // back to it by pointer.
    CLI::App* sub = cli_->add_subcommand(name, shortHelp);
    children_.push_back(std::unique_ptr<Command>(
        new Command(this, sub, std::move(name), std::move(shortHelp), std::move(longHelp), std::move(example))));
    return *children_.back();
}

Command::Flag& Command::addFlag(const std::string& shortName, const std::string& longName, const std::string& help) {
    auto flag = std::make_unique<Flag>();
    flag->shortName = shortName;
    flag->longName = longName;
    flag->help = help;
    flags_.push_back(std::move(flag));
    return *flags_.back();
}

void Command::BoolFlag(const std::string& shortName, const std::string& longName, const std::string& help,
                       bool persistent) {
    Flag& flag = addFlag(shortName, longName, help);
    flag.persistent = persistent;
    cli_->add_flag(flag.cliNames(), flag.boolValue, help);
}

void Command::StringFlag(const std::string& shortName, const std::string& longName, const std::string& defaultValue,
                         const std::string& help) {
    Flag& flag = addFlag(shortName, longName, help);
    flag.isBool = false;
    flag.defaultValue = defaultValue;
    // Set before registration so that an absent flag reads as its default.
    flag.stringValue = defaultValue;
    cli_->add_option(flag.cliNames(), flag.stringValue, help);
}

const Command::Flag* Command::findFlag(const std::string& longName) const {
    // Walks up the parent chain; an ancestor's flag matches only if it is persistent. The first
    // match wins, so a command's own flag hides a persistent ancestor flag with the same long
    // name.
    for (const Command* c = this; c; c = c->parent_) {
        for (const auto& f : c->flags_) {
            if (f->longName == longName && (c == this || f->persistent)) {
                return f.get();
            }
        }
    }
    return nullptr;
}

bool Command::Bool(const std::string& longName) const {
    const Flag* f = findFlag(longName);
    return f && f->isBool && f->boolValue;
}

std::string Command::String(const std::string& longName) const {
    const Flag* f = findFlag(longName);
    return f && !f->isBool ? f->stringValue : std::string();
}

void Command::SetVersion(std::string text) {
    version_ = std::move(text);
    BoolFlag("", "version", "version for " + name_);
}

// Only the root's program_ is set, by Execute, so every command asks the root.
const std::string& Command::Program() const { return parent_ ? parent_->Program() : program_; }

std::string Command::Path() const { return parent_ ? parent_->Path() + " " + name_ : name_; }

// With inherited set, the block holds the persistent flags of every ancestor and none of the
// command's own. Otherwise it holds all of the command's own flags, persistent or not. Both lists
// are sorted by long name.
std::string Command::flagBlock(bool inherited) const {
    std::vector<const Flag*> shown;
    if (inherited) {
        for (const Command* c = parent_; c; c = c->parent_) {
            for (const auto& f : c->flags_) {
                if (f->persistent) {
                    shown.push_back(f.get());
                }
            }
        }
    } else {
        for (const auto& f : flags_) {
            shown.push_back(f.get());
        }
    }
    std::sort(shown.begin(), shown.end(), [](const Flag* a, const Flag* b) { return a->longName < b->longName; });
    std::vector<std::string> left;
    std::size_t width = 0;
    for (const Flag* f : shown) {
        // Flags without a short name get six spaces, the width of "  -h, ", so their long names
        // line up with the rest.
        std::string l = f->shortName.empty() ? "      --" + f->longName : "  -" + f->shortName + ", --" + f->longName;
        if (!f->isBool) {
            l += " string";
        }
        width = std::max(width, l.size());
        left.push_back(std::move(l));
    }
    std::string out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // Help starts three spaces past the longest left part. With "  -h, --help" (12 characters)
        // and "  -p, --port string" (19), -h gets 10 spaces and -p gets 3, so both help texts
        // start at column 22.
        out += left[i] + std::string(width - left[i].size() + 3, ' ') + shown[i]->help;
        if (!shown[i]->isBool && !shown[i]->defaultValue.empty()) {
            out += " (default " + errors::Quote(shown[i]->defaultValue) + ")";
        }
        out += '\n';
    }
    return out;
}

std::string Command::UsageString() const {
    std::string out = "Usage:";
    if (run) {
        out += "\n  " + Path() + " [flags]";
    }
    if (!children_.empty()) {
        out += "\n  " + Path() + " [command]";
    }
    if (!example_.empty()) {
        out += "\n\nExamples:\n" + example_;
    }
    if (!children_.empty()) {
        out += "\n\nAvailable Commands:";
        // The name column is at least 11 wide. Each name is followed by width - length + 1 spaces,
        // so "start" gets 7 and the descriptions line up.
        std::size_t width = 11;
        for (const auto& c : children_) {
            width = std::max(width, c->name_.size());
        }
        for (const auto& c : children_) {
            out += "\n  " + c->name_ + std::string(width - c->name_.size() + 1, ' ') + c->short_;
        }
    }
    out += "\n\nFlags:\n" + flagBlock(false);
    const std::string inherited = flagBlock(true);
    if (!inherited.empty()) {
        out += "\nGlobal Flags:\n" + inherited;
    }
    if (!children_.empty()) {
        out += "\nUse \"" + Path() + " [command] --help\" for more information about a command.\n";
    }
    return out;
}

std::string Command::HelpString() const { return (long_.empty() ? short_ : long_) + "\n\n" + UsageString(); }

Command* Command::chosen() {
    Command* c = this;
    // Follows the sub-command CLI11 parsed at each level; require_subcommand(0, 1) allows at most
    // one, so front() is it. Stops at a level with none, or at one whose sub-app matches no child.
    for (;;) {
        const auto subs = c->cli_->get_subcommands();
        if (subs.empty()) {
            return c;
        }
        auto it = std::find_if(c->children_.begin(), c->children_.end(),
                               [&](const auto& child) { return child->cli_ == subs.front(); });
        if (it == c->children_.end()) {
            return c;
        }
        c = it->get();
    }
}

// Matches words against child names one level at a time. An empty path gives this command; any
// unknown word gives null.
Command* Command::find(const Args& path) {
    Command* c = this;
    for (const auto& word : path) {
        auto it = std::find_if(c->children_.begin(), c->children_.end(),
                               [&](const auto& child) { return child->name_ == word; });
        if (it == c->children_.end()) {
            return nullptr;
        }
        c = it->get();
    }
    return c;
}

void Command::addHelp() {
    Command& help = AddCommand("help", "Help about any command",
                               "Help provides help for any command in the application.\nSimply type " + name_ +
                                   " help [path to command] for full details.");
    // Captures the command that added it (the root, when added by Execute), so paths resolve from
    // there. "kesh help api start" prints the help of start.
    help.run = [this](Command&, const app::Context&, const Args& args) -> errors::Error {
        if (Command* target = find(args)) {
            std::cout << target->HelpString();
            return {};
        }
        std::string topic;
        for (const auto& a : args) {
            // Each word is backquoted and joined by spaces: ["x", "y"] gives `x` `y`.
            topic += (topic.empty() ? "`" : " `") + a + "`";
        }
        std::cout << "Unknown help topic [" << topic << "]\n" << UsageString();
        return {};
    };
}

errors::Error Command::runChosen(app::Context& ctx) {
    // A -h parsed at any level prints the chosen command's help. It wins over --version, the
    // argument rule and every run.
    for (Command* c = this; c; c = c->parent_) {
        if (c->flags_.front()->boolValue) {  // its --help
            std::cout << HelpString();
            return {};
        }
    }
    Command* root = this;
    while (root->parent_) {
        root = root->parent_;
    }
    // --version belongs to the root. When given together with a sub-command it reaches the root's
    // flag, so it is rejected unless the root itself was chosen.
    if (root->Bool("version")) {
        if (root != this) {
            return errors::New("unknown flag: --version");
        }
        std::cout << name_ << " version " << version_ << "\n";
        return {};
    }
    if (args) {
        if (auto err = args(*this, args_)) {
            return err;
        }
    }
    // A command without a body, such as a group reached alone, prints its help and succeeds.
    if (!run) {
        std::cout << HelpString();
        return {};
    }
    // Only the nearest persistentPreRun up the chain runs, because of the break. It receives the
    // chosen command, not the one that owns it.
    for (Command* c = this; c; c = c->parent_) {
        if (c->persistentPreRun) {
            if (auto err = c->persistentPreRun(*this, ctx, args_)) {
                return err;
            }
            break;
        }
    }
    if (preRun) {
        if (auto err = preRun(*this, ctx, args_)) {
            return err;
        }
    }
    return run(*this, ctx, args_);
}

namespace {

// CLI11's texts for the one parse failure users meet often, in the words of the rest of the command line.
std::string parseErrorText(const CLI::ParseError& e, const CLI::App& root) {
    // Only an extras error is rewritten, from the first leftover word. "--colour=red" gives
    // "unknown flag: --colour", and "-xyz" gives "unknown shorthand flag: 'x' in -xyz". Every
    // other failure keeps CLI11's text.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        const auto extras = root.remaining(true);
        if (!extras.empty()) {
            const std::string& arg = extras.front();
            if (arg.rfind("--", 0) == 0) {
                return "unknown flag: " + arg.substr(0, arg.find('='));
            }
            if (arg.size() > 1 && arg[0] == '-') {
                return std::string("unknown shorthand flag: '") + arg[1] + "' in " + arg;
            }
        }
    }
    return e.what();
}

}  // namespace

errors::Error Command::Execute(int argc, const char* const* argv, app::Context ctx) {
    // Adding help here puts it last among the children, after every command the caller added. A
    // later Execute finds it and adds none.
    if (std::none_of(children_.begin(), children_.end(), [](const auto& c) { return c->name_ == "help"; })) {
        addHelp();
    }
    // argv[0] is kept for Program; with no argv, or a null first entry, the command name is used.
    program_ = argc > 0 && argv[0] ? argv[0] : name_;
    Command* cmd = this;
    errors::Error err;
    try {
        cli_->parse(argc, argv);
        cmd = chosen();
        err = cmd->runChosen(ctx);
    } catch (const CLI::ParseError& e) {
        // chosen is also found after a failed parse, so the usage printed is that of the deepest
        // command the parser had reached.
        cmd = chosen();
        err = errors::New(parseErrorText(e, *cli_));
    }
    if (err) {
        std::cerr << "Error: " << err.message() << "\n" << cmd->UsageString() << "\n";
    }
    return err;
}

Command::ArgsRule NoArgs() {
    return [](const Command& cmd, const Args& args) -> errors::Error {
        if (!args.empty()) {
            // Names only the first argument, for example: unknown command "x" for "kesh api stop".
            return errors::New("unknown command " + errors::Quote(args[0]) + " for " + errors::Quote(cmd.Path()));
        }
        return {};
    };
}

Command::ArgsRule ExactArgs(std::size_t n) {
    return [n](const Command&, const Args& args) -> errors::Error {
        if (args.size() != n) {
            return errors::New("accepts " + std::to_string(n) + " arg(s), received " + std::to_string(args.size()));
        }
        return {};
    };
}

Command::ArgsRule MaximumNArgs(std::size_t n) {
    return [n](const Command&, const Args& args) -> errors::Error {
        if (args.size() > n) {
            return errors::New("accepts at most " + std::to_string(n) + " arg(s), received " +
                               std::to_string(args.size()));
        }
        return {};
    };
}

}  // namespace kesh::command
