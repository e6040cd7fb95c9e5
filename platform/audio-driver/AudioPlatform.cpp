/*
 * Provides a small reference-counted object model, a single global work queue with an optional
 * virtual clock, a replaceable notice log and a registry of bundles. Objects start with one
 * reference that the creator owns, and retain and release adjust it. Interned strings and UUIDs,
 * booleans and bundles are immortal: they are never counted or freed. Containers retain what they
 * store, while getters hand back borrowed references. Queued work runs on one detached worker
 * thread in due-time order; with virtual time enabled, the worker idles and due items run only on
 * the thread that advances the clock or calls queue_run_ready. Every global table is
 * heap-allocated and never destroyed, so it stays usable during static teardown.
 */
#include "AudioPlatform.h"

#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pl {

// ---- Objects ---------------------------------------------------------------------------------------------------

namespace {
// Counts only non-immortal objects now alive, so live_objects can expose leaks in tests.
std::atomic<std::size_t> gLive{0};
}

struct Object {
    Object(Kind k, bool immortal) : kind(k), immortal(immortal) {
        if (!immortal) gLive.fetch_add(1, std::memory_order_relaxed);
    }
    virtual ~Object() {
        if (!immortal) gLive.fetch_sub(1, std::memory_order_relaxed);
    }
    const Kind kind;
    const bool immortal;
    // Starts at 1 for the creator's reference; retain and release never touch it on immortal
    // objects.
    std::atomic<std::uint32_t> refs{1};
};

namespace {

struct StringObject : Object {
    StringObject(std::string_view t, bool immortal) : Object(Kind::String, immortal), text(t) {}
    const std::string text;
};

// For an integer, f also holds the value and isFloat is false; for a float, i is 0 and only f is
// read.
struct NumberObject : Object {
    NumberObject(bool isFloat, std::int32_t i, double f) : Object(Kind::Number, false), isFloat(isFloat), i(i), f(f) {}
    const bool isFloat;
    const std::int32_t i;
    const double f;
};

struct BooleanObject : Object {
    explicit BooleanObject(bool v) : Object(Kind::Boolean, true), value(v) {}
    const bool value;
};

// Holds one reference per item, taken in array_append and dropped by the destructor.
struct ArrayObject : Object {
    ArrayObject() : Object(Kind::Array, false) {}
    ~ArrayObject() override {
        for (ObjRef o : items) release(o);
    }
    std::mutex mutex;
    std::vector<ObjRef> items;
};

// Keys are string objects matched by text; each stored key and value holds one reference.
struct DictObject : Object {
    DictObject() : Object(Kind::Dictionary, false) {}
    ~DictObject() override {
        for (auto& [k, v] : items) {
            release(k);
            release(v);
        }
    }
    std::mutex mutex;
    std::vector<std::pair<ObjRef, ObjRef>> items;  // few entries: a linear search by key bytes
};

struct URLObject : Object {
    explicit URLObject(std::string_view p) : Object(Kind::URL, false), path(p) {}
    const std::string path;
};

struct UUIDObject : Object {
    UUIDObject(const UUIDBytes& b, bool immortal) : Object(Kind::UUID, immortal), bytes(b) {}
    const UUIDBytes bytes;
};

struct BundleObject : Object {
    BundleObject(std::string_view id, std::string_view r) : Object(Kind::Bundle, true), identifier(id), root(r) {}
    const std::string identifier;
    std::string root;  // guarded by the bundle registry's mutex
};

// Yields the typed pointer only when the kind matches, so null or wrong-kind arguments make
// accessors fall back to their defaults.
template <typename T> T* as(ObjRef o, Kind k) { return (o != nullptr && o->kind == k) ? static_cast<T*>(o) : nullptr; }

// Interned immortal objects live for the whole process: modules that made them may be unloaded.
struct Interned {
    std::mutex mutex;
    std::unordered_map<std::string, StringObject*> strings;
    std::map<std::string, UUIDObject*> uuids;
};
// Leaked on purpose: immortal objects must outlive static destruction.
Interned& interned() {
    static Interned* table = new Interned;
    return *table;
}

}  // namespace

