/*
 * Holds the simulated platform model: a built-in default, a strict JSON format read and written
 * back, and file access under flock so several processes can share one model file. `parseModel`
 * starts from `defaultModel`, and each key present in the file replaces that default. `Reader`
 * rejects unknown keys, wrong types and out-of-range numbers with a ModelError naming the file and
 * the field path. `current()` loads lazily from the file an environment variable names, or else
 * the default. `set`, `update`, `reset` and `updateFile` all end in `publish`, which swaps the
 * shared model and then calls every listener with it.
 */
#include "SimPlatform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace ovra::sim {

using nlohmann::json;

// Sums the per-entry channel counts, so {2, 2} gives 4 and an empty list gives 0.
int AudioDevice::inputTotal() const {
    int n = 0;
    for (int c : inputChannels) n += c;
    return n;
}

int AudioDevice::outputTotal() const {
    int n = 0;
    for (int c : outputChannels) n += c;
    return n;
}

// Linear search; with duplicate ids the first match wins. The pointer aims into this Model's
// vector and stays valid only while that Model lives unchanged.
const Display* Model::findDisplay(uint32_t id) const {
    for (const auto& d : displays)
        if (d.id == id) return &d;
    return nullptr;
}

const Window* Model::findWindow(uint32_t id) const {
    for (const auto& w : windows)
        if (w.id == id) return &w;
    return nullptr;
}

// Looks up by process id, with the same first-match and lifetime rules as `findDisplay`.
const Application* Model::findApplication(int32_t pid) const {
    for (const auto& a : applications)
        if (a.pid == pid) return &a;
    return nullptr;
}

const AudioDevice* Model::findAudioDevice(uint32_t id) const {
    for (const auto& d : audioDevices)
        if (d.id == id) return &d;
    return nullptr;
}

// Exact, case-sensitive name match; the first device with that name wins.
const AudioDevice* Model::findAudioDeviceByName(const std::string& name) const {
    for (const auto& d : audioDevices)
        if (d.name == name) return &d;
    return nullptr;
}

// Used when no file is named, when an updated file is still empty, and as the base that every
// parsed file overrides key by key. The capture tests rely on its contents: the first display is
// the main one, and Notes is the second application with level 0.1.
Model defaultModel() {
    Model m;
    m.displays = {
        {69733378, "Built-in Retina Display", 1512, 982, 2.0, true, 0, 0},
        {2, "External Display", 2560, 1440, 1.0, false, 1512, 0},
    };
    m.applications = {
        {"Finder", "com.apple.finder", 301, 0.0f},
        {"Notes", "com.apple.Notes", 402, 0.1f},
        {"Slides", "com.example.slides", 503, 0.2f},
        {"Music", "com.apple.Music", 604, 0.3f},
    };
    m.windows = {
        {101, 402, std::string("Shopping list"), 100, 80, 800, 600, true, 0, 0},
        {102, 503, std::string("Quarterly review"), 0, 0, 1280, 720, true, 0, 0},
        {103, 604, std::string(""), 200, 200, 640, 360, true, 0, 0},
        {104, 604, std::nullopt, 300, 300, 320, 240, true, 0, 0},
        {105, 503, std::string("Presenter view"), 1600, 100, 1920, 1080, true, 0, 2},
    };
    m.cameras = {
        {"FaceTime HD Camera", "0x1420000005ac8600", 1280, 720, 30, 1, 0},
    };
    m.audioDevices = {
        {50, "MacBook Pro Microphone", "BuiltInMicrophoneDevice", {1}, {}, 48000, false, "builtin", {}, ""},
        {51, "MacBook Pro Speakers", "BuiltInSpeakerDevice", {}, {2}, 48000, false, "builtin", {}, ""},
        {60, "StravikAudio", "StravikAudio2ch_UID", {2}, {2}, 48000, false, "virtual", {}, ""},
        {61, "StravikAudio 2ch 2", "StravikAudio2ch_2_UID", {2}, {2}, 48000, true, "virtual", {}, ""},
    };
    // These are ids of entries in `audioDevices` above.
    m.defaultInputDevice = 50;
    m.defaultOutputDevice = 51;
    // `studio` keeps NdiSender's defaults for everything except name and url; `slides` overrides
    // its size, rate and channel fields.
    NdiSender studio;
    studio.name = "STUDIO-PC (Camera 1)";
    studio.url = "192.168.1.20:5961";
    NdiSender slides;
    slides.name = "STUDIO-PC (Slides)";
    slides.url = "192.168.1.20:5962";
    slides.xres = 1920;
    slides.yres = 1080;
    slides.frameRateN = 30000;
    slides.frameRateD = 1001;
    slides.channels = 0;
    m.ndiSenders = {studio, slides};
    return m;
}

