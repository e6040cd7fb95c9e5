// Bounded waits on real state for tests: poll a condition until it holds or the limit passes.
#pragma once

#include <chrono>
#include <thread>

namespace ovra::qel::test {

// True as soon as the condition holds; false when it still does not after the limit.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace ovra::qel::test
