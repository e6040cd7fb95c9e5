#include "QelAppPipeline.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "AppPipelineFactory.h"

namespace ovra::qel {

namespace {

using namespace std::chrono;

// How long a stop lets a running engine pipeline finish its media (end of stream) before cutting it; short enough for
// the stop request's reply to make its deadline.
constexpr milliseconds kFinishMediaWait{3000};
constexpr milliseconds kFinishMediaPoll{10};

// The streaming failures a new connection may cure; every other ending (an unusable URL, a missing source) is final.
bool isRestartable(int status) { return status == 100 || status == 102 || status == 103; }

// The argument string is split on blanks only, so any other control character would pass into a value unnoticed.
bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

}  // namespace

QelAppPipeline::QelAppPipeline(std::string id, std::string arguments, const sTiming& timing)
    : id_(std::move(id)),
      arguments_(std::move(arguments)),
      timing_(timing),
      nextRestartNotBefore_(steady_clock::now()),
      backoff_(timing.backoffBase) {}

QelAppPipeline::~QelAppPipeline() {
    try {
        if (pipeline_) stop();
    } catch (...) {
        // A destructor has no one to report to; the engine pipeline's own destructor still stops it.
    }
}

utils::LogLine QelAppPipeline::log() const { return utils::LogLine(this, "QelAppPipeline][" + id_); }

QelAppPipeline::CreateResult QelAppPipeline::create(const std::string& id, const std::string& arguments,
                                                    const sTiming& timing) {
    std::shared_ptr<QelAppPipeline> named;
    try {
        named.reset(new QelAppPipeline(id, arguments, timing));
        if (hasControlCharacter(arguments)) {
            named->log() << "Refused arguments holding a control character";
            return 10;
        }
        const int parsed = named->options_.parsePipelineString(arguments);
        if (parsed != 0) {
            named->log() << "Failed to parse the arguments (" << parsed << ")";
            return parsed;
        }
        const int built = named->buildPipeline();
        if (built != 0) {
            named->log() << "Failed to build the pipeline (" << built << ")";
            return built;
        }
        if (!named->pipeline_) {
            named->log() << "The builder made no pipeline";
            return 3;
        }
        named->publishTimes();
        named->pipeline_->setPipelineName(id);
        named->pipeline_->enableMetrics(true);
        named->pipeline_->showMetricInConsole(false);
        named->pipeline_->enableJsonMetricFormat(true);
        return named;
    } catch (const std::exception& e) {
        // Option getters throw for values the parse let through; the caller only ever sees a code.
        if (named) named->log() << "Creation failed: " << e.what();
        return 10;
    } catch (...) {
        return 10;
    }
}

std::shared_ptr<QelAppPipeline> QelAppPipeline::adopt(const std::string& id, const std::string& arguments,
                                                      std::shared_ptr<cCaptureAndStreamingPipeline> engine,
                                                      const sTiming& timing) {
    std::shared_ptr<QelAppPipeline> named(new QelAppPipeline(id, arguments, timing));
    named->pipeline_ = std::move(engine);
    return named;
}

int QelAppPipeline::buildPipeline() {
    int error = 0;
    cAppPipelineFactory factory;
    pipeline_ = factory.createPipeline(&options_, &error);
    return error;
}

int QelAppPipeline::start() {
    if (!pipeline_) return 1;
    std::lock_guard lifecycle(lifecycleMutex_);
    if (finished_) {
        // Stopped because a newer pipeline took the identifier; that one is what runs.
        log() << "Start of a stopped pipeline ignored";
        return 0;
    }
    if (monitoring_) return 0;
    int result = 0;
    {
        std::lock_guard lock(mutex_);
        result = pipeline_->start(true);
        publishTimes();
    }
    if (result != 0) {
        log() << "Failed to start (" << result << ")";
        return result;
    }
    backoff_ = timing_.backoffBase;
    nextRestartNotBefore_ = steady_clock::now();
    awaitingStability_ = false;
    monitoring_ = true;
    try {
        monitor_ = std::thread(&QelAppPipeline::monitorLoop, this);
    } catch (const std::system_error& e) {
        log() << "Could not launch the monitor: " << e.what();
        monitoring_ = false;
        std::lock_guard lock(mutex_);
        pipeline_->stop();
        publishTimes();
        return 1;
    }
    return 0;
}

bool QelAppPipeline::stop() {
    std::lock_guard lifecycle(lifecycleMutex_);
    finished_ = true;
    if (monitoring_.exchange(false)) {
        { std::lock_guard wakeLock(wakeMutex_); }
        wake_.notify_all();
        if (monitor_.joinable()) monitor_.join();
    }
    if (!pipeline_) return false;
    // Nothing else calls into the engine pipeline now (the monitor has ended, starts wait for the lifecycle lock),
    // so the wait for its end of stream needs no lock and holds up no reader.
    if (pipeline_->isActive() && pipeline_->sendEndOfStream()) {
        const auto giveUp = steady_clock::now() + kFinishMediaWait;
        while (pipeline_->isActive() && steady_clock::now() < giveUp) std::this_thread::sleep_for(kFinishMediaPoll);
        if (pipeline_->isActive()) log() << "The media did not finish in time; cut";
    }
    std::lock_guard lock(mutex_);
    const bool stopped = pipeline_->stop();
    publishTimes();
    return stopped;
}

void QelAppPipeline::finishMedia() {
    if (pipeline_ && pipeline_->isActive()) pipeline_->sendEndOfStream();
}

void QelAppPipeline::publishTimes() {
    sTimes times{pipeline_->buildTime, pipeline_->startTime, pipeline_->stopTime};
    std::lock_guard lock(timesMutex_);
    times_ = std::move(times);
}

QelAppPipeline::sTimes QelAppPipeline::getTimes() const {
    std::lock_guard lock(timesMutex_);
    return times_;
}

bool QelAppPipeline::waitWhileMonitoring(milliseconds duration) {
    std::unique_lock lock(wakeMutex_);
    return !wake_.wait_for(lock, duration, [this] { return !monitoring_.load(); });
}

void QelAppPipeline::monitorLoop() {
    log() << "Monitor started";
    while (monitoring_) {
        try {
            monitorCycle();
        } catch (const std::exception& e) {
            log() << "Monitor cycle failed: " << e.what();
        } catch (...) {
            log() << "Monitor cycle failed";
        }
    }
    log() << "Monitor ended";
}

void QelAppPipeline::monitorCycle() {
    if (!waitWhileMonitoring(timing_.pollPeriod)) return;

    bool active = false;
    uint64_t runningTime = 0;
    int status = 0;
    {
        std::lock_guard lock(mutex_);
        active = pipeline_->isActive();
        runningTime = pipeline_->getGstRunningTimePipeline();
        status = pipeline_->lastStatusCode;
    }
    // The running time is the engine's own once-a-second sample, taken out of step with this poll: a restart that
    // streamed for a second or two may already have ended when the poll first looks. The time its run reached counts
    // all the same (a restart clears it, so it always belongs to the run since the last restart). A time the engine
    // could not read is no proof of anything.
    if (runningTime != GST_CLOCK_TIME_NONE && runningTime >= timing_.stableRunningTimeNs &&
        awaitingStability_.exchange(false)) {
        ++successfulRestarts_;
        backoff_ = timing_.backoffBase;
        log() << "Stable after restart (" << runningTime / 1'000'000 << " ms)";
    }
    if (active || !isRestartable(status)) return;
    if (steady_clock::now() < nextRestartNotBefore_) return;

    backoff_ = awaitingStability_ ? std::min(backoff_ * 2, timing_.backoffMax) : timing_.backoffBase;
    log() << "Ended with " << status << ", restart in " << backoff_.count() << " ms";
    // A stop during the back-off ends the monitor without the restart it would have made.
    if (!waitWhileMonitoring(backoff_)) return;

    int attempt = 0;
    int result = 0;
    {
        std::lock_guard lock(mutex_);
        if (!monitoring_) return;
        attempt = ++restartAttempts_;
        result = pipeline_->restart(true);
        publishTimes();
    }
    if (result == 0) {
        awaitingStability_ = true;
        log() << "Restart attempt " << attempt << " issued after " << backoff_.count() << " ms";
    } else {
        backoff_ = std::min(backoff_ * 2, timing_.backoffMax);
        log() << "Restart attempt " << attempt << " failed (" << result << ")";
    }
    nextRestartNotBefore_ = steady_clock::now() + backoff_;
}

}  // namespace ovra::qel
