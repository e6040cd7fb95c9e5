// The only part of the controller that drives the presentation application: each operation runs one AppleScript
// text through osascript and turns its output into a result.
//
// Script runs of the whole process are serialised by one reader/writer lock (ProcessScriptLock): the installation
// check and the metadata query run beside each other; open, close, next and previous run alone. Each operation holds
// the lock for its whole run and releases it on every way out; it is not held between operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/log/log.h"
#include "internal/repository/script_runner.h"

namespace kesh::repository {

using ViewResult = std::pair<domain::SlideShowView, errors::Error>;

// The repository's operations (implemented by Repository and by decorators around it). A view is meaningful only
// together with no error.
class PPTRepository {
public:
    virtual ~PPTRepository() = default;
    virtual std::pair<bool, errors::Error> IsPptInstalled() = 0;
    virtual errors::Error OpenSlideShow() = 0;
    virtual errors::Error CloseSlideShow() = 0;
    virtual ViewResult GoToNextSlideWithMetadata() = 0;
    virtual ViewResult GoToPreviousSlideWithMetadata() = 0;
    virtual ViewResult GetMetadata() = 0;
};

// The JSON object the navigation and metadata scripts print.
struct SlideShowViewEntity {
    uint16_t SlideID = 0;
    uint16_t SlideNumber = 0;
    uint16_t ShowPosition = 0;
    uint16_t TotalSlides = 0;
    uint16_t StartingSlide = 0;
    uint16_t EndingSlide = 0;
    std::string RangeType;
    std::string ShowType;
    uint16_t SectionIndex = 0;
    uint16_t SectionNumber = 0;
    bool IsActive = false;
    std::string ShowState;
    uint16_t PrintSteps = 0;
    std::string WindowsName;
};

// Reads a script's output. A missing key or null leaves the field zero or empty; other keys are ignored; a number
// that is not an unsigned integer up to 65535, or a value of the wrong kind, fails the whole read.
errors::Error parseSlideShowViewEntity(std::string_view json, SlideShowViewEntity& entity);

// The view of an entity for the presentation at path.
domain::SlideShowView toSlideShowView(const SlideShowViewEntity& entity, const std::string& path);

class Repository final : public PPTRepository {
public:
    static constexpr std::chrono::milliseconds kScriptLimit{8000};

    // runner: nullptr for osascript as a child process. limit: how long one script may run.
    Repository(std::string pptFilePath, const log::Logger& logger, std::shared_ptr<ScriptRunner> runner = nullptr,
               std::chrono::milliseconds limit = kScriptLimit);

    std::pair<bool, errors::Error> IsPptInstalled() override;
    errors::Error OpenSlideShow() override;
    errors::Error CloseSlideShow() override;
    ViewResult GoToNextSlideWithMetadata() override;
    ViewResult GoToPreviousSlideWithMetadata() override;
    ViewResult GetMetadata() override;

    const std::string& pptFilePath() const { return pptFilePath_; }

private:
    std::pair<std::string, errors::Error> runAppleScript(std::string_view script, std::string_view scriptName) const;
    std::pair<std::string, errors::Error> runAppleScriptDirect(std::string_view script, std::string_view scriptName,
                                                               std::string_view dataArg) const;
    std::pair<bool, errors::Error> isPptInstalledInternal() const;
    ViewResult getMetadataInternal() const;
    ViewResult navigate(std::string_view script, std::string_view scriptName) const;

    std::string pptFilePath_;
    log::Logger logger_;
    std::shared_ptr<ScriptRunner> runner_;
    std::chrono::milliseconds limit_;
};

}  // namespace kesh::repository