// ---- JSON ---------------------------------------------------------------------------------------------------

namespace {

// Reads one JSON object into a struct field by field. It records each key asked for, so `done()`
// can reject the rest. It holds a reference to the json, which must outlive it.
class Reader {
public:
    // A non-object fails at once, so an array found where an entry is expected is reported at that
    // entry's path.
    Reader(const json& j, std::string origin, std::string path)
        : j_(j), origin_(std::move(origin)), path_(std::move(path)) {
        if (!j_.is_object()) fail(path_, "must be an object");
    }

    // The key counts as seen even when it is absent, so `done()` accepts it. An absent key leaves
    // `out` untouched, which is how defaults survive.
    template <typename T> void field(const char* key, T& out) {
        seen_.insert(key);
        auto it = j_.find(key);
        if (it == j_.end()) return;
        read(*it, out, path_ + "." + key);
    }

    // A present list replaces the whole vector, with no merging with the defaults. Element paths
    // read like $.displays[2].
    template <typename T, typename F> void list(const char* key, std::vector<T>& out, F readOne) {
        seen_.insert(key);
        auto it = j_.find(key);
        if (it == j_.end()) return;
        const std::string p = path_ + "." + key;
        if (!it->is_array()) fail(p, "must be an array");
        out.clear();
        for (size_t i = 0; i < it->size(); ++i) out.push_back(readOne((*it)[i], p + "[" + std::to_string(i) + "]"));
    }

    // Call after every field has been read. Any key never asked for fails, which catches misspelt
    // field names.
    void done() {
        for (const auto& [k, v] : j_.items())
            if (!seen_.count(k)) fail(path_ + "." + k, "is not a known field");
    }

    // Always throws. A message reads, for example, "simulated platform file <origin>: field
    // $.displays[0].scale must be positive".
    [[noreturn]] void fail(const std::string& path, const std::string& what) const {
        throw ModelError("simulated platform file " + origin_ + ": field " + path + " " + what);
    }

    const std::string& origin() const { return origin_; }

private:
    void read(const json& v, std::string& out, const std::string& p) {
        if (!v.is_string()) fail(p, "must be a string");
        out = v.get<std::string>();
    }
    // Null clears the value. This matches `modelToJson`, which writes null for a window with no
    // title.
    void read(const json& v, std::optional<std::string>& out, const std::string& p) {
        if (v.is_null()) {
            out.reset();
            return;
        }
        if (!v.is_string()) fail(p, "must be a string or null");
        out = v.get<std::string>();
    }
    void read(const json& v, bool& out, const std::string& p) {
        if (!v.is_boolean()) fail(p, "must be true or false");
        out = v.get<bool>();
    }
    void read(const json& v, double& out, const std::string& p) {
        if (!v.is_number()) fail(p, "must be a number");
        out = v.get<double>();
    }
    // Reads through double, so precision beyond float is dropped.
    void read(const json& v, float& out, const std::string& p) {
        double d = 0;
        read(v, d, p);
        out = static_cast<float>(d);
    }
    // Rejects non-integers such as 1.5. Unsigned JSON values are checked against the maximum only,
    // and signed ones against both bounds. For example, -1 into uint32_t fails because its minimum
    // is 0, and 5000000000 into int fails.
    template <typename I> void readInt(const json& v, I& out, const std::string& p) {
        if (!v.is_number_integer()) fail(p, "must be an integer");
        if (v.is_number_unsigned()) {
            auto u = v.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) fail(p, "is out of range");
            out = static_cast<I>(u);
            return;
        }
        auto s = v.get<int64_t>();
        if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
            s > static_cast<int64_t>(std::numeric_limits<I>::max()))
            fail(p, "is out of range");
        out = static_cast<I>(s);
    }
    void read(const json& v, int& out, const std::string& p) { readInt(v, out, p); }
    void read(const json& v, uint32_t& out, const std::string& p) { readInt(v, out, p); }
    void read(const json& v, std::vector<int>& out, const std::string& p) {
        if (!v.is_array()) fail(p, "must be an array of integers");
        out.clear();
        for (size_t i = 0; i < v.size(); ++i) {
            int x = 0;
            readInt(v[i], x, p + "[" + std::to_string(i) + "]");
            out.push_back(x);
        }
    }
    void read(const json& v, std::vector<std::string>& out, const std::string& p) {
        if (!v.is_array()) fail(p, "must be an array of strings");
        out.clear();
        for (size_t i = 0; i < v.size(); ++i) {
            std::string s;
            read(v[i], s, p + "[" + std::to_string(i) + "]");
            out.push_back(s);
        }
    }

    const json& j_;
    std::string origin_;
    std::string path_;
    std::set<std::string> seen_;
};

