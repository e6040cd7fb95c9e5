#include "LaunchQuote.h"

namespace ovra::qel::utils {

namespace {

std::string wrap(const std::string& value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string quoteLaunchValue(const std::string& value) {
    // The framework unwraps a string value that itself begins with a double quote once more when it sets the
    // property; such a value is wrapped twice so that it arrives as given.
    if (!value.empty() && value.front() == '"') return wrap(wrap(value));
    return wrap(value);
}

}  // namespace ovra::qel::utils
