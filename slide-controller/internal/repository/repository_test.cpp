// The repository against the osascript stand-in (found through PATH, as the real program is).
#include "internal/repository/repository.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/repository/script_lock.h"
#include "internal/repository/scripts.h"
#include "internal/testing/log_capture.h"
#include "testing/presentation_sim.h"

namespace kesh::repository {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

class RepositoryTest : public ::testing::Test {
protected:
    // Some cases look for info lines; another test of this program may have left the process-wide level higher.
    void SetUp() override { log::SetGlobalLevel(log::Level::Trace); }
    // The limit defaults to the repository's own; only the time-out case lowers it, to 1.5 s.
    Repository Repo(const std::string& path, milliseconds limit = Repository::kScriptLimit) {
        return Repository(path, logger, nullptr, limit);
    }
    // A presentation that is open with its slide show running at the given position.
    json Running(const std::string& path, int slides, int position, bool rangeAll = true, int end = 0) {
        // An end of 0 stands for the slide count, so Running(path, 3, 1) ends at 3; start is 1 and
        // the window is named Show in every state built here.
        return {{"path", path},         {"slides", slides}, {"running", true},
                {"position", position}, {"start", 1},       {"end", end ? end : slides},
                {"rangeAll", rangeAll}, {"active", true},   {"windowName", "Show"}};
    }

    // Configured through SetState and read back through Calls, Starts and State.
    testing::PresentationSim sim;
    // Everything the logger writes lands here; cases search out->str() for expected lines.
    std::shared_ptr<testing::LogCapture> out = std::make_shared<testing::LogCapture>();
    log::Logger logger = log::NewConsoleLogger(out, false);
};

// Each name must reach the script only as the argument list while the script text stays exactly
// the constant, so no quote, backslash, newline or embedded AppleScript in a file name can change
// what runs.
TEST_F(RepositoryTest, HostilePathsTravelOnlyAsTheLastArgument) {
    const std::string hostile[] = {
        "quote\".pptx",
        "back\\slash.pptx",
        "new\nline.pptx",
        "x\" & (do shell script \"touch /tmp/kesh-pwned\") & \".pptx",
    };
    // Open and close are sent with the lookup prelude in front, joined by a newline; next and
    // metadata go out as the bare constants.
    std::string openText(presentationLookupPrelude);
    openText += "\n";
    openText += openPresentationScript;
    std::string closeText(presentationLookupPrelude);
    closeText += "\n";
    closeText += closePresentationScript;

    // Four launches per name: open, next, metadata, close; the count check below relies on that
    // order.
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name);
        const std::string path = sim.MakeDeck("decks/" + name, 4);
        Repository repo = Repo(path);
        ASSERT_FALSE(repo.OpenSlideShow());
        auto [view, err] = repo.GoToNextSlideWithMetadata();
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(view.SlideShow.FilePath, path);
        // Opening starts the show at slide 1, so one next lands on 2.
        EXPECT_EQ(view.SlideShow.CurrentSlideNumber, 2);
        // The window name carries the file name back through the script's JSON, quotes and all.
        EXPECT_EQ(view.WindowName, "Slide Show - " + std::filesystem::path(path).filename().string());
        ASSERT_FALSE(repo.GetMetadata().second);
        ASSERT_FALSE(repo.CloseSlideShow());
    }
    // Starts lists launches in order, so with four per name there are 16 for the four names.
    const auto starts = sim.Starts();
    ASSERT_EQ(starts.size(), 4u * std::size(hostile));
    const std::map<std::string, std::string> texts = {
        {"OpenSlideShow", openText},
        {"GoToNextSlideWithMetadata", std::string(nextSlideScript)},
        {"GetMetadata", std::string(metadataScript)},
        {"CloseSlideShow", closeText},
    };
    for (size_t i = 0; i < starts.size(); ++i) {
        const json& call = starts[i];
        // i / 4 maps each launch back to its name: launches 0 to 3 belong to the first name, 4 to
        // 7 to the second.
        const std::string path = (sim.dir() / "decks" / hostile[i / 4]).string();
        EXPECT_EQ(call["text"].get<std::string>(), texts.at(call["script"].get<std::string>())) << call["script"];
        // The path is the one argument, passed exactly as built, with nothing before or after it.
        EXPECT_EQ(call["args"], json::array({path}));
    }
    // Shows the shell command inside the last name never ran.
    EXPECT_FALSE(std::filesystem::exists("/tmp/kesh-pwned"));
}

