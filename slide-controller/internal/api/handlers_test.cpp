/*
 * Runs HttpServer's six operations against an Application whose repository factory builds one
 * FakeRepository per presentation path, all sharing one FakeWorld. The FakeWorld records the open
 * presentations, the errors to inject and a hold point for open. Each test gets a fresh temporary
 * directory of sample files and a captured log. It reads the status and JSON body that each
 * response object writes into a ResponseWriter. The tests cover path checks before anything opens,
 * navigation and close, error mapping that keeps inner error text out of bodies, and an open that
 * another open re-initialises the Application under while it waits.
 */
#include "internal/api/handlers.h"

#include "internal/api/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <unistd.h>

namespace kesh::api {
namespace {

namespace fs = std::filesystem;

// The presentation application as the handlers' actions see it, per presentation path.
struct FakeWorld {
    // Guards every field below; the repository methods and the test thread both lock it before
    // reading or changing the world.
    std::mutex mutex;
    bool installed = true;
    // When set, closeErr is returned by every close, and navigationErr by every next or previous
    // step but not by GetMetadata.
    errors::Error closeErr, navigationErr;
    std::map<std::string, int> slide;  // open presentations and their current slide
    // While set, OpenSlideShow of this path waits until released.
    std::string holdOpenOf;
    // holding is set by the held open once it waits, so the test knows the hold point was reached;
    // the test sets released to let that open finish.
    bool holding = false, released = false;
    // Signals both changes: holding to the test thread, released to the held open.
    std::condition_variable changed;
};

// One repository per presentation path; the shared world lets the test inject failures and inspect
// open presentations from outside.
class FakeRepository : public repository::PPTRepository {
public:
    FakeRepository(std::shared_ptr<FakeWorld> world, std::string path)
        : world_(std::move(world)), path_(std::move(path)) {}

