/*
 * Exercises the pipeline control layer against real GStreamer elements built from gst-launch
 * texts. A test subclass exposes the protected state and counts builds, ticks and progress
 * messages, and it can slow or fail a tick or the message handler. The tests cover start with and
 * without waiting, the status codes left in lastStatusCode (1, 2, 20, 30), end of stream, which
 * state changes end the loop, the per-second tick schedule, stop, restart, destruction, and
 * concurrent getter calls. The last test drives the retry policies against an idle pipeline whose
 * flags are read directly.
 */
#include "Pipeline/Pipeline.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Pipeline/RetryHandler.h"
#include "testsupport/LogCapture.h"
#include "testsupport/WaitFor.h"
#include "utils/Log.h"

using namespace ovra::qel;
using namespace std::chrono_literals;
using ovra::qel::test::LogCapture;
using ovra::qel::test::waitFor;

namespace {

// An element that refuses to leave READY without posting any error.
struct QelTestRefuse {
    // The GstElement instance must come first, as GObject casts require the parent instance at the
    // start of the struct.
    GstElement parent;
};
struct QelTestRefuseClass {
    GstElementClass parent_class;
};
// Generates qel_test_refuse_get_type and qel_test_refuse_parent_class, and requires the class_init
// and init functions defined below.
G_DEFINE_TYPE(QelTestRefuse, qel_test_refuse, GST_TYPE_ELEMENT)

GstStateChangeReturn refuseChangeState(GstElement* element, GstStateChange transition) {
    // Fails READY to PAUSED by return value alone, with no error message on the bus. Every other
    // transition is passed on to the parent class.
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) return GST_STATE_CHANGE_FAILURE;
    return GST_ELEMENT_CLASS(qel_test_refuse_parent_class)->change_state(element, transition);
}
void qel_test_refuse_class_init(QelTestRefuseClass* klass) {
    GST_ELEMENT_CLASS(klass)->change_state = refuseChangeState;
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "refuse", "Testing", "Refuses PAUSED", "qel");
}
void qel_test_refuse_init(QelTestRefuse*) {}

// A live source that never ends. The sink is named so a test can fetch it as a child of the bin.
const char* const kLive =
    "videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 ! fakesink name=sink";
// Produces 30 buffers and then end of stream, so a run ends by itself.
const char* const kShort = "videotestsrc num-buffers=30 ! video/x-raw,width=64,height=48 ! fakesink";
// Reading a nonexistent file fails when going to PLAYING. The tests see status code 30 for this
// text.
const char* const kFailsToPlay = "filesrc location=/nonexistent/qel name=video-encoding-element ! fakesink";

// A pipeline made from a gst-launch text, with its protected state visible to the tests.
class cTextPipeline : public cPipeline {
public:
    explicit cTextPipeline(std::string text) : text_(std::move(text)) {}
    // Joining here, in the derived destructor, stops the control thread before onTick and
    // tickTimes are destroyed; the overrides running on that thread use them.
    ~cTextPipeline() override { joinControlThread(); }

    bool build() override {
        ++builds;
        // Refuses to rebuild while an element exists and the loop is active. Otherwise it joins
        // any finished thread and drops the old element before parsing.
        if (element_ && active_) return false;
        joinControlThread();
        releaseElement();
        GError* error = nullptr;
        GstElement* element = gst_parse_launch(text_.c_str(), &error);
        if (error) {
            g_error_free(error);
            if (element) gst_object_unref(element);
            // A parse error is recorded as code 2. The restart test reads this code back from
            // restart.
            lastStatusCode = 2;
            return false;
        }
        setElement(element);
        return true;
    }
    bool innerLoop() override {
        {
            // The test thread reads tickTimes through ticks() and the schedule test, so each
            // append is locked.
            std::lock_guard lock(tickMutex);
            tickTimes.push_back(std::chrono::steady_clock::now());
        }
        // onTick runs on the control thread before the base tick, so whatever it throws reaches
        // the base loop, and a delay in it delays that tick.
        if (onTick) onTick();
        return cPipeline::innerLoop();
    }
    void handle_gst_pipeline_message(GstMessage* message) override {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_PROGRESS) ++progressMessages;
        // Throws before the base handler runs, after still counting a progress marker.
        if (throwOnMessage) throw std::runtime_error("handler failed");
        cPipeline::handle_gst_pipeline_message(message);
    }

    // Lets the control thread finish its first step before start returns to its caller.
    int start(bool wait) override {
        const int started = cPipeline::start(wait);
        // When set, start returns only after the control thread has gone inactive, so a failure it
        // records is already in place.
        if (holdStartUntilInactive) waitFor([&] { return !isActive(); });
        return started;
    }

    void setText(std::string text) { text_ = std::move(text); }
    GstElement* element() const { return element_; }
    bool playing() const { return playing_; }
    void setStatus(int status) { pipelineStatus_ = status; }
    void setActive(bool active) { active_ = active; }
    size_t ticks() {
        std::lock_guard lock(tickMutex);
        return tickTimes.size();
    }

    std::atomic<int> builds{0};
    std::atomic<int> progressMessages{0};
    std::atomic<bool> throwOnMessage{false};
    std::atomic<bool> holdStartUntilInactive{false};
    std::function<void()> onTick;
    std::mutex tickMutex;
    std::vector<std::chrono::steady_clock::time_point> tickTimes;