// Every script must read its data from argv and splice none in: no format markers, no shell calls,
// and each defines exactly the handlers listed for it.
TEST_F(RepositoryTest, ScriptsAreConstantsThatReadTheirArgument) {
    const std::pair<std::string_view, std::vector<std::string>> scripts[] = {
        {installationCheckScript, {"appExists"}},
        {openPresentationScript, {"openOrFocusPresentation"}},
        {closePresentationScript, {"closePresentation", "findPresentationByPath"}},
        {nextSlideScript, {"goToNextSlideAndGetMetadata", "findPresentationByPath"}},
        {previousSlideScript, {"goToPreviousSlideAndGetMetadata", "findPresentationByPath"}},
        {metadataScript, {"findPresentationByPath"}},
    };
    const std::string handlers[] = {"appExists", "openOrFocusPresentation", "closePresentation",
                                    "goToNextSlideAndGetMetadata", "goToPreviousSlideAndGetMetadata"};
    for (const auto& [text, own] : scripts) {
        EXPECT_NE(text.find("on run argv"), std::string_view::npos);
        EXPECT_NE(text.find("item 1 of argv"), std::string_view::npos);
        EXPECT_EQ(text.find("do shell script"), std::string_view::npos);
        EXPECT_EQ(text.find('%'), std::string_view::npos);
        // Only the five names in handlers are checked here, so a script may define
        // findPresentationByPath, but metadataScript must define none of the five.
        for (const std::string& h : handlers) {
            const bool defines = text.find("on " + h + "(") != std::string_view::npos;
            EXPECT_EQ(defines, std::find(own.begin(), own.end(), h) != own.end()) << h;
        }
    }
    // The prelude carries the lookup handler and loads Foundation; close must discard changes
    // rather than prompt or save.
    EXPECT_NE(presentationLookupPrelude.find("on findPresentationByPath("), std::string_view::npos);
    EXPECT_NE(presentationLookupPrelude.find("use framework \"Foundation\""), std::string_view::npos);
    EXPECT_NE(closePresentationScript.find("saving no"), std::string_view::npos);
}

// IsPptInstalled is true only for output that reads exactly true once trimmed; any other output is
// false without an error, and a nonzero exit becomes an error quoting standard error, or standard
// output when standard error is empty.
TEST_F(RepositoryTest, RunOutcomes) {
    const std::string path = sim.MakeDeck("deck.pptx", 3);
    struct Case {
        const char* name;
        json fault;
        bool wantInstalled;
        std::string wantError;  // part of the error text; empty for no error
    };
    const Case cases[] = {
        {"installed", {}, true, ""},
        {"trimmed true", {{"mode", "stdout"}, {"text", "  true \n"}}, true, ""},
        {"false", {{"mode", "stdout"}, {"text", "false"}}, false, ""},
        {"empty line", {{"mode", "stdout"}, {"text", ""}}, false, ""},
        {"letter case counts", {{"mode", "stdout"}, {"text", "TRUE"}}, false, ""},
        {"exit 1 with standard error",
         {{"mode", "exit"}, {"code", 1}, {"stdout", "ignored"}, {"stderr", "12:40: execution error: nope (-2700)\n"}},
         false,
         "error executing applescript for 'IsPptInstalled' : exit status 1, output: 12:40: execution error: nope"},
        {"exit 1 without standard error",
         {{"mode", "exit"}, {"code", 1}, {"stdout", "only out"}},
         false,
         "error executing applescript for 'IsPptInstalled' : exit status 1, output: only out"},
    };
    // One repository serves every case; each SetState replaces the fault before the next call, and
    // an empty fault means a normal run.
    Repository repo = Repo(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.SetState({{"fault", c.fault}});
        auto [installed, err] = repo.IsPptInstalled();
        EXPECT_EQ(installed, c.wantInstalled);
        if (c.wantError.empty()) {
            EXPECT_FALSE(err) << err.message();
        } else {
            ASSERT_TRUE(err);
            EXPECT_NE(err.message().find(c.wantError), std::string::npos) << err.message();
        }
    }
    sim.SetState({{"installed", false}});
    EXPECT_EQ(repo.IsPptInstalled(), std::make_pair(false, errors::Error{}));
    EXPECT_NE(out->str().find("ERR AppleScript failed to execute error=\"exit status 1\" filePath="), std::string::npos)
        << out->str();
}

