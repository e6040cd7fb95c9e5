// The engine's entry layout: the start-up function runs on a thread of its own while the main thread waits for it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*qel_main_function)(int argc, char** argv);

// Runs fn(argc, argv) on a thread named "macos-gst-threa" (thread names hold 15 characters) and returns its result.
int qel_platform_main(qel_main_function fn, int argc, char** argv);

#ifdef __cplusplus
}
#endif