Display readDisplay(const json& j, const std::string& p, const std::string& origin) {
    Display d;
    Reader r(j, origin, p);
    r.field("id", d.id);
    r.field("name", d.name);
    r.field("width", d.width);
    r.field("height", d.height);
    r.field("scale", d.scale);
    r.field("hdr", d.hdr);
    r.field("x", d.x);
    r.field("y", d.y);
    r.done();
    if (d.width <= 0 || d.height <= 0) r.fail(p, "must have a positive width and height");
    if (d.scale <= 0) r.fail(p + ".scale", "must be positive");
    return d;
}

// The pid is read as an int, so it is range-checked as an int before being stored.
Application readApplication(const json& j, const std::string& p, const std::string& origin) {
    Application a;
    Reader r(j, origin, p);
    r.field("name", a.name);
    r.field("bundleId", a.bundleId);
    int pid = 0;
    r.field("pid", pid);
    a.pid = pid;
    r.field("audioLevel", a.audioLevel);
    r.done();
    return a;
}

Window readWindow(const json& j, const std::string& p, const std::string& origin) {
    Window w;
    Reader r(j, origin, p);
    r.field("id", w.id);
    int pid = 0;
    r.field("pid", pid);
    w.pid = pid;
    r.field("title", w.title);
    r.field("x", w.x);
    r.field("y", w.y);
    r.field("width", w.width);
    r.field("height", w.height);
    r.field("onScreen", w.onScreen);
    r.field("layer", w.layer);
    r.field("displayId", w.displayId);
    r.done();
    // Zero sizes are accepted for windows, unlike displays and cameras, which need positive sizes.
    if (w.width < 0 || w.height < 0) r.fail(p, "must not have a negative size");
    return w;
}

Camera readCamera(const json& j, const std::string& p, const std::string& origin) {
    Camera c;
    Reader r(j, origin, p);
    r.field("name", c.name);
    r.field("uniqueId", c.uniqueId);
    r.field("width", c.width);
    r.field("height", c.height);
    r.field("fpsNumerator", c.fpsNumerator);
    r.field("fpsDenominator", c.fpsDenominator);
    r.field("pattern", c.pattern);
    r.done();
    if (c.width <= 0 || c.height <= 0) r.fail(p, "must have a positive width and height");
    if (c.fpsNumerator <= 0 || c.fpsDenominator <= 0) r.fail(p, "must have a positive frame rate");
    return c;
}

AudioDevice readAudioDevice(const json& j, const std::string& p, const std::string& origin) {
    AudioDevice d;
    Reader r(j, origin, p);
    r.field("id", d.id);
    r.field("name", d.name);
    r.field("uid", d.uid);
    r.field("inputChannels", d.inputChannels);
    r.field("outputChannels", d.outputChannels);
    r.field("sampleRate", d.sampleRate);
    r.field("hidden", d.hidden);
    r.field("kind", d.kind);
    r.field("subdevices", d.subdevices);
    r.field("master", d.master);
    r.done();
    if (d.sampleRate <= 0) r.fail(p + ".sampleRate", "must be positive");
    // Channel lists may be empty, but each entry must be positive.
    for (int c : d.inputChannels)
        if (c <= 0) r.fail(p + ".inputChannels", "must hold positive channel counts");
    for (int c : d.outputChannels)
        if (c <= 0) r.fail(p + ".outputChannels", "must hold positive channel counts");
    return d;
}