private:
    std::string text_;
};

// Fails the calling test if the text cannot be parsed, but still returns the pipeline.
std::unique_ptr<cTextPipeline> built(const char* text) {
    auto pipeline = std::make_unique<cTextPipeline>(text);
    EXPECT_TRUE(pipeline->build());
    return pipeline;
}

bool running(cTextPipeline& p) { return p.getPipelineStatus() == PIPELINE_RUNNING; }

// Without an element, start returns 1 in both modes and changes nothing. stop still returns true
// and logs that there is nothing to stop.
TEST(Pipeline, StartWithoutElementReturnsOneAndStartsNothing) {
    LogCapture log;
    cTextPipeline pipeline(kLive);
    EXPECT_EQ(pipeline.start(true), 1);
    EXPECT_EQ(pipeline.start(false), 1);
    EXPECT_FALSE(pipeline.isActive());
    EXPECT_EQ(pipeline.getPipelineStatus(), PIPELINE_NOT_STARTED);
    EXPECT_EQ(pipeline.lastStatusCode, 0);
    EXPECT_TRUE(pipeline.stop());
    EXPECT_TRUE(log.contains("No pipeline to stop"));
}

TEST(Pipeline, RefusedPlayingReportsTheWaitingError) {
    // Waiting: the code comes back from start, no thread runs.
    auto waited = built(kFailsToPlay);
    testing::internal::CaptureStdout();
    // With waiting, the PLAYING failure comes back as 30 and prints the message. The element is
    // released and the status becomes Error.
    EXPECT_EQ(waited->start(true), 30);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "An error occurred!");
    EXPECT_EQ(waited->element(), nullptr);
    EXPECT_EQ(waited->getPipelineStatusString(), "Error");
    EXPECT_FALSE(waited->isActive());
    EXPECT_EQ(waited->lastStatusCode, 30);
    EXPECT_TRUE(waited->stop());

    // Not waiting: start succeeds, the control thread finds the failure.
    auto unwaited = built(kFailsToPlay);
    // Without waiting, start returns 0, and the control thread later records 30 and the Error
    // status.
    EXPECT_EQ(unwaited->start(false), 0);
    ASSERT_TRUE(waitFor([&] { return !unwaited->isActive(); }));
    EXPECT_EQ(unwaited->lastStatusCode, 30);
    EXPECT_EQ(unwaited->getPipelineStatus(), PIPELINE_ERROR);
    EXPECT_TRUE(unwaited->stop());
    EXPECT_EQ(unwaited->element(), nullptr);
}

TEST(Pipeline, RefusedPlayingWithoutAnErrorMessageIsStillAFailure) {
    // Registers the refusing element without a plugin, so the launch text can create it by name.
    gst_element_register(nullptr, "qeltestrefuse", GST_RANK_NONE, qel_test_refuse_get_type());
    const char* text = "fakesrc ! fakesink qeltestrefuse";
    for (bool wait : {true, false}) {
        SCOPED_TRACE(wait);
        auto pipeline = built(text);
        // Waiting turns the refused state change into a return of 1; not waiting returns 0. Both
        // end with code 1 and the Error status.
        EXPECT_EQ(pipeline->start(wait), wait ? 1 : 0);
        ASSERT_TRUE(waitFor([&] { return !pipeline->isActive(); }));
        EXPECT_EQ(pipeline->lastStatusCode, 1);
        EXPECT_EQ(pipeline->getPipelineStatus(), PIPELINE_ERROR);
        pipeline->stop();
        EXPECT_EQ(pipeline->element(), nullptr);
    }
}

