// The slide show as the rest of the controller sees it: what the repository reports after every operation.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kesh::domain {

struct Device {
    std::string Os;
    std::string Architecture;
};

struct SlideShow {
    std::string FilePath;
    bool IsFirstSlide = false;
    bool IsLastSlide = false;
    uint16_t CurrentSlideNumber = 0;
    uint16_t TotalSlides = 0;
    bool IsActive = false;
    std::string ShowType;
    std::string RangeType;
    uint16_t ShowPosition = 0;
    uint16_t StartingSlide = 0;
    uint16_t EndingSlide = 0;
};

struct SlideShowView {
    domain::Device Device;
    domain::SlideShow SlideShow;
    std::string WindowId;
    std::string WindowName;
};

// The operating system and processor names of this build ("linux"/"darwin", "amd64"/"arm64").
Device CurrentDevice();

// JSON objects with the field names above (used when a view is written into a log line).
void to_json(nlohmann::json& j, const Device& d);
void to_json(nlohmann::json& j, const SlideShow& s);
void to_json(nlohmann::json& j, const SlideShowView& v);

}  // namespace kesh::domain
