/*
 * Registers the media framework plug-ins the engine needs and holds the engine's single reference
 * on the NDI runtime. Each row of the plug-in table does one of two things. It either carries a
 * register function linked into the binary, chosen at build time by the QEL_HAVE_PLUGIN_* macros,
 * or is only looked up in the framework's registry and logged when absent.
 * qel_gst_init_static_plugins runs that pass once per process, and initTest wraps it for test
 * programs. qel_init and qel_destroy share a mutex and a flag, so the runtime is initialised at
 * most once between releases.
 */
#include "Startup.h"

#include <gst/gst.h>

#include <mutex>

#include "platform/ndi-interface/ndiloader.h"
#include "platform/ndi-interface/ndiruntime.h"
#include "utils/Log.h"

// Plug-ins built by the project are registered statically; each is present when its target joined the engine
// (qel_add_static_plugin), otherwise its row falls back to the registry.
#define QEL_STATIC_PLUGIN(name) extern "C" void gst_plugin_##name##_register(void);
#ifdef QEL_HAVE_PLUGIN_QELVIDEOSCALE
// Declares the C entry point that the plug-in's static build provides; the matching QEL_REGISTER_*
// macro then names it, or becomes nullptr when the plug-in was not built in.
QEL_STATIC_PLUGIN(qelvideoscale)
#define QEL_REGISTER_QELVIDEOSCALE gst_plugin_qelvideoscale_register
#else
#define QEL_REGISTER_QELVIDEOSCALE nullptr
#endif
#ifdef QEL_HAVE_PLUGIN_DOXNDIVIDEOSRC
QEL_STATIC_PLUGIN(doxndivideosrc)
#define QEL_REGISTER_DOXNDIVIDEOSRC gst_plugin_doxndivideosrc_register
#else
#define QEL_REGISTER_DOXNDIVIDEOSRC nullptr
#endif
#ifdef QEL_HAVE_PLUGIN_DOXNDIAUDIOSRC
QEL_STATIC_PLUGIN(doxndiaudiosrc)
#define QEL_REGISTER_DOXNDIAUDIOSRC gst_plugin_doxndiaudiosrc_register
#else
#define QEL_REGISTER_DOXNDIAUDIOSRC nullptr
#endif
#ifdef QEL_HAVE_PLUGIN_QELSCKAUDIO
QEL_STATIC_PLUGIN(qelsckaudio)
#define QEL_REGISTER_QELSCKAUDIO gst_plugin_qelsckaudio_register
#else
#define QEL_REGISTER_QELSCKAUDIO nullptr
#endif
#ifdef QEL_HAVE_PLUGIN_QELSCKVIDEO
QEL_STATIC_PLUGIN(qelsckvideo)
#define QEL_REGISTER_QELSCKVIDEO gst_plugin_qelsckvideo_register
#else
#define QEL_REGISTER_QELSCKVIDEO nullptr
#endif
#ifdef QEL_HAVE_PLUGIN_FDKAAC
QEL_STATIC_PLUGIN(fdkaac)
#define QEL_REGISTER_FDKAAC gst_plugin_fdkaac_register
#else
#define QEL_REGISTER_FDKAAC nullptr
#endif
#ifdef QEL_HAVE_PLUGIN_APPLEMEDIA
QEL_STATIC_PLUGIN(applemedia)
#define QEL_REGISTER_APPLEMEDIA gst_plugin_applemedia_register
#else
#define QEL_REGISTER_APPLEMEDIA nullptr
#endif
#ifdef QEL_HAVE_PLUGIN_OSXAUDIO
QEL_STATIC_PLUGIN(osxaudio)
#define QEL_REGISTER_OSXAUDIO gst_plugin_osxaudio_register
#else
#define QEL_REGISTER_OSXAUDIO nullptr
#endif
#ifdef QEL_HAVE_PLUGIN_OSXVIDEO
QEL_STATIC_PLUGIN(osxvideo)
#define QEL_REGISTER_OSXVIDEO gst_plugin_osxvideo_register
#else
#define QEL_REGISTER_OSXVIDEO nullptr
#endif

