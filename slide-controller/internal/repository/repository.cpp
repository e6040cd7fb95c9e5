/*
 * Runs AppleScript texts through a ScriptRunner and turns their trimmed output into errors, a flag
 * or a slide-show view. Each public operation takes the process-wide script lock, shared for
 * queries and exclusive for commands, and then runs its script with one data argument under the
 * time limit. navigate and getMetadataInternal parse the JSON with parseSlideShowViewEntity and
 * map it with toSlideShowView. Failures are logged on the repository logger and returned with the
 * script's name.
 */
#include "internal/repository/repository.h"

#include <limits>
#include <mutex>
#include <shared_mutex>

#include "internal/repository/script_lock.h"
#include "internal/repository/scripts.h"

namespace kesh::repository {

namespace {

// An all-whitespace input gives an empty view; otherwise the text runs from the first to the last
// non-space, e.g. " true\n" becomes "true".
std::string_view TrimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The limit in seconds without trailing zeros: "8", "0.3", "1.5".
std::string SecondsText(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 pads the remainder to three digits: 1500 ms gives "1" and "500", trimmed to
        // "5", so "1.5"; 300 ms gives "0.3".
        std::string frac = std::to_string(1000 + ms % 1000).substr(1);
        // The remainder is non-zero here, so a non-zero digit always exists to stop the erase.
        frac.erase(frac.find_last_not_of('0') + 1);
        text += "." + frac;
    }
    return text;
}

// The limit as the log field shows it: "8s", "1.5s", "300ms".
std::string DurationText(std::chrono::milliseconds limit) {
    // 300 ms gives "300ms", 8000 gives "8s", 1500 gives "1.5s", and 0 gives "0s".
    if (limit.count() > 0 && limit.count() < 1000) return std::to_string(limit.count()) + "ms";
    return SecondsText(limit) + "s";
}

const char* KindOf(const nlohmann::json& v) {
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    return "object";
}

errors::Error FieldError(const nlohmann::json& v, std::string_view key, std::string_view type) {
    // Invalid UTF-8 inside a bad value is replaced instead of throwing; e.g. slideID -1 gives
    // "cannot unmarshal number -1 into field slideShowViewEntity.slideID of type uint16".
    return errors::New("cannot unmarshal " + std::string(KindOf(v)) + " " +
                       v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                       " into field slideShowViewEntity." + std::string(key) + " of type " + std::string(type));
}

}  // namespace

errors::Error parseSlideShowViewEntity(std::string_view json, SlideShowViewEntity& entity) {
    nlohmann::json doc;
    try {
        // Malformed text throws here, and the exception becomes the returned error.
        doc = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        return errors::New(std::string("invalid JSON: ") + e.what());
    }
    if (!doc.is_object())
        return errors::New(std::string("cannot unmarshal ") + (doc.is_null() ? "null" : KindOf(doc)) +
                           " into a slideShowViewEntity object");

    // Fields are read into a local, so entity stays untouched when any field fails.
    SlideShowViewEntity e;
    errors::Error failure;
    // The three readers share failure; once it is set, later keys are skipped, so only the first
    // bad field (in the call order below) is reported.
    auto number = [&](const char* key, uint16_t& field) {
        const auto it = doc.find(key);
        if (failure || it == doc.end() || it->is_null()) return;
        // Negative numbers and floats such as 1.0 are not unsigned integers, and 70000 exceeds
        // 65535; all three fail.
        if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<uint16_t>::max()) {
            failure = FieldError(*it, key, "uint16");
            return;
        }
        field = static_cast<uint16_t>(it->get<uint64_t>());
    };
    auto text = [&](const char* key, std::string& field) {
        const auto it = doc.find(key);
        if (failure || it == doc.end() || it->is_null()) return;
        if (!it->is_string()) {
            failure = FieldError(*it, key, "string");
            return;
        }
        field = it->get<std::string>();
    };
    auto boolean = [&](const char* key, bool& field) {
        const auto it = doc.find(key);
        if (failure || it == doc.end() || it->is_null()) return;
        if (!it->is_boolean()) {
            failure = FieldError(*it, key, "bool");
            return;
        }
        field = it->get<bool>();
    };
    number("slideID", e.SlideID);
    number("slideNumber", e.SlideNumber);
    number("showPosition", e.ShowPosition);
    number("totalSlides", e.TotalSlides);
    number("startingSlide", e.StartingSlide);
    number("endingSlide", e.EndingSlide);
    text("rangeType", e.RangeType);
    text("showType", e.ShowType);
    number("sectionIndex", e.SectionIndex);
    number("sectionNumber", e.SectionNumber);
    boolean("isActive", e.IsActive);
    text("slideShowState", e.ShowState);
    number("printSteps", e.PrintSteps);
    // The JSON key is "windowsName", and it fills WindowsName.
    text("windowsName", e.WindowsName);
    if (failure) return failure;
    entity = std::move(e);
    return {};
}

