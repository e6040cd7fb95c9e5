// The project's NDI runtime double: the runtime's calls over the senders of the simulated platform model.
//
// A sender is on the "network" from appearAfterMs after it entered the model (or after this library was loaded,
// for the senders already there) until disappearAfterMs. A receiver sees the sender's frames fall due at the
// sender's configured rates, counted from the sender's start (audio frames, when a test asks, a few frames earlier);
// capture hands out the oldest frame due, keeps at most a few frames queued (older ones are counted as dropped, as a
// real receiver that is read too slowly) and otherwise waits up to its time-out for the next one. Frames carry a
// moving test picture and sine tones.
#include "platform/ndi-runtime/NdiRuntimeDouble.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ndi-interface/ndiruntime.h"
#include "platform/sim/SimPlatform.h"

// Gives the exported entry points unmangled C names and default visibility, so lookups by the
// symbol names in ndiruntime.h find them whatever default visibility the build uses.
#define QEL_NDI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;
using ovra::sim::NdiSender;

// The most frames of each kind a receiver holds; when more have fallen due, takeDue skips the
// oldest and counts them as dropped.
constexpr int64_t kVideoQueueDepth = 4;
constexpr int64_t kAudioQueueDepth = 16;
// Longest sleep in a capture or finder wait, so senders appearing or leaving the model are noticed
// within about this time even when no frame is due.
constexpr auto kPollStep = std::chrono::milliseconds(10);

// Process-wide state behind every call. The mutex guards the plain fields; the atomics are also
// changed outside it, from frame creation, freeing and qelndi_double_audio_ahead.
struct Global {
    std::mutex mutex;
    // Successful initialize calls minus destroys, never below zero; finders and receivers are only
    // created while it is above zero.
    int initializeCount = 0;
    bool failInitialize = false;
    int finders = 0;
    int receivers = 0;
    // Unlike `receivers`, this only ever grows.
    int receiversCreated = 0;
    const void* lastReceiver = nullptr;  // the receiver that g.last describes, while it lives
    std::atomic<int64_t> audioAhead{0};  // frames each receiver gets before they fall due
    // Frames handed out by capture and not yet freed.
    std::atomic<int> videoOut{0};
    std::atomic<int> audioOut{0};
    // Settings of the most recently created receiver, copied out by qelndi_double_state.
    QelNdiDoubleState last{};
    // When each sender (by name and address) was first seen in the model.
    std::shared_ptr<const ovra::sim::Model> seenModel;
    // Keyed by senderKey; entries are never removed, so a sender that leaves and comes back keeps
    // its first time.
    std::map<std::string, Clock::time_point> firstSeen;
    // Set when global() first builds the Global.
    Clock::time_point loadTime = Clock::now();
};

// A function-local static, built once on first call even when several threads call at once.
Global& global() {
    static Global g;
    return g;
}

// Name and address joined by a newline, so two senders sharing a name but not an address get
// separate entries: name "A" with address "B" gives "A\nB".
std::string senderKey(const NdiSender& s) { return s.name + '\n' + s.url; }

struct SenderView {
    NdiSender sender;
    Clock::time_point start;  // when it went on the network
};

// The senders on the network now, in the model's order.
std::vector<SenderView> visibleSenders() {
    std::shared_ptr<const ovra::sim::Model> model;
    // ovra::sim::current() can throw when the model cannot be read.
    try {
        model = ovra::sim::current();
    } catch (const std::exception&) {
        return {};  // a model file that cannot be read: nobody on the network
    }
    Global& g = global();
    const auto now = Clock::now();
    std::vector<SenderView> out;
    std::lock_guard lock(g.mutex);
    // A different model object means the model was reloaded: senders not seen before are stamped
    // now, except in the first model, where they count from loadTime. try_emplace keeps the
    // earlier time of senders already known, so their schedules survive reloads.
    if (model != g.seenModel) {
        const auto since = g.seenModel ? now : g.loadTime;
        for (const auto& s : model->ndiSenders) g.firstSeen.try_emplace(senderKey(s), since);
        g.seenModel = model;
    }
    for (const auto& s : model->ndiSenders) {
        // Every sender of this model got an entry above, so this finds an existing time.
        const auto seen = g.firstSeen[senderKey(s)];
        // Negative delays count as zero. Seen at T with appearAfterMs 500, the sender is on the
        // network from T + 500 ms, and that start is the origin of its frame times.
        const auto start = seen + std::chrono::milliseconds(std::max(0, s.appearAfterMs));
        if (now < start) continue;
        // The end is counted from when the sender was seen, not from its start; a negative value
        // keeps it forever. With 500 and 2000 it is visible from 0.5 s to 2 s after being seen.
        if (s.disappearAfterMs >= 0 && now >= seen + std::chrono::milliseconds(s.disappearAfterMs)) continue;
        out.push_back({s, start});
    }
    return out;
}

