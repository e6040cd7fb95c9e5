/*
 * Runs media checks for tests in two ways: ffprobe as a child process through runCommand, whose
 * JSON report is parsed into sProbeResult, and a gst-launch text parsed and played inside this
 * process. ffprobe and decodeErrors turn a nonzero exit status into an error text that includes
 * the tool's standard error. runPipeline waits on the pipeline's bus for the end of stream or an
 * error. The steps in sRunSteps are called just before the pipeline plays and just after its end
 * of stream, before it is stopped and released.
 */
#include "MediaChecks.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Processes.h"

namespace ovra::qel::test {

// Returns the first matching stream in ffprobe's order, or null when none matches. The pointer
// points into streams, so it stays valid only while the result is kept and its streams are
// unchanged.
const sProbeStream* sProbeResult::first(const std::string& codecType) const {
    for (const auto& s : streams)
        if (s.codecType == codecType) return &s;
    return nullptr;
}

sProbeResult ffprobe(const std::string& fileOrUrl, bool countFrames) {
    sProbeResult result;
    std::vector<std::string> argv = {"ffprobe",       "-v",          "error", "-print_format", "json",
                                     "-show_streams", "-show_format"};
    if (countFrames) argv.push_back("-count_frames");
    argv.push_back(fileOrUrl);
    sCommandResult run = runCommand(argv, 30s);
    // A nonzero status leaves ok false and puts standard error into the message; the streams stay
    // empty.
    if (run.exitStatus != 0) {
        result.error = "ffprobe exited with " + std::to_string(run.exitStatus) + ": " + run.err;
        return result;
    }
    // Parsing without exceptions yields a discarded value for invalid text, so bad or empty output
    // becomes an error instead of a throw.
    auto j = nlohmann::json::parse(run.out, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        result.error = "ffprobe wrote no JSON: " + run.out;
        return result;
    }
    // A missing or non-string value gives an empty text. The contains check comes first because
    // reading a missing key through a const json is undefined.
    auto text = [](const nlohmann::json& o, const char* key) {
        return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
    };
    // ffprobe writes some numbers as JSON integers and others, such as sample_rate and
    // nb_read_frames, as strings, so both forms are read. A string with no leading digits gives 0,
    // and a missing key gives -1.
    auto number = [&](const nlohmann::json& o, const char* key) -> int64_t {
        if (!o.contains(key)) return -1;
        if (o[key].is_number_integer()) return o[key].get<int64_t>();
        if (o[key].is_string()) return std::strtoll(o[key].get<std::string>().c_str(), nullptr, 10);
        return -1;
    };
    if (j.contains("format")) {
        result.formatName = text(j["format"], "format_name");
        // The duration is a string in ffprobe's output. A missing one becomes the empty text, and
        // strtod then gives 0.
        result.durationSeconds = std::strtod(text(j["format"], "duration").c_str(), nullptr);
    }
    if (j.contains("streams") && j["streams"].is_array()) {
        for (const auto& s : j["streams"]) {
            sProbeStream st;
            st.codecType = text(s, "codec_type");
            st.codecName = text(s, "codec_name");
            st.profile = text(s, "profile");
            // The -1 for a missing key is clamped to 0, so an audio stream reads width 0 rather
            // than -1.
            st.width = static_cast<int>(std::max<int64_t>(0, number(s, "width")));
            st.height = static_cast<int>(std::max<int64_t>(0, number(s, "height")));
            st.frameRate = text(s, "r_frame_rate");
            st.sampleRate = static_cast<int>(std::max<int64_t>(0, number(s, "sample_rate")));
            st.channels = static_cast<int>(std::max<int64_t>(0, number(s, "channels")));
            // Frames stay -1 unless counting was asked for; even with counting, a stream without
            // nb_read_frames gives -1.
            if (countFrames) st.frames = number(s, "nb_read_frames");
            result.streams.push_back(st);
        }
    }
    // ok means only that the output parsed as a JSON object, even if it had no format or streams.
    result.ok = true;
    return result;
}

std::string decodeErrors(const std::string& file) {
    // Listing the frames decodes every stream; only the decoders write to standard error then.
    sCommandResult run = runCommand(
        {"ffprobe", "-v", "error", "-show_entries", "frame=media_type", "-of", "csv=p=0", file}, 60s);
    // Only the exit status is checked. Standard output, which holds the frame list, is discarded,
    // and ffprobe's standard error is returned as is.
    if (run.exitStatus != 0) return "ffprobe exited with " + std::to_string(run.exitStatus) + ": " + run.err;
    return run.err;
}

sRunResult runPipeline(const std::string& launch, std::chrono::milliseconds limit, const sRunSteps& steps) {
    sRunResult result;
    GError* error = nullptr;
    // With fatal errors set, the parser reports any error through error. The pipeline is released
    // only when it came back non-null.
    GstElement* pipeline = gst_parse_launch_full(launch.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
    if (error) {
        result.error = std::string("parse: ") + error->message;
        g_error_free(error);
        if (pipeline) gst_object_unref(pipeline);
        return result;
    }
    result.parsed = true;
    GstBus* bus = gst_element_get_bus(pipeline);
    if (steps.beforePlaying) steps.beforePlaying(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    auto waitEnd = [&](GstClockTime timeout) {
        // Only end-of-stream and error messages are taken; warnings and other bus messages do not
        // end the wait.
        GstMessage* msg = gst_bus_timed_pop_filtered(bus, timeout, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (!msg) return false;
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
            result.eos = true;
        } else {
            GError* err = nullptr;
            gst_message_parse_error(msg, &err, nullptr);
            result.error = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) + ": " + (err ? err->message : "");
            if (err) g_error_free(err);
        }
        gst_message_unref(msg);
        return true;
    };
    // At the limit the pipeline is sent an end of stream and given three more seconds to drain. If
    // it then reaches its end, eos is true and no error is set, so a live source cut off by the
    // limit still counts as a finished run.
    if (!waitEnd(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count())) {
        gst_element_send_event(pipeline, gst_event_new_eos());
        waitEnd(3 * GST_SECOND);
        if (!result.eos && result.error.empty()) result.error = "no end of stream within the time limit";
    }
    // afterEos runs before the state goes to null, so sinks still hold their connections. The
    // pipeline must be in the null state before its last reference is dropped.
    if (result.eos && steps.afterEos) steps.afterEos(pipeline);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    return result;
}

}  // namespace ovra::qel::test
