// osascript stand-in: "osascript -e <script> [args...]". It recognises the slide-show controller's scripts by the
// handlers they define, acts on a simulated presentation application kept in a JSON state file, prints what the
// scripts print and fails the way osascript fails (the error on standard error, exit status 1).
//
// Environment:
//   STRAVIK_SIM_PRESENTATION  the state file (default $XDG_RUNTIME_DIR or /tmp, "stravik-sim-presentation-<uid>.json")
//   STRAVIK_SIM_OSASCRIPT_LOG a file that gets one JSON line when a call starts and one when it ends
//
// State file (every key optional):
//   {"installed": true,
//    "presentations": [{"path": "/abs/deck.pptx", "slides": 5, "running": true, "position": 1, "start": 1,
//                       "end": 5, "rangeAll": true, "active": true, "windowName": "Slide Show - deck.pptx"}],
//    "delayMs": 0,                      every call takes at least this long (outside the state lock)
//    "rendezvous": {"script": "GetMetadata", "count": 2, "ms": 5000}
//                                       calls of that script wait (at most ms) until count of them have started,
//                                       which only happens when they run at the same time; logs whether they met
//    "fault": {"script": "GetMetadata", only for this script (default: every script)
//              "mode": "sleep", "ms": N                 sleep, then answer as usual
//                    | "sleep-grandchild", "ms": N      answer at once, but leave a child holding both outputs open
//                    | "exit", "code": N, "stdout": "", "stderr": ""
//                    | "stdout", "text": "..."         print this and exit 0
//                    | "entity", "set": {...}}          answer as usual with these keys of the JSON object replaced
// Opening a file adds it with the number of slides its content starts with (3 when it starts with no number).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr int kExecutionError = -2700;

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string StatePath() {
    std::string path = Env("STRAVIK_SIM_PRESENTATION");
    if (!path.empty()) return path;
    std::string dir = Env("XDG_RUNTIME_DIR");
    if (dir.empty()) dir = "/tmp";
    return dir + "/stravik-sim-presentation-" + std::to_string(getuid()) + ".json";
}

