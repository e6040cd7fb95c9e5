/*
 * Builds the kesh command tree and the pre-run steps that fill the shared context before a command
 * body runs. The root's persistent pre-run stores a logger and a new Application. The presentation
 * and health sub-commands then run UpdateContextWithFileInfoFromArgs, which sanitises the path and
 * calls InitActions with it. Each body takes a snapshot of the Application from the context, calls
 * one action handler, and prints or logs what comes back.
 */
#include "internal/command/root.h"

#include <iostream>

#include "internal/app/application.h"
#include "internal/command/path.h"
#include "internal/config/config.h"
#include "internal/log/log.h"

namespace kesh::command {

namespace {

// Given to InitActions when a command has no argument, as with health app; it does not pass
// through SanitizeFilePath.
constexpr const char* kPlaceholderPath = "placeholder/filepath/mypowerpoint.ppt";

app::AppState service(const app::Context& ctx) { return app::GetApplicationCtx(ctx)->Snapshot(); }

// One of the five commands that name a presentation.
Command& addPresentationCommand(Command& root, const std::string& name, Command::Run body) {
    Command& cmd = root.AddCommand(name, "kesh " + name + " [presentation.ppt(x) path]",
                                   "kesh " + name + " [yourpresentation.ppt(x) path]",
                                   "kesh " + name + " yourfolder/awesome.pptx");
    // The check ignores the command and looks only at the argument list.
    cmd.args = [](const Command&, const Args& args) { return ValidatePPTFilePath(args); };
    cmd.preRun = UpdateContextWithFileInfoFromArgs;
    cmd.run = std::move(body);
    return cmd;
}

errors::Error runOpen(Command&, const app::Context& ctx, const Args&) {
    // The text in the action's command picks between opening and closing on the same toggle
    // handler.
    auto [view, err] = service(ctx).Actions->ToggleSlideShow->Handle(ctx, {"OPEN"});
    if (err) {
        return err;
    }
    // Prints an empty line when no view comes back.
    std::cout << (view ? view->WindowName : std::string()) << "\n";
    return {};
}

errors::Error runClose(Command&, const app::Context& ctx, const Args&) {
    auto [view, err] = service(ctx).Actions->ToggleSlideShow->Handle(ctx, {"CLOSE"});
    if (err) {
        return err;
    }
    // A missing view is logged as JSON null rather than dereferenced.
    app::GetLoggerCtx(ctx).Info("cmd output", {"slideShowView", view ? nlohmann::json(*view) : nlohmann::json()});
    return {};
}

errors::Error runGet(Command&, const app::Context& ctx, const Args&) {
    auto [view, err] = service(ctx).Actions->GetInfo->Handle(ctx, {});
    if (err) {
        return err;
    }
    app::GetLoggerCtx(ctx).Info("cmd output", {"slideShowView", view ? nlohmann::json(*view) : nlohmann::json()});
    return {};
}

// Moving past either end of the show is not a failure of the command.
errors::Error runNext(Command&, const app::Context& ctx, const Args&) {
    // Only the error is kept; the view the handler returns is dropped.
    auto err = service(ctx).Actions->NextSlide->Handle(ctx, {}).second;
    return errors::Is(err, errors::ErrNoNextSlide) ? errors::Error() : err;
}

errors::Error runPrevious(Command&, const app::Context& ctx, const Args&) {
    auto err = service(ctx).Actions->PreviousSlide->Handle(ctx, {}).second;
    return errors::Is(err, errors::ErrNoPreviousSlide) ? errors::Error() : err;
}

errors::Error runHealth(const app::Context& ctx, const char* action) {
    auto [out, err] = service(ctx).Actions->HealthCheck->Handle(ctx, {action});
    if (err) {
        return err;
    }
    bool status = false;
    if (out) {
        // "APP" reads IsPPTApp and any other action reads IsPPTFile; a missing result or an empty
        // optional prints false.
        status = (std::string(action) == "APP" ? out->IsPPTApp : out->IsPPTFile).value_or(false);
    }
    std::cout << "status: " << (status ? "true" : "false") << "\n";
    return {};
}

}  // namespace

errors::Error rootPreRun(Command& cmd, app::Context& ctx, const Args&) {
    // Verbosity comes from the persistent -v flag, and the same logger is handed to the new
    // Application.
    log::Logger logger = log::NewLogger("dev", cmd.Bool("verbose"));
    ctx = ctx.WithLogger(logger).WithApplication(std::make_shared<app::Application>(logger));
    return {};
}

errors::Error UpdateContextWithFileInfoFromArgs(Command&, app::Context& ctx, const Args& args) {
    std::string path = kPlaceholderPath;
    // With zero arguments, or more than one, the placeholder path is kept.
    if (args.size() == 1) {
        auto [sanitized, err] = SanitizeFilePath(args[0]);
        if (err) {
            // The error is printed here and also returned to the caller.
            std::cout << "Error sanitizing file path: " << err.message() << "\n";
            return err;
        }
        path = std::move(sanitized);
    }
    UpdateContextWithFilePath(ctx, path);
    return {};
}

void UpdateContextWithFilePath(app::Context& ctx, const std::string& path) {
    // The Application is fetched, initialised for the path, and stored back with WithApplication,
    // so later steps see the change through ctx.
    auto application = app::GetApplicationCtx(ctx);
    application->InitActions(path);
    ctx = ctx.WithApplication(std::move(application));
}

std::unique_ptr<Command> NewRootCommand() {
    auto root = std::make_unique<Command>("kesh", "kesh is a powerpoint controller tool made for mirel-app",
                                          "Presents a powerpoint file directly from cli. Supports MacOs and Windows",
                                          "kesh open file");
    root->BoolFlag("v", "verbose", "Enable verbose output", /*persistent=*/true);
    root->SetVersion(config::VersionBanner());
    // Bare kesh takes no positional arguments.
    root->args = NoArgs();
    root->persistentPreRun = rootPreRun;

    addPresentationCommand(*root, "open", runOpen);
    addPresentationCommand(*root, "close", runClose);
    addPresentationCommand(*root, "next", runNext);
    addPresentationCommand(*root, "get", runGet);
    addPresentationCommand(*root, "previous", runPrevious);

    Command& api = root->AddCommand("api", "the HTTP server");
    // Running api without a sub-command succeeds and does nothing.
    api.run = [](Command&, const app::Context&, const Args&) { return errors::Error(); };
    AddApiCommands(api);

    Command& health = root->AddCommand("health", "HealthCheck for PPT App and the file");
    Command& healthApp = health.AddCommand("app", "Check if powerpoint is installed");
    healthApp.args = NoArgs();
    healthApp.preRun = UpdateContextWithFileInfoFromArgs;
    // health app takes no argument, so its pre-run initialises the actions with the placeholder
    // path.
    healthApp.run = [](Command&, const app::Context& ctx, const Args&) { return runHealth(ctx, "APP"); };
    Command& healthFile = health.AddCommand("file", "Check if powerpoint file is here");
    // Unlike the presentation commands, health file checks only the count here, not existence or
    // extension.
    healthFile.args = ExactArgs(1);
    healthFile.preRun = UpdateContextWithFileInfoFromArgs;
    healthFile.run = [](Command&, const app::Context& ctx, const Args&) { return runHealth(ctx, "FILE"); };
    return root;
}

}  // namespace kesh::command
