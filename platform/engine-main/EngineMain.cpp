/*
 * Runs the start-up function on a separate named thread and blocks the caller until it returns.
 */
#include "EngineMain.h"

#include <pthread.h>

#include <thread>

extern "C" int qel_platform_main(qel_main_function fn, int argc, char** argv) {
    int result = 0;
    std::thread engine([&] {
        pthread_setname_np(pthread_self(), "macos-gst-threa");
        result = fn(argc, argv);
    });
    engine.join();
    return result;
}