std::string Dump(const ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// One line per event, appended with one write so that concurrent calls do not mix.
void CallLog(ordered_json entry) {
    const std::string path = Env("STRAVIK_SIM_OSASCRIPT_LOG");
    if (path.empty()) return;
    entry["t"] = MonotonicNs();
    entry["pid"] = getpid();
    const std::string line = Dump(entry) + "\n";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

// Which script this is, by the handlers it defines; the names the controller logs them under.
std::string Recognise(const std::string& script) {
    auto defines = [&](const char* handler) {
        return script.find(std::string("on ") + handler + "(") != std::string::npos;
    };
    if (defines("appExists")) return "IsPptInstalled";
    if (defines("openOrFocusPresentation")) return "OpenSlideShow";
    if (defines("closePresentation")) return "CloseSlideShow";
    if (defines("goToNextSlideAndGetMetadata")) return "GoToNextSlideWithMetadata";
    if (defines("goToPreviousSlideAndGetMetadata")) return "GoToPreviousSlideWithMetadata";
    if (defines("findPresentationByPath") && script.find("on run argv") != std::string::npos) return "GetMetadata";
    return "";
}

// Fails the way osascript reports a script's error: the range of the failing statement, the message, the number.
[[noreturn]] void Fail(const std::string& script, const std::string& message, int number = kExecutionError) {
    const std::string statement = "error \"" + message + "\"";
    size_t from = script.find(statement);
    size_t to = 0;
    if (from == std::string::npos) {
        from = 0;
    } else {
        to = from + statement.size();
    }
    std::cerr << from << ":" << to << ": execution error: " << message << " (" << number << ")" << std::endl;
    CallLog({{"event", "end"}});
    std::exit(1);
}

class StateFile {
public:
    explicit StateFile(std::string path) : path_(std::move(path)) {}
    ~StateFile() { Unlock(); }

    // Exclusive use of the state while a call reads and changes it.
    void Lock() {
        lockFd_ = open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lockFd_ >= 0) {
            while (flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    void Unlock() {
        if (lockFd_ >= 0) close(lockFd_);
        lockFd_ = -1;
    }

    json Read() const {
        std::ifstream in(path_);
        if (!in) return json::object();
        json j = json::parse(in, nullptr, false);
        if (!j.is_object()) {
            std::cerr << "osascript: state file " << path_ << " is not a JSON object" << std::endl;
            std::exit(1);
        }
        return j;
    }

    // Replaced as a whole, so that a reader never sees half a file.
    void Write(const json& state) const {
        const std::string tmp = path_ + ".tmp." + std::to_string(getpid());
        std::ofstream out(tmp, std::ios::trunc);
        out << state.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
        out.close();
        if (!out || std::rename(tmp.c_str(), path_.c_str()) != 0) {
            std::remove(tmp.c_str());
            std::cerr << "osascript: cannot write the state file " << path_ << std::endl;
            std::exit(1);
        }
    }

private:
    std::string path_;
    int lockFd_ = -1;
};

// Counts this call in; waits until the wanted number of calls have counted in or the time is up.
void Rendezvous(StateFile& file, const json& spec) {
    const std::string counter = StatePath() + ".rendezvous";
    auto arrived = [&](int add) {
        file.Lock();
        int n = 0;
        std::ifstream(counter) >> n;
        if (add) std::ofstream(counter, std::ios::trunc) << (n += add);
        file.Unlock();
        return n;
    };
    arrived(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(spec.value("ms", 5000));
    bool met = false;
    while (!(met = arrived(0) >= spec.value("count", 2)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CallLog({{"event", "rendezvous"}, {"met", met}});
}

int SlidesInFile(const std::string& path) {
    std::ifstream in(path);
    long n = 0;
    if (in >> n && n > 0) return static_cast<int>(std::min<long>(n, 100000));
    return 3;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

json* FindPresentation(json& state, const std::string& path) {
    if (!state.contains("presentations") || !state["presentations"].is_array()) return nullptr;
    for (json& p : state["presentations"]) {
        if (p.value("path", "") == path) return &p;
    }
    return nullptr;
}

int ActualEnding(const json& p) {
    return p.value("rangeAll", true) ? p.value("slides", 1) : p.value("end", p.value("slides", 1));
}

// The object the navigation and metadata scripts print, keys in their order.
ordered_json Entity(const json& p) {
    const int position = p.value("position", 1);
    const int ending = ActualEnding(p);
    ordered_json e;
    e["slideID"] = 255 + position;
    e["slideNumber"] = position;
    e["showPosition"] = position;
    e["totalSlides"] = p.value("slides", 1);
    e["startingSlide"] = p.value("start", 1);
    e["endingSlide"] = ending;
    e["rangeType"] = p.value("rangeAll", true) ? "slide show range show all" : "slide show range slide range";
    e["showType"] = "slide show type window";
    e["sectionIndex"] = 1;
    e["sectionNumber"] = 1;
    e["isActive"] = p.value("active", true);
    e["slideShowState"] = position > ending ? "slide show state done" : "slide show state running";
    e["printSteps"] = 1;
    e["windowsName"] = p.value("windowName", "");
    return e;
}

ordered_json Fallback() {
    return ordered_json::parse(R"({"error":"Navigation error","slideID":1,"slideNumber":1,"showPosition":1,)"
                               R"("totalSlides":1,"startingSlide":1,"endingSlide":1,"rangeType":"all",)"
                               R"("showType":"window","sectionIndex":1,"sectionNumber":1,"isActive":true,)"
                               R"("slideShowState":"running","printSteps":1,"windowsName":"Slide Show"})");
}

void SleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(ms, 0))); }

// Runs the script against the state; returns what it prints.
std::string Perform(const std::string& name, const std::string& script, const std::vector<std::string>& args,
                    json& state, bool& changed) {
    if (name == "IsPptInstalled") {
        const bool installed = state.value("installed", true) && !args.empty() && args[0] == "com.microsoft.Powerpoint";
        return installed ? "true" : "false";
    }
    if (!state.value("installed", true)) Fail(script, "Microsoft PowerPoint is not installed", -10814);
    if (args.empty()) Fail(script, "Can't get item 1 of {}.", -1728);
    const std::string& path = args[0];
    json* p = FindPresentation(state, path);

    if (name == "OpenSlideShow") {
        if (!p) {
            struct stat st {};
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                Fail(script, "Microsoft PowerPoint got an error: the file could not be opened.", -43);
            }
            const int slides = SlidesInFile(path);
            state["presentations"].push_back({{"path", path},
                                              {"slides", slides},
                                              {"running", false},
                                              {"position", 1},
                                              {"start", 1},
                                              {"end", slides},
                                              {"active", true},
                                              {"windowName", "Slide Show - " + BaseName(path)}});
            p = &state["presentations"].back();
        }
        (*p)["rangeAll"] = true;
        if (!p->value("running", false)) {
            (*p)["running"] = true;
            (*p)["position"] = p->value("start", 1);
        }
        changed = true;
        return p->value("windowName", "");
    }
    if (!p) Fail(script, "no presentation is open");

    if (name == "CloseSlideShow") {
        auto& list = state["presentations"];
        list.erase(std::remove_if(list.begin(), list.end(), [&](const json& q) { return q.value("path", "") == path; }),
                   list.end());
        changed = true;
        return "";
    }
    if (name == "GetMetadata") {
        if (!p->value("running", false)) Fail(script, "no slideshow is running");
        return Dump(Entity(*p));
    }
    // Navigation: no show running reads as the fallback object.
    if (!p->value("running", false)) return Dump(Fallback());
    int position = p->value("position", 1);
    if (name == "GoToNextSlideWithMetadata") {
        if (position < ActualEnding(*p) + 1) ++position;
    } else if (position > 1) {
        --position;
    }
    (*p)["position"] = position;
    changed = true;
    return Dump(Entity(*p));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "-e") != 0) {
        std::cerr << "usage: osascript -e <script> [argument ...]" << std::endl;
        return 1;
    }
    const std::string script = argv[2];
    const std::vector<std::string> args(argv + 3, argv + argc);
    const std::string name = Recognise(script);
    CallLog({{"event", "start"}, {"script", name}, {"args", args}, {"text", script}});
    if (name.empty()) {
        std::cerr << "0:0: syntax error: the simulated presentation application does not know this script (-2741)"
                  << std::endl;
        return 1;
    }

    StateFile file(StatePath());
    file.Lock();
    json state = file.Read();
    file.Unlock();
    SleepMs(state.value("delayMs", 0));
    const json rendezvous = state.value("rendezvous", json::object());
    if (rendezvous.is_object() && rendezvous.value("script", "") == name) Rendezvous(file, rendezvous);

    json fault = state.value("fault", json::object());
    if (!fault.is_object() || (fault.contains("script") && fault["script"] != name)) fault = json::object();
    const std::string mode = fault.value("mode", "");
    if (mode == "sleep") {
        SleepMs(fault.value("ms", 0));
    } else if (mode == "sleep-grandchild") {
        const pid_t child = fork();
        if (child == 0) {
            SleepMs(fault.value("ms", 0));  // holds standard output and error open all that time
            _exit(0);
        }
        CallLog({{"event", "grandchild"}, {"grandchild", child}});
    } else if (mode == "exit") {
        std::cout << fault.value("stdout", "") << std::flush;
        std::cerr << fault.value("stderr", "") << std::flush;
        CallLog({{"event", "end"}});
        return fault.value("code", 1);
    } else if (mode == "stdout") {
        std::cout << fault.value("text", "") << std::endl;
        CallLog({{"event", "end"}});
        return 0;
    }

    file.Lock();
    state = file.Read();
    bool changed = false;
    std::string output = Perform(name, script, args, state, changed);
    if (changed) file.Write(state);
    file.Unlock();

    if (mode == "entity" && fault.contains("set") && !output.empty() && output.front() == '{') {
        ordered_json e = ordered_json::parse(output);
        for (const auto& [k, v] : fault["set"].items()) e[k] = v;
        output = Dump(e);
    }
    std::cout << output << std::endl;
    CallLog({{"event", "end"}});
    return 0;
}
