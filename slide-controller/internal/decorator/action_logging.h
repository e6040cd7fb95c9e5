// Wraps an action so that every call is logged: a debug line before it, and after it an error line with the error or
// a debug line with the result. Results and errors pass through unchanged.
#pragma once

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/app/actions.h"
#include "internal/log/log.h"

namespace kesh::decorator {

template <class Cmd, class Res> class ActionLoggingDecorator final : public app::ActionHandler<Cmd, Res> {
public:
    ActionLoggingDecorator(std::shared_ptr<app::ActionHandler<Cmd, Res>> base, log::Logger logger)
        : base_(std::move(base)), logger_(std::move(logger)) {}

    app::ActionResult<Res> Handle(const app::Context& ctx, const Cmd& cmd) override {
        const log::Logger logger = logger_.With(
            {"layer", "service", "action", app::getHandlerName<Cmd>(), "action_body", nlohmann::json(cmd)});
        logger.Debug("Executing command");
        auto result = base_->Handle(ctx, cmd);
        const nlohmann::json body = result.first ? nlohmann::json(*result.first) : nlohmann::json(nullptr);
        if (result.second) {
            logger.Error(result.second, "Failed to execute command", {"action_result", body});
        } else {
            logger.Debug("Command executed successfully", {"action_result", body});
        }
        return result;
    }

private:
    std::shared_ptr<app::ActionHandler<Cmd, Res>> base_;
    log::Logger logger_;
};

template <class Cmd, class Res>
std::shared_ptr<app::ActionHandler<Cmd, Res>> WithActionLogging(std::shared_ptr<app::ActionHandler<Cmd, Res>> base,
                                                                const log::Logger& logger) {
    return std::make_shared<ActionLoggingDecorator<Cmd, Res>>(std::move(base), logger);
}

}  // namespace kesh::decorator
