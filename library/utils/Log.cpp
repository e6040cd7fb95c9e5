/*
 * Holds the process-wide log sink. setLogSink stores the sink behind a mutex and mirrors whether
 * one is set in an atomic flag. LogLine reads that flag once at construction, so a disabled log
 * skips all formatting.
 */
#include "Log.h"

#include <memory>
#include <mutex>

namespace ovra::qel::utils {

namespace {
std::mutex sinkMutex;
std::shared_ptr<LogSink> sink;
std::atomic<bool> enabled{false};
}  // namespace

void setLogSink(LogSink s) {
    std::lock_guard lock(sinkMutex);
    sink = s ? std::make_shared<LogSink>(std::move(s)) : nullptr;
    enabled = sink != nullptr;
}

bool logEnabled() { return enabled.load(std::memory_order_relaxed); }

void writeLogLine(const std::string& line) {
    std::shared_ptr<LogSink> s;
    {
        std::lock_guard lock(sinkMutex);
        // The sink is copied out under the lock and called outside it, so a sink may itself log or
        // replace the sink without blocking on sinkMutex.
        s = sink;
    }
    if (s) (*s)(line);
}

LogLine::LogLine(const void* object, const std::string& name) : enabled_(logEnabled()) {
    if (enabled_) text_ << "[" << object << "][" << name << "] ";
}

LogLine::LogLine(const std::string& name) : enabled_(logEnabled()) {
    if (enabled_) text_ << "[" << name << "] ";
}

LogLine::~LogLine() {
    if (enabled_) writeLogLine(text_.str());
}

}  // namespace ovra::qel::utils