// ---- finder -------------------------------------------------------------------------------------------------

using SourceList = std::vector<std::pair<std::string, std::string>>;

// Plain name and address pairs, so lists from two polls compare by value.
SourceList visibleSourceList() {
    SourceList list;
    for (const auto& v : visibleSenders()) list.emplace_back(v.sender.name, v.sender.url);
    return list;
}

// `array` points into the strings of `held`, so `held` is only replaced together with rebuilding
// `array`.
struct Finder {
    SourceList reported;  // the list as the caller last saw it
    SourceList held;      // storage behind `array`
    std::vector<NDIlib_source_t> array;
};

// ---- frames -------------------------------------------------------------------------------------------------

struct Rgb {
    uint8_t r, g, b;
};
// Eight limited-range bars (16 and 235): white, yellow, cyan, green, magenta, red, blue, black.
constexpr Rgb kBars[] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                         {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};

struct Yuv {
    uint8_t y, u, v;
};
// Example: white (235,235,235) gives Y 235 with U and V at 128, since B−Y and R−Y are zero; red
// (235,16,16) gives Y 63, U 102, V 240.
Yuv toYuv(Rgb c) {  // BT.709, limited range in, limited range out
    const double r = c.r, g = c.g, b = c.b;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double u = (b - y) / 1.8556 * 224.0 / 219.0 + 128.0;
    const double v = (r - y) / 1.5748 * 224.0 / 219.0 + 128.0;
    // Rounds to the nearest integer before clamping into the byte range.
    auto clamp = [](double x) { return static_cast<uint8_t>(std::clamp(std::lround(x), 0L, 255L)); };
    return {clamp(y), clamp(u), clamp(v)};
}

// The eight codes that putPixel, layoutOf and deliveredFourcc know.
bool isKnownFourcc(uint32_t f) {
    switch (f) {
        case NDIlib_FourCC_video_type_UYVY:
        case NDIlib_FourCC_video_type_UYVA:
        case NDIlib_FourCC_video_type_P216:
        case NDIlib_FourCC_video_type_PA16:
        case NDIlib_FourCC_video_type_BGRA:
        case NDIlib_FourCC_video_type_BGRX:
        case NDIlib_FourCC_video_type_RGBA:
        case NDIlib_FourCC_video_type_RGBX: return true;
        default: return false;
    }
}

// Uses the first four characters and pads with spaces: "P2" becomes 'P','2',' ',' '.
uint32_t fourccOf(const std::string& text) {
    char c[4] = {' ', ' ', ' ', ' '};
    for (size_t i = 0; i < 4 && i < text.size(); ++i) c[i] = text[i];
    return QEL_NDI_FOURCC(c[0], c[1], c[2], c[3]);
}

// What a receiver asking for `colorFormat` gets from a sender sending `sent`.
uint32_t deliveredFourcc(uint32_t sent, int colorFormat) {
    // A known code is converted by whether it has alpha and whether it is 16-bit: PA16 asked as
    // best stays PA16, as fastest becomes UYVA, as UYVY_BGRA becomes BGRA; BGRX asked as UYVY_BGRA
    // becomes UYVY.
    if (!isKnownFourcc(sent)) return sent;  // passed through as it is
    const bool alpha = sent == NDIlib_FourCC_video_type_UYVA || sent == NDIlib_FourCC_video_type_PA16 ||
                       sent == NDIlib_FourCC_video_type_BGRA || sent == NDIlib_FourCC_video_type_RGBA;
    const bool deep = sent == NDIlib_FourCC_video_type_P216 || sent == NDIlib_FourCC_video_type_PA16;
    switch (colorFormat) {
        case NDIlib_recv_color_format_BGRX_BGRA:
            return alpha ? NDIlib_FourCC_video_type_BGRA : NDIlib_FourCC_video_type_BGRX;
        case NDIlib_recv_color_format_UYVY_BGRA:
            return alpha ? NDIlib_FourCC_video_type_BGRA : NDIlib_FourCC_video_type_UYVY;
        case NDIlib_recv_color_format_RGBX_RGBA:
            return alpha ? NDIlib_FourCC_video_type_RGBA : NDIlib_FourCC_video_type_RGBX;
        case NDIlib_recv_color_format_UYVY_RGBA:
            return alpha ? NDIlib_FourCC_video_type_RGBA : NDIlib_FourCC_video_type_UYVY;
        case NDIlib_recv_color_format_best:
            if (deep) return alpha ? NDIlib_FourCC_video_type_PA16 : NDIlib_FourCC_video_type_P216;
            [[fallthrough]];
        // fastest and any other value fall here, as does best for an 8-bit sender.
        default: return alpha ? NDIlib_FourCC_video_type_UYVA : NDIlib_FourCC_video_type_UYVY;
    }
}

struct Layout {
    int stride = 0;
    size_t size = 0;
};