    // Reports only the installed flag and never an error.
    std::pair<bool, errors::Error> IsPptInstalled() override {
        std::lock_guard lock(world_->mutex);
        return {world_->installed, {}};
    }
    // For the held path it marks holding, wakes the test and blocks; wait releases the mutex, so
    // the test and other repositories can still lock it meanwhile. emplace keeps the slide number
    // of a path that is already open.
    errors::Error OpenSlideShow() override {
        std::unique_lock lock(world_->mutex);
        if (world_->holdOpenOf == path_) {
            world_->holding = true;
            world_->changed.notify_all();
            world_->changed.wait(lock, [&] { return world_->released; });
        }
        world_->slide.emplace(path_, 1);
        return {};
    }
    // An injected close error comes first; otherwise erase returns 1 for an open path (no error)
    // and 0 for one that is not open, which gets an error built from text rather than a sentinel.
    errors::Error CloseSlideShow() override {
        std::lock_guard lock(world_->mutex);
        if (world_->closeErr) return world_->closeErr;
        return world_->slide.erase(path_) ? errors::Error{}
                                          : errors::New("execution error: no presentation is open (-2700)");
    }
    // All three reads share move: +1 and -1 step the slide, 0 only reads it.
    repository::ViewResult GoToNextSlideWithMetadata() override { return move(+1); }
    repository::ViewResult GoToPreviousSlideWithMetadata() override { return move(-1); }
    repository::ViewResult GetMetadata() override { return move(0); }

private:
    // A step of 0 skips the injected navigation error, so GetSlideShow keeps working while
    // navigation fails. The slide number is clamped below at 1, so previous from slide 1 gives
    // max(1, 0) = 1.
    repository::ViewResult move(int step) {
        std::lock_guard lock(world_->mutex);
        if (step != 0 && world_->navigationErr) return {{}, world_->navigationErr};
        const auto it = world_->slide.find(path_);
        if (it == world_->slide.end()) return {{}, errors::ErrNoPresentationOpen};
        it->second = std::max(1, it->second + step);
        domain::SlideShowView view;
        view.SlideShow.FilePath = path_;
        view.SlideShow.CurrentSlideNumber = static_cast<std::uint16_t>(it->second);
        view.SlideShow.TotalSlides = 5;
        view.SlideShow.IsFirstSlide = it->second == 1;
        // Built from the file name only; for say "hi".pptx this gives Slide Show - [say
        // "hi".pptx], whose quotes the answer must escape and the test parses back.
        view.WindowName = "Slide Show - [" + fs::path(path_).filename().string() + "]";
        view.Device = {"linux", "amd64"};
        return {view, {}};
    }
    std::shared_ptr<FakeWorld> world_;
    std::string path_;
};

// Each test gets its own directory, world, Application and server, so no state carries over
// between tests.
class ApiHandlersTest : public ::testing::Test {
protected:
    ApiHandlersTest() {
        // Trace lets lines of every level reach the captured log that the tests search.
        log::SetGlobalLevel(log::Level::Trace);
        // The process id and the shared counter keep directories apart across concurrent test
        // processes and successive fixtures.
        dir_ = fs::temp_directory_path() /
               ("kesh-handlers-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
        // A directory with a presentation extension, for the CodeIsDirectory case.
        fs::create_directories(dir_ / "folder.pptx");
        // One-byte files: .key has an unsupported extension, and the quoted name exercises JSON
        // escaping of paths and window names.
        for (const char* name : {"deck.pptx", "other.ppt", "slides.key", "say \"hi\".pptx"})
            std::ofstream(dir_ / name) << "x";
        // The factory ignores the logger it is given; every repository it builds shares world_.
        app_ = std::make_shared<app::Application>(logger_,
                                                  [world = world_](const std::string& path, const log::Logger&) {
                                                      return std::make_shared<FakeRepository>(world, path);
                                                  });
        server_ = std::make_shared<HttpServer>(app_, logger_);
    }
    ~ApiHandlersTest() override { fs::remove_all(dir_); }

    // The answer an operation's response object writes.
    template <class Result> ResponseWriter answer(const Result& result) {
        EXPECT_FALSE(result.second);
        ResponseWriter w;
        if (result.first) result.first->visit(w);
        return w;
    }
    // nullopt sends a body without FilePath, so the Application's configured path decides.
    ResponseWriter open(const std::optional<std::string>& path) {
        auto body = std::make_shared<OpenSlideShowJSONRequestBody>();
        body->FilePath = path;
        return answer(server_->OpenSlideShow(ctx_, {body}));
    }
    // Parses the whole body, so it is used only on answers that carry JSON, never on 204.
    static nlohmann::json json(const ResponseWriter& w) { return nlohmann::json::parse(w.body()); }
    // Compares exact bytes against encodeJSON, so key order and the trailing line feed are checked
    // too.
    static void expectError(const ResponseWriter& w, int status, const std::string& code, const std::string& message) {
        EXPECT_EQ(w.status(), status);
        EXPECT_EQ(w.body(), encodeJSON({{"code", code}, {"message", message}}));
    }

    static inline int counter_ = 0;
    fs::path dir_;
    std::shared_ptr<testing::CapturedLog> log_ = std::make_shared<testing::CapturedLog>();
    log::Logger logger_ = log::NewConsoleLogger(log_, false);
    std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
    std::shared_ptr<app::Application> app_;
    std::shared_ptr<HttpServer> server_;
    app::Context ctx_;
};

// With nothing opened, every operation needing a presentation answers 404, and open without a path
// or a configured path answers file not found and logs one line.
TEST_F(ApiHandlersTest, FreshServerHasNothingOpen) {
    expectError(answer(server_->GetSlideShow(ctx_, {})), 404, "CodeNoPresentationOpen", "no presentation is open");
    expectError(answer(server_->CloseSlideShow(ctx_, {})), 404, "CodeNoPresentationOpen", "no presentation is open");
    expectError(answer(server_->GoToNext(ctx_, {})), 404, "CodeNoPresentationOpen", "no presentation is open");
    expectError(answer(server_->GoToPrevious(ctx_, {})), 404, "CodeNoPresentationOpen", "no presentation is open");
    expectError(open(std::nullopt), 404, "CodeFileNotFound", "file not found");
    EXPECT_EQ(log_->matching("OpenSlideShow failed: missing file path").size(), 1u);
}

// Each bad path is rejected before any repository opens it: the world stays empty and the
// Application never becomes ready.
TEST_F(ApiHandlersTest, OpenChecksThePathBeforeAnythingRuns) {
    struct Case {
        std::string path;
        int status;
        std::string code;
    };
    // The last case climbs above dir_ to a file that does not exist, so it ends as not found.
    const Case cases[] = {
        {(dir_ / "folder.pptx").string(), 400, "CodeIsDirectory"},
        {(dir_ / "slides.key").string(), 400, "CodeFileExtUnsupported"},
        {(dir_ / "missing.pptx").string(), 404, "CodeFileNotFound"},
        {(dir_ / "a" / ".." / ".." / "x.pptx").string(), 404, "CodeFileNotFound"},
    };
    for (const auto& c : cases) {
        const auto w = open(c.path);
        EXPECT_EQ(w.status(), c.status) << c.path;
        EXPECT_EQ(json(w).at("code"), c.code) << c.path;
    }
    EXPECT_TRUE(world_->slide.empty());
    EXPECT_FALSE(app_->Snapshot().ready());
}

// Slides go 1 to 2 to 3 to 2 through next, next and previous; GetSlideShow then reads 2 without
// moving.
TEST_F(ApiHandlersTest, OpenNavigateAndClose) {
    const auto opened = open((dir_ / "say \"hi\".pptx").string());
    ASSERT_EQ(opened.status(), 200) << opened.body();
    EXPECT_EQ(json(opened).at("filePath"), (dir_ / "say \"hi\".pptx").string());
    EXPECT_EQ(json(opened).at("windowName"), "Slide Show - [say \"hi\".pptx]");
    EXPECT_EQ(json(opened).at("os"), "linux");
    EXPECT_EQ(json(answer(server_->GoToNext(ctx_, {}))).at("currentSlide"), 2);
    EXPECT_EQ(json(answer(server_->GoToNext(ctx_, {}))).at("currentSlide"), 3);
    EXPECT_EQ(json(answer(server_->GoToPrevious(ctx_, {}))).at("currentSlide"), 2);
    EXPECT_EQ(json(answer(server_->GetSlideShow(ctx_, {}))).at("currentSlide"), 2);

    // A successful close answers 200 with all twelve view fields at their empty values.
    const auto closed = answer(server_->CloseSlideShow(ctx_, {}));
    EXPECT_EQ(closed.status(), 200);
    EXPECT_EQ(closed.body(), encodeJSON(toJSON(SlideShowViewFields{})));
    // Closing again: the close action reports nothing open; answered 404 without an error line of the handler.
    expectError(answer(server_->CloseSlideShow(ctx_, {})), 404, "CodeNoPresentationOpen", "no presentation is open");
    EXPECT_TRUE(log_->matching("CloseSlideShow failed").empty());
    // Later opens reuse the configured path when the body names none.
    EXPECT_EQ(open(std::nullopt).status(), 200);
    EXPECT_EQ(log_->matching("Initialized application with configured file path").size(), 1u);
}

// The process working directory is changed and then restored before any assertion, because a
// failing ASSERT would return early and leave it changed.
TEST_F(ApiHandlersTest, RelativePathIsMadeAbsoluteAgainstTheWorkingDirectory) {
    const auto previous = fs::current_path();
    fs::current_path(dir_);
    // sub does not exist, so the expected answer shows the ".." removed without that directory
    // existing.
    const auto w = open("./sub/../deck.pptx");
    fs::current_path(previous);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(json(w).at("filePath"), (dir_ / "deck.pptx").string());
}

TEST_F(ApiHandlersTest, HealthAndOpenWithoutThePresentationApplication) {
    // The healthy answer is compared byte for byte, including key order and the line feed.
    const auto healthy = answer(server_->HealthCheck(ctx_, {}));
    EXPECT_EQ(healthy.status(), 200);
    EXPECT_EQ(healthy.body(), "{\"isPptFileFound\":true,\"isPptInstalled\":true}\n");

    // With the application reported missing, health and open both answer 503, and open stops
    // before any repository opens the file.
    world_->installed = false;
    expectError(answer(server_->HealthCheck(ctx_, {})), 503, "CodePptNotInstalled", "powerpoint is not installed");
    expectError(open((dir_ / "deck.pptx").string()), 503, "CodePptNotInstalled", "powerpoint is not installed");
    EXPECT_TRUE(world_->slide.empty());
}

// Sentinels still match through Wrapf wrapping. A timeout error that wraps no sentinel maps to
// CodeUnknown. No answer body may contain the inner error's text.
TEST_F(ApiHandlersTest, NavigationFailuresMapToTheirAnswers) {
    ASSERT_EQ(open((dir_ / "deck.pptx").string()).status(), 200);
    const auto timedOut = errors::New(
        "applescript execution timed out for 'GoToNextSlideWithMetadata' after 8 seconds");
    struct Case {
        errors::Error err;
        int status;
        std::string code, message;
    };
    const Case cases[] = {
        {errors::Wrapf("osascript said: secret detail", errors::ErrNoSlideshowRunning), 500, "CodeNoSlideshowRunning",
         "no slideshow is running"},
        {timedOut, 500, "CodeUnknown", "unknown error"},
        {errors::Wrapf("wrapped", errors::ErrNoPresentationOpen), 404, "CodeNoPresentationOpen",
         "no presentation is open"},
    };
    for (const auto& c : cases) {
        world_->navigationErr = c.err;
        const auto w = answer(server_->GoToNext(ctx_, {}));
        expectError(w, c.status, c.code, c.message);
        EXPECT_EQ(w.body().find("secret detail"), std::string::npos);
    }
    // Running out of slides in the requested direction answers 204 with an empty body, whether the
    // sentinel is wrapped or bare.
    world_->navigationErr = errors::Wrapf("at the end", errors::ErrNoNextSlide);
    EXPECT_EQ(answer(server_->GoToNext(ctx_, {})).status(), 204);
    world_->navigationErr = errors::ErrNoPreviousSlide;
    const auto none = answer(server_->GoToPrevious(ctx_, {}));
    EXPECT_EQ(none.status(), 204);
    EXPECT_EQ(none.body(), "");
    world_->navigationErr = errors::ErrNoNextSlide;  // the other direction's sentinel is a plain failure
    EXPECT_EQ(answer(server_->GoToPrevious(ctx_, {})).status(), 500);
}

// The first open is held inside its repository while a second open re-initialises the Application.
// Released, the first still answers for its own presentation, because it acts on the state it
// took, and the Application ends configured with the second.
TEST_F(ApiHandlersTest, AnOpenActsOnThePresentationItInitialisedWhileAnotherOpenReplacesIt) {
    const std::string first = (dir_ / "deck.pptx").string();
    const std::string second = (dir_ / "other.ppt").string();
    {
        std::lock_guard lock(world_->mutex);
        world_->holdOpenOf = first;
    }
    // Runs on another thread against the same server_, so both opens share one Application.
    auto slow = std::async(std::launch::async, [&] { return open(first); });
    {
        std::unique_lock lock(world_->mutex);
        // Waits up to 20 s for the held open to reach its hold point, so the second open really
        // runs in the middle of the first.
        ASSERT_TRUE(world_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return world_->holding; }));
    }
    // Meanwhile another request re-initialises the Application with the second presentation.
    const auto fast = open(second);
    EXPECT_EQ(json(fast).at("filePath"), second);
    {
        std::lock_guard lock(world_->mutex);
        // Lets the held OpenSlideShow finish its emplace and return.
        world_->released = true;
        world_->changed.notify_all();
    }
    const auto late = slow.get();
    ASSERT_EQ(late.status(), 200) << late.body();
    EXPECT_EQ(json(late).at("filePath"), first);
    // The late open did not re-initialise after the second, so the configured path stays the
    // second.
    EXPECT_EQ(app_->Snapshot().PptFilepath, second);
}

}  // namespace
}  // namespace kesh::api
