// What a test cannot do in a build under AddressSanitizer or ThreadSanitizer.
#pragma once

#include <gtest/gtest.h>

// Our GStreamer modules call into the sanitizer's runtime, which only a program built with it carries: the
// framework's own tools (gst-inspect-1.0, gst-launch-1.0) refuse to load them. A test that hands our modules to those
// tools skips the rest of its steps there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_SKIP_WHERE_TOOLS_CANNOT_LOAD_OUR_MODULES() \
    GTEST_SKIP()                                       \
        << "a sanitizer build's modules load only into sanitized programs, not into gst-inspect-1.0 or gst-launch-1.0"
#else
#define QEL_SKIP_WHERE_TOOLS_CANNOT_LOAD_OUR_MODULES() static_cast<void>(0)
#endif