// Both modes sleep 60 s, the second in a grandchild that keeps the pipes open; the runner must
// give up at 1.5 s, kill the whole process group and reap its direct child.
TEST_F(RepositoryTest, TimeOutKillsTheWholeGroupAndReapsTheChild) {
    const std::string path = sim.MakeDeck("deck.pptx", 3);
    const milliseconds limit{1500};
    for (const char* mode : {"sleep", "sleep-grandchild"}) {
        SCOPED_TRACE(mode);
        // The script key confines the fault to the OpenSlideShow launch.
        sim.SetState({{"fault", {{"mode", mode}, {"ms", 60000}, {"script", "OpenSlideShow"}}}});
        Repository repo = Repo(path, limit);
        const auto began = std::chrono::steady_clock::now();
        const errors::Error err = repo.OpenSlideShow();
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_TRUE(err);
        // The 1500 ms limit is written in seconds, as 1.5.
        EXPECT_EQ(err.message(), "applescript execution timed out for 'OpenSlideShow' after 1.5 seconds");
        EXPECT_EQ(errors::Lookup(err).code, "CodeUnknown");
        EXPECT_EQ(errors::Lookup(err).httpStatus, 500);
        // Far below the 60 s the stand-in (or its child holding the pipes) would take.
        EXPECT_GE(took, limit);
        // The upper bound leaves ten seconds of slack for a loaded machine while staying far below
        // the 60 s sleep.
        EXPECT_LT(took, limit + std::chrono::seconds(10));

        const auto calls = sim.Calls();
        // Searching from the end finds this round's launch, since the second mode runs after the
        // first.
        const auto start = std::find_if(calls.rbegin(), calls.rend(),
                                        [](const json& c) { return c["event"] == "start"; });
        ASSERT_NE(start, calls.rend());
        const pid_t child = (*start)["pid"].get<pid_t>();
        // waitpid returning -1 means the pid is no longer an unreaped child of this process, so
        // the runner has collected it.
        EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "the child was not reaped";
        for (const json& c : calls) {
            if (c["event"] != "grandchild") continue;
            // Killed with its group: soon gone, or a zombie waiting for its new parent to reap it.
            const std::string stat = "/proc/" + std::to_string(c["grandchild"].get<int>()) + "/stat";
            std::string state;
            for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                 std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(milliseconds(10))) {
                std::string pid, comm;
                // Cleared before each read so that a read failing at any field leaves state empty.
                state.clear();
                std::ifstream in(stat);
                // A failed read means the process is gone and Z means a zombie; either ends the
                // wait early, otherwise it polls every 10 ms for up to ten seconds.
                if (!(in >> pid >> comm >> state) || state == "Z") break;
            }
            EXPECT_TRUE(state.empty() || state == "Z") << "grandchild state " << state;
        }
    }
    EXPECT_NE(out->str().find("ERR AppleScript execution timed out error=\"signal: killed\" filePath="),
              std::string::npos)
        << out->str();
    // The limit is logged in seconds too, alongside the killed-by-signal error.
    EXPECT_NE(out->str().find("timeout=1.5s"), std::string::npos);
}

