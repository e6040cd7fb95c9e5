// Text helpers shared by error messages and the logger.
#pragma once

#include <string>
#include <string_view>

namespace kesh::errors {

// The text between double quotes with backslash escapes ("%q"): \a \b \f \n \r \t \v \\ \" for those bytes, other
// control bytes as \xHH, invalid UTF-8 bytes as \xHH, non-printable code points as \uHHHH; printable non-ASCII
// characters are kept as they are.
std::string Quote(std::string_view text);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

}  // namespace kesh::errors
