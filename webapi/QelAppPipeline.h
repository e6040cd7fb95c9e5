// A named pipeline of the Web API: an identifier chosen by the host, the argument string it sent, the options parsed
// from it and the engine pipeline built from them. Started, it runs a monitor thread that restarts the engine
// pipeline after streaming failures, waiting longer after each restart that did not last.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "AppOptions.h"
#include "Pipeline/CaptureAndStreamingPipeline.h"

namespace ovra::qel {

// The clock of a named pipeline's monitor. Tests scale it down; the program uses the defaults.
struct sMonitorTiming {
    std::chrono::milliseconds pollPeriod{1000};
    std::chrono::milliseconds backoffBase{1000};
    std::chrono::milliseconds backoffMax{15000};
    uint64_t stableRunningTimeNs = 500'000'000;
};

class QelAppPipeline {
public:
    using sTiming = sMonitorTiming;
    using CreateResult = std::variant<std::shared_ptr<QelAppPipeline>, int>;

    // The named pipeline with its engine pipeline built (not started), or the code of the step that failed. Never
    // throws.
    static CreateResult create(const std::string& id, const std::string& arguments, const sTiming& timing = {});

    // A named pipeline around an engine pipeline made elsewhere (configured as it is, not started).
    static std::shared_ptr<QelAppPipeline> adopt(const std::string& id, const std::string& arguments,
                                                 std::shared_ptr<cCaptureAndStreamingPipeline> engine,
                                                 const sTiming& timing = {});

    virtual ~QelAppPipeline();
    QelAppPipeline(const QelAppPipeline&) = delete;
    QelAppPipeline& operator=(const QelAppPipeline&) = delete;

    // 0 or the builder's code; the engine pipeline is kept whatever the code.
    int buildPipeline();
    // 0 when the engine pipeline started (or is already in the monitor's care), else its status code. After stop
    // the named pipeline is finished: a start then does nothing and returns 0.
    int start();
    // Ends the monitor (promptly, even during a back-off), lets a running engine pipeline finish its media (end of
    // stream, a bounded wait) so that what the peer recorded stays whole, and stops it; the engine's result.
    bool stop();
    // Asks a running engine pipeline to finish its media without waiting; a stop that follows waits for it. Lets
    // several pipelines finish at the same time.
    void finishMedia();

    int getRestartAttempts() const { return restartAttempts_; }
    int getSuccessfulRestarts() const { return successfulRestarts_; }
    const std::string& getId() const { return id_; }
    const std::string& getArguments() const { return arguments_; }
    const cAppOptions& getOptions() const { return options_; }
    const std::vector<std::string>& getMetrics() const { return metrics_; }
    std::shared_ptr<cCaptureAndStreamingPipeline> getPipeline() const { return pipeline_; }

    // The engine pipeline's build, start and stop times as published after its last build, start, stop or restart.
    // Never waits for one of those in progress: a host polls the status while other requests start and stop.
    struct sTimes {
        std::string build;
        std::string start;
        std::string stop;
    };
    sTimes getTimes() const;

private:
    QelAppPipeline(std::string id, std::string arguments, const sTiming& timing);

    void monitorLoop();
    void monitorCycle();
    // Waits while monitoring; false as soon as monitoring was cleared.
    bool waitWhileMonitoring(std::chrono::milliseconds duration);
    utils::LogLine log() const;

    const std::string id_;
    const std::string arguments_;
    const sTiming timing_;
    cAppOptions options_;
    std::shared_ptr<cCaptureAndStreamingPipeline> pipeline_;
    const std::vector<std::string> metrics_;

    // Copies the engine pipeline's times for getTimes; called with mutex_ held, after each call that writes them.
    void publishTimes();

    // Lock order: lifecycleMutex_, then mutex_, then timesMutex_. Readers of the status, metrics and statistics take
    // none but timesMutex_, which is held only for a copy.
    // Serialises start and stop as wholes (the monitor's launch and join included).
    std::mutex lifecycleMutex_;
    // Serialises every call into the engine pipeline: start, stop, restart and the monitor's reads. Held while the
    // engine changes state, which can take seconds.
    std::mutex mutex_;
    mutable std::mutex timesMutex_;
    sTimes times_;  // under timesMutex_
    std::thread monitor_;
    std::atomic<bool> monitoring_{false};
    bool finished_ = false;  // under lifecycleMutex_
    std::mutex wakeMutex_;
    std::condition_variable wake_;

    std::atomic<int32_t> restartAttempts_{0};
    std::atomic<int32_t> successfulRestarts_{0};
    std::atomic<bool> awaitingStability_{false};
    // Written by start before the monitor is launched, then by the monitor only.
    std::chrono::steady_clock::time_point nextRestartNotBefore_;
    std::chrono::milliseconds backoff_;
};

}  // namespace ovra::qel
