// Collects the engine's diagnostic lines while it lives (tests check what was, or was not, logged).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "utils/Log.h"

namespace ovra::qel::test {

class LogCapture {
public:
    LogCapture() {
        utils::setLogSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { utils::setLogSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool contains(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace ovra::qel::test
