// Status of one Web API reply: the HTTP status code and, for anything but 200, the message of the error body.
#pragma once

#include <cstdint>
#include <string>

namespace ovra::qel {

class Error {
public:
    Error() = default;
    Error(int32_t c, std::string m) : code(c), message(std::move(m)) {}
    virtual ~Error() = default;
    Error(const Error&) = default;
    Error(Error&&) = default;
    Error& operator=(const Error&) = default;
    Error& operator=(Error&&) = default;

    int32_t code = 200;
    std::string message;
};

}  // namespace ovra::qel
