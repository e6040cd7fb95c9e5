// The controller's wiring for one presentation path: the repository (behind its panic-catching decorator), the five
// actions (behind their logging decorator) and the path they were built for. All three are replaced together under
// one guard, and callers work on a snapshot of them: a request keeps acting on the presentation it initialised even
// when another request re-initialises the Application meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/app/actions.h"
#include "internal/log/log.h"

namespace kesh::app {

// One consistent view of an Application: the service, the repository it runs on and the path both were built for.
struct AppState {
    std::shared_ptr<const PPTControllerService> Actions;  // never null; all slots empty until initialised
    RepositoryPtr repo;                                   // null until initialised
    std::string PptFilepath;

    // A repository and all five actions.
    bool ready() const { return repo && Actions->complete(); }
};

class Application {
public:
    // Makes the undecorated repository for a path; the logger is the root logger tagged for the repository.
    using RepositoryFactory = std::function<RepositoryPtr(const std::string& path, const log::Logger& logger)>;

    // Uninitialised: empty path, empty service, no repository. The factory defaults to osascript-driven repositories.
    explicit Application(log::Logger logger, RepositoryFactory factory = {});

    // Builds repository, decorators, handlers and service for path and installs them with the path as one step.
    // Returns exactly what it installed: use that, not a later Snapshot(), for the rest of the request.
    AppState InitActions(const std::string& path);
    // In one holding of the guard: when not ready, InitActions with the path the Application holds (empty when none);
    // when ready, nothing changes. Returns the state after it.
    AppState InitIfNotReady();
    // The current path, repository and service, taken together.
    AppState Snapshot() const;

    const log::Logger& Logger() const { return logger_; }
    // An uninitialised Application with the same logger and repository factory.
    std::shared_ptr<Application> Fresh() const;

private:
    AppState build(const std::string& path) const;

    const log::Logger logger_;
    const RepositoryFactory factory_;
    mutable std::mutex mutex_;
    AppState state_;  // guarded by mutex_
};

}  // namespace kesh::app