AudioFault readAudioFault(const json& j, const std::string& p, const std::string& origin) {
    AudioFault f;
    Reader r(j, origin, p);
    r.field("call", f.call);
    r.field("selector", f.selector);
    r.field("object", f.object);
    r.field("status", f.status);
    r.done();
    // The selector is either empty or exactly four characters, and the status must be non-zero.
    static const std::set<std::string> calls = {"size", "get", "set", "settable", "create", "destroy"};
    if (!calls.count(f.call)) r.fail(p + ".call", "must be size, get, set, settable, create or destroy");
    if (!f.selector.empty() && f.selector.size() != 4) r.fail(p + ".selector", "must have four characters");
    if (f.status == 0) r.fail(p + ".status", "must not be 0");
    return f;
}

NdiSender readNdiSender(const json& j, const std::string& p, const std::string& origin) {
    NdiSender s;
    Reader r(j, origin, p);
    r.field("name", s.name);
    r.field("url", s.url);
    r.field("appearAfterMs", s.appearAfterMs);
    r.field("disappearAfterMs", s.disappearAfterMs);
    r.field("fourcc", s.fourcc);
    r.field("xres", s.xres);
    r.field("yres", s.yres);
    r.field("frameRateN", s.frameRateN);
    r.field("frameRateD", s.frameRateD);
    r.field("sampleRate", s.sampleRate);
    r.field("channels", s.channels);
    r.field("samplesPerFrame", s.samplesPerFrame);
    r.field("switchAfterFrames", s.switchAfterFrames);
    r.field("switchXres", s.switchXres);
    r.field("switchYres", s.switchYres);
    r.field("metadata", s.metadata);
    r.field("switchSampleRate", s.switchSampleRate);
    r.field("switchChannels", s.switchChannels);
    r.field("switchSamplesPerFrame", s.switchSamplesPerFrame);
    r.done();
    if (s.xres < 0 || s.yres < 0 || s.channels < 0 || s.switchChannels < 0)
        r.fail(p, "must not have negative sizes or channel counts");
    // Zero rates are allowed on purpose: the receivers must refuse them.
    return s;
}

}  // namespace

// Syntax errors are wrapped in a ModelError naming the origin. A root that is not an object fails
// in the Reader's constructor.
Model parseModel(const std::string& jsonText, const std::string& origin) {
    json j;
    try {
        j = json::parse(jsonText);
    } catch (const json::exception& e) {
        throw ModelError("simulated platform file " + origin + ": not valid JSON: " + e.what());
    }
    // Starting from the default means any key the file omits keeps its default value.
    Model m = defaultModel();
    Reader r(j, origin, "$");
    r.field("osProductVersion", m.osProductVersion);
    r.field("darwinRelease", m.darwinRelease);
    r.list("displays", m.displays, [&](const json& v, const std::string& p) { return readDisplay(v, p, origin); });
    r.list("applications", m.applications,
           [&](const json& v, const std::string& p) { return readApplication(v, p, origin); });
    r.list("windows", m.windows, [&](const json& v, const std::string& p) { return readWindow(v, p, origin); });
    r.list("cameras", m.cameras, [&](const json& v, const std::string& p) { return readCamera(v, p, origin); });
    r.list("audioDevices", m.audioDevices,
           [&](const json& v, const std::string& p) { return readAudioDevice(v, p, origin); });
    r.field("defaultInputDevice", m.defaultInputDevice);
    r.field("defaultOutputDevice", m.defaultOutputDevice);
    r.field("nextAudioDeviceId", m.nextAudioDeviceId);
    r.list("audioFaults", m.audioFaults,
           [&](const json& v, const std::string& p) { return readAudioFault(v, p, origin); });
    r.field("audioCalls", m.audioCalls);
    r.list("ndiSenders", m.ndiSenders,
           [&](const json& v, const std::string& p) { return readNdiSender(v, p, origin); });
    int ownPid = 0;
    r.field("ownPid", ownPid);
    m.ownPid = ownPid;
    r.done();
    return m;
}