// `stride` is the row length of the first plane, `size` the whole block. For 1920x1080 UYVA:
// stride 3840, size 4147200 for the packed plane plus 2073600 for the alpha plane, 6220800 bytes.
Layout layoutOf(uint32_t f, int w, int h) {
    switch (f) {
        case NDIlib_FourCC_video_type_UYVA: return {w * 2, size_t(w) * 2 * h + size_t(w) * h};
        case NDIlib_FourCC_video_type_P216: return {w * 2, size_t(w) * 2 * h * 2};
        case NDIlib_FourCC_video_type_PA16: return {w * 2, size_t(w) * 2 * h * 3};
        case NDIlib_FourCC_video_type_BGRA:
        case NDIlib_FourCC_video_type_BGRX:
        case NDIlib_FourCC_video_type_RGBA:
        case NDIlib_FourCC_video_type_RGBX: return {w * 4, size_t(w) * 4 * h};
        default:  // UYVY and anything unknown: one packed 4:2:2 plane
            return {w * 2, size_t(w) * 2 * h};
    }
}

// Start and row length of each plane (see ndiruntime.h).
std::vector<std::pair<size_t, size_t>> planesOf(uint32_t f, int w, int h, int stride) {
    const size_t plane = size_t(stride) * h;
    switch (f) {
        case NDIlib_FourCC_video_type_UYVA: return {{0, stride}, {plane, w}};
        case NDIlib_FourCC_video_type_P216: return {{0, stride}, {plane, stride}};
        case NDIlib_FourCC_video_type_PA16: return {{0, stride}, {plane, stride}, {2 * plane, stride}};
        default: return {{0, stride}};
    }
}

// Writes one pixel into every plane of the format. In 4:2:2 formats pixels x and x+1 (x even)
// share one chroma pair, so whichever of the two is written last sets it; drawing left to right
// leaves the odd pixel's colour.
void putPixel(uint8_t* data, uint32_t f, int w, int h, int stride, int x, int y, Rgb c) {
    uint8_t* row = data + size_t(y) * stride;
    switch (f) {
        case NDIlib_FourCC_video_type_BGRA:
        case NDIlib_FourCC_video_type_BGRX:
            row[x * 4] = c.b, row[x * 4 + 1] = c.g, row[x * 4 + 2] = c.r, row[x * 4 + 3] = 255;
            return;
        case NDIlib_FourCC_video_type_RGBA:
        case NDIlib_FourCC_video_type_RGBX:
            row[x * 4] = c.r, row[x * 4 + 1] = c.g, row[x * 4 + 2] = c.b, row[x * 4 + 3] = 255;
            return;
        case NDIlib_FourCC_video_type_P216:
        case NDIlib_FourCC_video_type_PA16: {
            const Yuv v = toYuv(c);
            auto* luma = reinterpret_cast<uint16_t*>(row);
            auto* chroma = reinterpret_cast<uint16_t*>(data + size_t(h) * stride + size_t(y) * stride);
            // 8-bit values move into the top byte of 16: Y 235 becomes 0xEB00.
            luma[x] = uint16_t(v.y << 8);
            chroma[x & ~1] = uint16_t(v.u << 8);
            chroma[(x & ~1) + 1] = uint16_t(v.v << 8);
            if (f == NDIlib_FourCC_video_type_PA16)
                reinterpret_cast<uint16_t*>(data + size_t(h) * stride * 2 + size_t(y) * stride)[x] = 0xffff;
            return;
        }
        default: {
            const Yuv v = toYuv(c);
            // A pair's bytes are U, Y0, V, Y1: x*2+1 lands on Y0 for even x and Y1 for odd x.
            row[(x & ~1) * 2] = v.u;
            row[x * 2 + 1] = v.y;
            row[(x & ~1) * 2 + 2] = v.v;
            if (f == NDIlib_FourCC_video_type_UYVA) data[size_t(h) * stride + size_t(y) * w + x] = 255;
            return;
        }
    }
}

// ---- receiver -----------------------------------------------------------------------------------------------

struct Receiver {
    // Guards the receiver's fields. No code path holds it together with the global mutex:
    // findSender and noteAudioWait take and release one before the other.
    std::mutex mutex;
    // `name` and `url` pick the sender to follow; `receiverName` is only recorded.
    std::string name, url, receiverName;
    int colorFormat = NDIlib_recv_color_format_fastest;
    int bandwidth = NDIlib_recv_bandwidth_highest;
    // Video: frame indices since the sender's start
    std::optional<Clock::time_point> videoSenderStart;
    // `nextVideo` is the next index to hand out; `firstVideo` is the index of the first one, the
    // origin for switchAfterFrames.
    int64_t nextVideo = 0, firstVideo = 0;
    // Audio
    std::optional<Clock::time_point> audioSenderStart;
    int64_t nextAudio = 0, firstAudio = 0;
    NDIlib_recv_performance_t total{}, dropped{};
    // The test picture of the last format, copied into every frame
    uint32_t baseFourcc = 0;
    int baseW = 0, baseH = 0;
    std::vector<uint8_t> base;
};

