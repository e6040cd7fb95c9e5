/*
 * Implements cancellation as a tree of shared CancelState nodes. Every copy of a Context points at
 * one node, and WithCancel makes a new node registered in its parent's child list. Cancelling
 * records the first error, wakes waiters and walks down to the live children. Deadlines and values
 * are held in the Context itself, so copies get their own copy of them. Err checks the shared
 * error first and the deadline second.
 */
#include "internal/app/context.h"

#include <algorithm>
#include <iostream>

#include "internal/app/application.h"

namespace kesh::app {

struct Context::CancelState {
    std::mutex mutex;
    std::condition_variable cv;
    errors::Error err;                                 // set once, by the first Cancel
    std::vector<std::weak_ptr<CancelState>> children;  // cancelled with this one

    // Only the first call has an effect: a later one sees err set and returns, so the first reason
    // stays and the children are walked at most once.
    void cancel(const errors::Error& reason) {
        std::vector<std::weak_ptr<CancelState>> toCancel;
        {
            std::lock_guard lock(mutex);
            if (err) {
                return;
            }
            err = reason ? reason : errors::ErrCanceled;
            toCancel.swap(children);
        }
        cv.notify_all();
        // Outside our lock: a child takes its own.
        for (const auto& weak : toCancel) {
            if (auto child = weak.lock()) {
                // Passes this node's stored error rather than the caller's reason, so every
                // descendant reports the same error.
                child->cancel(err);
            }
        }
    }
};

Context::Context() : cancel_(std::make_shared<CancelState>()) {}

Context Context::WithCancel() const {
    Context child = *this;
    child.cancel_ = std::make_shared<CancelState>();
    errors::Error parentErr;
    {
        std::lock_guard lock(cancel_->mutex);
        parentErr = cancel_->err;
        if (!parentErr) {
            auto& list = cancel_->children;
            // Expired entries are dropped on each registration, so a long-lived parent's list does
            // not grow with children that are gone.
            list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
            list.push_back(child.cancel_);
        }
    }
    if (parentErr) {
        child.cancel_->cancel(parentErr);
    }
    return child;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
    Context child = WithCancel();
    // Keeps the earlier of the two: a parent deadline of now+5s and a request of now+10s leave
    // now+5s.
    if (!child.deadline_ || deadline < *child.deadline_) {
        child.deadline_ = deadline;
    }
    return child;
}

Context Context::WithLogger(log::Logger logger) const {
    Context child = *this;
    child.logger_ = std::move(logger);
    return child;
}

Context Context::WithApplication(std::shared_ptr<Application> app) const {
    Context child = *this;
    child.app_ = std::move(app);
    return child;
}

void Context::Cancel(errors::Error reason) const { cancel_->cancel(reason); }

errors::Error Context::Err() const {
    {
        std::lock_guard lock(cancel_->mutex);
        if (cancel_->err) {
            return cancel_->err;
        }
    }
    // The deadline is only compared here, on demand. Nothing fires when it passes, so a deadline
    // alone never sets err or cancels children.
    if (deadline_ && Clock::now() >= *deadline_) {
        return errors::ErrDeadlineExceeded;
    }
    return {};
}

bool Context::WaitFor(std::chrono::milliseconds timeout) const {
    auto until = Clock::now() + timeout;
    if (deadline_ && *deadline_ < until) {
        until = *deadline_;
    }
    std::unique_lock lock(cancel_->mutex);
    cancel_->cv.wait_until(lock, until, [&] { return static_cast<bool>(cancel_->err); });
    lock.unlock();
    return static_cast<bool>(Err());
}

void Context::Wait() const {
    if (deadline_) {
        // Waits in one-hour slices because WaitFor already wakes at the deadline. The loop ends
        // once Err reports either a cancel or a passed deadline.
        while (!WaitFor(std::chrono::hours(1))) {
        }
        return;
    }
    std::unique_lock lock(cancel_->mutex);
    cancel_->cv.wait(lock, [&] { return static_cast<bool>(cancel_->err); });
}

log::Logger GetLoggerCtx(const Context& ctx) {
    if (!ctx.logger()) {
        std::cout << "no logger found in ctx" << std::endl;
        return log::Logger();
    }
    return *ctx.logger();
}

std::shared_ptr<Application> GetApplicationCtx(const Context& ctx) {
    if (!ctx.application()) {
        std::cout << "no app found in ctx" << std::endl;
        return std::make_shared<Application>(log::Logger());
    }
    return ctx.application();
}

}  // namespace kesh::app
