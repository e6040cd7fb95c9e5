/*
 * Implements the capture module's C interface over the capture backend: finding displays,
 * applications and windows in a fetched content list, building a content filter and a stream
 * configuration from them, and creating, starting, pausing and destroying one backend stream per
 * screen_capture record. That record is the state shared by every call: the filter calls fill
 * display, window and contentFilter, the stream initialisers fill configuration, delegate, stream
 * and the current segments, and the start and pause calls track capturing and removedOutputs. A
 * caller creates the record first, sets a filter before initialising a video stream (the audio
 * initialiser sets its own), connects after initialising so the delegate and segments exist, and
 * destroys the record last. Every asynchronous backend request is awaited on a mutex and condition
 * variable for at most kRequestTimeoutMs.
 */
#include "QelScreenCaptureKit.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ModuleDebug.h"
#include "ScreenCaptureDelegate.h"

using namespace ovra::scksim;

// Makes GStreamer log macros that name no category report under the module category.
#define GST_CAT_DEFAULT qelsck::debugCategory()

namespace qelsck {

GstDebugCategory* debugCategory() {
    // A function-local static is initialised exactly once even when first reached from several
    // threads, so the category is registered a single time.
    static GstDebugCategory* category = [] {
        GstDebugCategory* c = nullptr;
        GST_DEBUG_CATEGORY_INIT(c, "qelsckmodule", 0, "QEL screen-capture module");
        return c;
    }();
    return category;
}

namespace {
struct AwaitState {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<Error> error;
};
}  // namespace

// The outer optional is empty on timeout, and the inner one holds the request's error, so callers
// test "outcome && *outcome" to mean "answered with an error".
std::optional<std::optional<Error>> awaitCompletion(const std::function<void(Completion)>& request, int timeoutMs) {
    // Shared with the completion, which may run after the wait has given up.
    auto state = std::make_shared<AwaitState>();
    // The lambda holds its own reference to the state, so a completion arriving after wait_for has
    // timed out still writes into live memory.
    request([state](std::optional<Error> error) {
        std::lock_guard lock(state->m);
        state->error = std::move(error);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock lock(state->m);
    // The predicate guards against spurious wakeups and against a completion that ran
    // synchronously before the wait began.
    if (!state->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state->done; }))
        return std::nullopt;
    return state->error;
}

// Parses base-10 digits after optional whitespace and sign, ignoring anything after them, so
// "42abc" gives 42 and "abc" gives 0.
int64_t leadingInteger(const char* text) {
    if (!text) return 0;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // strtoll leaves end at text when no digits were read, which tells "0" apart from no number at
    // all.
    if (end == text) return 0;
    return v;  // strtoll saturates on overflow
}

}  // namespace qelsck

namespace {

// The attribute lets the compiler check each call's arguments against its printf format.
void printLine(const char* format, ...) G_GNUC_PRINTF(1, 2);
void printLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    // Flushing makes each message appear at once even when stdout is buffered, for example when
    // redirected to a file.
    std::fflush(stdout);
}

void printError(const char* format, const Error& e) {
    // The format must take three %s in this order: description, recovery suggestion, failure
    // reason.
    printLine(format, e.description.c_str(), e.recoverySuggestion.c_str(), e.failureReason.c_str());
}

// Case-folded UTF-8 (invalid sequences replaced first).
std::string fold(const std::string& text) {
    // Invalid UTF-8 would make the GLib case-folding and length functions misbehave, so it is
    // replaced first.
    gchar* valid = g_utf8_make_valid(text.c_str(), gssize(text.size()));
    gchar* folded = g_utf8_casefold(valid, -1);
    std::string out(folded);
    g_free(folded);
    g_free(valid);
    return out;
}

// Counts characters rather than bytes, so "Café" has length 4 though it takes 5 bytes.
long nameLength(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.c_str(), gssize(text.size()));
    long n = g_utf8_strlen(valid, -1);
    g_free(valid);
    return n;
}

