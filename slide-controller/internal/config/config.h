#pragma once

#include <string>

namespace kesh::config {

// The build's version text, sent as X-API-Version and shown by --version.
extern const std::string Version;

// The text --version prints after "kesh version ": a line feed, the name drawn in four lines with the version after
// the last, then a line feed and four blanks.
std::string VersionBanner();

}  // namespace kesh::config
