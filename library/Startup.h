// Engine start-up and shutdown hooks.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers the plug-ins the engine's pipelines use, in their fixed order. Call after gst_init; a second call does
// nothing.
void qel_gst_init_static_plugins(void);

// Takes the engine's reference on the NDI runtime. False where no runtime can be loaded or it cannot run here; the
// engine runs on without NDI. A second call while the reference is held changes nothing.
bool qel_init(void);
// Gives the reference of qel_init back; nothing when qel_init did not take one. Safe in either order and repeated.
void qel_destroy(void);

// Start-up of programs that run the engine under GLib's test framework: GST_DEBUG set to "0" (whatever it was),
// the media framework initialised with the arguments, the plug-ins registered, then g_test_init on the same
// arguments.
void initTest(int* argc, char*** argv);

#ifdef __cplusplus
}
#endif
