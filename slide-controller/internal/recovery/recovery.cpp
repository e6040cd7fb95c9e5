/*
 * Reports exceptions that escaped a call and runs tasks on threads that contain them.
 * CurrentExceptionText rethrows the active exception to read its text, and StackTrace captures the
 * calling thread's frames. SafeGo's thread uses both in its catch-all, logs them, and ends the
 * process when the task is critical.
 */
#include "internal/recovery/recovery.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

namespace kesh::recovery {

std::string CurrentExceptionText() {
    try {
        // A bare throw rethrows the exception currently being handled; called outside a catch
        // block, it calls std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        // A null char pointer gives empty text.
        return s ? s : "";
    } catch (...) {
        return "unknown exception";
    }
}

std::string StackTrace() {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    // backtrace_symbols returns one malloc'd block, which free releases; if it returns null, each
    // frame is written as "?".
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
    std::string text;
    // Frame 0 is this function.
    for (int i = 1; i < n; ++i) {
        text += symbols ? symbols.get()[i] : "?";
        text += '\n';
    }
    return text;
}

std::thread SafeGo(const log::Logger& logger, std::string name, bool critical, std::function<void()> fn) {
    // The logger, name and function are moved or copied into the lambda, so the thread does not
    // depend on the caller's objects staying alive.
    return std::thread([logger, name = std::move(name), critical, fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            const std::string what = CurrentExceptionText();
            const std::string stack = StackTrace();
            if (critical) {
                logger.Error(errors::New("critical task '" + name + "' failed: " + what),
                             "critical task failed, exiting process");
            } else {
                logger.Error(errors::New("task '" + name + "' failed: " + what),
                             "task failure contained, process continues");
            }
            logger.Error(errors::New("stack trace: " + stack), "panic stack trace");
            if (critical) {
                // std::exit would run static destructors while the other threads still use what they destroy.
                std::cout.flush();
                std::cerr.flush();
                // fflush(nullptr) flushes every C stream, because _exit skips that flushing.
                std::fflush(nullptr);
                ::_exit(1);
            }
        }
    });
}

}  // namespace kesh::recovery