TEST_F(RepositoryTest, StartFailures) {
    {
        // A bare name that is not found is reported as a PATH lookup failure, with empty output.
        Repository repo("/tmp/deck.pptx", logger, std::make_shared<ProcessScriptRunner>("no-such-osascript"));
        auto [installed, err] = repo.IsPptInstalled();
        EXPECT_FALSE(installed);
        EXPECT_EQ(err.message(),
                  "error executing applescript for 'IsPptInstalled' : exec: \"no-such-osascript\": "
                  "executable file not found in $PATH, output: ");
    }
    {
        // The environment names another program in place of osascript.
        setenv(kOsascriptEnv, "/nonexistent/osascript", 1);
        // This path holds a slash, so the text names fork/exec and the system error instead of the
        // PATH lookup.
        const errors::Error missing = Repo("/tmp/deck.pptx").IsPptInstalled().second;
        setenv(kOsascriptEnv, (std::string(getenv("STRAVIK_OSASCRIPT_SIM_DIR")) + "/osascript").c_str(), 1);
        const auto [installed, err] = Repo("/tmp/deck.pptx").IsPptInstalled();
        // Cleared before the checks so the tests after this one find osascript through PATH again.
        unsetenv(kOsascriptEnv);
        EXPECT_NE(missing.message().find("fork/exec /nonexistent/osascript: No such file or directory"),
                  std::string::npos)
            << missing.message();
        EXPECT_TRUE(installed);
        EXPECT_FALSE(err);
    }
    {
        // A path that osascript would read as an option never reaches it.
        const size_t calls = sim.Starts().size();
        // The runner puts its arguments after -e and the script, so a data argument starting with
        // a dash is refused before any launch; the unchanged Starts count proves nothing ran.
        Repository repo = Repo("-e");
        const errors::Error err = repo.OpenSlideShow();
        ASSERT_TRUE(err);
        EXPECT_NE(err.message().find("refusing data argument \"-e\""), std::string::npos) << err.message();
        EXPECT_EQ(sim.Starts().size(), calls);
    }
}

// Opening a three-slide deck shows slide 1 of 3, range all, in a window, with the window id
// unknown and the device of this machine.
TEST_F(RepositoryTest, NavigationThroughTheShow) {
    const std::string path = sim.MakeDeck("deck.pptx", 3);
    Repository repo = Repo(path);
    ASSERT_FALSE(repo.OpenSlideShow());
    auto [first, err] = repo.GetMetadata();
    ASSERT_FALSE(err);
    EXPECT_TRUE(first.SlideShow.IsFirstSlide);
    EXPECT_EQ(first.SlideShow.CurrentSlideNumber, 1);
    EXPECT_EQ(first.SlideShow.TotalSlides, 3);
    EXPECT_EQ(first.SlideShow.RangeType, "all");
    EXPECT_EQ(first.SlideShow.ShowType, "window");
    EXPECT_EQ(first.WindowId, "unknown");
    EXPECT_EQ(first.Device.Os, domain::CurrentDevice().Os);

    // Slide 3 is the last but not "last"; next from it moves past the end, and next from there stays.
    struct Step {
        bool next;
        int slide;
        bool last;
    };
    // Next from 3 reaches 4 and sets the last flag, next again stays at 4; previous walks back to
    // 1 and then stays there.
    const Step steps[] = {{true, 2, false},  {true, 3, false},  {true, 4, true},   {true, 4, true},
                          {false, 3, false}, {false, 2, false}, {false, 1, false}, {false, 1, false}};
    for (const Step& s : steps) {
        auto [view, e] = s.next ? repo.GoToNextSlideWithMetadata() : repo.GoToPreviousSlideWithMetadata();
        ASSERT_FALSE(e) << e.message();
        EXPECT_EQ(view.SlideShow.CurrentSlideNumber, s.slide);
        EXPECT_EQ(view.SlideShow.IsLastSlide, s.last) << "slide " << s.slide;
        // The first flag follows slide 1 in every step, including the repeated previous at the
        // start.
        EXPECT_EQ(view.SlideShow.IsFirstSlide, s.slide == 1);
    }
}

