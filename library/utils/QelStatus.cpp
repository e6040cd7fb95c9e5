/*
 * Maps the engine's numeric status codes to fixed texts. Both functions read one function-local
 * map that is built on the first call and never modified afterwards.
 */
#include "QelStatus.h"

namespace ovra::qel {

const std::map<int, std::string>& qelStatusTable() {
    // A function-local static is initialised exactly once, even when the first calls arrive
    // concurrently.
    static const std::map<int, std::string> table = {
        {0, "Success"},
        {1, "Failed to start the pipeline"},
        {2, "Failed to parse the pipeline configuration"},
        {3, "Invalid pipeline configuration"},
        {10, "Fail to parse application arguments"},
        {20, "Pipeline fatal error"},
        {30, "Video encoding error"},
        {40, "Audio encoding error"},
        {100, "Streaming error"},
        {101, "Invalid streaming URL"},
        {102, "Failed to connect to the streaming server"},
        {103, "Failed to stream data on streaming server"},
        {104, "Invalid snapshot URL"},
        {200, "An error occured during capture"},
        {201, "Invalid monitor ID was provided, associated monitor not found"},
        {202, "Invalid window"},
        {205, "Invalid audio device"},
        {210, "Video capture error"},
        {211, "Audio capture error"},
        {212, "Resource not found"},
        {213, "Video input already in use by another app, cannot be streamed"},
    };
    return table;
}

const std::string& qelStatusText(int code) {
    static const std::string unknown = "Unknown status";
    const auto& table = qelStatusTable();
    auto it = table.find(code);
    // Both branches return references to statics, so the result stays valid for the program's
    // lifetime; codes that fall between entries, such as 4 or 214, give "Unknown status".
    return it == table.end() ? unknown : it->second;
}

}  // namespace ovra::qel