// Returns its argument so it can be used inline, as array_append does; a relaxed increment
// suffices because the caller already holds a reference.
ObjRef retain(ObjRef object) {
    if (object != nullptr && !object->immortal) object->refs.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void release(ObjRef object) {
    if (object == nullptr || object->immortal) return;
    // acq_rel makes every holder's writes visible to the thread that drops the count from 1 to 0,
    // which then deletes the object.
    if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

// Unlike is_kind, this needs a non-null object.
Kind kind(ObjRef object) { return object->kind; }
bool is_kind(ObjRef object, Kind k) { return object != nullptr && object->kind == k; }
std::size_t live_objects() { return gLive.load(std::memory_order_relaxed); }

// Equal text always yields the same immortal object, so the caller never releases it.
ObjRef str_const(const char* text) {
    Interned& t = interned();
    std::lock_guard lock(t.mutex);
    auto [it, inserted] = t.strings.try_emplace(text, nullptr);
    if (inserted) it->second = new StringObject(text, true);
    return it->second;
}

// The new object carries one reference that the caller must release.
ObjRef str_create(std::string_view text) { return new StringObject(text, false); }

ObjRef str_create_fmt_int(const char* format, int value) {
    // Exactly one %i or %d conversion; "%%" stands for itself.
    int conversions = 0;
    // Examples: "n=%d%%" counts one conversion and passes; "%s", "%i %i", or a trailing lone "%"
    // returns nullptr before formatting.
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (*p != 'i' && *p != 'd') return nullptr;
        ++conversions;
    }
    if (conversions != 1) return nullptr;
    char buffer[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // snprintf returns the full length it needs; a result of 256 or more means the stack buffer
    // was truncated.
    int n = std::snprintf(buffer, sizeof buffer, format, value);
#pragma GCC diagnostic pop
    if (n < 0) return nullptr;
    if (std::size_t(n) < sizeof buffer) return str_create(std::string_view(buffer, std::size_t(n)));
    // Second pass with an exact-size buffer: for n = 300 the string gets 301 bytes for the
    // terminator and is then cut back to 300.
    std::string big(std::size_t(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), format, value);
    big.resize(std::size_t(n));
    return str_create(big);
}

bool str_equal(ObjRef a, ObjRef b) {
    auto* x = as<StringObject>(a, Kind::String);
    auto* y = as<StringObject>(b, Kind::String);
    // False whenever either side is not a string, even when both are null.
    return x != nullptr && y != nullptr && x->text == y->text;
}

std::string str_utf8(ObjRef s) {
    auto* x = as<StringObject>(s, Kind::String);
    // Non-strings read as an empty string.
    return x != nullptr ? x->text : std::string();
}

// Both booleans are immortal singletons, so equal values share one object.
ObjRef bool_true() {
    static BooleanObject* object = new BooleanObject(true);
    return object;
}
ObjRef bool_false() {
    static BooleanObject* object = new BooleanObject(false);
    return object;
}
ObjRef bool_of(bool value) { return value ? bool_true() : bool_false(); }
bool bool_value(ObjRef b) {
    auto* x = as<BooleanObject>(b, Kind::Boolean);
    // Null or non-boolean objects read as false.
    return x != nullptr && x->value;
}

ObjRef num_create_i32(std::int32_t value) { return new NumberObject(false, value, value); }
ObjRef num_create_f64(double value) { return new NumberObject(true, 0, value); }

bool num_get_i32(ObjRef number, std::int32_t* out) {
    auto* x = as<NumberObject>(number, Kind::Number);
    if (x == nullptr) return false;
    if (!x->isFloat) {
        *out = x->i;
    } else if (std::isnan(x->f)) {
        *out = 0;
    } else {
        double t = std::trunc(x->f);
        t = std::clamp(t, double(std::numeric_limits<std::int32_t>::min()),
                       double(std::numeric_limits<std::int32_t>::max()));
        *out = std::int32_t(t);
    }
    return true;
}

bool num_get_f64(ObjRef number, double* out) {
    auto* x = as<NumberObject>(number, Kind::Number);
    if (x == nullptr) return false;
    *out = x->isFloat ? x->f : double(x->i);
    return true;
}

ObjRef array_create() { return new ArrayObject; }
void array_append(ObjRef array, ObjRef value) {
    auto* a = as<ArrayObject>(array, Kind::Array);
    // A null value is ignored instead of stored.
    if (a == nullptr || value == nullptr) return;
    std::lock_guard lock(a->mutex);
    a->items.push_back(retain(value));
}
std::size_t array_count(ObjRef array) {
    auto* a = as<ArrayObject>(array, Kind::Array);
    if (a == nullptr) return 0;
    std::lock_guard lock(a->mutex);
    return a->items.size();
}
// Borrowed reference: it is not retained and stays valid only while the array holds it.
ObjRef array_get(ObjRef array, std::size_t index) {
    auto* a = as<ArrayObject>(array, Kind::Array);
    if (a == nullptr) return nullptr;
    std::lock_guard lock(a->mutex);
    return index < a->items.size() ? a->items[index] : nullptr;
}

ObjRef dict_create() { return new DictObject; }
// A non-string key or a null value is ignored. An existing key keeps its original key object and
// only its value is swapped.
void dict_set(ObjRef dict, ObjRef key, ObjRef value) {
    auto* d = as<DictObject>(dict, Kind::Dictionary);
    if (d == nullptr || !is_kind(key, Kind::String) || value == nullptr) return;
    retain(value);
    ObjRef old = nullptr;
    {
        std::lock_guard lock(d->mutex);
        auto it = std::find_if(d->items.begin(), d->items.end(), [&](auto& kv) { return str_equal(kv.first, key); });
        if (it != d->items.end()) {
            old = std::exchange(it->second, value);
        } else {
            d->items.emplace_back(retain(key), value);
        }
    }
    // The old value is released after the lock is dropped, so its destructor never runs while this
    // dictionary is locked.
    release(old);
}
// Borrowed value, found by a linear scan comparing key text; nullptr when absent.
ObjRef dict_get(ObjRef dict, ObjRef key) {
    auto* d = as<DictObject>(dict, Kind::Dictionary);
    if (d == nullptr) return nullptr;
    std::lock_guard lock(d->mutex);
    for (auto& [k, v] : d->items)
        if (str_equal(k, key)) return v;
    return nullptr;
}
std::size_t dict_count(ObjRef dict) {
    auto* d = as<DictObject>(dict, Kind::Dictionary);
    if (d == nullptr) return 0;
    std::lock_guard lock(d->mutex);
    return d->items.size();
}

ObjRef url_create_file(std::string_view path) { return new URLObject(path); }
std::string url_path(ObjRef url) {
    auto* u = as<URLObject>(url, Kind::URL);
    return u != nullptr ? u->path : std::string();
}

// Uses nothrow new, so unlike the other creators this can return nullptr when allocation fails.
ObjRef uuid_create(const UUIDBytes& bytes) { return new (std::nothrow) UUIDObject(bytes, false); }
ObjRef uuid_const(const UUIDBytes& bytes) {
    Interned& t = interned();
    // The 16 raw bytes themselves form the interning key.
    std::string key(reinterpret_cast<const char*>(bytes.b), sizeof bytes.b);
    std::lock_guard lock(t.mutex);
    auto [it, inserted] = t.uuids.try_emplace(key, nullptr);
    if (inserted) it->second = new UUIDObject(bytes, true);
    return it->second;
}
bool uuid_equal(ObjRef a, ObjRef b) {
    auto* x = as<UUIDObject>(a, Kind::UUID);
    auto* y = as<UUIDObject>(b, Kind::UUID);
    return x != nullptr && y != nullptr && std::equal(std::begin(x->bytes.b), std::end(x->bytes.b), y->bytes.b);
}
// Non-UUIDs yield value-initialized bytes.
UUIDBytes uuid_bytes(ObjRef uuid) {
    auto* x = as<UUIDObject>(uuid, Kind::UUID);
    return x != nullptr ? x->bytes : UUIDBytes{};
}

// Needs exactly 36 characters in 8-4-4-4-12 hex groups, with dashes at 8, 13, 18 and 23; letters
// may be either case. Each digit pair becomes one byte, high nibble first, so "a5" gives 0xA5.
bool uuid_parse(std::string_view text, UUIDBytes* out) {
    if (text.size() != 36) return false;
    UUIDBytes result{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nibble(text[i]);
        int lo = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
        if (hi < 0 || lo < 0 || byte >= 16) return false;
        result.b[byte++] = std::uint8_t(hi << 4 | lo);
        i += 2;
    }
    if (byte != 16) return false;
    *out = result;
    return true;
}

// Always writes uppercase hex; 36 characters plus the terminator fill the 37-byte buffer.
std::string uuid_string(const UUIDBytes& bytes) {
    char s[37];
    std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes.b[0],
                  bytes.b[1], bytes.b[2], bytes.b[3], bytes.b[4], bytes.b[5], bytes.b[6], bytes.b[7], bytes.b[8],
                  bytes.b[9], bytes.b[10], bytes.b[11], bytes.b[12], bytes.b[13], bytes.b[14], bytes.b[15]);
    return s;
}

// ---- Host clock and global queue -------------------------------------------------------------------------------

namespace {

// Ticks are nanoseconds, which is why host_timebase reports 1/1.
std::uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

// One worker thread runs the queue in due order (submission order among equal deadlines). The state is never
// destroyed: work may still be queued when the process exits.
struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::multimap<std::uint64_t, std::function<void()>> items;  // by due time; equal keys keep insertion order
    // run_ready and virtual_time_enable wait for this to reach zero.
    std::size_t running = 0;  // items taken off but not finished (their function destroyed included)
    std::atomic<bool> virtualMode{false};
    std::atomic<std::uint64_t> virtualNow{0};
    bool workerStarted = false;

    std::uint64_t now_locked() const { return virtualMode ? virtualNow.load() : monotonic_ns(); }

    // The worker starts lazily on the first add in real mode; notifying lets it re-check the
    // earliest deadline, which may now be earlier.
    void add(std::uint64_t due, std::function<void()> work) {
        std::lock_guard lock(mutex);
        if (!workerStarted && !virtualMode) start_worker_locked();
        items.emplace(due, std::move(work));
        changed.notify_all();
    }

    void start_worker_locked() {
        workerStarted = true;
        std::thread([this] { work_loop(); }).detach();
    }

    // Runs one item; the function is destroyed before it counts as finished, since its code may live in a module
    // that is about to be unloaded.
    void run_item(std::unique_lock<std::mutex>& lock,
                  std::multimap<std::uint64_t, std::function<void()>>::iterator it) {
        // The item is removed and counted as running before unlocking, so no other thread can take
        // it and waiters still see it as pending.
        std::function<void()> work = std::move(it->second);
        items.erase(it);
        ++running;
        lock.unlock();
        // Runs unlocked so work can queue more items or read the clock.
        work();
        work = nullptr;
        lock.lock();
        --running;
        changed.notify_all();
    }

    // Re-checks after every wake, since a new earlier item, a mode change or a spurious wake can
    // all end a wait.
    void work_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (virtualMode || items.empty()) {
                changed.wait(lock);
                continue;
            }
            auto first = items.begin();
            std::uint64_t now = monotonic_ns();
            if (first->first > now) {
                changed.wait_for(lock, std::chrono::nanoseconds(first->first - now));
                continue;
            }
            run_item(lock, first);
        }
    }

    bool due_locked() { return !items.empty() && items.begin()->first <= now_locked(); }

    // In virtual mode, due items run on the calling thread, including new ones due at the current
    // virtual time. In real mode it only blocks until the worker has nothing due and nothing
    // running; later items stay queued.
    void run_ready() {
        std::unique_lock lock(mutex);
        if (virtualMode) {
            while (due_locked()) run_item(lock, items.begin());
        } else {
            changed.wait(lock, [this] { return !due_locked() && running == 0; });
        }
    }
};

