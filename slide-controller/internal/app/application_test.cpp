/*
 * Tests Application and the actions through a fake repository. The fixture's factory makes a new
 * FakeRepo for every build, applies configure_ to it and keeps it in repo_, so each InitActions
 * call runs on a freshly configured repository. Log output goes to an in-memory capture at trace
 * level, and tests search the formatted lines. The cases cover initial state, toggle and health
 * outcomes, decorator logging, a thrown exception, isolation across re-initialisation, and
 * concurrent initialisation.
 */
#include "internal/app/application.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testing/log_capture.h"

namespace kesh::app {
namespace {

// A repository whose answers the test sets; it counts the scripts that would run.
struct FakeRepo : repository::PPTRepository {
    std::string path;
    bool installed = true;
    errors::Error installErr, openErr, closeErr, metaErr, navErr;
    bool throwOnOpen = false;
    // Atomic because the concurrency test can call one repository from several threads at once.
    std::atomic<int> installChecks{0}, opens{0}, metadata{0};

    std::pair<bool, errors::Error> IsPptInstalled() override {
        ++installChecks;
        return {installed, installErr};
    }
    errors::Error OpenSlideShow() override {
        ++opens;
        if (throwOnOpen) {
            // Lets a test see the recovery decorator turn an exception into an error.
            throw std::runtime_error("boom");
        }
        return openErr;
    }
    errors::Error CloseSlideShow() override { return closeErr; }
    repository::ViewResult GoToNextSlideWithMetadata() override { return view(navErr); }
    repository::ViewResult GoToPreviousSlideWithMetadata() override { return view(navErr); }
    repository::ViewResult GetMetadata() override {
        ++metadata;
        return view(metaErr);
    }
    // The view carries the repository's path, so a test can tell which repository answered. The
    // error rides along with the view, so fromRepository's dropping of the view is exercised.
    repository::ViewResult view(const errors::Error& err) const {
        domain::SlideShowView v;
        v.WindowName = "Show of " + path;
        v.SlideShow.FilePath = path;
        return {v, err};
    }
};

class Actions : public ::testing::Test {
protected:
    Actions() {
        log::SetGlobalLevel(log::Level::Trace);
        logger_ = log::NewConsoleLogger(capture_, false);
        // The given logger is ignored. configure_ is read when a repository is built, so it has to
        // be set before the InitActions call it is meant for.
        app_ = std::make_shared<Application>(logger_, [this](const std::string& path, const log::Logger&) {
            repo_ = std::make_shared<FakeRepo>();
            repo_->path = path;
            configure_(*repo_);
            return repo_;
        });
    }
    // Sets up the next repository the Application makes.
    std::function<void(FakeRepo&)> configure_ = [](FakeRepo&) {};
    std::shared_ptr<kesh::testing::LogCapture> capture_ = std::make_shared<kesh::testing::LogCapture>();
    log::Logger logger_;
    std::shared_ptr<Application> app_;
    std::shared_ptr<FakeRepo> repo_;
    Context ctx_;
};

TEST_F(Actions, StartsUninitialisedAndBecomesReady) {
    AppState s = app_->Snapshot();
    EXPECT_FALSE(s.ready());
    EXPECT_FALSE(s.Actions->complete());
    EXPECT_EQ(s.PptFilepath, "");

    // A fresh Application is initialised with the empty path, and the result still counts as
    // ready.
    s = app_->InitIfNotReady();
    EXPECT_TRUE(s.ready());
    EXPECT_EQ(s.PptFilepath, "");
    // Ready: a second call changes nothing.
    EXPECT_EQ(app_->InitIfNotReady().Actions, s.Actions);

    s = app_->InitActions("/p/deck.pptx");
    EXPECT_TRUE(s.ready());
    EXPECT_EQ(app_->Snapshot().PptFilepath, "/p/deck.pptx");
    // Checks that the trace line is written with the path that was installed.
    EXPECT_NE(capture_->str().find("TRC application initialized actions filePath=/p/deck.pptx"), std::string::npos);
}

TEST_F(Actions, Toggle) {
    const errors::Error other = errors::New("exit status 1");
    struct Case {
        const char* name;
        std::function<void(FakeRepo&)> setup;
        std::string action;
        errors::Error sentinel;  // the error must match it
        std::string text;        // or have this text ("" and no sentinel: success)
        bool view;
    };
    // "open, check fails" expects both the cause and the wrapped text, so Wrapf must keep the
    // cause visible to errors::Is. "unknown action, not installed" shows the install check runs
    // before the action is read.
    const std::vector<Case> cases = {
        {"open", [](FakeRepo&) {}, "OPEN", {}, "", true},
        {"open, not installed", [](FakeRepo& r) { r.installed = false; }, "OPEN", errors::ErrPptNotInstalled, "",
         false},
        {"open, check fails", [&](FakeRepo& r) { r.installErr = other; }, "OPEN", other,
         "error while verifying ppt installation: exit status 1", false},
        {"open fails", [&](FakeRepo& r) { r.openErr = other; }, "OPEN", other, "exit status 1", false},
        {"open, no show", [](FakeRepo& r) { r.metaErr = errors::ErrNoSlideshowRunning; }, "OPEN",
         errors::ErrNoSlideshowRunning, "", false},
        {"close", [](FakeRepo&) {}, "CLOSE", {}, "", false},
        {"close, nothing open",
         [](FakeRepo& r) { r.closeErr = errors::New("error executing applescript: no presentation is open (-2700)"); },
         "CLOSE", errors::ErrNoPresentationOpen, "no presentation is open", false},
        {"close, no show", [](FakeRepo& r) { r.closeErr = errors::New("x: no slideshow is running"); }, "CLOSE",
         errors::ErrNoPresentationOpen, "no presentation is open", false},
        {"close fails otherwise", [&](FakeRepo& r) { r.closeErr = other; }, "CLOSE", other, "exit status 1", false},
        {"unknown action", [](FakeRepo&) {}, "PAUSE", {}, "action 'PAUSE' not supported", false},
        {"unknown action, not installed", [](FakeRepo& r) { r.installed = false; }, "PAUSE", errors::ErrPptNotInstalled,
         "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure_ = c.setup;
        // Each case re-initialises, so its setup applies to a new repository.
        auto [view, err] = app_->InitActions("/p/deck.pptx").Actions->ToggleSlideShow->Handle(ctx_, {c.action});
        if (c.sentinel) {
            EXPECT_TRUE(errors::Is(err, c.sentinel)) << err.message();
        }
        if (!c.text.empty()) {
            EXPECT_EQ(err.message(), c.text);
        }
        if (!c.sentinel && c.text.empty()) {
            EXPECT_FALSE(err) << err.message();
        }
        ASSERT_EQ(view.has_value(), c.view);
        if (c.view) {
            EXPECT_EQ(view->WindowName, "Show of /p/deck.pptx");
        }
    }
}

TEST_F(Actions, HealthCheck) {
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    struct Case {
        std::string action, path;
        bool installed;
        bool installFails;
        std::optional<bool> app, file;
        errors::Error sentinel;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"APP", "/nonexistent/x.pptx", true, false, true, std::nullopt, {}, ""},
        {"APP", "", false, false, std::nullopt, std::nullopt, errors::ErrPptNotInstalled, ""},
        // The failure itself is not kept: whatever went wrong, the application counts as missing.
        {"APP", "", true, true, std::nullopt, std::nullopt, errors::ErrPptNotInstalled, ""},
        {"FILE", "/nonexistent/x.pptx", false, false, std::nullopt, false, {}, ""},
        {"FILE", dir.string(), false, false, std::nullopt, true, {}, ""},
        {"ALL", dir.string(), true, false, true, true, {}, ""},
        {"ALL", dir.string(), false, false, std::nullopt, std::nullopt, errors::ErrPptNotInstalled, ""},
        {"all", dir.string(), true, false, std::nullopt, std::nullopt, {}, "action 'all' not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + " " + c.path);
        // Captures c by reference; the lambda runs inside this iteration's InitActions call, while
        // c is still the current case.
        configure_ = [&](FakeRepo& r) {
            r.installed = c.installed;
            if (c.installFails) {
                r.installErr = errors::New("signal: killed");
            }
        };
        // The case's path becomes the health file path. dir is the temporary directory, which
        // exists, so stat succeeds for it.
        auto [out, err] = app_->InitActions(c.path).Actions->HealthCheck->Handle(ctx_, {c.action});
        if (c.sentinel) {
            EXPECT_TRUE(errors::Is(err, c.sentinel)) << err.message();
            EXPECT_EQ(err.message(), c.sentinel.message());
        } else if (!c.text.empty()) {
            EXPECT_EQ(err.message(), c.text);
            // An unsupported health action never reaches the repository.
            EXPECT_EQ(repo_->installChecks, 0) << "the action is checked before anything runs";
        } else {
            ASSERT_FALSE(err) << err.message();
            ASSERT_TRUE(out);
            EXPECT_EQ(out->IsPPTApp, c.app);
            EXPECT_EQ(out->IsPPTFile, c.file);
        }
    }
}

TEST_F(Actions, DecoratorLogsEachCall) {
    // The application is reported missing, so toggle fails and its error line ends with
    // action_result=null, while the FILE check still succeeds because it does not consult the
    // repository.
    configure_ = [](FakeRepo& r) { r.installed = false; };
    AppState s = app_->InitActions("/p/deck.pptx");
    s.Actions->ToggleSlideShow->Handle(ctx_, {"OPEN"});
    s.Actions->HealthCheck->Handle(ctx_, {"FILE"});
    const std::string& log = capture_->str();
    EXPECT_NE(log.find("DBG Executing command action=ToggleSlideShowCommand action_body={\"Action\":\"OPEN\"}"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERR Failed to execute command error=\"powerpoint is not installed\" "
                       "action=ToggleSlideShowCommand action_body={\"Action\":\"OPEN\"} action_result=null"),
              std::string::npos)
        << log;
    // An absent health field is left out of the result.
    EXPECT_NE(log.find("DBG Command executed successfully action=HealthCheckCommand action_body={\"Action\":\"FILE\"} "
                       "action_result={\"IsPPTFile\":false}"),
              std::string::npos)
        << log;
}

TEST_F(Actions, RepositoryExceptionIsContained) {
    configure_ = [](FakeRepo& r) { r.throwOnOpen = true; };
    // The handler returns as soon as the open fails, so GetMetadata is never called and metadata
    // stays 0.
    auto [view, err] = app_->InitActions("/p/deck.pptx").Actions->ToggleSlideShow->Handle(ctx_, {"OPEN"});
    EXPECT_FALSE(view);
    EXPECT_EQ(err.message(), "OpenSlideShow failed due to panic: boom");
    EXPECT_EQ(repo_->metadata, 0);
    const std::string& log = capture_->str();
    EXPECT_NE(log.find("ERR repository operation panic recovered "
                       "error=\"repository panic in PowerPointRepository.OpenSlideShow: boom\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("component=repository-recovery operation=OpenSlideShow repository=PowerPointRepository stack="),
              std::string::npos)
        << log;
}

// A request acts on the presentation it initialised, whatever another request installs meanwhile.
TEST_F(Actions, InitActionsHandsBackWhatItInstalled) {
    AppState a = app_->InitActions("/p/a.pptx");
    auto repoA = repo_;
    AppState b = app_->InitActions("/p/b.pptx");
    EXPECT_EQ(app_->Snapshot().PptFilepath, "/p/b.pptx");

    // a's service still runs on repoA after b has been installed over it.
    auto [view, err] = a.Actions->ToggleSlideShow->Handle(ctx_, {"OPEN"});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(view->SlideShow.FilePath, "/p/a.pptx");
    EXPECT_EQ(repoA->opens, 1);
    // repo_ now holds b's repository, which never opened anything.
    EXPECT_EQ(repo_->opens, 0);
    EXPECT_EQ(a.PptFilepath, "/p/a.pptx");
    EXPECT_EQ(b.PptFilepath, "/p/b.pptx");
}

// Eight threads each run 200 iterations. Odd iterations call InitActions and even ones
// InitIfNotReady, and each compares the view's path with the state it was handed, so any service
// running on another state's repository is counted in mixed.
TEST_F(Actions, ConcurrentInitialisationsNeverMix) {
    std::vector<std::thread> threads;
    std::atomic<int> mixed{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string path = "/p/" + std::to_string(t) + "-" + std::to_string(i) + ".pptx";
                // InitIfNotReady mostly returns whatever another thread installed, so its path can
                // belong to any thread.
                const AppState s = (i % 2) ? app_->InitActions(path) : app_->InitIfNotReady();
                auto [view, err] = s.Actions->GetInfo->Handle(ctx_, {});
                if (err || view->SlideShow.FilePath != s.PptFilepath) {
                    ++mixed;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace kesh::app