TEST(Pipeline, EndOfStreamEndsTheLoopWithSuccessAndTheElementRunsAgain) {
    for (bool wait : {true, false}) {
        SCOPED_TRACE(wait);
        auto pipeline = built(kShort);
        // Two runs on one element: end of stream brings the status back to Not started and keeps
        // the element, so the second start reuses it without a build.
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(pipeline->start(wait), 0);
            ASSERT_TRUE(waitFor([&] { return !pipeline->isActive(); }));
            ASSERT_TRUE(waitFor([&] { return pipeline->getPipelineStatus() == PIPELINE_NOT_STARTED; }));
            EXPECT_EQ(pipeline->getPipelineStatusString(), "Not started");
            EXPECT_EQ(pipeline->lastStatusCode, 0);
            EXPECT_NE(pipeline->element(), nullptr);
            EXPECT_TRUE(pipeline->stop());
        }
    }
}

TEST(Pipeline, OnlyThePipelineElementsOwnStateChangesCount) {
    auto pipeline = built(kLive);
    ASSERT_EQ(pipeline->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return running(*pipeline); }));
    EXPECT_TRUE(pipeline->playing());

    // A child announcing PAUSED -> READY would end the loop if it were taken for the pipeline's own.
    GstElement* child = gst_bin_get_by_name(GST_BIN(pipeline->element()), "sink");
    ASSERT_NE(child, nullptr);
    gst_element_post_message(child, gst_message_new_state_changed(GST_OBJECT(child), GST_STATE_PAUSED, GST_STATE_READY,
                                                                  GST_STATE_VOID_PENDING));
    gst_object_unref(child);
    // The marker comes after the child's message on the same bus.
    gst_element_post_message(pipeline->element(), gst_message_new_progress(GST_OBJECT(pipeline->element()),
                                                                           GST_PROGRESS_TYPE_COMPLETE, "m", "m"));
    ASSERT_TRUE(waitFor([&] { return pipeline->progressMessages > 0; }));
    EXPECT_TRUE(pipeline->isActive());
    EXPECT_TRUE(pipeline->playing());
    EXPECT_EQ(pipeline->getPipelineStatus(), PIPELINE_RUNNING);

    // The pipeline itself going PAUSED -> READY ends the loop.
    gst_element_set_state(pipeline->element(), GST_STATE_READY);
    ASSERT_TRUE(waitFor([&] { return !pipeline->isActive(); }));
    EXPECT_FALSE(pipeline->playing());
    EXPECT_TRUE(pipeline->stop());
    EXPECT_EQ(pipeline->getPipelineStatus(), PIPELINE_NOT_STARTED);
    EXPECT_EQ(pipeline->lastStatusCode, 0);
}

TEST(Pipeline, TicksKeepAFixedRateAndCatchUpAfterALateOne) {
    auto pipeline = built(kLive);
    std::atomic<int> calls{0};
    std::chrono::steady_clock::time_point slowEnd;
    // The first tick sleeps 2.2 s inside the tick, which makes the ticks due at 2 s and 3 s late.
    pipeline->onTick = [&] {
        if (++calls == 1) {
            std::this_thread::sleep_for(2200ms);  // a slow tick, not a wait
            slowEnd = std::chrono::steady_clock::now();
        }
    };
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(pipeline->start(false), 0);
    ASSERT_TRUE(waitFor([&] { return pipeline->ticks() >= 3; }));
    pipeline->stop();
    std::lock_guard lock(pipeline->tickMutex);
    const auto& t = pipeline->tickTimes;
    // Never early: tick k comes after k seconds.
    for (size_t k = 0; k < t.size(); ++k) EXPECT_GE(t[k] - started, std::chrono::seconds(k + 1)) << k;
    // The two ticks missed during the slow one follow at once instead of a second apart each.
    EXPECT_LT(t[2] - slowEnd, 800ms);
}

TEST(Pipeline, StopTwiceKeepsTheElementForAnotherStart) {
    LogCapture log;
    auto pipeline = built(kLive);
    ASSERT_EQ(pipeline->start(false), 0);
    ASSERT_TRUE(waitFor([&] { return running(*pipeline); }));
    // The first stop brings the status to Not started but keeps the element. Only the second stop,
    // with nothing running, logs that there is nothing to stop.
    EXPECT_TRUE(pipeline->stop());
    EXPECT_FALSE(pipeline->isActive());
    EXPECT_EQ(pipeline->getPipelineStatus(), PIPELINE_NOT_STARTED);
    EXPECT_NE(pipeline->element(), nullptr);
    EXPECT_FALSE(log.contains("No pipeline to stop"));
    EXPECT_TRUE(pipeline->stop());
    EXPECT_TRUE(log.contains("No pipeline to stop"));

    ASSERT_EQ(pipeline->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return running(*pipeline); }));
    EXPECT_TRUE(pipeline->stop());
}