// Prefers the sender with both name and address; otherwise the last visible one with the name, in
// model order. Empty when none is visible.
std::optional<SenderView> findSender(const Receiver& r) {
    std::optional<SenderView> byName;
    for (auto& v : visibleSenders()) {
        if (v.sender.name != r.name) continue;
        if (v.sender.url == r.url) return v;
        byName = v;
    }
    return byName;
}

// Audio-only bandwidth hides video even when the sender has a picture.
bool hasVideo(const NdiSender& s, const Receiver& r) {
    return s.xres > 0 && s.yres > 0 && r.bandwidth != NDIlib_recv_bandwidth_audio_only;
}
bool hasAudio(const NdiSender& s) { return s.channels > 0; }

// When each frame of one kind falls due, counted in frames since the sender's start: one period (ns as the
// fraction num/den) up to the frame that switches format, another after it. A zero rate is sent as it is but paced
// at a common rate.
struct Timeline {
    // The period in ns is num/den: 30000/1001 fps gives num 1001e9 and den 30000, about 33366667
    // ns per frame.
    int64_t num = 1, den = 1;
    int64_t switchAt = -1;  // first frame index of the second format (< 0: none)
    int64_t num2 = 1, den2 = 1;

    // Integer division floors, so frame k counts as due from timeNs(k) on: at 100 ms the example
    // rate gives 100e6*30000/1001e9 = 2.997, so index 2.
    int64_t dueIndex(int64_t ns) const {  // the latest frame due at `ns`
        if (switchAt < 0 || ns < timeNs(switchAt)) return ns * den / num;
        return switchAt + (ns - timeNs(switchAt)) * den2 / num2;
    }
    // Index switchAt still uses the first period, which matches dueIndex's switch point.
    int64_t timeNs(int64_t index) const {
        if (switchAt < 0 || index <= switchAt) return index * num / den;
        return switchAt * num / den + (index - switchAt) * num2 / den2;
    }
};

// Only audio sets a switch point; a video size switch keeps this pacing. An invalid rate is paced
// at 30000/1001 while the frame still carries the sender's own N/D.
Timeline videoTimeline(const NdiSender& s) {
    const bool ok = s.frameRateN > 0 && s.frameRateD > 0;
    Timeline t;
    t.num = (ok ? s.frameRateD : 1001) * int64_t(1000000000);
    t.den = ok ? s.frameRateN : 30000;
    return t;
}

struct AudioFormat {
    int rate, channels, samples;
};

// Switch values replace the base ones only when positive, so a sender can switch just its channel
// count.
AudioFormat audioFormat(const NdiSender& s, bool switched) {
    AudioFormat f{s.sampleRate, s.channels, s.samplesPerFrame};
    if (switched) {
        if (s.switchSampleRate > 0) f.rate = s.switchSampleRate;
        if (s.switchChannels > 0) f.channels = s.switchChannels;
        if (s.switchSamplesPerFrame > 0) f.samples = s.switchSamplesPerFrame;
    }
    return f;
}

// Zero samples or rate pace as 1600 samples at 48000 Hz, about 33.3 ms; a valid 1600 at 48000
// gives num 1.6e12, den 48000.
void audioPeriod(const AudioFormat& f, int64_t& num, int64_t& den) {
    num = int64_t(f.samples > 0 ? f.samples : 1600) * 1000000000;
    den = f.rate > 0 ? f.rate : 48000;
}

// Audio switches `switchAfterFrames` frames after the receiver's first one.
Timeline audioTimeline(const NdiSender& s, const Receiver& r) {
    Timeline t;
    audioPeriod(audioFormat(s, false), t.num, t.den);
    if (s.switchAfterFrames >= 0 && r.audioSenderStart) {
        t.switchAt = r.firstAudio + s.switchAfterFrames;
        audioPeriod(audioFormat(s, true), t.num2, t.den2);
    }
    return t;
}