domain::SlideShowView toSlideShowView(const SlideShowViewEntity& entity, const std::string& path) {
    domain::SlideShowView view;
    uint16_t ending = entity.EndingSlide;
    // A substring match: any range type containing "all" takes the total slide count as the
    // ending, and only then is the view's RangeType set.
    if (Contains(entity.RangeType, "all")) {
        ending = entity.TotalSlides;
        view.SlideShow.RangeType = "all";
    }
    if (Contains(entity.ShowType, "window")) view.SlideShow.ShowType = "window";
    // True when the show position equals the starting slide, e.g. position 1 with start 1.
    view.SlideShow.IsFirstSlide = entity.ShowPosition == entity.StartingSlide;
    // True only once the show has moved past its last slide.
    view.SlideShow.IsLastSlide = entity.SlideNumber > ending;
    view.SlideShow.CurrentSlideNumber = entity.SlideNumber;
    view.SlideShow.TotalSlides = entity.TotalSlides;
    view.SlideShow.IsActive = entity.IsActive;
    view.SlideShow.ShowPosition = entity.ShowPosition;
    view.SlideShow.StartingSlide = entity.StartingSlide;
    view.SlideShow.EndingSlide = ending;
    view.SlideShow.FilePath = path;
    // The window id is always "unknown"; only the name comes from the script.
    view.WindowId = "unknown";
    view.WindowName = entity.WindowsName;
    view.Device = domain::CurrentDevice();
    return view;
}

Repository::Repository(std::string pptFilePath, const log::Logger& logger, std::shared_ptr<ScriptRunner> runner,
                       std::chrono::milliseconds limit)
    : pptFilePath_(std::move(pptFilePath)),
      logger_(logger.With({"layer", "repository_darwin"})),
      runner_(runner ? std::move(runner) : std::make_shared<ProcessScriptRunner>()),
      limit_(limit) {}

std::pair<std::string, errors::Error> Repository::runAppleScript(std::string_view script,
                                                                 std::string_view scriptName) const {
    // The presentation lookup prelude goes before the script, so the script can use what it
    // defines; the file path is the data argument.
    std::string text(presentationLookupPrelude);
    text += '\n';
    text += script;
    return runAppleScriptDirect(text, scriptName, pptFilePath_);
}

std::pair<std::string, errors::Error> Repository::runAppleScriptDirect(std::string_view script,
                                                                       std::string_view scriptName,
                                                                       std::string_view dataArg) const {
    const RunResult r = runner_->Run(script, {std::string(dataArg)}, limit_);
    const std::string name(scriptName);
    // A timeout is checked first; with the 8000 ms limit it logs "8s" and returns "...after 8
    // seconds".
    if (r.timedOut) {
        logger_.Error(errors::New(r.errorText()), "AppleScript execution timed out",
                      {"scriptName", name, "filePath", pptFilePath_, "timeout", DurationText(limit_)});
        return {{},
                errors::New("applescript execution timed out for '" + name + "' after " + SecondsText(limit_) +
                            " seconds")};
    }
    if (!r.ok()) {
        // Standard error is preferred, with standard output used when standard error is empty.
        const std::string& output = r.err.empty() ? r.out : r.err;
        const errors::Error runErr = errors::New(r.errorText());
        logger_.Error(runErr, "AppleScript failed to execute",
                      {"scriptName", name, "filePath", pptFilePath_, "success", false, "output", output});
        return {{},
                errors::New("error executing applescript for '" + name + "' : " + runErr.message() +
                            ", output: " + output)};
    }
    // Trimmed, so a trailing newline does not spoil the "true" comparison or the logged text.
    std::string output(TrimSpace(r.out));
    logger_.Trace("AppleScript executed successfully",
                  {"scriptName", name, "filePath", pptFilePath_, "success", true, "output", output});
    return {std::move(output), {}};
}

