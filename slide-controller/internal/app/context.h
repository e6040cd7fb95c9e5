// What a command or a request carries through the layers: whether it was cancelled (a signal on the command line,
// the end of a request), an optional deadline, and the logger and Application the command line stores for its
// sub-commands. Copies share the cancellation; values are set on a copy and never change the original.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/log/log.h"

namespace kesh::app {

class Application;

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // A context that is never cancelled and has no deadline or values.
    Context();

    // A child that is cancelled by Cancel() on it or its copies, and whenever this context is cancelled.
    Context WithCancel() const;
    // A child that also ends at the deadline (whichever of its parent's and this one comes first).
    Context WithDeadline(Clock::time_point deadline) const;
    Context WithLogger(log::Logger logger) const;
    Context WithApplication(std::shared_ptr<Application> app) const;

    // Cancels this context and every child of it; the first reason given stays (ErrCanceled when none).
    void Cancel(errors::Error reason = {}) const;
    // ErrCanceled (or the reason given to Cancel) once cancelled, ErrDeadlineExceeded once past the deadline.
    errors::Error Err() const;
    // Blocks until the context ends (cancelled or past its deadline) or the wait runs out; true when it ended.
    bool WaitFor(std::chrono::milliseconds timeout) const;
    void Wait() const;

    const std::optional<log::Logger>& logger() const { return logger_; }
    const std::shared_ptr<Application>& application() const { return app_; }

private:
    struct CancelState;
    std::shared_ptr<CancelState> cancel_;
    std::optional<Clock::time_point> deadline_;
    std::optional<log::Logger> logger_;
    std::shared_ptr<Application> app_;
};

// The logger the command line stored; a logger that writes nothing (after the line "no logger found in ctx" on
// standard output) when none was stored, which only a wiring fault can cause.
log::Logger GetLoggerCtx(const Context& ctx);
// The Application the command line stored; an empty, uninitialised one (after "no app found in ctx") when none was.
std::shared_ptr<Application> GetApplicationCtx(const Context& ctx);

}  // namespace kesh::app