TEST(Pipeline, StartWhileRunningIsRefusedAndAStaleCodeIsNotReportedAgain) {
    auto pipeline = built(kLive);
    // A start that succeeds resets this stale code to 0. A start refused with 1 while running
    // leaves the 0 alone.
    pipeline->lastStatusCode = 102;  // left by an earlier run
    ASSERT_EQ(pipeline->start(true), 0);
    EXPECT_EQ(pipeline->lastStatusCode, 0);
    ASSERT_TRUE(waitFor([&] { return running(*pipeline); }));
    EXPECT_EQ(pipeline->start(true), 1);
    EXPECT_EQ(pipeline->start(false), 1);
    EXPECT_TRUE(pipeline->isActive());
    EXPECT_EQ(pipeline->lastStatusCode, 0);
    EXPECT_TRUE(pipeline->stop());
}

TEST(Pipeline, RestartRebuildsAndTheControlThreadSetsPlaying) {
    for (bool argument : {true, false}) {
        SCOPED_TRACE(argument);
        auto pipeline = built(kLive);
        ASSERT_EQ(pipeline->start(true), 0);
        ASSERT_TRUE(waitFor([&] { return running(*pipeline); }));
        // Ends the running loop from outside and leaves mustRestart set until restart clears it.
        pipeline->restartWithinThread();
        ASSERT_TRUE(waitFor([&] { return !pipeline->isActive(); }));
        EXPECT_TRUE(pipeline->mustRestart());

        // The control thread sets PLAYING, so even a failing element returns 0 at once and fails later.
        pipeline->setText(kFailsToPlay);
        // builds is 2 here: one from built and one from this restart. The failing text still
        // returns 0 because PLAYING is set later on the control thread.
        EXPECT_EQ(pipeline->restart(argument), 0);
        EXPECT_EQ(pipeline->builds, 2);
        EXPECT_FALSE(pipeline->mustRestart());
        ASSERT_TRUE(waitFor([&] { return pipeline->lastStatusCode == 30; })) << pipeline->lastStatusCode;

        pipeline->setText(kLive);
        EXPECT_EQ(pipeline->restart(argument), 0);
        ASSERT_TRUE(waitFor([&] { return running(*pipeline); }));
        EXPECT_TRUE(pipeline->isActive());
        EXPECT_TRUE(pipeline->stop());
    }
}

TEST(Pipeline, RestartKeepsAFailureTheControlThreadRecordedFirst) {
    auto pipeline = built(kLive);
    pipeline->setText(kFailsToPlay);
    // Makes restart's start wait for the control thread to fail, so 30 is already recorded when
    // restart returns and must not be overwritten.
    pipeline->holdStartUntilInactive = true;
    pipeline->restart(false);
    EXPECT_EQ(pipeline->lastStatusCode, 30);
    EXPECT_FALSE(pipeline->isActive());
    pipeline->stop();
}

TEST(Pipeline, RestartThatCannotRebuildReturnsTheBuildCode) {
    LogCapture log;
    auto pipeline = built(kLive);
    ASSERT_EQ(pipeline->start(false), 0);
    // The double "!" cannot be parsed, so the rebuild fails and restart returns the build code 2.
    pipeline->setText("videotestsrc ! ! fakesink");
    EXPECT_EQ(pipeline->restart(false), 2);
    EXPECT_FALSE(pipeline->isActive());
    EXPECT_TRUE(log.contains("Failed to rebuild pipeline for restart."));
}

TEST(Pipeline, NamesAndStatusTexts) {
    cTextPipeline early(kShort);
    // A name first read before build stays "null" after build, while a pipeline read only after
    // build reports its element's name.
    EXPECT_EQ(early.getPipelineName(), "null");
    ASSERT_TRUE(early.build());
    EXPECT_EQ(early.getPipelineName(), "null");

    auto named = built(kShort);
    gchar* elementName = gst_object_get_name(GST_OBJECT(named->element()));
    EXPECT_EQ(named->getPipelineName(), elementName);
    g_free(elementName);
    named->setPipelineName("pipe-7");
    EXPECT_EQ(named->getPipelineName(), "pipe-7");

    // Status codes 0, 1 and 2 have their own texts; any other value, such as 7, reads "Unknown".
    const std::pair<int, const char*> texts[] = {{0, "Not started"}, {1, "Running"}, {2, "Error"}, {7, "Unknown"}};
    for (const auto& [status, text] : texts) {
        named->setStatus(status);
        EXPECT_EQ(named->getPipelineStatusString(), text);
    }
}