// Writes every field whether or not it differs from the default, so `parseModel` reads the output
// back to the same model.
std::string modelToJson(const Model& m) {
    json j;
    j["osProductVersion"] = m.osProductVersion;
    j["darwinRelease"] = m.darwinRelease;
    j["displays"] = json::array();
    for (const auto& d : m.displays)
        j["displays"].push_back({{"id", d.id},
                                 {"name", d.name},
                                 {"width", d.width},
                                 {"height", d.height},
                                 {"scale", d.scale},
                                 {"hdr", d.hdr},
                                 {"x", d.x},
                                 {"y", d.y}});
    j["applications"] = json::array();
    for (const auto& a : m.applications)
        j["applications"].push_back(
            {{"name", a.name}, {"bundleId", a.bundleId}, {"pid", a.pid}, {"audioLevel", a.audioLevel}});
    j["windows"] = json::array();
    for (const auto& w : m.windows) {
        // A missing title is written as null, and a present one is written as a string even when
        // it is empty.
        json t = w.title ? json(*w.title) : json(nullptr);
        j["windows"].push_back({{"id", w.id},
                                {"pid", w.pid},
                                {"title", t},
                                {"x", w.x},
                                {"y", w.y},
                                {"width", w.width},
                                {"height", w.height},
                                {"onScreen", w.onScreen},
                                {"layer", w.layer},
                                {"displayId", w.displayId}});
    }
    j["cameras"] = json::array();
    for (const auto& c : m.cameras)
        j["cameras"].push_back({{"name", c.name},
                                {"uniqueId", c.uniqueId},
                                {"width", c.width},
                                {"height", c.height},
                                {"fpsNumerator", c.fpsNumerator},
                                {"fpsDenominator", c.fpsDenominator},
                                {"pattern", c.pattern}});
    j["audioDevices"] = json::array();
    for (const auto& d : m.audioDevices)
        j["audioDevices"].push_back({{"id", d.id},
                                     {"name", d.name},
                                     {"uid", d.uid},
                                     {"inputChannels", d.inputChannels},
                                     {"outputChannels", d.outputChannels},
                                     {"sampleRate", d.sampleRate},
                                     {"hidden", d.hidden},
                                     {"kind", d.kind},
                                     {"subdevices", d.subdevices},
                                     {"master", d.master}});
    j["defaultInputDevice"] = m.defaultInputDevice;
    j["defaultOutputDevice"] = m.defaultOutputDevice;
    j["nextAudioDeviceId"] = m.nextAudioDeviceId;
    j["audioFaults"] = json::array();
    for (const auto& f : m.audioFaults)
        j["audioFaults"].push_back(
            {{"call", f.call}, {"selector", f.selector}, {"object", f.object}, {"status", f.status}});
    j["audioCalls"] = m.audioCalls;
    j["ndiSenders"] = json::array();
    for (const auto& s : m.ndiSenders)
        j["ndiSenders"].push_back({{"name", s.name},
                                   {"url", s.url},
                                   {"appearAfterMs", s.appearAfterMs},
                                   {"disappearAfterMs", s.disappearAfterMs},
                                   {"fourcc", s.fourcc},
                                   {"xres", s.xres},
                                   {"yres", s.yres},
                                   {"frameRateN", s.frameRateN},
                                   {"frameRateD", s.frameRateD},
                                   {"sampleRate", s.sampleRate},
                                   {"channels", s.channels},
                                   {"samplesPerFrame", s.samplesPerFrame},
                                   {"switchAfterFrames", s.switchAfterFrames},
                                   {"switchXres", s.switchXres},
                                   {"switchYres", s.switchYres},
                                   {"metadata", s.metadata},
                                   {"switchSampleRate", s.switchSampleRate},
                                   {"switchChannels", s.switchChannels},
                                   {"switchSamplesPerFrame", s.switchSamplesPerFrame}});
    j["ownPid"] = m.ownPid;
    // Indents by 2 spaces and keeps non-ASCII text as is. Invalid UTF-8 is replaced instead of
    // making dump throw.
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

namespace {

// Seeks to the start first, because the descriptor's offset is not known, then reads in 4096-byte
// chunks until end of file.
std::string readAll(int fd, const std::string& path) {
    std::string text;
    char buf[4096];
    if (lseek(fd, 0, SEEK_SET) < 0) throw ModelError("simulated platform file " + path + ": cannot be read");
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) throw ModelError("simulated platform file " + path + ": cannot be read");
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// Truncates first so a shorter text leaves no tail of the old content. The loop resumes after
// partial writes.
void writeAll(int fd, const std::string& text, const std::string& path) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) < 0)
        throw ModelError("simulated platform file " + path + ": cannot be written");
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) throw ModelError("simulated platform file " + path + ": cannot be written");
        done += static_cast<size_t>(n);
    }
}

