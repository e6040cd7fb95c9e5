// Test support: a log writer that keeps every line, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/log/log.h"

namespace kesh::testing {

struct LogCapture : log::Writer {
    void Write(std::string_view line) override {
        std::lock_guard lock(mutex);
        text += line;
    }
    std::string str() {
        std::lock_guard lock(mutex);
        return text;
    }

    std::mutex mutex;
    std::string text;
};

}  // namespace kesh::testing