Queue& queue() {
    static Queue* q = new Queue;
    return *q;
}

}  // namespace

std::uint64_t host_time_now() {
    Queue& q = queue();
    // The mode only changes between tests; reading it without the lock is a benign snapshot.
    return q.virtualMode ? q.virtualNow.load() : monotonic_ns();
}

void host_timebase(std::uint32_t* numer, std::uint32_t* denom) {
    *numer = 1;
    *denom = 1;
}

// Due now, so it runs after every earlier item already queued with the same due time.
void queue_async(std::function<void()> work) { queue().add(host_time_now(), std::move(work)); }
void queue_after(std::uint64_t delay_ns, std::function<void()> work) {
    queue().add(host_time_now() + delay_ns, std::move(work));
}

// Waits for running items to finish, so none is mid-flight on the worker when virtual time takes
// over; the worker stays alive but idles.
void virtual_time_enable(std::uint64_t start_ticks) {
    Queue& q = queue();
    std::unique_lock lock(q.mutex);
    q.changed.wait(lock, [&] { return q.running == 0; });
    q.virtualNow = start_ticks;
    q.virtualMode = true;
}

void virtual_time_disable() {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    q.virtualMode = false;
    // A queue used only in virtual mode never started its worker, so one starts here.
    if (!q.workerStarted) q.start_worker_locked();
    q.changed.notify_all();
}

