/*
 * Reports the build's operating system and processor from compiler macros, and turns the slide
 * show types into JSON objects for log lines. The view nests the other two: its Device and
 * SlideShow fields are serialised through their own to_json overloads.
 */
#include "internal/domain/domain.h"

namespace kesh::domain {

Device CurrentDevice() {
#if defined(__APPLE__)
    constexpr const char* os = "darwin";
#elif defined(_WIN32)
    constexpr const char* os = "windows";
#else
    // Any target that is neither Apple nor Windows is reported as linux.
    constexpr const char* os = "linux";
#endif
#if defined(__aarch64__)
    constexpr const char* arch = "arm64";
#elif defined(__x86_64__)
    constexpr const char* arch = "amd64";
#else
    // Any other processor, 32-bit x86 included, is reported as "unknown".
    constexpr const char* arch = "unknown";
#endif
    return {os, arch};
}

void to_json(nlohmann::json& j, const Device& d) { j = nlohmann::json{{"Os", d.Os}, {"Architecture", d.Architecture}}; }

void to_json(nlohmann::json& j, const SlideShow& s) {
    j = nlohmann::json{{"FilePath", s.FilePath},         {"IsFirstSlide", s.IsFirstSlide},
                       {"IsLastSlide", s.IsLastSlide},   {"CurrentSlideNumber", s.CurrentSlideNumber},
                       {"TotalSlides", s.TotalSlides},   {"IsActive", s.IsActive},
                       {"ShowType", s.ShowType},         {"RangeType", s.RangeType},
                       {"ShowPosition", s.ShowPosition}, {"StartingSlide", s.StartingSlide},
                       {"EndingSlide", s.EndingSlide}};
}

void to_json(nlohmann::json& j, const SlideShowView& v) {
    j = nlohmann::json{
        {"Device", v.Device}, {"SlideShow", v.SlideShow}, {"WindowId", v.WindowId}, {"WindowName", v.WindowName}};
}

}  // namespace kesh::domain