TEST(Pipeline, AnExceptionOnTheControlThreadEndsTheRunWithAFatalError) {
    // From the per-second hook and from the message handler; std and other exceptions alike.
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        auto pipeline = built(kLive);
        // Kinds 0 and 1 throw from the tick, a std exception and an int; kind 2 throws from the
        // message handler. Each ends the run with code 20.
        if (kind == 0) pipeline->onTick = [] { throw std::runtime_error("tick failed"); };
        if (kind == 1) pipeline->onTick = [] { throw 5; };
        if (kind == 2) pipeline->throwOnMessage = true;
        ASSERT_EQ(pipeline->start(false), 0);
        ASSERT_TRUE(waitFor([&] { return !pipeline->isActive(); }));
        ASSERT_TRUE(waitFor([&] { return pipeline->getPipelineStatus() == PIPELINE_NOT_STARTED; }));
        EXPECT_EQ(pipeline->lastStatusCode, 20);
        EXPECT_TRUE(pipeline->stop());
    }
}

TEST(Pipeline, DestroyingARunningPipelineJoinsItsThread) {
    auto pipeline = built(kLive);
    ASSERT_EQ(pipeline->start(false), 0);
    ASSERT_TRUE(waitFor([&] { return running(*pipeline); }));
    // The extra reference keeps the element alive after the pipeline is gone, so its state can be
    // checked.
    GstElement* element = GST_ELEMENT(gst_object_ref(pipeline->element()));
    pipeline.reset();
    // The loop has ended and the element was brought down and let go.
    GstState state;
    EXPECT_EQ(gst_element_get_state(element, &state, nullptr, 0), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(state, GST_STATE_NULL);
    // A count of 1 is the test's own reference, so destruction released the pipeline's reference
    // after bringing the element to NULL.
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(element), 1);
    gst_object_unref(element);
}

TEST(Pipeline, GettersUnderConcurrency) {
    auto pipeline = built(kLive);
    pipeline->setPipelineName("concurrent");
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<long> reads{0};
    for (int i = 0; i < 3; ++i) {
        // Three threads call the getters nonstop while the test thread starts, restarts and stops
        // the pipeline, including a restart that fails on the control thread.
        readers.emplace_back([&] {
            while (!done) {
                (void)pipeline->getPipelineName();
                (void)pipeline->getPipelineStatusString();
                (void)pipeline->isActive();
                (void)pipeline->mustRestart();
                (void)pipeline->lastStatusCode.load();
                ++reads;
            }
        });
    }
    ASSERT_EQ(pipeline->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return running(*pipeline); }));
    pipeline->restartWithinThread();
    ASSERT_TRUE(waitFor([&] { return !pipeline->isActive(); }));
    EXPECT_EQ(pipeline->restart(true), 0);
    ASSERT_TRUE(waitFor([&] { return running(*pipeline); }));
    pipeline->setText(kFailsToPlay);
    EXPECT_EQ(pipeline->restart(false), 0);
    ASSERT_TRUE(waitFor([&] { return pipeline->lastStatusCode == 30; }));
    pipeline->stop();
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_GT(reads, 0);
}

// A pipeline whose flags the policies act on, without a running element.
class cIdlePipeline : public cPipeline {
public:
    // Never builds, so no element or thread exists; activate only raises the active flag that the
    // policies clear.
    bool build() override { return false; }
    void activate() { active_ = true; }
};

TEST(RetryHandler, PoliciesEndTheLoopWithOrWithoutARestartRequest) {
    struct Case {
        const char* name;
        std::shared_ptr<cRetryHandler> policy;
        std::vector<bool> results;
    } cases[] = {
        {"always", std::make_shared<cRetryHandlerAlways>(), {true, true, true}},
        {"never", std::make_shared<cRetryHandlerNever>(), {false, false, false}},
        {"once", std::make_shared<cRetryHandlerOnce>(), {true, false, false}},
    };
    // One policy object serves all three calls of a case, so Once answers true the first time and
    // false after that.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool expected : c.results) {
            cIdlePipeline fresh;  // must-restart is only ever set, so each call is observed on its own pipeline
            fresh.activate();
            // Each policy clears the active flag and sets mustRestart to the value it returns.
            EXPECT_EQ(c.policy->handleFailure(fresh), expected);
            EXPECT_FALSE(fresh.isActive());
            EXPECT_EQ(fresh.mustRestart(), expected);
        }
    }
}

}  // namespace
