/*
 * Finds, opens and checks the NDI runtime library and fetches its function table.
 * runtimeLibraryPath builds the path, openRuntimeLibrary opens it and refuses a mismatched
 * interface version, and loadRuntimeTable calls the load entry on the opened handle. Failures
 * return null with a reason in the optional string.
 */
#include "platform/ndi-interface/ndiloader.h"

#include <dlfcn.h>

#include <cstdlib>

namespace ovra::qel::ndi {

std::string runtimeLibraryPath() {
    const char* dir = std::getenv("NDI_RUNTIME_DIR_V6");
    // When the variable is unset or empty, the bare library name lets dlopen search its usual
    // places.
    if (!dir || !*dir) return QEL_NDI_RUNTIME_LIBRARY;
    std::string path(dir);
    // "/opt/ndi" becomes "/opt/ndi/" before the library name is appended.
    if (path.back() != '/') path += '/';
    return path + QEL_NDI_RUNTIME_LIBRARY;
}

void* openRuntimeLibrary(const std::string& path, std::string* error) {
    // RTLD_LOCAL keeps the runtime's symbols out of the global namespace.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        if (error) *error = why ? why : "cannot open " + path;
        return nullptr;
    }
    // A runtime whose records are laid out otherwise would be misread: refuse it.
    auto abi = reinterpret_cast<qel_ndi_runtime_abi_fn>(dlsym(handle, QEL_NDI_ABI_SYMBOL));
    if (!abi || abi() != QEL_NDI_ABI_VERSION) {
        if (error)
            *error = path + ": not a runtime of the expected interface (" QEL_NDI_ABI_SYMBOL " missing or different)";
        dlclose(handle);
        return nullptr;
    }
    return handle;
}

const NDIlib_v4* loadRuntimeTable(void* handle, std::string* error) {
    auto load = reinterpret_cast<NDIlib_v4_load_fn>(dlsym(handle, QEL_NDI_LOAD_SYMBOL));
    if (!load) {
        const char* why = dlerror();
        if (error) *error = why ? why : QEL_NDI_LOAD_SYMBOL " missing";
        return nullptr;
    }
    const NDIlib_v4* table = load();
    if (!table && error) *error = QEL_NDI_LOAD_SYMBOL " returned no table";
    return table;
}

}  // namespace ovra::qel::ndi