bool virtual_time_enabled() {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    return q.virtualMode;
}

// No effect outside virtual mode. Example: with the clock at 1000 and items due at 1500 and 2500,
// advancing by 1000 moves it to 2000 and runs only the 1500 item.
void virtual_time_advance(std::uint64_t ns) {
    Queue& q = queue();
    {
        std::lock_guard lock(q.mutex);
        if (!q.virtualMode) return;
        q.virtualNow += ns;
    }
    q.run_ready();
}

void queue_run_ready() { queue().run_ready(); }

// Runs whatever is due, then drops later items without running them.
void queue_flush_and_drop_delayed() {
    Queue& q = queue();
    q.run_ready();
    std::multimap<std::uint64_t, std::function<void()>> dropped;
    {
        std::lock_guard lock(q.mutex);
        dropped.swap(q.items);
    }
    // Destroyed here, outside the lock.
}

// Counts items that are currently running as well as queued ones.
std::size_t queue_pending() {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    return q.items.size() + q.running;
}

// ---- Notice log ------------------------------------------------------------------------------------------------

namespace {
struct LogSink {
    std::mutex mutex;
    std::function<void(std::string_view)> sink;
};
LogSink& log_sink() {
    static LogSink* s = new LogSink;
    return *s;
}
}  // namespace