// The candidate whose name contains the text (case-insensitively) with the shortest name; the first of equally short
// names wins, and names of 1000 characters or more never match.
template <typename T, typename NameOf>
std::shared_ptr<const T> shortestMatch(const std::vector<std::shared_ptr<const T>>& list, const char* text,
                                       NameOf nameOf) {
    // An absent or empty text matches nothing, even though an empty needle would be found in every
    // name.
    if (!text || !*text) return nullptr;
    const std::string needle = fold(text);
    std::shared_ptr<const T> kept;
    // Starting at 1000 and replacing only on a strictly shorter length gives both rules above; for
    // text "term" over "Terminal" (8) and "iTerm" (5), "iTerm" is kept.
    long best = 1000;
    for (const auto& item : list) {
        if (!item) continue;
        const std::optional<std::string> name = nameOf(*item);
        if (!name) continue;
        if (fold(*name).find(needle) == std::string::npos) continue;
        long length = nameLength(*name);
        if (length < best) {
            best = length;
            kept = item;
        }
    }
    return kept;
}

std::optional<std::string> titleOf(const ShareableWindow& w) { return w.title; }
std::optional<std::string> appNameOf(const ShareableApplication& a) { return a.applicationName; }

// The parsed value keeps only its low 32 bits before being read as signed, so "4294967297" becomes
// 1.
int32_t idFromText(const std::optional<std::string>& text) {
    return static_cast<int32_t>(static_cast<uint32_t>(qelsck::leadingInteger(text ? text->c_str() : nullptr)));
}

const char* textOf(const screen_capture* capture) {
    return capture->filterText ? capture->filterText->c_str() : nullptr;
}

// Gives the copy its own bytes; frees the record and gives null when they cannot be had.
template <typename Segment> Segment* copyBytes(Segment* copy, const uint8_t* data, uint64_t size) {
    // Allocating at least one byte gives a non-null data pointer even for an empty segment, so a
    // null result always means the allocation failed.
    copy->data = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!copy->data) {
        std::free(copy);
        return nullptr;
    }
    // The source bytes are copied only when there is both a size and a source; otherwise the
    // buffer's contents are left unset.
    if (size && data) std::memcpy(copy->data, data, size);
    return copy;
}

}  // namespace

// ---- Lookups -----------------------------------------------------------------------------------------------------

QelSCKAppArray GetApplicationArrayFromName(const ShareableContent* content, const char* text) {
    // Each lookup returns an empty array rather than failing when there is no content or no match;
    // the caller passes that array straight into a filter.
    if (!content) return {};
    auto app = shortestMatch(content->applications, text, appNameOf);
    return app ? QelSCKAppArray{app} : QelSCKAppArray{};
}

QelSCKAppArray GetApplicationArrayFromWindowName(const ShareableContent* content, const char* text) {
    if (!content) return {};
    auto window = shortestMatch(content->windows, text, titleOf);
    // A matched window without an owning application counts as no match.
    return window && window->owningApplication ? QelSCKAppArray{window->owningApplication} : QelSCKAppArray{};
}

QelSCKAppArray GetApplicationArrayFromId(const ShareableContent* content, int32_t id) {
    if (!content) return {};
    for (const auto& app : content->applications)
        if (app && app->processId == id) return {app};
    return {};
}

QelSCKAppArray GetApplicationArrayFromWindowId(const ShareableContent* content, int32_t id) {
    if (!content) return {};
    for (const auto& w : content->windows)
        if (w && w->windowId == static_cast<uint32_t>(id))
            return w->owningApplication ? QelSCKAppArray{w->owningApplication} : QelSCKAppArray{};
    return {};
}

std::shared_ptr<const ShareableWindow> GetWindowFromWindowName(const ShareableContent* content, const char* text) {
    // Unlike the application lookups, an empty window list returns without printing the not-found
    // message.
    if (!content || !text || content->windows.empty()) return nullptr;
    auto window = shortestMatch(content->windows, text, titleOf);
    if (!window) printLine("Window not found (%s)\n", text);
    return window;
}