TEST_F(RepositoryTest, ErrorMapping) {
    const std::string path = sim.MakeDeck("deck.pptx", 3);
    Repository repo = Repo(path);

    // Nothing open.
    EXPECT_EQ(repo.GoToNextSlideWithMetadata().second, errors::ErrNoPresentationOpen);
    EXPECT_EQ(repo.GoToPreviousSlideWithMetadata().second, errors::ErrNoPresentationOpen);
    EXPECT_EQ(repo.GetMetadata().second, errors::ErrNoPresentationOpen);
    // Close returns the script's raw error text, leaving the mapping to its caller.
    const errors::Error closeErr = repo.CloseSlideShow();  // close leaves the mapping to its caller
    ASSERT_TRUE(closeErr);
    EXPECT_FALSE(errors::Is(closeErr, errors::ErrNoPresentationOpen));
    EXPECT_NE(closeErr.message().find("execution error: no presentation is open (-2700)"), std::string::npos)
        << closeErr.message();

    // Open, but no slide show running: metadata fails, navigation reads the fallback object.
    json notRunning = Running(path, 3, 1);
    notRunning["running"] = false;
    sim.SetState({{"presentations", {notRunning}}});
    EXPECT_EQ(repo.GetMetadata().second, errors::ErrNoSlideshowRunning);
    // Navigation gets the fallback object the script prints with an error field: slide 1 of 1 in a
    // window named Slide Show, and the error field is only logged at info level.
    auto [view, err] = repo.GoToNextSlideWithMetadata();
    ASSERT_FALSE(err);
    EXPECT_EQ(view.SlideShow.CurrentSlideNumber, 1);
    EXPECT_EQ(view.SlideShow.TotalSlides, 1);
    EXPECT_TRUE(view.SlideShow.IsFirstSlide);
    EXPECT_FALSE(view.SlideShow.IsLastSlide);
    EXPECT_EQ(view.SlideShow.RangeType, "all");
    EXPECT_EQ(view.SlideShow.ShowType, "window");
    EXPECT_EQ(view.WindowName, "Slide Show");
    EXPECT_NE(out->str().find("INF JSON contains error field json="), std::string::npos) << out->str();

    // Unreadable output is the read error, logged with the output.
    sim.SetState(
        {{"presentations", {Running(path, 3, 1)}}, {"fault", {{"mode", "entity"}, {"set", {{"slideNumber", 65536}}}}}});
    const errors::Error readErr = repo.GoToPreviousSlideWithMetadata().second;
    ASSERT_TRUE(readErr);
    EXPECT_NE(readErr.message().find("slideNumber"), std::string::npos) << readErr.message();
    EXPECT_NE(out->str().find("ERR error unmarshalling JSON from GoToPreviousSlideWithMetadata"), std::string::npos);
    // Output that is not JSON at all also fails, and the log names the operation as getMetadata.
    sim.SetState({{"presentations", {Running(path, 3, 1)}}, {"fault", {{"mode", "stdout"}, {"text", "not json"}}}});
    EXPECT_TRUE(repo.GetMetadata().second);
    EXPECT_NE(out->str().find("ERR error unmarshalling JSON from getMetadata"), std::string::npos);
}

// Slide numbers must be whole JSON integers within 0 to 65535 (so 1.0 and 1e2 are refused), null
// and a missing field read as zero, an error field is ignored, and wrong types, non-objects, empty
// text and invalid UTF-8 are refused.
TEST(EntityTest, ParsingRules) {
    const std::string valid =
        R"({"slideID":257,"slideNumber":2,"showPosition":2,"totalSlides":5,"startingSlide":1,"endingSlide":5,)"
        R"("rangeType":"slide show range show all","showType":"slide show type window","sectionIndex":1,)"
        R"("sectionNumber":1,"isActive":true,"slideShowState":"running","printSteps":1,"windowsName":"a \"b\" \\ c"})";
    SlideShowViewEntity e;
    ASSERT_FALSE(parseSlideShowViewEntity(valid, e));
    EXPECT_EQ(e.SlideID, 257);
    EXPECT_EQ(e.TotalSlides, 5);
    EXPECT_TRUE(e.IsActive);
    // Escaped quotes and backslashes in the window name come back decoded.
    EXPECT_EQ(e.WindowsName, "a \"b\" \\ c");

    struct Case {
        std::string json;
        bool ok;
        uint16_t slideNumber = 0;
    };
    const Case cases[] = {
        {R"({"slideNumber":65535})", true, 65535},
        {R"({"slideNumber":65536})", false},
        {R"({"slideNumber":-1})", false},
        {R"({"slideNumber":1.5})", false},
        {R"({"slideNumber":1.0})", false},
        {R"({"slideNumber":1e2})", false},
        {R"({"slideNumber":"3"})", false},
        {R"({"slideNumber":null})", true, 0},
        {R"({})", true, 0},
        {R"({"error":"Navigation error","slideNumber":1})", true, 1},
        {R"({"isActive":"yes"})", false},
        {R"({"windowsName":7})", false},
        {R"([1])", false},
        {R"(null)", false},
        {"", false},
        {"{\"windowsName\":\"bad \xff\"}", false},
    };
    for (const Case& c : cases) {
        SlideShowViewEntity entity;
        // Seeded with 99 so that any write from a failed parse shows.
        entity.SlideNumber = 99;
        const errors::Error err = parseSlideShowViewEntity(c.json, entity);
        EXPECT_EQ(!err, c.ok) << c.json << ": " << err.message();
        // A failed read leaves the entity as it was.
        EXPECT_EQ(entity.SlideNumber, c.ok ? c.slideNumber : 99) << c.json;
    }
}

