/*
 * Implements the five controller actions over a PPTRepository, plus the JSON forms commands and
 * health results are logged as. Each handler holds only a shared repository pointer, and the
 * health handler also holds a file path. Toggle and get-info first confirm the application is
 * installed and then call the repository. fromRepository turns the repository's value and error
 * pair into an ActionResult that carries a view only when there is no error. Next and previous are
 * one template bound to different repository methods, and the New* factories return the handlers
 * through their interface types.
 */
#include "internal/app/actions.h"

#include <sys/stat.h>

namespace kesh::app {

void to_json(nlohmann::json& j, const ToggleSlideShowCommand& c) { j = {{"Action", c.Action}}; }
void to_json(nlohmann::json& j, const HealthCheckCommand& c) { j = {{"Action", c.Action}}; }
// Commands without fields serialise as an empty object rather than null.
void to_json(nlohmann::json& j, const GetInfoCommand&) { j = nlohmann::json::object(); }
void to_json(nlohmann::json& j, const NextSlideCommand&) { j = nlohmann::json::object(); }
void to_json(nlohmann::json& j, const PreviousSlideCommand&) { j = nlohmann::json::object(); }

// A field is written only when its check ran, so a FILE-only check gives {"IsPPTFile":false}.
void to_json(nlohmann::json& j, const HealthCheckOutput& o) {
    j = nlohmann::json::object();
    if (o.IsPPTApp) {
        j["IsPPTApp"] = *o.IsPPTApp;
    }
    if (o.IsPPTFile) {
        j["IsPPTFile"] = *o.IsPPTFile;
    }
}

namespace {

using View = domain::SlideShowView;

// An error wins: any view returned alongside it is dropped.
ActionResult<View> fromRepository(repository::ViewResult r) {
    if (r.second) {
        return {std::nullopt, r.second};
    }
    return {std::move(r.first), {}};
}

// A failed check is wrapped with context and keeps its cause. A clean "not installed" answer
// becomes ErrPptNotInstalled, and an installed application gives an empty error.
errors::Error detectPowerpointInstallation(repository::PPTRepository& repo) {
    auto [installed, err] = repo.IsPptInstalled();
    if (err) {
        return errors::Wrapf("error while verifying ppt installation", err);
    }
    if (!installed) {
        return errors::ErrPptNotInstalled;
    }
    return {};
}

errors::Error unsupportedAction(const std::string& action) {
    return errors::New("action '" + action + "' not supported");
}

class toggleSlideShowHandler final : public ToggleSlideShowHandler {
public:
    explicit toggleSlideShowHandler(RepositoryPtr repo) : repo_(std::move(repo)) {}

    ActionResult<View> Handle(const Context&, const ToggleSlideShowCommand& cmd) override {
        // The install check runs before the action string is examined, so an unknown action on a
        // machine without the application reports not-installed.
        if (auto err = detectPowerpointInstallation(*repo_)) {
            return {std::nullopt, err};
        }
        if (cmd.Action == "OPEN") {
            if (auto err = repo_->OpenSlideShow()) {
                return {std::nullopt, err};
            }
            // The view comes from a separate metadata read. If that read fails, the show has been
            // opened but the caller gets only the error.
            return fromRepository(repo_->GetMetadata());
        }
        if (cmd.Action == "CLOSE") {
            auto err = repo_->CloseSlideShow();
            // A successful close returns neither a view nor an error.
            if (!err) {
                return {std::nullopt, {}};
            }
            const std::string& text = err.message();
            // Matched by substring anywhere in the message, so a wrapped script error such as "x:
            // no slideshow is running" also maps to ErrNoPresentationOpen.
            if (text.find("no presentation is open") != std::string::npos ||
                text.find("no slideshow is running") != std::string::npos) {
                return {std::nullopt, errors::ErrNoPresentationOpen};
            }
            return {std::nullopt, err};
        }
        // Reached for anything but exactly "OPEN" or "CLOSE"; the comparison is case-sensitive.
        return {std::nullopt, unsupportedAction(cmd.Action)};
    }

private:
    RepositoryPtr repo_;
};

class getInfoHandler final : public GetInfoHandler {
public:
    explicit getInfoHandler(RepositoryPtr repo) : repo_(std::move(repo)) {}

    ActionResult<View> Handle(const Context&, const GetInfoCommand&) override {
        if (auto err = detectPowerpointInstallation(*repo_)) {
            return {std::nullopt, err};
        }
        return fromRepository(repo_->GetMetadata());
    }

private:
    RepositoryPtr repo_;
};

class healthCheckHandler final : public HealthCheckHandler {
public:
    healthCheckHandler(RepositoryPtr repo, std::string filePath)
        : repo_(std::move(repo)), filePath_(std::move(filePath)) {}

    ActionResult<HealthCheckOutput> Handle(const Context&, const HealthCheckCommand& cmd) override {
        // "ALL" runs both checks. Matching is case-sensitive, so "all" is rejected before the
        // repository is touched.
        const bool app = cmd.Action == "ALL" || cmd.Action == "APP";
        const bool file = cmd.Action == "ALL" || cmd.Action == "FILE";
        if (!app && !file) {
            return {std::nullopt, unsupportedAction(cmd.Action)};
        }
        HealthCheckOutput out;
        if (app) {
            // The failure itself is not kept: whatever went wrong, the application counts as missing.
            auto [installed, err] = repo_->IsPptInstalled();
            if (err || !installed) {
                return {std::nullopt, errors::ErrPptNotInstalled};
            }
            out.IsPPTApp = true;
        }
        if (file) {
            // Any entry that stat can read counts as present, a directory included; this check
            // never produces an error.
            struct stat st {};
            out.IsPPTFile = ::stat(filePath_.c_str(), &st) == 0;
        }
        return {out, {}};
    }

private:
    RepositoryPtr repo_;
    std::string filePath_;
};

// Move points to a repository method taking no arguments, and ((*repo_).*Move)() calls it on the
// held repository, so next and previous share one body.
template <class Cmd, repository::ViewResult (repository::PPTRepository::*Move)()>
class navigationHandler final : public ActionHandler<Cmd, View> {
public:
    explicit navigationHandler(RepositoryPtr repo) : repo_(std::move(repo)) {}

    ActionResult<View> Handle(const Context&, const Cmd&) override { return fromRepository(((*repo_).*Move)()); }

private:
    RepositoryPtr repo_;
};

}  // namespace

std::shared_ptr<ToggleSlideShowHandler> NewToggleSlideShowHandler(RepositoryPtr repo) {
    return std::make_shared<toggleSlideShowHandler>(std::move(repo));
}
std::shared_ptr<GetInfoHandler> NewGetInfoHandler(RepositoryPtr repo) {
    return std::make_shared<getInfoHandler>(std::move(repo));
}
std::shared_ptr<HealthCheckHandler> NewHealthCheckHandler(RepositoryPtr repo, std::string filePath) {
    return std::make_shared<healthCheckHandler>(std::move(repo), std::move(filePath));
}
std::shared_ptr<NextSlideHandler> NewNextSlideHandler(RepositoryPtr repo) {
    return std::make_shared<navigationHandler<NextSlideCommand, &repository::PPTRepository::GoToNextSlideWithMetadata>>(
        std::move(repo));
}
std::shared_ptr<PreviousSlideHandler> NewPreviousSlideHandler(RepositoryPtr repo) {
    return std::make_shared<
        navigationHandler<PreviousSlideCommand, &repository::PPTRepository::GoToPreviousSlideWithMetadata>>(
        std::move(repo));
}

}  // namespace kesh::app
