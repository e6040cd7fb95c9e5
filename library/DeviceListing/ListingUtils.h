// Helpers shared by the listings and the engine's reports.
#pragma once

#include <cstdint>
#include <string>

namespace ovra::qel {

// Escapes the two-character JSON sequences (\b \t \n \f \r \" \/ \\); every other byte is copied unchanged.
std::string EscapeJson(const std::string& text);

// Local time as "%FT%T%z", for instance 2024-03-05T14:07:09+0100.
std::string TimeToIsoString(const int64_t& secondsSinceEpoch);

}  // namespace ovra::qel
