// Writing outside values into gst-launch texts.
#pragma once

#include <string>

namespace ovra::qel::utils {

// The value between double quotes, with a backslash before every double quote and backslash, so that whatever it
// holds (blanks, " ! ", '=', quotes) stays one property value when the text is parsed.
std::string quoteLaunchValue(const std::string& value);

}  // namespace ovra::qel::utils
