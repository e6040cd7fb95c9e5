// The five actions of the controller, shared by the command line and the HTTP handlers. Each handler holds the
// repository (always behind the panic-catching decorator) and nothing mutable, so one service may serve many callers
// at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/app/context.h"
#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/repository/repository.h"

namespace kesh::app {

struct ToggleSlideShowCommand {
    std::string Action;  // "OPEN" or "CLOSE"
};
struct HealthCheckCommand {
    std::string Action;  // "ALL", "APP" or "FILE"
};
struct GetInfoCommand {};
struct NextSlideCommand {};
struct PreviousSlideCommand {};

// A check that did not run leaves its field absent.
struct HealthCheckOutput {
    std::optional<bool> IsPPTApp;
    std::optional<bool> IsPPTFile;
};

// The JSON a command or result is logged as: {"Action": ...} for the two commands with an action, {} for the others;
// absent health fields are left out.
void to_json(nlohmann::json& j, const ToggleSlideShowCommand& c);
void to_json(nlohmann::json& j, const HealthCheckCommand& c);
void to_json(nlohmann::json& j, const GetInfoCommand& c);
void to_json(nlohmann::json& j, const NextSlideCommand& c);
void to_json(nlohmann::json& j, const PreviousSlideCommand& c);
void to_json(nlohmann::json& j, const HealthCheckOutput& o);

// The plain type name of a command, as log lines show it.
template <class Cmd> const char* getHandlerName();
template <> inline const char* getHandlerName<ToggleSlideShowCommand>() { return "ToggleSlideShowCommand"; }
template <> inline const char* getHandlerName<HealthCheckCommand>() { return "HealthCheckCommand"; }
template <> inline const char* getHandlerName<GetInfoCommand>() { return "GetInfoCommand"; }
template <> inline const char* getHandlerName<NextSlideCommand>() { return "NextSlideCommand"; }
template <> inline const char* getHandlerName<PreviousSlideCommand>() { return "PreviousSlideCommand"; }

// A result is present only together with no error (and not always then: a successful close has none).
template <class Res> using ActionResult = std::pair<std::optional<Res>, errors::Error>;

template <class Cmd, class Res> class ActionHandler {
public:
    using Command = Cmd;
    using Result = Res;
    virtual ~ActionHandler() = default;
    // The context is passed through; no action ends early because of it (scripts run under their own limit).
    virtual ActionResult<Res> Handle(const Context& ctx, const Cmd& cmd) = 0;
};

using ToggleSlideShowHandler = ActionHandler<ToggleSlideShowCommand, domain::SlideShowView>;
using GetInfoHandler = ActionHandler<GetInfoCommand, domain::SlideShowView>;
using HealthCheckHandler = ActionHandler<HealthCheckCommand, HealthCheckOutput>;
using NextSlideHandler = ActionHandler<NextSlideCommand, domain::SlideShowView>;
using PreviousSlideHandler = ActionHandler<PreviousSlideCommand, domain::SlideShowView>;

using RepositoryPtr = std::shared_ptr<repository::PPTRepository>;

// The five undecorated handlers on a repository; the health handler also checks filePath.
std::shared_ptr<ToggleSlideShowHandler> NewToggleSlideShowHandler(RepositoryPtr repo);
std::shared_ptr<GetInfoHandler> NewGetInfoHandler(RepositoryPtr repo);
std::shared_ptr<HealthCheckHandler> NewHealthCheckHandler(RepositoryPtr repo, std::string filePath);
std::shared_ptr<NextSlideHandler> NewNextSlideHandler(RepositoryPtr repo);
std::shared_ptr<PreviousSlideHandler> NewPreviousSlideHandler(RepositoryPtr repo);

// The service both front ends call: one decorated handler per slot. Replaced as a whole, never changed in place.
struct PPTControllerService {
    std::shared_ptr<ToggleSlideShowHandler> ToggleSlideShow;
    std::shared_ptr<GetInfoHandler> GetInfo;
    std::shared_ptr<HealthCheckHandler> HealthCheck;
    std::shared_ptr<PreviousSlideHandler> PreviousSlide;
    std::shared_ptr<NextSlideHandler> NextSlide;

    bool complete() const { return ToggleSlideShow && GetInfo && HealthCheck && PreviousSlide && NextSlide; }
};

}  // namespace kesh::app