// Negative when `to` is before `from`.
int64_t elapsedNs(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// Wall-clock time of a steady-clock instant, in 100 ns units.
int64_t wallTime100ns(Clock::time_point t) {
    const auto wall = std::chrono::system_clock::now() - (Clock::now() - t);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count() / 100;
}

void makeVideoFrame(Receiver& r, const SenderView& v, int64_t index, NDIlib_video_frame_v2_t* out) {
    const NdiSender& s = v.sender;
    // Counted from the receiver's first video frame: with firstVideo 100 and switchAfterFrames 5,
    // frames from 105 on take the switched size.
    const bool switched = s.switchAfterFrames >= 0 && index - r.firstVideo >= s.switchAfterFrames;
    const int w = switched && s.switchXres > 0 ? s.switchXres : s.xres;
    const int h = switched && s.switchYres > 0 ? s.switchYres : s.yres;
    const uint32_t f = deliveredFourcc(fourccOf(s.fourcc), r.colorFormat);
    const Layout layout = layoutOf(f, w, h);
    if (r.baseFourcc != f || r.baseW != w || r.baseH != h) {
        // Vertical bars: draw the first row of every plane, then repeat it.
        r.base.assign(layout.size, 0);
        for (int x = 0; x < w; ++x)
            putPixel(r.base.data(), f, w, h, layout.stride, x, 0, kBars[size_t(x) * 8 / size_t(w)]);
        for (const auto& [offset, rowBytes] : planesOf(f, w, h, layout.stride))
            for (int y = 1; y < h; ++y)
                std::memcpy(r.base.data() + offset + size_t(y) * rowBytes, r.base.data() + offset, rowBytes);
        r.baseFourcc = f, r.baseW = w, r.baseH = h;
    }
    // The metadata text travels in the same block, after the pixels.
    auto* data = new uint8_t[layout.size + s.metadata.size() + 1];
    std::memcpy(data, r.base.data(), layout.size);
    std::memcpy(data + layout.size, s.metadata.c_str(), s.metadata.size() + 1);
    // A 16-pixel-wide bar at index*8 modulo w: index 5 at width 1920 covers x 40..55.
    if (isKnownFourcc(f)) {  // a moving bar, so that consecutive frames differ
        const int bar = int((index * 8) % w);
        for (int y = 0; y < h; ++y)
            for (int x = bar; x < std::min(w, bar + 16); ++x)
                putPixel(data, f, w, h, layout.stride, x, y, {180, 16, 180});
    }
    const Timeline t = videoTimeline(s);
    *out = NDIlib_video_frame_v2_t{};
    out->xres = w;
    out->yres = h;
    out->FourCC = f;
    out->frame_rate_N = s.frameRateN;
    out->frame_rate_D = s.frameRateD;
    out->picture_aspect_ratio = h ? float(w) / float(h) : 0.0f;
    out->frame_format_type = NDIlib_frame_format_type_progressive;
    // Time since the sender's start in 100 ns units: index 3 at 30000/1001 is 100100000 ns,
    // timecode 1001000.
    out->timecode = t.timeNs(index) / 100;
    out->p_data = data;
    out->line_stride_in_bytes = layout.stride;
    // Points into the pixel block, so freeing p_data frees the text too.
    out->p_metadata = s.metadata.empty() ? nullptr : reinterpret_cast<const char*>(data + layout.size);
    // The wall time at which the frame fell due, not when it was made.
    out->timestamp = wallTime100ns(v.start + std::chrono::nanoseconds(t.timeNs(index)));
    r.total.video_frames++;
    global().videoOut++;
}

void makeAudioFrame(Receiver& r, const SenderView& v, int64_t index, NDIlib_audio_frame_v2_t* out) {
    const NdiSender& s = v.sender;
    // Computed here after takeDue has set firstAudio for this appearance, so the first frame's
    // switch point is right.
    const Timeline t = audioTimeline(s, r);
    const AudioFormat f = audioFormat(s, t.switchAt >= 0 && index >= t.switchAt);
    const int samples = std::max(0, f.samples);
    const int channels = std::max(0, f.channels);
    const double rate = f.rate > 0 ? f.rate : 48000.0;
    // One plane per channel, back to back; the extra element keeps the block non-empty when
    // samples or channels are zero, so the frame can still be freed.
    auto* data = new float[size_t(samples) * channels + 1];
    for (int c = 0; c < channels; ++c) {
        // Channel c carries a 440*(c+1) Hz sine at amplitude 0.25; the sample number
        // index*samples+i keeps the phase running across frames.
        const double step = 2.0 * M_PI * 440.0 * (c + 1) / rate;
        for (int i = 0; i < samples; ++i)
            data[size_t(c) * samples + i] = float(0.25 * std::sin(step * double(index * samples + i)));
    }
    *out = NDIlib_audio_frame_v2_t{};
    out->sample_rate = f.rate;
    out->no_channels = channels;
    out->no_samples = samples;
    out->timecode = t.timeNs(index) / 100;
    out->p_data = data;
    out->channel_stride_in_bytes = samples * int(sizeof(float));
    out->p_metadata = nullptr;
    out->timestamp = wallTime100ns(v.start + std::chrono::nanoseconds(t.timeNs(index)));
    r.total.audio_frames++;
    global().audioOut++;
}

// Advances one kind's frame index; true with `index` set when a frame has arrived, else the time the next one will.
// Frames arrive `ahead` frames before they fall due.
bool takeDue(std::optional<Clock::time_point>& senderStart, int64_t& next, int64_t& first, const SenderView& v,
             const Timeline& t, int64_t ahead, int64_t depth, int64_t& dropped, int64_t& index,
             Clock::time_point& nextDue) {
    const auto now = Clock::now();
    const int64_t current = t.dueIndex(elapsedNs(v.start, now));
    // An empty optional never equals a start, so the first frame and a reconnect both restart
    // counting at the current due frame.
    if (senderStart != v.start) {  // first frame, or the sender came back
        senderStart = v.start;
        next = first = current;
    }
    const int64_t due = current + ahead;
    // Not yet arrived: nextDue is when frame `next` arrives, `ahead` frames before its due time.
    if (next > due) {
        nextDue = v.start + std::chrono::nanoseconds(t.timeNs(next - ahead));
        return false;
    }
    if (due - next + 1 > depth) {
        dropped += due - next + 1 - depth;
        next = due - depth + 1;
    }
    index = next++;
    return true;
}

int64_t audioAhead() { return global().audioAhead; }

// The last receiver created reports the longest time-out of its audio captures after its first audio frame.
void noteAudioWait(Receiver& r, uint32_t timeoutMs) {
    {
        std::lock_guard lock(r.mutex);
        if (!r.audioSenderStart) return;
    }
    Global& g = global();
    std::lock_guard lock(g.mutex);
    if (g.lastReceiver == &r)
        g.last.lastLongestAudioWaitMs = std::max(g.last.lastLongestAudioWaitMs,
                                                 int(std::min<uint32_t>(timeoutMs, INT_MAX)));
}

// Each pass tries video before audio, so video wins when both have arrived; otherwise it sleeps
// until the earliest arrival, one poll step or the deadline. A zero time-out makes one pass.
NDIlib_frame_type_e capture(Receiver& r, NDIlib_video_frame_v2_t* video, NDIlib_audio_frame_v2_t* audio,
                            uint32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto nextDue = Clock::now() + kPollStep;
        if (auto v = findSender(r)) {
            std::lock_guard lock(r.mutex);
            int64_t index;
            if (video && hasVideo(v->sender, r)) {
                Clock::time_point when;
                if (takeDue(r.videoSenderStart, r.nextVideo, r.firstVideo, *v, videoTimeline(v->sender), 0,
                            kVideoQueueDepth, r.dropped.video_frames, index, when)) {
                    makeVideoFrame(r, *v, index, video);
                    return NDIlib_frame_type_video;
                }
                nextDue = std::min(nextDue, when);
            }
            if (audio && hasAudio(v->sender)) {
                Clock::time_point when;
                if (takeDue(r.audioSenderStart, r.nextAudio, r.firstAudio, *v, audioTimeline(v->sender, r),
                            audioAhead(), kAudioQueueDepth, r.dropped.audio_frames, index, when)) {
                    makeAudioFrame(r, *v, index, audio);
                    return NDIlib_frame_type_audio;
                }
                nextDue = std::min(nextDue, when);
            }
        }
        const auto now = Clock::now();
        if (now >= deadline) return NDIlib_frame_type_none;
        std::this_thread::sleep_until(std::min(nextDue, deadline));
    }
}

