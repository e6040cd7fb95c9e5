// Finding and opening the NDI runtime library.
#pragma once

#include <string>

#include "platform/ndi-interface/ndiruntime.h"

namespace ovra::qel::ndi {

// Where the runtime is loaded from: the folder in NDI_RUNTIME_DIR_V6 joined with the library's file name (a
// separator is added when the folder lacks one, so the value never acts as a bare file-name prefix); without the
// variable (or with it empty), the bare file name for the system loader's search.
std::string runtimeLibraryPath();

// Opens the library at `path` lazily with local symbols and checks that it speaks our layout of the runtime's
// records. Returns the handle, or null with the loader's reason in `error`.
void* openRuntimeLibrary(const std::string& path, std::string* error);

// The runtime's function table from an opened library, or null with the reason in `error`.
const NDIlib_v4* loadRuntimeTable(void* handle, std::string* error);

// Why the direct calls (the NDIlib_* functions of ndiruntime.h) have no runtime; empty when they have one.
std::string directCallsError();

}  // namespace ovra::qel::ndi