TEST(EntityTest, ViewMapping) {
    struct Case {
        const char* name;
        SlideShowViewEntity e;
        bool first, last;
        uint16_t ending;
        const char* range;
        const char* showType;
    };
    // Sets every field the mapping reads; the window name is W in each case.
    auto entity = [](uint16_t number, uint16_t position, uint16_t start, uint16_t end, uint16_t total,
                     const char* range, const char* type) {
        SlideShowViewEntity e;
        e.SlideNumber = number, e.ShowPosition = position, e.StartingSlide = start, e.EndingSlide = end;
        e.TotalSlides = total, e.RangeType = range, e.ShowType = type, e.WindowsName = "W";
        return e;
    };
    // Last means the position is beyond the ending slide, first means the position equals the
    // starting slide; for range all the ending slide is the total (9 rather than 2), and the range
    // and show type lose their known prefixes or become empty.
    const Case cases[] = {
        {"on the last slide", entity(5, 5, 1, 5, 5, "slide show range show all", "slide show type window"), false,
         false, 5, "all", "window"},
        {"past the end", entity(6, 6, 1, 5, 5, "slide show range show all", "slide show type window"), false, true, 5,
         "all", "window"},
        {"range all takes the total", entity(4, 4, 1, 2, 9, "slide show range show all", "x"), false, false, 9, "all",
         ""},
        {"a slide range keeps its end", entity(3, 3, 1, 2, 9, "slide show range slide range", "speaker"), false, true,
         2, "", ""},
        {"first when the position is the start", entity(7, 2, 2, 9, 9, "", "window"), true, false, 9, "", "window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const domain::SlideShowView v = toSlideShowView(c.e, "/d/deck.pptx");
        EXPECT_EQ(v.SlideShow.IsFirstSlide, c.first);
        EXPECT_EQ(v.SlideShow.IsLastSlide, c.last);
        EXPECT_EQ(v.SlideShow.EndingSlide, c.ending);
        EXPECT_EQ(v.SlideShow.RangeType, c.range);
        EXPECT_EQ(v.SlideShow.ShowType, c.showType);
        EXPECT_EQ(v.SlideShow.CurrentSlideNumber, c.e.SlideNumber);
        EXPECT_EQ(v.SlideShow.FilePath, "/d/deck.pptx");
        EXPECT_EQ(v.WindowId, "unknown");
        EXPECT_EQ(v.WindowName, "W");
    }
    // This build runs on Linux on amd64, so the device reports those names.
    EXPECT_EQ(domain::CurrentDevice().Os, "linux");
    EXPECT_EQ(domain::CurrentDevice().Architecture, "amd64");
}

TEST(ScriptLockTest, ReadersShareAndAWaitingWriterGoesFirst) {
    ScriptLock lock;
    lock.lock_shared();
    // A second reader gets in while the first still holds the lock.
    ASSERT_TRUE(lock.try_lock_shared());  // readers overlap
    lock.unlock_shared();

    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        lock.lock();
        wrote = true;
        lock.unlock();
    });
    // Once the writer waits, a new reader is held back: a stream of readers cannot starve it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool held = false;
    while (!held && std::chrono::steady_clock::now() < until) {
        if (lock.try_lock_shared()) {
            lock.unlock_shared();
            std::this_thread::yield();
        } else {
            held = true;
        }
    }
    ASSERT_TRUE(held);
    // The reader taken at the start is still held, so the writer cannot have run yet.
    EXPECT_FALSE(wrote);
    // Releasing that last reader is what lets the writer through.
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