// ---- the calls ----------------------------------------------------------------------------------------------

bool rtInitialize() {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    if (g.failInitialize) return false;
    ++g.initializeCount;
    return true;
}

void rtDestroy() {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    if (g.initializeCount > 0) --g.initializeCount;
}

bool initialized() {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    return g.initializeCount > 0;
}

// A string literal, valid for the library's lifetime.
const char* rtVersion() { return "QEL NDI runtime double 6.0.0"; }

// The settings are not read; the finder sees every visible sender.
NDIlib_find_instance_t rtFindCreate(const NDIlib_find_create_t*) {
    if (!initialized()) return nullptr;
    Global& g = global();
    std::lock_guard lock(g.mutex);
    ++g.finders;
    return new Finder;
}

void rtFindDestroy(NDIlib_find_instance_t instance) {
    if (!instance) return;
    delete static_cast<Finder*>(instance);
    Global& g = global();
    std::lock_guard lock(g.mutex);
    --g.finders;
}

// A new finder reports an empty list, so the first wait returns true at once when any sender is
// visible.
bool rtFindWait(NDIlib_find_instance_t instance, uint32_t timeoutMs) {
    auto* f = static_cast<Finder*>(instance);
    if (!f) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        SourceList now = visibleSourceList();
        if (now != f->reported) {
            f->reported = std::move(now);
            return true;
        }
        const auto t = Clock::now();
        if (t >= deadline) return false;
        std::this_thread::sleep_until(std::min(deadline, t + kPollStep));
    }
}

