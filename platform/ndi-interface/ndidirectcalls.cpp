// The runtime's direct calls (NDIlib_*), the engine's way into the NDI runtime. The runtime is opened on first use,
// from the same place the NDI elements load it (so one process shares one runtime), and kept open for the life of
// the process. Where it cannot be opened every call answers "no NDI" and the engine runs on.
#include <mutex>
#include <string>

#include "platform/ndi-interface/ndiloader.h"
#include "platform/ndi-interface/ndiruntime.h"

namespace {

// The process's one runtime: its function table, or why it could not be opened.
struct ProcessRuntime {
    const NDIlib_v4* table = nullptr;
    std::string error;
};

const ProcessRuntime& processRuntime() {
    static const ProcessRuntime opened = [] {
        ProcessRuntime r;
        void* handle = ovra::qel::ndi::openRuntimeLibrary(ovra::qel::ndi::runtimeLibraryPath(), &r.error);
        if (handle) r.table = ovra::qel::ndi::loadRuntimeTable(handle, &r.error);
        return r;
    }();
    return opened;
}

const NDIlib_v4* runtime() { return processRuntime().table; }

}  // namespace

namespace ovra::qel::ndi {

std::string directCallsError() { return processRuntime().error; }

}  // namespace ovra::qel::ndi

extern "C" {

bool NDIlib_initialize(void) {
    const NDIlib_v4* t = runtime();
    return t && t->initialize();
}

void NDIlib_destroy(void) {
    if (const NDIlib_v4* t = runtime()) t->destroy();
}

NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* p_create_settings) {
    const NDIlib_v4* t = runtime();
    return t ? t->find_create_v2(p_create_settings) : nullptr;
}

void NDIlib_find_destroy(NDIlib_find_instance_t p_instance) {
    const NDIlib_v4* t = runtime();
    if (t && p_instance) t->find_destroy(p_instance);
}

const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t p_instance, uint32_t* p_no_sources) {
    const NDIlib_v4* t = runtime();
    if (t && p_instance) return t->find_get_current_sources(p_instance, p_no_sources);
    if (p_no_sources) *p_no_sources = 0;
    return nullptr;
}

bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms) {
    const NDIlib_v4* t = runtime();
    return t && p_instance && t->find_wait_for_sources(p_instance, timeout_in_ms);
}

}  // extern "C"
