// What tests check media with: ffprobe's reading of a file or URL, a full decode, and a gst-launch text run in this
// process.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ovra::qel::test {

using namespace std::chrono_literals;

// What ffprobe reads from a file or URL.
struct sProbeStream {
    std::string codecType;  // "video", "audio"
    std::string codecName;  // "h264", "aac", "opus", "mjpeg", ...
    std::string profile;    // "High", "Main", "LC", ... or empty
    int width = 0;
    int height = 0;
    std::string frameRate;  // "30/1"
    int sampleRate = 0;
    int channels = 0;
    int64_t frames = -1;  // decoded frames, when counted
};
struct sProbeResult {
    bool ok = false;
    std::string error;
    std::string formatName;
    double durationSeconds = 0;
    std::vector<sProbeStream> streams;
    const sProbeStream* first(const std::string& codecType) const;
    const sProbeStream* video() const { return first("video"); }
    const sProbeStream* audio() const { return first("audio"); }
};
sProbeResult ffprobe(const std::string& fileOrUrl, bool countFrames = false);
// Decodes every stream; returns what the decoders complained about (empty: the file decodes cleanly).
std::string decodeErrors(const std::string& file);

// Runs a gst-launch text in this process until its end of stream, an error or the time limit. A pipeline still
// running at the limit is sent an end of stream and then stopped.
struct sRunResult {
    bool parsed = false;
    bool eos = false;
    std::string error;  // first error message, with the name of the element that posted it
};
// What a test does with the parsed pipeline before it plays, and after its end of stream while every element is
// still up (a sink still holds its connection).
struct sRunSteps {
    std::function<void(GstElement* pipeline)> beforePlaying;
    std::function<void(GstElement* pipeline)> afterEos;
};
sRunResult runPipeline(const std::string& launch, std::chrono::milliseconds limit = 20s, const sRunSteps& steps = {});

}  // namespace ovra::qel::test