std::shared_ptr<const ShareableWindow> GetWindowFromWindowId(const ShareableContent* content, int32_t id) {
    if (!content || content->windows.empty()) return nullptr;
    for (const auto& w : content->windows)
        if (w && w->windowId == static_cast<uint32_t>(id)) return w;
    printLine("Window not found (%i)\n", id);
    return nullptr;
}

// ---- Building blocks ---------------------------------------------------------------------------------------------

std::shared_ptr<const ShareableContent> GenerateShareableContentList() {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::shared_ptr<const ShareableContent> content;
        std::optional<Error> error;
    };
    auto state = std::make_shared<State>();
    // Follows the same pattern as awaitCompletion, but the state also carries the content, which
    // that helper's completion type cannot.
    getShareableContent(true, false, [state](std::shared_ptr<const ShareableContent> content, std::optional<Error> e) {
        std::lock_guard lock(state->m);
        state->content = std::move(content);
        state->error = std::move(e);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock lock(state->m);
    // A timeout returns null without a message, while a backend error is printed before returning
    // null.
    if (!state->cv.wait_for(lock, std::chrono::milliseconds(qelsck::kRequestTimeoutMs), [&] { return state->done; }))
        return nullptr;
    if (state->error) {
        printError("Couldn't retrieve shareable content: %s - %s - %s\n", *state->error);
        return nullptr;
    }
    return state->content;
}

std::shared_ptr<const ContentFilter> GenerateContentFilter(screen_capture* capture,
                                                           const std::shared_ptr<const ShareableContent>& content) {
    if (!capture || !content) return nullptr;
    // Resetting first means an id absent from the content leaves display null, and that null
    // display is what the filter is built from.
    capture->display = nullptr;
    for (const auto& d : content->displays)
        if (d && d->displayId == capture->displayId) {
            capture->display = d;
            break;
        }
    const char* text = textOf(capture);
    // Each branch turns the filter text into applications or a window in its own way; the id
    // branches read filterText directly through idFromText, which gives 0 when it is absent.
    switch (capture->filterType) {
        case qelsck::kDisplayExceptAppNamed:
            return ContentFilter::displayExcludingApplications(capture->display,
                                                               GetApplicationArrayFromName(content.get(), text), {});
        case qelsck::kAppNamed:
            return ContentFilter::displayIncludingApplications(capture->display,
                                                               GetApplicationArrayFromName(content.get(), text), {});
        case qelsck::kAppWithPid:
            return ContentFilter::displayIncludingApplications(
                capture->display, GetApplicationArrayFromId(content.get(), idFromText(capture->filterText)), {});
        case qelsck::kAppOfWindowNamed:
            return ContentFilter::displayIncludingApplications(
                capture->display, GetApplicationArrayFromWindowName(content.get(), text), {});
        case qelsck::kAppOfWindowWithId:
            return ContentFilter::displayIncludingApplications(
                capture->display, GetApplicationArrayFromWindowId(content.get(), idFromText(capture->filterText)), {});
        case qelsck::kWindowNamed:
            capture->window = GetWindowFromWindowName(content.get(), text);
            // Only the window kinds set capture->window, and they return no filter when the window
            // is not found, so the caller gets a failure instead of a filter over nothing.
            return capture->window ? ContentFilter::desktopIndependentWindow(capture->window) : nullptr;
        case qelsck::kWindowWithId:
            capture->window = GetWindowFromWindowId(content.get(), idFromText(capture->filterText));
            return capture->window ? ContentFilter::desktopIndependentWindow(capture->window) : nullptr;
        case qelsck::kDisplayWithId: return ContentFilter::displayExcludingWindows(capture->display, {});
        // Any unknown kind captures the whole display, excluding no applications.
        default: return ContentFilter::displayExcludingApplications(capture->display, {}, {});
    }
}

std::shared_ptr<StreamConfiguration> GenerateDefaultAudioSettings() {
    // Below major version 13 there are no audio settings, and QelSCKInitializeAudioStream then
    // reports failure.
    if (osMajorVersion() < 13) return nullptr;
    auto config = std::make_shared<StreamConfiguration>();
    config->queueDepth = 8;
    config->capturesAudio = true;
    config->excludesCurrentProcessAudio = true;
    config->channelCount = 2;
    config->sampleRate = 48000;
    config->minimumFrameInterval = MediaTime{1, 1};
    config->showsCursor = false;
    return config;
}

void SetStreamDimensions(StreamConfiguration& configuration, int64_t width, int64_t height) {
    // Adding one and clearing the lowest bit rounds up to an even size: 1367 gives 1368, and 1366
    // stays 1366.
    configuration.width = int((width + 1) & ~int64_t(1));
    configuration.height = int((height + 1) & ~int64_t(1));
}

// ---- C interface -------------------------------------------------------------------------------------------------

extern "C" {

screen_capture* QelSCKInitializeScreenCaptureKit(void) {
    // The nothrow form keeps allocation failure as a null return, because the C interface never
    // throws.
    auto* capture = new (std::nothrow) screen_capture();
    if (!capture) return nullptr;
    capture->displayId = mainDisplayId();
    return capture;
}

int QelSCKInitializeAudioStream(screen_capture* capture) {
    if (!capture) return 0;
    auto delegate = std::make_shared<ScreenCaptureDelegate>();
    capture->delegate = delegate;
    // The segment is zero-filled, so its data pointer is null until the delegate fills it.
    capture->audioSegment = static_cast<cAudioSegment*>(std::calloc(1, sizeof(cAudioSegment)));
    delegate->SetAudioBuffer(capture->audioSegment);
    delegate->sc = capture;
    delegate->SetIsInterleaved(true);
    delegate->InitializeInterleavedAudioBuffer();

    capture->displayId = mainDisplayId();
    // Audio capture always uses this fixed filter, whatever filter the caller set earlier, taking
    // the selected display apart from the application whose name contains the fixed text.
    capture->filterText = "mirel";
    capture->filterType = qelsck::kDisplayExceptAppNamed;

    auto content = GenerateShareableContentList();
    if (!content) return 0;
    capture->contentFilter = GenerateContentFilter(capture, content);
    if (!capture->contentFilter) return 0;

    capture->configuration = GenerateDefaultAudioSettings();
    if (!capture->configuration) {
        printLine("Couldn't generate audio stream properties\n");
        return 0;
    }
    // The configuration is passed by value, so later changes to capture->configuration reach the
    // stream only through updateConfiguration.
    capture->stream = Stream::create(capture->contentFilter, *capture->configuration, delegate);
    if (!capture->stream) return 0;
    if (osMajorVersion() < 13) return 0;
    // A screen output is added as well as the audio one; with the short-circuit, failing to add
    // audio skips the screen output, and either failure drops the stream.
    if (!capture->stream->addStreamOutput(delegate, OutputType::Audio, nullptr) ||
        !capture->stream->addStreamOutput(delegate, OutputType::Screen, nullptr)) {
        capture->stream.reset();
        return 0;
    }
    return 1;
}

int QelSCKInitializeVideoStream(screen_capture* capture, QelSCKVideoSettings settings) {
    if (!capture) return 0;
    // The filter must already exist, normally from QelSCKSetupFilterConfig, because the stream and
    // the pixel scale are taken from it.
    if (!capture->contentFilter) {
        printLine("QelSCKInitializeVideoStream called without a content filter\n");
        return 0;
    }
    // A fresh delegate replaces any earlier one on the record, so QelSCKConnectToAPI has to run
    // after this call to reach it.
    auto delegate = std::make_shared<ScreenCaptureDelegate>();
    capture->delegate = delegate;
    capture->videoSegment = static_cast<cVideoSegment*>(std::calloc(1, sizeof(cVideoSegment)));
    delegate->SetVideoBuffer(capture->videoSegment);
    delegate->sc = capture;

    const int os = osMajorVersion();
    auto config = std::make_shared<StreamConfiguration>();
    if (os >= 13) config->capturesAudio = false;
    if (os >= 14) {
        config->captureResolution = 1;
        config->preservesAspectRatio = false;
        config->shouldBeOpaque = false;
        config->capturesShadowsOnly = false;
        config->ignoreShadowsDisplay = true;
        config->ignoreShadowsSingleWindow = true;
        config->ignoreGlobalClipDisplay = true;
        config->ignoreGlobalClipSingleWindow = true;
        // On versions before 14 the scale keeps its previous value, 1.0 for a new record, so the
        // sizes below stay in points.
        capture->pointPixelScale = capture->contentFilter->pointPixelScale();
    }
    // A dynamic-range value is set only for the two P3 spaces and only from major version 15; the
    // colour space name below is chosen on every version.
    if (os >= 15 && (settings.colorSpace == qelsck::kP3Pq || settings.colorSpace == qelsck::kP3Hlg))
        config->captureDynamicRange = 2;
    config->pixelFormat = settings.pixelFormat;
    config->colorSpaceName = settings.colorSpace == qelsck::kP3Pq    ? kColorSpaceP3PQ
                             : settings.colorSpace == qelsck::kP3Hlg ? kColorSpaceP3HLG
                                                                     : kColorSpaceSRGB;
    config->colorMatrix = colorimetry::kMatrix709;
    config->queueDepth = 8;
    config->showsCursor = settings.showCursor;
    // The interval is the inverse of the frame rate, so numerator and denominator swap places:
    // 30/1 frames per second gives an interval of 1/30.
    config->minimumFrameInterval = MediaTime{settings.frameRateDenominator, settings.frameRateNumerator};
    config->scalesToFit = false;
    // Only a window capture or a whole-display capture by id gets an explicit size; other filters
    // keep the configuration's default size and leave contentRect as it was.
    if (capture->window) {
        // The frame is in points and is scaled to pixels before rounding up to even: a width of
        // 801.5 at scale 2.0 gives 1603, then 1604.
        SetStreamDimensions(*config, int64_t(capture->window->frame.width * capture->pointPixelScale),
                            int64_t(capture->window->frame.height * capture->pointPixelScale));
        capture->contentRect = capture->window->frame;
    } else if (capture->filterType == qelsck::kDisplayWithId && capture->display) {
        SetStreamDimensions(*config, int64_t(capture->display->width * capture->pointPixelScale),
                            int64_t(capture->display->height * capture->pointPixelScale));
        capture->contentRect = capture->display->frame;
    }
    capture->configuration = config;

    capture->stream = Stream::create(capture->contentFilter, *config, delegate);
    if (!capture->stream) {
        printLine("Stream initialization failed\n");
        return 0;
    }
    if (!capture->stream->addStreamOutput(delegate, OutputType::Screen, nullptr)) {
        systemLog("Adding the video stream output failed.");
        capture->stream.reset();
        printLine("Couldn't add stream output\n");
        return 0;
    }
    return 1;
}

int QelSCKConnectToAPI(screen_capture* capture, QelSCKConnection connection) {
    if (!capture || !capture->delegate) return 0;
    // The delegate calls this callback with the destination whenever a new segment is ready.
    capture->delegate->SetNewDataCallback(connection.callback);
    capture->delegate->sc = capture;
    capture->delegate->SetDestObject(connection.destination);
    // The caller's slots receive the record's current segments, which the delegate refills in
    // place.
    if (connection.audioSegment) *connection.audioSegment = capture->audioSegment;
    if (connection.videoSegment) *connection.videoSegment = capture->videoSegment;
    return 1;
}

int QelSCKSetupFilterConfig(screen_capture* capture, int32_t filterType, const char* text) {
    if (!capture) return 0;
    // The previous text stays until a new filter can be built from fresh content.
    auto content = GenerateShareableContentList();
    if (!content) return 0;
    // The new type and text are stored before the filter is built, so a failed build leaves them
    // set with no content filter.
    capture->filterType = filterType;
    capture->filterText = text ? std::optional<std::string>(text) : std::nullopt;
    // Only the whole-display kind takes a display id from the text, keeping its low 32 bits.
    if (filterType == qelsck::kDisplayWithId) capture->displayId = static_cast<uint32_t>(qelsck::leadingInteger(text));
    capture->contentFilter = GenerateContentFilter(capture, content);
    if (!capture->contentFilter) return 0;
    // A running stream gets the new filter at once; an error is only logged and a timeout is
    // ignored, and the call still returns 1.
    if (capture->stream) {
        auto stream = capture->stream;
        auto filter = capture->contentFilter;
        auto outcome = qelsck::awaitCompletion([&](Completion done) { stream->updateContentFilter(filter, done); });
        if (outcome && *outcome) systemLog("Error during Content filter update");
    }
    return 1;
}

int QelSCKUpdateAudioSettings(screen_capture* capture, QelSCKAudioSettings settings, bool interleaved) {
    if (!capture || !capture->configuration) return 0;
    // The interleaving choice applies on every version, while rate and channels change only from
    // major version 13.
    if (capture->delegate) capture->delegate->SetIsInterleaved(interleaved);
    if (osMajorVersion() >= 13) {
        capture->configuration->sampleRate = settings.sampleRate;
        capture->configuration->channelCount = settings.channels;
    }
    if (capture->stream) {
        auto stream = capture->stream;
        // A copy of the configuration is sent; the record keeps the updated values for later
        // updates.
        StreamConfiguration config = *capture->configuration;
        auto outcome = qelsck::awaitCompletion([&](Completion done) { stream->updateConfiguration(config, done); });
        if (outcome && *outcome) systemLog("Error during Audio settings update");
    }
    return 1;
}

int QelSCKStartCapture(screen_capture* capture) {
    if (!capture || !capture->stream) return 0;
    // A pause takes the outputs away; a later start brings them back, or a restarted capture would stay silent.
    if (capture->delegate) {
        // The bits come from QelSCKPauseCapture, bit 0 for the screen output and bit 1 for audio.
        if (capture->removedOutputs & 1u)
            capture->stream->addStreamOutput(capture->delegate, OutputType::Screen, nullptr);
        if (capture->removedOutputs & 2u)
            capture->stream->addStreamOutput(capture->delegate, OutputType::Audio, nullptr);
    }
    capture->removedOutputs = 0;
    auto stream = capture->stream;
    auto outcome = qelsck::awaitCompletion([&](Completion done) { stream->startCapture(done); });
    // A timeout leaves capturing unchanged, so the result reports the earlier state; it is 1
    // whenever capturing is set, including a repeated start that fails.
    if (outcome) {
        if (*outcome)
            printError("Unable to start the capture: %s - %s - %s\n", **outcome);
        else
            capture->capturing = true;
    }
    return capture->capturing ? 1 : 0;
}

int QelSCKPauseCapture(screen_capture* capture) {
    if (!capture) return 0;
    // Pausing a capture that is not running succeeds without touching the stream.
    if (!capture->capturing) return 1;
    if (!capture->stream) return 0;
    // Outputs are removed before stopping only from major version 14, and a bit is recorded only
    // when its removal succeeded.
    if (osMajorVersion() >= 14) {
        if (capture->stream->removeStreamOutput(OutputType::Screen, nullptr)) capture->removedOutputs |= 1u;
        if (capture->stream->removeStreamOutput(OutputType::Audio, nullptr)) capture->removedOutputs |= 2u;
    }
    auto stream = capture->stream;
    auto outcome = qelsck::awaitCompletion([&](Completion done) { stream->stopCapture(done); });
    // On error or timeout capturing stays set, so the call returns 0.
    if (outcome && !*outcome) capture->capturing = false;
    return capture->capturing ? 0 : 1;
}

int QelSCKDestroyCapture(screen_capture* capture) {
    if (!capture) return 0;
    // Its result is ignored; the teardown below runs even if the stop failed or timed out.
    QelSCKPauseCapture(capture);
    if (capture->delegate) capture->delegate->FreeInterleavedAudioBuffer();
    // Releasing the stream waits for its delivery thread: no sample reaches the delegate after this.
    capture->stream.reset();
    capture->contentFilter.reset();
    capture->configuration.reset();
    capture->filterText.reset();
    capture->display.reset();
    capture->window.reset();
    if (capture->delegate) {
        // sc is cleared as well, so the delegate no longer points at the record about to be
        // deleted.
        capture->delegate->FreeDelegate();
        capture->delegate->sc = nullptr;
    }
    capture->delegate.reset();
    delete capture;
    return 1;
}

cAudioSegment* QelSCKCreateAudioSegmentCopy(const cAudioSegment* segment) {
    if (!segment) return nullptr;
    // Zero-filling leaves data null until copyBytes sets it, and on failure copyBytes frees this
    // record.
    auto* copy = static_cast<cAudioSegment*>(std::calloc(1, sizeof(cAudioSegment)));
    if (!copy) return nullptr;
    copy->frames = segment->frames;
    copy->channels = segment->channels;
    copy->rate = segment->rate;
    copy->size = segment->size;
    return copyBytes(copy, segment->data, segment->size);
}

cVideoSegment* QelSCKCreateVideoSegmentCopy(const cVideoSegment* segment) {
    if (!segment) return nullptr;
    auto* copy = static_cast<cVideoSegment*>(std::calloc(1, sizeof(cVideoSegment)));
    if (!copy) return nullptr;
    copy->width = segment->width;
    copy->height = segment->height;
    copy->size = segment->size;
    copy->pixelFormat = segment->pixelFormat;
    copy->matrix = segment->matrix;
    copy->transfer = segment->transfer;
    copy->primaries = segment->primaries;
    return copyBytes(copy, segment->data, segment->size);
}

void QelSCKFreeAudioSegment(cAudioSegment* segment) {
    if (!segment) return;
    // Copies made by the functions above own both blocks, so both are released, data first.
    std::free(segment->data);
    std::free(segment);
}

void QelSCKFreeVideoSegment(cVideoSegment* segment) {
    if (!segment) return;
    std::free(segment->data);
    std::free(segment);
}

uint32_t GetDisplayIdFromDeviceIndex(int32_t index) {
    auto list = screens();
    // A negative index cast to unsigned becomes very large and fails the bound, so -1 gives 0, as
    // any out-of-range index does.
    return static_cast<uint32_t>(index) < list.size() ? list[static_cast<uint32_t>(index)].displayId : 0;
}

int GetScreenDetails(GSList** list) {
    auto all = screens();
    // Entries already in the list are kept, and the new ones go in front of them.
    if (!list) return 0;
    for (size_t i = 0; i < all.size(); ++i) {
        auto* d = g_new0(cScreenDetails, 1);
        d->index = int32_t(i);
        d->displayId = all[i].displayId;
        d->name = g_strdup(all[i].localizedName.c_str());
        d->width = int32_t(all[i].width);
        d->height = int32_t(all[i].height);
        // A screen counts as HDR when its greatest possible extended dynamic range exceeds 1.0.
        d->hdr = all[i].maximumPotentialExtendedDynamicRange > 1.0;
        *list = g_slist_prepend(*list, d);
    }
    return int(all.size());
}

}  // extern "C"