// The sink is copied under the lock and called outside it, so it may itself log or replace the
// sink without deadlocking.
void log_notice(const char* text) {
    std::function<void(std::string_view)> sink;
    {
        std::lock_guard lock(log_sink().mutex);
        sink = log_sink().sink;
    }
    if (sink) {
        sink(text);
    } else {
        // Passing the text through "%s" keeps any percent signs in it from being read as
        // conversions.
        syslog(LOG_NOTICE, "%s", text);
    }
}

void log_set_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(log_sink().mutex);
    log_sink().sink = std::move(sink);
}

// ---- Bundles ---------------------------------------------------------------------------------------------------

namespace {
struct BundleRegistry {
    std::mutex mutex;
    // Unregistered bundles move to retired and are never deleted, because callers hold borrowed
    // pointers.
    std::map<std::string, BundleObject*, std::less<>> byId;  // objects are kept when unregistered: refs are borrowed
    std::vector<BundleObject*> retired;
};
BundleRegistry& bundles() {
    static BundleRegistry* r = new BundleRegistry;
    return *r;
}
}  // namespace

// Re-registering an id only updates the root of the existing object, so pointers already handed
// out stay valid.
void bundle_register(std::string_view identifier, std::string_view root) {
    BundleRegistry& r = bundles();
    std::lock_guard lock(r.mutex);
    auto it = r.byId.find(identifier);
    if (it != r.byId.end()) {
        it->second->root = std::string(root);
    } else {
        r.byId.emplace(std::string(identifier), new BundleObject(identifier, root));
    }
}

void bundle_unregister(std::string_view identifier) {
    BundleRegistry& r = bundles();
    std::lock_guard lock(r.mutex);
    auto it = r.byId.find(identifier);
    if (it == r.byId.end()) return;
    // A cleared root makes bundle_copy_resource_url return nullptr for this bundle from now on.
    it->second->root.clear();
    r.retired.push_back(it->second);
    r.byId.erase(it);
}

// Returns a borrowed, immortal bundle or nullptr; non-string ids find nothing.
ObjRef bundle_get_with_id(ObjRef identifier) {
    if (!is_kind(identifier, Kind::String)) return nullptr;
    BundleRegistry& r = bundles();
    std::lock_guard lock(r.mutex);
    auto it = r.byId.find(str_utf8(identifier));
    return it != r.byId.end() ? it->second : nullptr;
}

// Root is copied under the registry mutex because registration can change it. For name "icon" and
// type "png" the path is root + "/Contents/Resources/icon.png"; only an existing regular file
// yields a new URL, which the caller must release.
ObjRef bundle_copy_resource_url(ObjRef bundle, ObjRef name, ObjRef type) {
    auto* b = as<BundleObject>(bundle, Kind::Bundle);
    if (b == nullptr || !is_kind(name, Kind::String) || !is_kind(type, Kind::String)) return nullptr;
    std::string root;
    {
        std::lock_guard lock(bundles().mutex);
        root = b->root;
    }
    if (root.empty()) return nullptr;
    std::string path = root + "/Contents/Resources/" + str_utf8(name) + "." + str_utf8(type);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    return url_create_file(path);
}

// A plain text search, not an XML parser. It finds the first <key>key</key> and returns the text
// of the next <string> element after it, wherever that lies; a missing file, key or tag gives an
// empty string.
std::string bundle_info_string(std::string_view root, std::string_view key) {
    std::ifstream in(std::string(root) + "/Contents/Info.plist");
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    const std::string plist = text.str();
    std::size_t at = plist.find("<key>" + std::string(key) + "</key>");
    if (at == std::string::npos) return {};
    std::size_t open = plist.find("<string>", at);
    if (open == std::string::npos) return {};
    // Skips the 8 characters of "<string>".
    open += 8;
    std::size_t close = plist.find("</string>", open);
    if (close == std::string::npos) return {};
    return plist.substr(open, close - open);
}

}  // namespace pl