// Each call rebuilds the array, so a pointer from the previous call is no longer valid. It also
// updates `reported`, so a later wait only signals changes after this list.
const NDIlib_source_t* rtFindCurrent(NDIlib_find_instance_t instance, uint32_t* count) {
    auto* f = static_cast<Finder*>(instance);
    if (!f) {
        if (count) *count = 0;
        return nullptr;
    }
    f->held = visibleSourceList();
    f->reported = f->held;
    f->array.clear();
    for (const auto& [name, url] : f->held) f->array.push_back({name.c_str(), url.c_str()});
    if (count) *count = uint32_t(f->array.size());
    return f->array.empty() ? nullptr : f->array.data();
}

// Needs a sender name and an initialized runtime. The settings are copied, so the caller's strings
// need not outlive the call; snprintf cuts names to the state fields' sizes.
NDIlib_recv_instance_t rtRecvCreate(const NDIlib_recv_create_v3_t* settings) {
    if (!settings || !settings->source_to_connect_to.p_ndi_name || !initialized()) return nullptr;
    auto* r = new Receiver;
    r->name = settings->source_to_connect_to.p_ndi_name;
    r->url = settings->source_to_connect_to.p_url_address ? settings->source_to_connect_to.p_url_address : "";
    r->receiverName = settings->p_ndi_recv_name ? settings->p_ndi_recv_name : "";
    r->colorFormat = settings->color_format;
    r->bandwidth = settings->bandwidth;
    Global& g = global();
    std::lock_guard lock(g.mutex);
    ++g.receivers;
    ++g.receiversCreated;
    g.lastReceiver = r;
    g.last.lastLongestAudioWaitMs = 0;
    g.last.lastColorFormat = r->colorFormat;
    g.last.lastBandwidth = r->bandwidth;
    g.last.lastAllowVideoFields = settings->allow_video_fields ? 1 : 0;
    snprintf(g.last.lastReceiverName, sizeof g.last.lastReceiverName, "%s", r->receiverName.c_str());
    snprintf(g.last.lastSourceName, sizeof g.last.lastSourceName, "%s", r->name.c_str());
    snprintf(g.last.lastSourceUrl, sizeof g.last.lastSourceUrl, "%s", r->url.c_str());
    return r;
}

// The state stops following this receiver but keeps its last values.
void rtRecvDestroy(NDIlib_recv_instance_t instance) {
    if (!instance) return;
    delete static_cast<Receiver*>(instance);
    Global& g = global();
    std::lock_guard lock(g.mutex);
    --g.receivers;
    if (g.lastReceiver == instance) g.lastReceiver = nullptr;
}

// Reconnecting to the same sender keeps the frame counters; another sender clears both starts so
// counting restarts from its current frame.
void rtRecvConnect(NDIlib_recv_instance_t instance, const NDIlib_source_t* source) {
    auto* r = static_cast<Receiver*>(instance);
    if (!r || !source || !source->p_ndi_name) return;
    std::lock_guard lock(r->mutex);
    const std::string url = source->p_url_address ? source->p_url_address : "";
    if (r->name == source->p_ndi_name && r->url == url) return;
    r->name = source->p_ndi_name;
    r->url = url;
    r->videoSenderStart.reset();
    r->audioSenderStart.reset();
}

// The metadata record is ignored, so no metadata frame is ever returned.
NDIlib_frame_type_e rtRecvCapture(NDIlib_recv_instance_t instance, NDIlib_video_frame_v2_t* video,
                                  NDIlib_audio_frame_v2_t* audio, NDIlib_metadata_frame_t*, uint32_t timeoutMs) {
    auto* r = static_cast<Receiver*>(instance);
    if (!r || (!video && !audio)) return NDIlib_frame_type_none;
    if (audio) noteAudioWait(*r, timeoutMs);
    return capture(*r, video, audio, timeoutMs);
}

// The receiver is not used, so frames can be freed after it is destroyed. The record is not
// cleared, so each frame's block must be freed exactly once.
void rtFreeVideo(NDIlib_recv_instance_t, const NDIlib_video_frame_v2_t* frame) {
    if (!frame || !frame->p_data) return;
    delete[] frame->p_data;
    global().videoOut--;
}

void rtFreeAudio(NDIlib_recv_instance_t, const NDIlib_audio_frame_v2_t* frame) {
    if (!frame || !frame->p_data) return;
    delete[] frame->p_data;
    global().audioOut--;
}

void rtRecvPerformance(NDIlib_recv_instance_t instance, NDIlib_recv_performance_t* total,
                       NDIlib_recv_performance_t* dropped) {
    auto* r = static_cast<Receiver*>(instance);
    if (!r) return;
    std::lock_guard lock(r->mutex);
    if (total) *total = r->total;
    if (dropped) *dropped = r->dropped;
}

