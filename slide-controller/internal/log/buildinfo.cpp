/*
 * Reports the commit the build defined (empty otherwise) and __VERSION__.
 */
#include "internal/log/buildinfo.h"

#ifndef KESH_GIT_COMMIT
#define KESH_GIT_COMMIT ""
#endif

namespace kesh::log {

const char* GitCommit() { return KESH_GIT_COMMIT; }

const char* ToolchainVersion() { return __VERSION__; }

}  // namespace kesh::log