namespace {

using RegisterFn = void (*)();

// One table row; the name is read only for registry rows, for the lookup and the missing-plug-in
// log line.
struct PluginRow {
    const char* name;
    RegisterFn registerStatic;  // null: found through the framework's registry
};

// The engine's plug-ins in their registration order.
const PluginRow kPlugins[] = {
    {"coreelements", nullptr},
    {"app", nullptr},
    {"audioconvert", nullptr},
    {"audiomixer", nullptr},
    {"audiorate", nullptr},
    {"audioresample", nullptr},
    {"audiotestsrc", nullptr},
    {"playback", nullptr},
    {"typefindfunctions", nullptr},
    {"videoconvertscale", nullptr},
    {"videorate", nullptr},
    {"videotestsrc", nullptr},
    {"volume", nullptr},
    {"opus", nullptr},
    {"audiofx", nullptr},
    {"audioparsers", nullptr},
    {"wavparse", nullptr},
    {"multifile", nullptr},
    {"deinterlace", nullptr},
    {"isomp4", nullptr},
    {"rtp", nullptr},
    {"rtpmanager", nullptr},
    {"udp", nullptr},
    {"rtpmanagerbad", nullptr},
    {"videoparsersbad", nullptr},
    {"openh264", nullptr},
    {"rtspclientsink", nullptr},
    {"flv", nullptr},
    {"rtmp2", nullptr},
    {"fdkaac", QEL_REGISTER_FDKAAC},
    {"autodetect", nullptr},
    {"jpeg", nullptr},
    {"srt", nullptr},
    {"mpegtsmux", nullptr},
    {"videofilter", nullptr},
    {"qelvideoscale", QEL_REGISTER_QELVIDEOSCALE},
    {"doxndivideosrc", QEL_REGISTER_DOXNDIVIDEOSRC},
    {"doxndiaudiosrc", QEL_REGISTER_DOXNDIAUDIOSRC},
    {"applemedia", QEL_REGISTER_APPLEMEDIA},
    {"osxaudio", QEL_REGISTER_OSXAUDIO},
    {"osxvideo", QEL_REGISTER_OSXVIDEO},
    {"qelsckaudio", QEL_REGISTER_QELSCKAUDIO},
    {"qelsckvideo", QEL_REGISTER_QELSCKVIDEO},
    {"decklink", nullptr},
};
// Keeps the table at 44 rows; adding or removing a row breaks the build until this count is
// changed as well.
static_assert(sizeof(kPlugins) / sizeof(kPlugins[0]) == 44);

// Walks the rows in table order. A static row calls its register function and skips the lookup. A
// registry row only checks that the framework already knows the plug-in, and drops the reference
// the lookup returned. A missing plug-in is logged and the pass continues, so nothing here stops
// start-up.
void registerAll() {
    GstRegistry* registry = gst_registry_get();
    for (const auto& row : kPlugins) {
        if (row.registerStatic) {
            row.registerStatic();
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

// std::call_once makes concurrent and repeated callers wait for one single pass, so no static
// register function is ever called twice.
extern "C" void qel_gst_init_static_plugins(void) {
    static std::once_flag once;
    std::call_once(once, registerAll);
}

extern "C" void initTest(int* argc, char*** argv) {
    // GST_DEBUG is overwritten before gst_init reads it; TRUE replaces any value already set in
    // the environment.
    g_setenv("GST_DEBUG", "0", TRUE);
    gst_init(argc, argv);
    qel_gst_init_static_plugins();
    // g_test_init runs last and sees argc/argv after gst_init has removed the framework's own
    // options.
    g_test_init(argc, argv, nullptr);
}

namespace {

std::mutex ndiMutex;
// Set only by a successful NDIlib_initialize and cleared only by qel_destroy; both read and write
// it under ndiMutex.
bool ndiHeld = false;  // the engine holds one reference on the NDI runtime

}  // namespace

extern "C" bool qel_init(void) {
    std::lock_guard lock(ndiMutex);
    // A held reference returns true at once, so repeated calls never initialise the runtime twice;
    // a failed attempt leaves the flag false, and a later call tries again.
    if (!ndiHeld) {
        ndiHeld = NDIlib_initialize();
        if (!ndiHeld) ovra::qel::utils::LogLine("startup") << "NDI unavailable: " << ovra::qel::ndi::directCallsError();
    }
    return ndiHeld;
}

extern "C" void qel_destroy(void) {
    std::lock_guard lock(ndiMutex);
    // Without a held reference NDIlib_destroy is skipped, which keeps destroy calls matched one to
    // one with successful initialisations.
    if (!ndiHeld) return;
    NDIlib_destroy();
    ndiHeld = false;
}
