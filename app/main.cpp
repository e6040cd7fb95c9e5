// StravikVideoEngine: brings the media framework up on the engine's thread, registers the plug-ins, initialises the
// NDI runtime and runs the application object; its result is the exit code.
#include <glib.h>
#include <gst/gst.h>

#include <cstdlib>

#include "EngineMain.h"
#include "QelApp.h"
#include "QelWebServer.h"
#include "Startup.h"

namespace {

void silentLogHandler(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

int realMain(int argc, char** argv) {
    setenv("GST_DEBUG", "0", 1);
    g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, silentLogHandler, nullptr);
    g_log_set_handler(nullptr, G_LOG_LEVEL_CRITICAL, silentLogHandler, nullptr);
    gst_init(&argc, &argv);
    qel_gst_init_static_plugins();
    qel_init();
    ovra::qel::qelapp::cQelApp app;
    app.setWebApiServerMaker(&makeWebApiServer);
    return app.runMain(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    const int result = qel_platform_main(realMain, argc, argv);
    gst_deinit();
    qel_destroy();
    return result;
}
