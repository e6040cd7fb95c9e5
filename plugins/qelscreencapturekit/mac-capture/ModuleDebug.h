// The capture module's debug category ("qelsckmodule").
#pragma once

#include <gst/gst.h>

namespace qelsck {
GstDebugCategory* debugCategory();
}