// The frames that would be queued now, 0 to the depth, and zero until the receiver has taken a
// frame from the sender's current appearance. With nextVideo 18 and frame 20 due, three video
// frames are reported.
void rtRecvQueue(NDIlib_recv_instance_t instance, NDIlib_recv_queue_t* queue) {
    auto* r = static_cast<Receiver*>(instance);
    if (!r || !queue) return;
    *queue = NDIlib_recv_queue_t{};
    auto v = findSender(*r);
    if (!v) return;
    std::lock_guard lock(r->mutex);
    const auto now = Clock::now();
    const int64_t elapsed = elapsedNs(v->start, now);
    if (r->videoSenderStart == v->start && hasVideo(v->sender, *r))
        queue->video_frames = int(
            std::clamp<int64_t>(videoTimeline(v->sender).dueIndex(elapsed) - r->nextVideo + 1, 0, kVideoQueueDepth));
    if (r->audioSenderStart == v->start && hasAudio(v->sender))
        queue->audio_frames = int(std::clamp<int64_t>(
            audioTimeline(v->sender, *r).dueIndex(elapsed) + audioAhead() - r->nextAudio + 1, 0, kAudioQueueDepth));
}

// The header fields are copied even when a buffer is missing. Samples scale by
// 32767*10^(level/20): level 0 maps 1.0 to 32767, while level 20 sends the 0.25 test tone to
// 81917, clipped to 32767.
void rtAudioToInterleaved16s(const NDIlib_audio_frame_v2_t* src, NDIlib_audio_frame_interleaved_16s_t* dst) {
    if (!src || !dst) return;
    dst->sample_rate = src->sample_rate;
    dst->no_channels = src->no_channels;
    dst->no_samples = src->no_samples;
    dst->timecode = src->timecode;
    if (!dst->p_data || !src->p_data) return;
    const double scale = 32767.0 * std::pow(10.0, dst->reference_level / 20.0);
    const size_t stride = size_t(src->channel_stride_in_bytes) / sizeof(float);
    for (int i = 0; i < src->no_samples; ++i)
        for (int c = 0; c < src->no_channels; ++c) {
            const double v = std::clamp(double(src->p_data[c * stride + i]) * scale, -32768.0, 32767.0);
            // Interleaved: sample i of channel c goes to i*channels+c, so p_data must hold
            // no_channels*no_samples values.
            dst->p_data[size_t(i) * src->no_channels + c] = int16_t(std::lrint(v));
        }
}

// Positional, so the order must stay that of the NDIlib_v4 fields.
const NDIlib_v4 kTable = {
    rtInitialize,  rtDestroy,         rtVersion,     rtFindCreate,
    rtFindDestroy, rtFindCurrent,     rtFindWait,    rtRecvCreate,
    rtRecvDestroy, rtRecvConnect,     rtRecvCapture, rtFreeVideo,
    rtFreeAudio,   rtRecvPerformance, rtRecvQueue,   rtAudioToInterleaved16s,
};

}  // namespace

// The loader drives a library through the header's layout only when this value matches.
QEL_NDI_EXPORT int qel_ndi_runtime_abi(void) { return QEL_NDI_ABI_VERSION; }
QEL_NDI_EXPORT const NDIlib_v4* NDIlib_v4_load(void) { return &kTable; }
QEL_NDI_EXPORT const char* NDIlib_version(void) { return rtVersion(); }

// The direct calls go to the same functions as the table, so both share one state.
QEL_NDI_EXPORT bool NDIlib_initialize(void) { return rtInitialize(); }
QEL_NDI_EXPORT void NDIlib_destroy(void) { rtDestroy(); }
QEL_NDI_EXPORT NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* s) { return rtFindCreate(s); }
QEL_NDI_EXPORT void NDIlib_find_destroy(NDIlib_find_instance_t f) { rtFindDestroy(f); }
QEL_NDI_EXPORT const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t f, uint32_t* n) {
    return rtFindCurrent(f, n);
}
QEL_NDI_EXPORT bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t f, uint32_t ms) { return rtFindWait(f, ms); }

// Copies the last receiver's record, then overwrites the live counts.
QEL_NDI_EXPORT void qelndi_double_state(QelNdiDoubleState* state) {
    if (!state) return;
    Global& g = global();
    std::lock_guard lock(g.mutex);
    *state = g.last;
    state->initializeCount = g.initializeCount;
    state->finders = g.finders;
    state->receivers = g.receivers;
    state->receiversCreated = g.receiversCreated;
    state->videoFramesOut = g.videoOut;
    state->audioFramesOut = g.audioOut;
}

// Affects later initialize calls only; the current count is kept.
QEL_NDI_EXPORT void qelndi_double_fail_initialize(int fail) {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    g.failInitialize = fail != 0;
}

// Capped at one below the audio depth: the first take spans ahead+1 frames, so 15 gives 16,
// exactly the depth, and nothing is dropped at once; a request of 100 becomes 15.
QEL_NDI_EXPORT void qelndi_double_audio_ahead(int frames) {
    global().audioAhead = std::clamp<int64_t>(frames, 0, kAudioQueueDepth - 1);
}
