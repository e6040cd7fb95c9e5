/*
 * Wires an Application together. build makes the repository through the factory and wraps it in
 * the recovery decorator, then builds the five handlers on that wrapped repository and wraps each
 * in the logging decorator. It returns all of this with the path as one AppState. InitActions and
 * InitIfNotReady install a new state under mutex_ and return a copy taken while still holding the
 * lock, and Snapshot copies under the same lock. Trace logging happens only after the lock is
 * released.
 */
#include "internal/app/application.h"

#include "internal/decorator/action_logging.h"
#include "internal/recovery/repository_decorator.h"

namespace kesh::app {

namespace {

RepositoryPtr osascriptRepository(const std::string& path, const log::Logger& logger) {
    return std::make_shared<repository::Repository>(path, logger);
}

}  // namespace

Application::Application(log::Logger logger, RepositoryFactory factory)
    : logger_(std::move(logger)),
      factory_(factory ? std::move(factory) : RepositoryFactory(osascriptRepository)),
      state_{std::make_shared<const PPTControllerService>(), nullptr, ""} {}

AppState Application::build(const std::string& path) const {
    auto base = factory_(path, logger_.With({"layer", "repository_darwin"}));
    auto repo = std::make_shared<recovery::RepositoryDecorator>(
        base, logger_.With({"component", "repository-recovery", "repository", "PowerPointRepository"}),
        "PowerPointRepository");
    auto service = std::make_shared<PPTControllerService>();
    service->ToggleSlideShow = decorator::WithActionLogging(NewToggleSlideShowHandler(repo), logger_);
    service->GetInfo = decorator::WithActionLogging(NewGetInfoHandler(repo), logger_);
    service->HealthCheck = decorator::WithActionLogging(NewHealthCheckHandler(repo, path), logger_);
    service->PreviousSlide = decorator::WithActionLogging(NewPreviousSlideHandler(repo), logger_);
    service->NextSlide = decorator::WithActionLogging(NewNextSlideHandler(repo), logger_);
    return AppState{std::move(service), std::move(repo), path};
}

AppState Application::InitActions(const std::string& path) {
    AppState installed;
    {
        std::lock_guard lock(mutex_);
        // build runs while the lock is held, so concurrent initialisations are serialised and each
        // caller gets back exactly the state it installed.
        state_ = build(path);
        installed = state_;
    }
    logger_.Trace("application initialized actions", {"filePath", path});
    return installed;
}

AppState Application::InitIfNotReady() {
    AppState current;
    bool initialised = false;
    {
        std::lock_guard lock(mutex_);
        if (!state_.ready()) {
            // Rebuilds for the stored path, which is "" when InitActions has never run.
            state_ = build(state_.PptFilepath);
            initialised = true;
        }
        current = state_;
    }
    if (initialised) {
        logger_.Trace("application initialized actions", {"filePath", current.PptFilepath});
    }
    return current;
}

AppState Application::Snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::shared_ptr<Application> Application::Fresh() const { return std::make_shared<Application>(logger_, factory_); }

}  // namespace kesh::app
