#include "Startup.h"

#include <gst/gst.h>

#include <mutex>

#include "utils/Log.h"

namespace {

// A plug-in the engine registers itself; null when it is not built into this program.
using RegisterFn = gboolean (*)();

struct PluginRow {
    const char* name;
    RegisterFn registerStatic;  // null: found through the framework's registry
};

// The engine's plug-ins in their registration order.
const PluginRow kPlugins[] = {
    {"coreelements", nullptr}, {"app", nullptr},           {"audioconvert", nullptr},   {"audiomixer", nullptr},
    {"audiorate", nullptr},    {"audioresample", nullptr}, {"audiotestsrc", nullptr},   {"playback", nullptr},
    {"typefindfunctions", nullptr}, {"videoconvertscale", nullptr}, {"videorate", nullptr}, {"videotestsrc", nullptr},
    {"volume", nullptr},       {"opus", nullptr},          {"audiofx", nullptr},        {"audioparsers", nullptr},
    {"wavparse", nullptr},     {"multifile", nullptr},     {"deinterlace", nullptr},    {"isomp4", nullptr},
    {"rtp", nullptr},          {"rtpmanager", nullptr},    {"udp", nullptr},            {"rtpmanagerbad", nullptr},
    {"videoparsersbad", nullptr}, {"openh264", nullptr},   {"rtspclientsink", nullptr}, {"flv", nullptr},
    {"rtmp2", nullptr},        {"fdkaac", nullptr},        {"autodetect", nullptr},     {"jpeg", nullptr},
    {"srt", nullptr},          {"mpegtsmux", nullptr},     {"videofilter", nullptr},    {"qelvideoscale", nullptr},
    {"doxndivideosrc", nullptr}, {"doxndiaudiosrc", nullptr}, {"applemedia", nullptr},  {"osxaudio", nullptr},
    {"osxvideo", nullptr},     {"qelsckaudio", nullptr},   {"qelsckvideo", nullptr},    {"decklink", nullptr},
};
static_assert(sizeof(kPlugins) / sizeof(kPlugins[0]) == 44);

void registerAll() {
    GstRegistry* registry = gst_registry_get();
    for (const auto& row : kPlugins) {
        if (row.registerStatic) {
            if (!row.registerStatic()) ovra::qel::utils::LogLine("startup") << "plug-in " << row.name << " failed to register";
            continue;
        }
        GstPlugin* plugin = gst_registry_find_plugin(registry, row.name);
        if (plugin)
            gst_object_unref(plugin);
        else
            ovra::qel::utils::LogLine("startup") << "plug-in " << row.name << " is not installed";
    }
}

}  // namespace

extern "C" void qel_gst_init_static_plugins(void) {
    static std::once_flag once;
    std::call_once(once, registerAll);
}
