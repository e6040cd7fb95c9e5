// What the build recorded about itself, for the fields of every log line.
#pragma once

namespace kesh::log {

// The source revision the build was configured from; empty when none was recorded.
const char* GitCommit();
// The compiler's version text.
const char* ToolchainVersion();

}  // namespace kesh::log
