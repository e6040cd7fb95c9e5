// The two rules every path from a command line or a request goes through before it reaches the repository.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"

namespace kesh::command {

// The argument rule of the commands that name a presentation: exactly one argument naming an existing file (not a
// directory) whose extension is exactly ".ppt" or ".pptx".
errors::Error ValidatePPTFilePath(const std::vector<std::string>& args);

// The path made absolute against the working directory and cleaned lexically ("." and repeated separators gone,
// ".." resolved against the element before it, no trailing separator). Symbolic links are not resolved.
std::pair<std::string, errors::Error> SanitizeFilePath(const std::string& path);

}  // namespace kesh::command
