// For tests: an engine pipeline that runs nothing. Its start answers a chosen code, and once started it has ended at
// once with a chosen termination status, as after a failure the test cannot bring about with a real source.
#pragma once

#include <atomic>

#include "Pipeline/CaptureAndStreamingPipeline.h"

namespace ovra::qel::test {

class cScriptedEnginePipeline : public cCaptureAndStreamingPipeline {
public:
    cScriptedEnginePipeline(int startCode, int endStatus) : startCode_(startCode), endStatus_(endStatus) {}

    int start(bool) override {
        lastStatusCode = startCode_ != 0 ? startCode_ : endStatus_;
        return startCode_;
    }
    int restart(bool) override {
        ++restarts;
        lastStatusCode = endStatus_;
        return 0;
    }
    bool isActive() override {
        ++polls;
        return false;
    }
    bool stop() override { return true; }

    std::atomic<int> polls{0};
    std::atomic<int> restarts{0};

private:
    const int startCode_;
    const int endStatus_;
};

}  // namespace ovra::qel::test
