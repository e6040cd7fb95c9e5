// Engine start-up and shutdown hooks.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Registers the plug-ins the engine's pipelines use, in their fixed order. Call after gst_init; a second call does
// nothing.
void qel_gst_init_static_plugins(void);

#ifdef __cplusplus
}
#endif