std::pair<bool, errors::Error> Repository::isPptInstalledInternal() const {
    // Runs without the prelude, with the bundle id as its argument instead of the file path.
    auto [output, err] = runAppleScriptDirect(installationCheckScript, "IsPptInstalled", kPowerPointBundleId);
    if (err) return {false, err};
    // Any output other than exactly "true" means not installed, and no error is returned.
    return {output == "true", {}};
}

ViewResult Repository::getMetadataInternal() const {
    auto [output, err] = runAppleScriptDirect(metadataScript, "GetMetadata", pptFilePath_);
    if (err) {
        // Script errors are matched by substring and mapped to the named errors; any other error
        // is returned as it is.
        if (Contains(err.message(), "no presentation is open")) return {{}, errors::ErrNoPresentationOpen};
        if (Contains(err.message(), "no slideshow is running")) return {{}, errors::ErrNoSlideshowRunning};
        return {{}, err};
    }
    SlideShowViewEntity entity;
    if (errors::Error perr = parseSlideShowViewEntity(output, entity)) {
        logger_.Error(perr, "error unmarshalling JSON from getMetadata", {"json", output});
        return {{}, perr};
    }
    return {toSlideShowView(entity, pptFilePath_), {}};
}

ViewResult Repository::navigate(std::string_view script, std::string_view scriptName) const {
    auto [output, err] = runAppleScriptDirect(script, scriptName, pptFilePath_);
    if (err) {
        // Only "no presentation is open" is mapped here; other errors pass through unchanged.
        if (Contains(err.message(), "no presentation is open")) return {{}, errors::ErrNoPresentationOpen};
        return {{}, err};
    }
    // The fallback object of a show that is not running; it still reads as a view.
    if (Contains(output, "\"error\":")) logger_.Info("JSON contains error field", {"json", output});
    SlideShowViewEntity entity;
    if (errors::Error perr = parseSlideShowViewEntity(output, entity)) {
        logger_.Error(perr, "error unmarshalling JSON from " + std::string(scriptName), {"json", output});
        return {{}, perr};
    }
    return {toSlideShowView(entity, pptFilePath_), {}};
}

std::pair<bool, errors::Error> Repository::IsPptInstalled() {
    // A shared lock, so this can run beside GetMetadata but never beside the commands.
    std::shared_lock lock(ProcessScriptLock());
    return isPptInstalledInternal();
}

errors::Error Repository::OpenSlideShow() {
    std::unique_lock lock(ProcessScriptLock());
    // The output is discarded, and only the error is returned.
    return runAppleScript(openPresentationScript, "OpenSlideShow").second;
}

errors::Error Repository::CloseSlideShow() {
    std::unique_lock lock(ProcessScriptLock());
    return runAppleScript(closePresentationScript, "CloseSlideShow").second;
}

ViewResult Repository::GoToNextSlideWithMetadata() {
    std::unique_lock lock(ProcessScriptLock());
    return navigate(nextSlideScript, "GoToNextSlideWithMetadata");
}

ViewResult Repository::GoToPreviousSlideWithMetadata() {
    std::unique_lock lock(ProcessScriptLock());
    return navigate(previousSlideScript, "GoToPreviousSlideWithMetadata");
}

ViewResult Repository::GetMetadata() {
    std::shared_lock lock(ProcessScriptLock());
    return getMetadataInternal();
}

}  // namespace kesh::repository
