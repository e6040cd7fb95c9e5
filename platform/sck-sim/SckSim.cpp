/*
 * Simulates a screen and audio capture platform over the model returned by sim::current(), with
 * configurable faults, a log hook and usage counters. Asynchronous requests are posted to one
 * process-wide dispatcher thread, which runs their completions after the delay set in the faults
 * snapshot taken at call time. Each Stream keeps its state in a shared Core that a per-stream
 * delivery thread and pending completions also hold, so the Core can outlive the Stream. While
 * running, the delivery thread builds synthetic pictures and square-wave sound from the model and
 * passes them to the added outputs. A stop finishes only when that thread leaves its loop.
 */
#include "platform/sck-sim/SckSim.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/sim/SimPlatform.h"

namespace ovra::scksim {

namespace {

using Clock = std::chrono::steady_clock;

// Guards gFaults and gLogHook only; the counters below are atomics and need no lock.
std::mutex gStateMutex;
Faults gFaults;
std::function<void(const std::string&)> gLogHook;

struct AtomicCounters {
    // Each counter is read and written on its own, so counters() gives values that may come from
    // slightly different moments.
    std::atomic<int> contentRequests{0}, streamsAlive{0}, deliveryThreadsAlive{0}, startRequests{0}, stopRequests{0},
        configurationUpdates{0}, filterUpdates{0}, completionsRun{0}, picturesDelivered{0}, soundDelivered{0};
};
AtomicCounters gCounters;

// The completion thread: runs posted tasks in due-time order. Lives for the whole process (never destroyed, so a
// late completion can never meet a half-torn-down dispatcher at exit).
class Dispatcher {
public:
    // The worker thread is detached and runs run() for the life of the process, so the object must
    // never be destroyed; dispatcher() makes sure of that.
    Dispatcher() {
        std::thread([this] { run(); }).detach();
    }
    // Negative delays are clamped to zero. A multimap inserts equal keys after the existing ones,
    // so tasks due at the same instant run in posting order.
    void post(std::function<void()> task, int delayMs) {
        std::lock_guard lock(m_);
        tasks_.emplace(Clock::now() + std::chrono::milliseconds(std::max(0, delayMs)), std::move(task));
        cv_.notify_one();
    }

private:
    // Tasks run one at a time on this single thread, so a slow completion delays every later task,
    // including those of other streams.
    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            if (tasks_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto due = tasks_.begin()->first;
            if (Clock::now() < due) {
                // A post with an earlier due time wakes this wait through notify_one, and the loop
                // then re-reads the earliest entry.
                cv_.wait_until(lock, due);
                continue;
            }
            auto task = std::move(tasks_.begin()->second);
            tasks_.erase(tasks_.begin());
            // The lock is released while the task runs, so a task can post further tasks without
            // deadlocking.
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    // Keyed by due time, so begin() is always the next task to run.
    std::multimap<Clock::time_point, std::function<void()>> tasks_;
};

Dispatcher& dispatcher() {
    // Deliberately leaked on the heap and created on first use; no static destructor ever runs for
    // it.
    static Dispatcher* d = new Dispatcher();
    return *d;
}

// Runs the completion on the dispatcher thread after delayMs. The counter is bumped even when the
// completion is empty.
void complete(Completion completion, std::optional<Error> error, int delayMs) {
    dispatcher().post(
        [c = std::move(completion), e = std::move(error)] {
            if (c) c(e);
            ++gCounters.completionsRun;
        },
        delayMs);
}

Error makeError(long code, const std::string& what) {
    // Every simulated error shares the same two fixed description strings; only the code and the
    // first message differ.
    return Error{code, what, "Try again.", "The simulated platform refused the request."};
}

// Rounds v up to a multiple of a; for example, v = 10 and a = 8 give 16. An alignment of 0 or 1
// leaves v as it is.
size_t roundUp(size_t v, size_t a) {
    if (a <= 1) return v;
    return (v + a - 1) / a * a;
}

std::shared_ptr<const ShareableDisplay> toShareable(const sim::Display& d) {
    auto s = std::make_shared<ShareableDisplay>();
    s->displayId = d.id;
    s->width = d.width;
    s->height = d.height;
    s->frame = Rect{double(d.x), double(d.y), double(d.width), double(d.height)};
    s->scale = d.scale;
    return s;
}

// A displayId of 0 means the first display. An unknown id also falls back to the first display's
// scale. With no displays the result is 1.0.
double scaleOfDisplay(const sim::Model& m, uint32_t displayId) {
    if (m.displays.empty()) return 1.0;
    const sim::Display* d = displayId ? m.findDisplay(displayId) : &m.displays.front();
    return d ? d->scale : m.displays.front().scale;
}

}  // namespace

// ---- Shareable content -------------------------------------------------------------------------------------------

void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly, ContentHandler handler) {
    ++gCounters.contentRequests;
    // Faults and the model are snapshotted once, so the whole request sees one consistent state,
    // even if setFaults runs meanwhile.
    Faults f = faults();
    auto model = sim::current();
    std::shared_ptr<ShareableContent> content;
    std::optional<Error> error;
    // On this fault, content stays null and the handler receives only the error.
    if (f.contentError) {
        error = makeError(-3801, "The user declined TCCs for application, window, display capture");
    } else {
        content = std::make_shared<ShareableContent>();
        // Maps pid to application so each window can link its owner. If two model applications
        // share a pid, both are listed, but windows link to the later one.
        std::map<int32_t, std::shared_ptr<const ShareableApplication>> apps;
        for (const auto& d : model->displays) content->displays.push_back(toShareable(d));
        for (const auto& a : model->applications) {
            auto s = std::make_shared<ShareableApplication>();
            s->applicationName = a.name;
            s->bundleIdentifier = a.bundleId;
            s->processId = a.pid;
            apps[a.pid] = s;
            content->applications.push_back(s);
        }
        for (const auto& w : model->windows) {
            // Negative layers count as desktop windows here.
            if (excludeDesktopWindows && w.layer < 0) continue;
            if (onScreenWindowsOnly && !w.onScreen) continue;
            auto s = std::make_shared<ShareableWindow>();
            s->windowId = w.id;
            s->title = w.title;
            s->frame = Rect{double(w.x), double(w.y), double(w.width), double(w.height)};
            auto it = apps.find(w.pid);
            // A window whose pid matches no application is still listed, with no owning
            // application.
            if (it != apps.end()) s->owningApplication = it->second;
            s->onScreen = w.onScreen;
            s->displayId = w.displayId;
            content->windows.push_back(s);
        }
    }
    // Content is built at call time, not at delivery time, so model changes during the delay are
    // not reflected.
    dispatcher().post(
        [h = std::move(handler), c = std::shared_ptr<const ShareableContent>(content), e = std::move(error)] {
            if (h) h(c, e);
            ++gCounters.completionsRun;
        },
        f.contentDelayMs);
}

// ---- Content filters ---------------------------------------------------------------------------------------------

ContentFilter::ContentFilter(Kind kind, DisplayRef display, AppList apps, WindowList windows,
                             std::shared_ptr<const ShareableWindow> window)
    : kind_(kind),
      display_(std::move(display)),
      apps_(std::move(apps)),
      windows_(std::move(windows)),
      window_(std::move(window)) {
    // The scale is fixed when the filter is built. For a window filter it comes from the model's
    // display at that moment. If there is neither a window nor a display, the default from the
    // declaration stays.
    if (window_)
        pointPixelScale_ = scaleOfDisplay(*sim::current(), window_->displayId);
    else if (display_)
        pointPixelScale_ = display_->scale;
}

// Each factory returns nullptr when its required display or window is null, and Stream::create
// then refuses the null filter.
std::shared_ptr<const ContentFilter> ContentFilter::displayExcludingApplications(DisplayRef display, AppList apps,
                                                                                 WindowList exceptingWindows) {
    if (!display) return nullptr;
    return std::make_shared<ContentFilter>(Kind::DisplayExcludingApplications, std::move(display), std::move(apps),
                                           std::move(exceptingWindows), nullptr);
}

std::shared_ptr<const ContentFilter> ContentFilter::displayIncludingApplications(DisplayRef display, AppList apps,
                                                                                 WindowList exceptingWindows) {
    if (!display) return nullptr;
    return std::make_shared<ContentFilter>(Kind::DisplayIncludingApplications, std::move(display), std::move(apps),
                                           std::move(exceptingWindows), nullptr);
}

std::shared_ptr<const ContentFilter> ContentFilter::displayExcludingWindows(DisplayRef display, WindowList windows) {
    if (!display) return nullptr;
    return std::make_shared<ContentFilter>(Kind::DisplayExcludingWindows, std::move(display), AppList{},
                                           std::move(windows), nullptr);
}

std::shared_ptr<const ContentFilter> ContentFilter::desktopIndependentWindow(
    std::shared_ptr<const ShareableWindow> window) {
    if (!window) return nullptr;
    return std::make_shared<ContentFilter>(Kind::Window, nullptr, AppList{}, WindowList{}, std::move(window));
}

// ---- Samples -----------------------------------------------------------------------------------------------------

PixelBuffer::PixelBuffer(uint32_t pixelFormat, size_t width, size_t height, std::vector<PlaneInfo> planes,
                         size_t dataSize, bool planar)
    : pixelFormat_(pixelFormat),
      width_(width),
      height_(height),
      planes_(std::move(planes)),
      dataSize_(dataSize),
      planar_(planar),
      data_(new uint8_t[dataSize ? dataSize : 1]()) {}

// Plane 0 holds luma (or BGRA pixels); the planar formats add plane 1 with interleaved Cb/Cr
// pairs. For example, kPixel420f at 1920x1080 with alignment 64 gives plane 0 at 1920 bytes per
// row and 2073600 bytes, and plane 1 at offset 2073600, 960x540, 1920 bytes per row, for 3110400
// bytes in total.
std::shared_ptr<PixelBuffer> PixelBuffer::make(uint32_t pixelFormat, size_t width, size_t height, size_t rowAlignment) {
    size_t lumaBytes = 1, chromaWidth = 0, chromaHeight = 0;
    bool planar = true;
    switch (pixelFormat) {
        case kPixel420f:
            // Odd sizes round up, so a 5-pixel-wide 4:2:0 image gets 3 chroma columns.
            chromaWidth = (width + 1) / 2;
            chromaHeight = (height + 1) / 2;
            break;
        case kPixel422f:
            chromaWidth = (width + 1) / 2;
            chromaHeight = height;
            break;
        case kPixel444f:
            chromaWidth = width;
            chromaHeight = height;
            break;
        case kPixelxf20:
            lumaBytes = 2;
            chromaWidth = (width + 1) / 2;
            chromaHeight = (height + 1) / 2;
            break;
        case kPixelxf22:
            lumaBytes = 2;
            chromaWidth = (width + 1) / 2;
            chromaHeight = height;
            break;
        case kPixelxf44:
            lumaBytes = 2;
            chromaWidth = width;
            chromaHeight = height;
            break;
        // Any unlisted format is treated as single-plane with 4 bytes per pixel.
        default:
            planar = false;
            lumaBytes = 4;
            break;
    }
    std::vector<PlaneInfo> planes;
    PlaneInfo p0{0, roundUp(width * lumaBytes, rowAlignment), width, height};
    planes.push_back(p0);
    size_t size = p0.bytesPerRow * p0.height;
    if (planar) {
        // The chroma row holds two components per column, each lumaBytes wide. The plane starts on
        // an aligned offset, which can leave a gap after plane 0.
        PlaneInfo p1{roundUp(size, rowAlignment), roundUp(chromaWidth * 2 * lumaBytes, rowAlignment), chromaWidth,
                     chromaHeight};
        planes.push_back(p1);
        size = p1.offset + p1.bytesPerRow * p1.height;
    }
    return std::make_shared<PixelBuffer>(pixelFormat, width, height, std::move(planes), size, planar);
}

// Locks only count; they never fail and never copy the data.
bool PixelBuffer::lockBaseAddress() {
    ++locks_;
    return true;
}

// Extra unlocks stop at zero instead of going negative.
void PixelBuffer::unlockBaseAddress() {
    if (locks_ > 0) --locks_;
}

// Reads return nullptr unless the buffer is locked, which mirrors the lock-before-read rule
// callers must follow.
const uint8_t* PixelBuffer::baseAddress() const { return locks_ > 0 ? data_.get() : nullptr; }

const uint8_t* PixelBuffer::baseAddressOfPlane(size_t p) const {
    return locks_ > 0 && p < planes_.size() ? data_.get() + planes_[p].offset : nullptr;
}

// An offset at or past the end returns nullptr with length 0; otherwise the length is the rest of
// the block.
const uint8_t* SampleBuffer::dataPointer(size_t offset, size_t* lengthAtOffset) const {
    if (offset >= blockBuffer.size()) {
        if (lengthAtOffset) *lengthAtOffset = 0;
        return nullptr;
    }
    if (lengthAtOffset) *lengthAtOffset = blockBuffer.size() - offset;
    return blockBuffer.data() + offset;
}

// ---- Synthetic content -------------------------------------------------------------------------------------------

namespace {

// 3x5 digits, one row per 3 bits.
const uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

bool isTenBit(uint32_t f) { return f == kPixelxf20 || f == kPixelxf22 || f == kPixelxf44; }

// Writes one luma sample (or BGRA pixel) of plane 0.
void putLuma(PixelBuffer& b, size_t x, size_t y, uint8_t v) {
    // Writes outside plane 0 are dropped, so a glyph can run off a small picture without harm.
    if (x >= b.width() || y >= b.heightOfPlane(0)) return;
    uint8_t* row = b.mutablePlane(0) + y * b.bytesPerRowOfPlane(0);
    // For BGRA, only B, G and R are set to the grey value; alpha keeps what paintPicture wrote.
    if (!b.isPlanar()) {
        row[x * 4 + 0] = v;
        row[x * 4 + 1] = v;
        row[x * 4 + 2] = v;
    } else if (isTenBit(b.pixelFormat())) {
        // Ten-bit formats keep the 8-bit value in the high byte of a 16-bit word in native byte
        // order.
        uint16_t w = uint16_t(v) << 8;
        std::memcpy(row + x * 2, &w, 2);
    } else {
        row[x] = v;
    }
}

}  // namespace

// Draws a moving ramp, a constant per-source chroma, the source id in large digits and an 8-sample
// binary stamp. Each element depends only on sourceId and frameNumber, so a reader can check which
// source and frame it got.
void paintPicture(PixelBuffer& b, uint32_t sourceId, uint32_t frameNumber) {
    const size_t w = b.width();
    const bool tenBit = isTenBit(b.pixelFormat());
    const size_t sampleBytes = !b.isPlanar() ? 4 : (tenBit ? 2 : 1);
    // A diagonal ramp that moves 4 samples a frame: row y is the base row shifted by y.
    std::vector<uint8_t> base((w + 256) * sampleBytes);
    // The base row is 256 samples longer than the image, so row y can start at offset y & 255 and
    // still have w samples. Values wrap modulo 256.
    for (size_t x = 0; x < w + 256; ++x) {
        uint8_t v = uint8_t(x + 4 * frameNumber);
        uint8_t* p = base.data() + x * sampleBytes;
        if (sampleBytes == 4) {
            p[0] = v;
            p[1] = uint8_t(255 - v);
            p[2] = uint8_t(sourceId * 53);
            p[3] = 255;
        } else if (sampleBytes == 2) {
            uint16_t word = uint16_t(v) << 8;
            std::memcpy(p, &word, 2);
        } else {
            p[0] = v;
        }
    }
    const size_t rows0 = b.heightOfPlane(0);
    const size_t bpr0 = b.bytesPerRowOfPlane(0);
    // Each row copies at most w samples, so row padding past the image width stays as allocated.
    for (size_t y = 0; y < rows0; ++y)
        std::memcpy(b.mutablePlane(0) + y * bpr0, base.data() + (y & 255) * sampleBytes,
                    std::min(bpr0, w * sampleBytes));
    if (b.isPlanar() && b.planeCount() >= 2) {
        // Chroma is the same at every position for a given source, with each value wrapping to 8
        // bits.
        const uint8_t cb = uint8_t(sourceId * 37 + 64), cr = uint8_t(sourceId * 91 + 32);
        const size_t cw = b.widthOfPlane(1), bpr1 = b.bytesPerRowOfPlane(1);
        std::vector<uint8_t> chroma(cw * 2 * (tenBit ? 2 : 1));
        for (size_t k = 0; k < cw; ++k) {
            if (tenBit) {
                uint16_t words[2] = {uint16_t(uint16_t(cb) << 8), uint16_t(uint16_t(cr) << 8)};
                std::memcpy(chroma.data() + k * 4, words, 4);
            } else {
                chroma[k * 2] = cb;
                chroma[k * 2 + 1] = cr;
            }
        }
        for (size_t y = 0; y < b.heightOfPlane(1); ++y)
            std::memcpy(b.mutablePlane(1) + y * bpr1, chroma.data(), std::min(bpr1, chroma.size()));
    }
    // The source id in digits, 6-pixel cells, from (16, 16).
    std::string digits = std::to_string(sourceId);
    // Digits sit 24 pixels apart: 3 cells of 6 pixels plus a 6-pixel gap, covering rows 16 to 45.
    // Set bits paint 235 and clear bits 16.
    for (size_t i = 0; i < digits.size(); ++i) {
        const uint8_t* glyph = kDigits[digits[i] - '0'];
        for (size_t gy = 0; gy < 5; ++gy)
            for (size_t gx = 0; gx < 3; ++gx) {
                uint8_t v = (glyph[gy] >> (2 - gx)) & 1 ? 235 : 16;
                for (size_t py = 0; py < 6; ++py)
                    for (size_t px = 0; px < 6; ++px) putLuma(b, 16 + i * 24 + gx * 6 + px, 16 + gy * 6 + py, v);
            }
    }
    // Machine-readable stamp.
    uint8_t stamp[8];
    // The stamp holds sourceId then frameNumber in native byte order, one byte per sample across
    // the first 8 samples of row 0.
    std::memcpy(stamp, &sourceId, 4);
    std::memcpy(stamp + 4, &frameNumber, 4);
    uint8_t* row0 = b.mutablePlane(0);
    for (size_t i = 0; i < 8 && i < w && rows0 > 0; ++i) {
        if (sampleBytes == 4) {
            row0[i * 4] = stamp[i];
        } else if (sampleBytes == 2) {
            // In ten-bit formats, stamp bytes are shifted by 6 rather than the 8 used for the ramp
            // and digits.
            uint16_t word = uint16_t(stamp[i]) << 6;
            std::memcpy(row0 + i * 2, &word, 2);
        } else {
            row0[i] = stamp[i];
        }
    }
}

// Sums the audioLevel of every model application the filter captures, skipping this process if
// asked. With no matching application the level is 0.
float capturedLevel(const ContentFilter& filter, bool excludeCurrentProcess) {
    auto model = sim::current();
    const int32_t own = currentProcessId();
    auto listed = [&](int32_t pid) {
        for (const auto& a : filter.applications())
            if (a && a->processId == pid) return true;
        return false;
    };
    float level = 0;
    for (const auto& app : model->applications) {
        if (excludeCurrentProcess && app.pid == own) continue;
        bool captured = false;
        switch (filter.kind()) {
            case ContentFilter::Kind::DisplayExcludingApplications: captured = !listed(app.pid); break;
            case ContentFilter::Kind::DisplayIncludingApplications: captured = listed(app.pid); break;
            // A window-excluding display filter captures every application's sound, whatever
            // windows it lists.
            case ContentFilter::Kind::DisplayExcludingWindows: captured = true; break;
            case ContentFilter::Kind::Window: {
                // For a window filter, the window is looked up anew on each pass; if it has
                // closed, no application is captured.
                const sim::Window* w = model->findWindow(filter.window()->windowId);
                captured = w && w->pid == app.pid;
                break;
            }
        }
        if (captured) level += app.audioLevel;
    }
    return level;
}

// ---- Streams -----------------------------------------------------------------------------------------------------

struct Stream::Core : std::enable_shared_from_this<Stream::Core> {
    // Points back to the Stream while it lives. The destructor sets it to null under the lock.
    Stream* owner = nullptr;
    // Guards every field below. The delivery thread releases it while building and delivering
    // samples.
    mutable std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<const ContentFilter> filter;
    StreamConfiguration config;
    std::shared_ptr<StreamDelegate> delegate;
    // Index 0 is the screen output and index 1 the audio output, matching the OutputType cast in
    // add and remove.
    std::shared_ptr<StreamOutput> outputs[2];
    bool running = false;
    bool stopRequested = false;
    bool shutDown = false;
    std::thread thread;
    std::thread::id threadId;
    // Set by stopCapture and run by the delivery thread through the dispatcher once its loop has
    // ended.
    Completion pendingStop;

