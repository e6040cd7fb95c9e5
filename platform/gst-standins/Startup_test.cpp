// Start-up in a process of its own: initTest, and a machine whose framework has none of its own plug-ins.
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Result of one probe run: whether the child exited with a success status, its key=value lines by
// key, and its "log=" lines in order.
struct ProbeRun {
    bool exitedCleanly = false;
    std::map<std::string, std::string> values;
    std::vector<std::string> log;
};

// Runs the start-up probe with the given environment changes (an empty value unsets the variable).
ProbeRun runProbe(const std::map<std::string, std::string>& changes, const char* mode = nullptr) {
    // The changes apply to a copy of this process's environment, and only the child receives that
    // copy.
    gchar** env = g_get_environ();
    for (const auto& [key, value] : changes)
        env = value.empty() ? g_environ_unsetenv(env, key.c_str())
                            : g_environ_setenv(env, key.c_str(), value.c_str(), TRUE);
    // A null mode makes argv[1] the terminator, so the probe runs with no argument.
    gchar* argv[] = {g_strdup(QEL_STARTUP_PROBE), g_strdup(mode), nullptr};
    gchar* out = nullptr;
    gint status = -1;
    ProbeRun run;
    // If the spawn fails, the run keeps its defaults: exitedCleanly stays false and the tests'
    // first ASSERT fails.
    if (g_spawn_sync(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr, &status, nullptr)) {
        run.exitedCleanly = g_spawn_check_wait_status(status, nullptr);
        gchar** lines = g_strsplit(out ? out : "", "\n", -1);
        for (gchar** l = lines; *l; ++l) {
            const std::string line = *l;
            const auto eq = line.find('=');
            // Lines without '=' are skipped, including the empty piece after the final newline.
            if (eq == std::string::npos) continue;
            // The line is split at its first '=', so "log=a=b" adds "a=b" to the log. A repeated
            // key keeps its last value.
            if (line.compare(0, eq, "log") == 0)
                run.log.push_back(line.substr(eq + 1));
            else
                run.values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        g_strfreev(lines);
    }
    g_free(out);
    g_free(argv[0]);
    g_free(argv[1]);
    g_strfreev(env);
    return run;
}

TEST(Startup, InitTestQuietsTheFrameworkAndRegistersThePlugins) {
    // The child starts with GST_DEBUG set to "*:5"; after initTest the probe must report it as
    // "0".
    const ProbeRun run = runProbe({{"GST_DEBUG", "*:5"}});
    ASSERT_TRUE(run.exitedCleanly);
    EXPECT_EQ(run.values.at("GST_DEBUG"), "0");
    EXPECT_EQ(run.values.at("gst_initialized"), "1");
    EXPECT_EQ(run.values.at("test_initialized"), "1");
    for (const char* name : {"vtenc_h264", "vtenc_h264_hw", "vtenc_h265", "vtenc_h265_hw", "avfvideosrc", "osxaudiosrc",
                             "osxvideosink", "fdkaacenc", "rtmp2sink"})
        EXPECT_EQ(run.values.at(std::string("found ") + name), "1") << name;
    // The value -1 means parsing set no error.
    EXPECT_EQ(run.values.at("rtmp2sink_parse_error"), "-1");
    EXPECT_EQ(run.values.at("fdkaacenc_package"), "Stravik");
    EXPECT_EQ(run.values.at("static_fdkaac_plugins"), "1");
}

TEST(Startup, AnInstalledAacEncoderIsKeptInPlaceOfTheStandIn) {
    const ProbeRun run = runProbe({}, "real-fdkaac");
    ASSERT_TRUE(run.exitedCleanly);
    EXPECT_EQ(run.values.at("fdkaacenc_package"), "GStreamer Bad Plug-ins");
    EXPECT_EQ(run.values.at("static_fdkaac_plugins"), "1");  // the installed one only
    EXPECT_EQ(run.values.at("found vtenc_h264"), "1");
}

TEST(Startup, WithoutTheFrameworksPluginsStartUpGoesOnAndLogsWhatIsMissing) {
    gchar* empty = g_dir_make_tmp("qel-noplugins-XXXXXX", nullptr);
    ASSERT_NE(empty, nullptr);
    const std::string registry = std::string(empty) + "/registry.bin";
    // The system plug-in path points at an empty directory, the user paths are unset, and the
    // registry file lives in that directory, so no plug-in is found on disk.
    const ProbeRun run = runProbe({{"GST_PLUGIN_SYSTEM_PATH_1_0", empty},
                                   {"GST_PLUGIN_PATH", ""},
                                   {"GST_PLUGIN_PATH_1_0", ""},
                                   {"GST_REGISTRY", registry},
                                   {"GST_REGISTRY_1_0", registry}});
    // The temporary files are removed before any ASSERT can return early.
    g_unlink(registry.c_str());
    g_rmdir(empty);
    g_free(empty);
    ASSERT_TRUE(run.exitedCleanly);
    // The linked-in stand-ins are there; the framework's own elements are not, and naming one fails to parse.
    EXPECT_EQ(run.values.at("found vtenc_h264"), "1");
    EXPECT_EQ(run.values.at("found osxaudiosrc"), "1");
    EXPECT_EQ(run.values.at("found fdkaacenc"), "1");
    EXPECT_EQ(run.values.at("found rtmp2sink"), "0");
    EXPECT_EQ(run.values.at("rtmp2sink_parse_error"), std::to_string(GST_PARSE_ERROR_NO_SUCH_ELEMENT));
    auto logged = [&](const std::string& text) {
        for (const auto& line : run.log)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(logged("plug-in rtmp2 is not installed"));
    EXPECT_TRUE(logged("plug-in coreelements is not installed"));
    EXPECT_FALSE(logged("plug-in applemedia"));
}

}  // namespace