// Runs the operations (0 metadata, 1 next, 2 previous, 3 installation check) on threads released together and
// returns each call's interval from the stand-in's log, by process.
struct Interval {
    std::string script;
    int64_t from = 0, to = 0;
};

// Each thread builds its own repository, so any ordering seen between them comes from the lock
// that all repositories share.
std::map<int, Interval> RunTogether(const testing::PresentationSim& sim, const std::string& path,
                                    const log::Logger& logger, const std::vector<int>& ops) {
    std::vector<std::thread> threads;
    // Sized to the thread count: no thread starts its script until every repository has been
    // built.
    std::barrier sync(static_cast<std::ptrdiff_t>(ops.size()));
    std::atomic<int> failures{0};
    for (int op : ops) {
        threads.emplace_back([&, op] {
            Repository repo(path, logger);
            sync.arrive_and_wait();
            errors::Error err;
            switch (op) {
                case 0: err = repo.GetMetadata().second; break;
                case 1: err = repo.GoToNextSlideWithMetadata().second; break;
                case 2: err = repo.GoToPreviousSlideWithMetadata().second; break;
                default: err = repo.IsPptInstalled().second; break;
            }
            if (err) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    std::map<int, Interval> byPid;
    for (const json& c : sim.Calls()) {
        // Each run is its own process, so the pid ties its start and end events together.
        Interval& in = byPid[c["pid"].get<int>()];
        if (c["event"] == "start") in.script = c["script"], in.from = c["t"];
        if (c["event"] == "end") in.to = c["t"];
    }
    return byPid;
}

// Each GetMetadata waits until two have arrived, so the two metadata queries can only meet if
// readers hold the lock together; the two installation checks run alongside.
TEST_F(RepositoryTest, ReadersOverlap) {
    const std::string path = sim.MakeDeck("deck.pptx", 50);
    // Each metadata query waits until the other has started too: they only get through side by side.
    sim.SetState({{"presentations", {Running(path, 50, 1)}},
                  {"rendezvous", {{"script", "GetMetadata"}, {"count", 2}, {"ms", 20000}}}});
    // The intervals are not needed; the rendezvous events in the call log tell the story.
    RunTogether(sim, path, logger, {0, 0, 3, 3});
    int met = 0;
    for (const json& c : sim.Calls()) met += c["event"] == "rendezvous" && c["met"] == true;
    EXPECT_EQ(met, 2) << "the metadata queries did not run side by side";
}

TEST_F(RepositoryTest, WritersRunAlone) {
    const std::string path = sim.MakeDeck("deck.pptx", 50);
    // A 50 ms delay on every script widens the intervals so that any overlap would show.
    sim.SetState({{"presentations", {Running(path, 50, 10)}}, {"delayMs", 50}});
    const auto byPid = RunTogether(sim, path, logger, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1});
    ASSERT_EQ(byPid.size(), 10u);
    for (const auto& [pid, a] : byPid) {
        // Every process must have logged both its start and a later end.
        ASSERT_GT(a.to, a.from) << a.script;
        if (a.script != "GoToNextSlideWithMetadata" && a.script != "GoToPreviousSlideWithMetadata") continue;
        for (const auto& [other, b] : byPid) {
            if (other == pid) continue;
            // A navigation run must lie wholly before or after every other run, reads included.
            EXPECT_TRUE(b.to < a.from || b.from > a.to) << a.script << " overlapped " << b.script;
        }
    }
    // Three next and two previous from slide 10.
    EXPECT_EQ(sim.State()["presentations"][0]["position"], 11);
}

}  // namespace
}  // namespace kesh::repository