    void deliver();
    std::optional<SampleBuffer> makePicture(const StreamConfiguration& cfg, const ContentFilter& f, uint32_t frame);
    SampleBuffer makeSound(const StreamConfiguration& cfg, const ContentFilter& f, uint64_t& phase);
};

// Returns nullptr for a null filter or when the fault says creation fails; in that case the stream
// counter is not touched.
std::shared_ptr<Stream> Stream::create(std::shared_ptr<const ContentFilter> filter, const StreamConfiguration& config,
                                       std::shared_ptr<StreamDelegate> delegate) {
    if (!filter || faults().streamCreateFails) return nullptr;
    std::shared_ptr<Stream> s(new Stream());
    s->core_ = std::make_shared<Core>();
    s->core_->owner = s.get();
    s->core_->filter = std::move(filter);
    s->core_->config = config;
    s->core_->delegate = std::move(delegate);
    ++gCounters.streamsAlive;
    return s;
}

// Sets both flags so the delivery loop exits and any later start fails. The thread is moved out
// under the lock and joined outside it, because the thread needs the lock to finish.
Stream::~Stream() {
    std::thread t;
    {
        std::lock_guard lock(core_->m);
        core_->stopRequested = true;
        core_->shutDown = true;
        core_->owner = nullptr;
        t = std::move(core_->thread);
        core_->cv.notify_all();
    }
    // When the last reference drops inside an output callback, the destructor runs on the delivery
    // thread itself, and joining it would deadlock.
    bool onDeliveryThread = t.joinable() && t.get_id() == std::this_thread::get_id();
    if (onDeliveryThread)
        t.detach();  // the outputs stay with the core until the thread has left the call it is in
    else if (t.joinable())
        t.join();
    // Off the delivery thread, outputs and the delegate are released now. Otherwise they stay in
    // the Core until it is freed.
    if (!onDeliveryThread) {
        // Outputs go with the stream, even while a late completion still holds the core.
        std::lock_guard lock(core_->m);
        core_->outputs[0].reset();
        core_->outputs[1].reset();
        core_->delegate.reset();
    }
    --gCounters.streamsAlive;
}

// Adding an output of a type that is already set replaces it. Bit i of refuseOutputMask refuses
// type i.
bool Stream::addStreamOutput(std::shared_ptr<StreamOutput> output, OutputType type, Error* error) {
    int i = static_cast<int>(type);
    if (!output || i < 0 || i > 1 || (faults().refuseOutputMask & (1u << i))) {
        if (error) *error = makeError(-3802, "The stream output could not be added");
        return false;
    }
    std::lock_guard lock(core_->m);
    core_->outputs[i] = std::move(output);
    core_->cv.notify_all();
    return true;
}

// Fails with an error when the slot is already empty.
bool Stream::removeStreamOutput(OutputType type, Error* error) {
    int i = static_cast<int>(type);
    std::lock_guard lock(core_->m);
    if (i < 0 || i > 1 || !core_->outputs[i]) {
        if (error) *error = makeError(-3803, "The stream output was not added");
        return false;
    }
    core_->outputs[i].reset();
    core_->cv.notify_all();
    return true;
}

// All checks and the thread start happen later on the dispatcher; startCapture itself never fails
// synchronously.
void Stream::startCapture(Completion completion) {
    ++gCounters.startRequests;
    Faults f = faults();
    dispatcher().post(
        [core = core_, c = std::move(completion), f]() mutable {
            std::optional<Error> error;
            std::thread previous;
            {
                std::lock_guard lock(core->m);
                if (f.startError)
                    error = makeError(-3805, "Failed to start the stream");
                else if (core->running || core->shutDown)
                    error = makeError(-3808, "The stream is already capturing");
                else
                    previous = std::move(core->thread);
            }
            if (!error) {
                // This join happens without the lock because the exiting thread may still need it
                // to clear running and take pendingStop.
                if (previous.joinable()) previous.join();  // a stopped delivery thread, already on its way out
                std::lock_guard lock(core->m);
                // Checked again because the lock was released during the join and the Stream may
                // have been destroyed in that time.
                if (core->shutDown) {
                    error = makeError(-3808, "The stream is gone");
                } else {
                    core->running = true;
                    core->stopRequested = false;
                    ++gCounters.deliveryThreadsAlive;
                    // The thread captures the Core by shared pointer, so the Core lives as long as
                    // the thread does.
                    core->thread = std::thread([core] { core->deliver(); });
                }
            }
            if (c) c(error);
            ++gCounters.completionsRun;
        },
        f.completionDelayMs);
}

// On success the completion is not run here; it waits for the delivery thread to leave its loop.
void Stream::stopCapture(Completion completion) {
    ++gCounters.stopRequests;
    Faults f = faults();
    dispatcher().post(
        [core = core_, c = std::move(completion), f]() mutable {
            std::unique_lock lock(core->m);
            // A stream that is not running fails right away with the same code whether or not the
            // fault is set; only the message differs.
            if (f.stopError || !core->running) {
                lock.unlock();
                if (c) c(makeError(-3808, f.stopError ? "Failed to stop the stream" : "The stream is not capturing"));
                ++gCounters.completionsRun;
                return;
            }
            // The delivery thread completes the stop once it has made its last call.
            core->stopRequested = true;
            // A later stop before the thread exits replaces this stored completion.
            core->pendingStop = std::move(c);
            core->cv.notify_all();
        },
        f.completionDelayMs);
}

// The new configuration is used from the next delivery iteration; notify_all wakes the thread so
// it recomputes its due times.
void Stream::updateConfiguration(const StreamConfiguration& config, Completion completion) {
    ++gCounters.configurationUpdates;
    Faults f = faults();
    dispatcher().post(
        [core = core_, config, c = std::move(completion), f] {
            std::optional<Error> error;
            if (f.configurationUpdateError) {
                error = makeError(-3810, "The stream configuration could not be updated");
            } else {
                std::lock_guard lock(core->m);
                core->config = config;
                core->cv.notify_all();
            }
            if (c) c(error);
            ++gCounters.completionsRun;
        },
        f.completionDelayMs);
}

// A null filter is refused here with the same error as the fault, and the previous filter stays.
void Stream::updateContentFilter(std::shared_ptr<const ContentFilter> filter, Completion completion) {
    ++gCounters.filterUpdates;
    Faults f = faults();
    dispatcher().post(
        [core = core_, filter = std::move(filter), c = std::move(completion), f] {
            std::optional<Error> error;
            if (f.filterUpdateError || !filter) {
                error = makeError(-3811, "The content filter could not be updated");
            } else {
                std::lock_guard lock(core->m);
                core->filter = filter;
                core->cv.notify_all();
            }
            if (c) c(error);
            ++gCounters.completionsRun;
        },
        f.completionDelayMs);
}

StreamConfiguration Stream::configuration() const {
    std::lock_guard lock(core_->m);
    return core_->config;
}

std::shared_ptr<const ContentFilter> Stream::contentFilter() const {
    std::lock_guard lock(core_->m);
    return core_->filter;
}

bool Stream::isRunning() const {
    std::lock_guard lock(core_->m);
    return core_->running;
}

// Returns nullopt when the window or display is gone or the stall fault applies. The caller then
// delivers nothing and does not advance the frame number.
std::optional<SampleBuffer> Stream::Core::makePicture(const StreamConfiguration& cfg, const ContentFilter& f,
                                                      uint32_t frame) {
    auto model = sim::current();
    Faults fl = faults();
    uint32_t sourceId = 0;
    Rect screenRect;
    if (f.kind() == ContentFilter::Kind::Window) {
        const sim::Window* w = model->findWindow(f.window()->windowId);
        if (!w) return std::nullopt;  // the window closed: nothing left to show
        sourceId = w->id;
        screenRect = Rect{double(w->x), double(w->y), double(w->width), double(w->height)};
    } else {
        const sim::Display* d = model->findDisplay(f.display()->displayId);
        if (!d) return std::nullopt;  // the display went away
        sourceId = d->id;
        screenRect = Rect{double(d->x), double(d->y), double(d->width), double(d->height)};
    }
    // With stallAfterFrames set to 3, for example, frames 0, 1 and 2 are delivered and nothing
    // after.
    if (fl.stallAfterFrames >= 0 && frame >= uint32_t(fl.stallAfterFrames)) return std::nullopt;

    // Non-positive sizes fall back to 1920x1080.
    size_t width = cfg.width > 0 ? size_t(cfg.width) : 1920, height = cfg.height > 0 ? size_t(cfg.height) : 1080;
    auto pixels = PixelBuffer::make(cfg.pixelFormat, width, height, std::max<size_t>(1, fl.rowAlignment));
    paintPicture(*pixels, sourceId, frame);
    // These faults rebuild the buffer with changed plane records: each plane offset is recovered
    // as its pointer minus the data start.
    if (fl.shortPixelBuffer || fl.extraPlanes) {
        std::vector<PlaneInfo> planes;
        for (size_t p = 0; p < std::max<size_t>(1, pixels->planeCount()); ++p)
            planes.push_back({size_t(pixels->mutablePlane(p) - pixels->mutableData()), pixels->bytesPerRowOfPlane(p),
                              pixels->widthOfPlane(p), pixels->heightOfPlane(p)});
        size_t size = pixels->dataSize();
        // Drops the last row of the last plane and shrinks the data size by one row.
        if (fl.shortPixelBuffer && planes.back().height > 0) {
            planes.back().height -= 1;
            size -= planes.back().bytesPerRow;
        }
        bool planar = pixels->isPlanar();
        if (planar)
            for (size_t i = 0; i < fl.extraPlanes; ++i) planes.push_back({size, 0, 0, 0});
        auto shaped = std::make_shared<PixelBuffer>(cfg.pixelFormat, width, height, planes, size, planar);
        std::memcpy(shaped->mutableData(), pixels->mutableData(), size);
        pixels = shaped;
    }

    SampleBuffer s;
    s.isValid = !fl.invalidSamples;
    s.imageBuffer = pixels;
    if (!fl.noFrameInfo) {
        FrameInfo info;
        info.hasContentRect = info.hasContentScale = info.hasScreenRect = true;
        // The content rect always starts at the origin with the source's size; only the screen
        // rect carries its position.
        info.contentRect = Rect{0, 0, screenRect.width, screenRect.height};
        info.contentScale = fl.zeroContentScale ? 0.0 : 1.0;
        info.screenRect = screenRect;
        s.attachments.push_back(info);
    }
    namespace c = colorimetry;
    // Only YCbCr formats get a matrix. Any colour space other than the two P3 names is tagged sRGB
    // transfer with 709 primaries.
    if (cfg.pixelFormat != kPixelBGRA) s.extensions.yCbCrMatrix = cfg.colorMatrix;
    if (cfg.colorSpaceName == kColorSpaceP3PQ) {
        s.extensions.transferFunction = c::kTransferPQ;
        s.extensions.colorPrimaries = c::kPrimariesP3D65;
    } else if (cfg.colorSpaceName == kColorSpaceP3HLG) {
        s.extensions.transferFunction = c::kTransferHLG;
        s.extensions.colorPrimaries = c::kPrimariesP3D65;
    } else {
        s.extensions.transferFunction = c::kTransferSRGB;
        s.extensions.colorPrimaries = c::kPrimaries709;
    }
    return s;
}

// Builds one 1024-frame buffer of 32-bit floats with one channel after another rather than
// interleaved, so bytesPerFrame is the 4 bytes of a single channel's sample.
SampleBuffer Stream::Core::makeSound(const StreamConfiguration& cfg, const ContentFilter& f, uint64_t& phase) {
    constexpr size_t kFrames = 1024;
    // Channel counts are clamped to 1 to 8; for example, 0 gives 1 channel.
    const uint32_t channels = uint32_t(std::clamp(cfg.channelCount, 1, 8));
    const float level = capturedLevel(f, cfg.excludesCurrentProcessAudio);
    SampleBuffer s;
    s.isValid = !faults().invalidSamples;
    AudioStreamDescription d;
    d.sampleRate = cfg.sampleRate > 0 ? cfg.sampleRate : 48000;
    d.channelsPerFrame = channels;
    d.bytesPerFrame = 4;
    s.audioFormat = d;
    s.blockBuffer.resize(kFrames * channels * 4);
    auto* out = reinterpret_cast<float*>(s.blockBuffer.data());
    // A square wave of the captured level, 64 samples a half period, channel after channel.
    for (size_t i = 0; i < kFrames; ++i) {
        // Samples count from the running phase, so the wave continues across buffers. With phase
        // 960 and i = 100, (1060 / 64) is 16, which is even, so the sample is +level.
        float v = ((phase + i) / 64) % 2 ? -level : level;
        for (uint32_t c = 0; c < channels; ++c) out[c * kFrames + i] = v;
    }
    // The phase persists in deliver() for the life of one delivery thread, so each start begins
    // again at 0.
    phase += kFrames;
    return s;
}

// The shared pointer to itself keeps the Core alive while this loop runs, even after the Stream
// has gone.
void Stream::Core::deliver() {
    auto self = shared_from_this();
    auto nextPicture = Clock::now();
    auto nextSound = Clock::now();
    uint32_t frame = 0;
    uint64_t phase = 0;
    std::unique_lock lock(m);
    while (!stopRequested) {
        // Configuration and outputs are read anew on each iteration, so updates and output changes
        // take effect without a restart.
        const StreamConfiguration cfg = config;
        const bool wantPicture = outputs[0] != nullptr;
        const bool wantSound = outputs[1] != nullptr && cfg.capturesAudio;
        // For example, a minimum interval of 1/30 gives 33333333 ns. A zero or negative value or
        // timescale gives 60 frames a second.
        auto pictureInterval = std::chrono::nanoseconds(
            cfg.minimumFrameInterval.timescale > 0 && cfg.minimumFrameInterval.value > 0
                ? cfg.minimumFrameInterval.value * 1000000000LL / cfg.minimumFrameInterval.timescale
                : 1000000000LL / 60);
        // Each sound buffer is 1024 frames long, so at 48000 Hz a buffer is due about every 21.3
        // ms.
        auto soundInterval = std::chrono::nanoseconds(1024LL * 1000000000LL /
                                                      (cfg.sampleRate > 0 ? cfg.sampleRate : 48000));
        // The wait is capped at 100 ms, so the loop re-checks its state even when no notify
        // arrives.
        auto due = Clock::now() + std::chrono::milliseconds(100);
        if (wantPicture) due = std::min(due, nextPicture);
        if (wantSound) due = std::min(due, nextSound);
        if (Clock::now() < due) {
            cv.wait_until(lock, due);
            // Any wakeup, including spurious ones, just recomputes the due time.
            continue;  // woken early or on time: look at the state again
        }
        auto now = Clock::now();
        std::shared_ptr<const ContentFilter> f = filter;
        // When both are due, the picture goes first; the sound is handled on the next pass.
        if (wantPicture && now >= nextPicture) {
            // The output is copied before unlocking so that a concurrent remove cannot free it
            // during the call.
            auto output = outputs[0];
            // The lock is released so Stream methods called from the callback do not block on it.
            lock.unlock();
            auto sample = makePicture(cfg, *f, frame);
            if (sample) {
                ++frame;
                output->didOutputSampleBuffer(*owner, *sample, OutputType::Screen);
                ++gCounters.picturesDelivered;
            }
            lock.lock();
            nextPicture += pictureInterval;
            // After falling more than one interval behind, the schedule restarts from now instead
            // of firing a burst of catch-up frames.
            if (nextPicture < Clock::now() - pictureInterval) nextPicture = Clock::now() + pictureInterval;
        } else if (wantSound && now >= nextSound) {
            auto output = outputs[1];
            lock.unlock();
            auto sample = makeSound(cfg, *f, phase);
            output->didOutputSampleBuffer(*owner, sample, OutputType::Audio);
            ++gCounters.soundDelivered;
            lock.lock();
            nextSound += soundInterval;
            if (nextSound < Clock::now() - soundInterval) nextSound = Clock::now() + soundInterval;
        }
    }
    // Cleared under the lock, so a start that saw running true can succeed once this thread has
    // finished.
    running = false;
    Completion c = std::move(pendingStop);
    pendingStop = nullptr;
    lock.unlock();
    --gCounters.deliveryThreadsAlive;
    // The stop completion is posted to the dispatcher with no delay rather than run here, so it
    // runs off the delivery thread.
    if (c) complete(std::move(c), std::nullopt, 0);
}

// ---- Platform services -------------------------------------------------------------------------------------------

uint32_t mainDisplayId() {
    // Returns 0 when the model has no displays; otherwise the first display counts as the main
    // one.
    auto m = sim::current();
    return m->displays.empty() ? 0 : m->displays.front().id;
}

// atoi parses only the leading integer, so "14.2" gives 14, and a non-numeric string gives 0.
int osMajorVersion() { return std::atoi(sim::current()->osProductVersion.c_str()); }

int32_t currentProcessId() {
    auto m = sim::current();
    // A non-zero ownPid in the model overrides the real process id.
    return m->ownPid ? m->ownPid : int32_t(getpid());
}

std::vector<Screen> screens() {
    std::vector<Screen> out;
    for (const auto& d : sim::current()->displays)
        out.push_back(Screen{d.id, d.name, double(d.width), double(d.height), d.hdr ? 2.0 : 1.0});
    return out;
}

// The hook is copied under the lock and called outside it, so a hook may call setSystemLogHook
// without deadlocking. Each line goes to stderr before it reaches the hook.
void systemLog(const std::string& line) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(gStateMutex);
        hook = gLogHook;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    if (hook) hook(line);
}

void setSystemLogHook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(gStateMutex);
    gLogHook = std::move(hook);
}

// Returns a copy, so callers act on one fixed snapshot even if setFaults runs meanwhile.
Faults faults() {
    std::lock_guard lock(gStateMutex);
    return gFaults;
}

void setFaults(const Faults& f) {
    std::lock_guard lock(gStateMutex);
    gFaults = f;
}

void resetFaults() { setFaults(Faults{}); }

// Each atomic is loaded separately, so the totals can be mutually inconsistent while streams are
// running.
Counters counters() {
    Counters c;
    c.contentRequests = gCounters.contentRequests;
    c.streamsAlive = gCounters.streamsAlive;
    c.deliveryThreadsAlive = gCounters.deliveryThreadsAlive;
    c.startRequests = gCounters.startRequests;
    c.stopRequests = gCounters.stopRequests;
    c.configurationUpdates = gCounters.configurationUpdates;
    c.filterUpdates = gCounters.filterUpdates;
    c.completionsRun = gCounters.completionsRun;
    c.picturesDelivered = gCounters.picturesDelivered;
    c.soundDelivered = gCounters.soundDelivered;
    return c;
}

}  // namespace ovra::scksim