// An open file held under flock until destroyed.
class LockedFile {
public:
    // O_CLOEXEC keeps the descriptor out of child processes, and 0644 applies only when O_CREAT
    // creates the file. flock waits for the lock unless the caller adds LOCK_NB.
    LockedFile(const std::string& path, int flags, int lockType) : path_(path) {
        fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd_ < 0) throw ModelError("simulated platform file " + path + ": cannot be opened");
        // The constructor throws here, so no destructor runs and the descriptor must be closed at
        // this point.
        if (flock(fd_, lockType) != 0) {
            ::close(fd_);
            throw ModelError("simulated platform file " + path + ": cannot be locked");
        }
    }
    ~LockedFile() {
        flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    int fd() const { return fd_; }

private:
    std::string path_;
    int fd_ = -1;
};

// `mutex` guards `model`, `listeners` and `nextListener`.
struct State {
    std::mutex mutex;
    std::shared_ptr<const Model> model;
    std::map<int, std::function<void(const Model&)>> listeners;
    int nextListener = 1;
};

// A function-local static, built once on first use and thread-safe under C++11 rules.
State& state() {
    static State s;
    return s;
}

// An empty value counts as unset. Errors from `loadModel` propagate to `current()`.
std::shared_ptr<const Model> initialModel() {
    const char* path = std::getenv("STRAVIK_SIM_PLATFORM");
    if (path && *path) return std::make_shared<const Model>(loadModel(path));
    return std::make_shared<const Model>(defaultModel());
}

// The listeners are copied under the lock and called outside it. A listener can therefore call
// `current`, `addListener` or `removeListener` without deadlock. One removed concurrently may
// still be called once. Calls run on the publishing thread in ascending id order.
void publish(std::shared_ptr<const Model> m) {
    std::map<int, std::function<void(const Model&)>> listeners;
    {
        std::lock_guard lock(state().mutex);
        state().model = m;
        listeners = state().listeners;
    }
    for (auto& [id, fn] : listeners) fn(*m);
}

}  // namespace

// A shared lock lets many readers in at once while keeping out a writer holding the exclusive
// lock.
Model loadModel(const std::string& path) {
    LockedFile f(path, O_RDONLY, LOCK_SH);
    return parseModel(readAll(f.fd(), path), path);
}

// The exclusive lock keeps readers from seeing a half-written file; a trailing newline ends the
// text.
void saveModel(const Model& model, const std::string& path) {
    LockedFile f(path, O_RDWR | O_CREAT, LOCK_EX);
    writeAll(f.fd(), modelToJson(model) + "\n", path);
}

// The read, the change and the write all happen under one exclusive lock, so concurrent processes
// never lose each other's edits. A freshly created, empty file starts from the default model.
std::shared_ptr<const Model> updateFile(const std::string& path, const std::function<void(Model&)>& change) {
    std::shared_ptr<Model> m;
    {
        LockedFile f(path, O_RDWR | O_CREAT, LOCK_EX);
        std::string text = readAll(f.fd(), path);
        m = std::make_shared<Model>(text.empty() ? defaultModel() : parseModel(text, path));
        change(*m);
        writeAll(f.fd(), modelToJson(*m) + "\n", path);
    }
    // The file lock is already released here, so listeners run without holding the file.
    publish(m);
    return m;
}

std::shared_ptr<const Model> current() {
    {
        std::lock_guard lock(state().mutex);
        if (state().model) return state().model;
    }
    auto m = initialModel();  // may throw ModelError; nothing is cached then
    std::lock_guard lock(state().mutex);
    // Another thread may have stored a model meanwhile. The first one stored is kept, so every
    // caller shares a single model.
    if (!state().model) state().model = m;
    return state().model;
}

void set(Model model) { publish(std::make_shared<const Model>(std::move(model))); }

std::shared_ptr<const Model> update(const std::function<void(Model&)>& change) {
    // Serialise read-modify-write so two concurrent updates do not lose each other's change.
    static std::mutex updateMutex;
    std::lock_guard lock(updateMutex);
    // The change works on a private copy, so holders of the old pointer keep seeing an unchanged
    // model.
    auto m = std::make_shared<Model>(*current());
    change(*m);
    publish(m);
    return m;
}

void reset() { set(defaultModel()); }

// Ids start at 1, increase, and are never reused within the process.
int addListener(std::function<void(const Model&)> listener) {
    std::lock_guard lock(state().mutex);
    int id = state().nextListener++;
    state().listeners[id] = std::move(listener);
    return id;
}

// Erasing an unknown id does nothing.
void removeListener(int id) {
    std::lock_guard lock(state().mutex);
    state().listeners.erase(id);
}

}  // namespace ovra::sim
