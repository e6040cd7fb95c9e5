/*
 * Converts engine objects into the Web API's records. Each converter reads the engine's getters
 * once and copies or formats the values, and keeps no state between calls. makePipelineStatistics
 * builds one report from a pipeline's published texts, the options it was made from, a hardware
 * record the caller supplies and a version text; the caller then serialises the report.
 */
#include "QelRecordsFromEngine.h"

namespace ovra::qel {

QelAppSourceDevice toSourceDevice(const InputDevice& device) {
    QelAppSourceDevice out;
    out.name = device.name;
    out.type = device.type;
    out.module = device.module;
    out.id = device.id;
    out.uid = device.uid;
    // Optional fields stay empty strings when absent; a present number becomes decimal text, so a
    // width of 1920 becomes "1920".
    if (device.width) out.width = std::to_string(*device.width);
    if (device.height) out.height = std::to_string(*device.height);
    // hdr is stored as the text true or false, not as a boolean.
    if (device.hdr) out.hdr = *device.hdr ? "true" : "false";
    return out;
}

QelAppSourceWindow toSourceWindow(const cQelWindowInfo& window) {
    QelAppSourceWindow out;
    out.id = std::to_string(window.getWindowId());
    const cWindowDimension size = window.getWindowSize();
    out.width = size.width;
    out.height = size.height;
    out.application = window.getAppName();
    out.label = window.getWindowName();
    return out;
}

QelAppSourceNdi toSourceNdi(const cNdiSourceInfo& source) { return {source.getName(), source.getAddress()}; }

QelPipelineStatistics makePipelineStatistics(const std::string& id, cCaptureAndStreamingPipeline& p,
                                             const cAppOptions& options, const QelPipelineStatisticsHardware& hardware,
                                             const std::string& pluginVersion) {
    QelPipelineStatistics s;
    s.id = id;
    // Values are given by position, so this list must follow the member order of
    // QelPipelineStatisticsStatus.
    s.status = {p.getStatsStatusStatus(),
                p.getStatsStatusAVDrift(),
                p.getStatsStatusFramerateUnderrun(),
                p.getStatsStatusVideoEncoderTooSlow(),
                p.getStatsStatusBufferOverflowing(),
                p.getStatsStatusNetworkTooSlow()};
    s.runningtime.pipeline = p.getStatsRunningTimePipeline();
    s.runningtime.video = {p.getStatsRunningTimeVideoCapture(), p.getStatsRunningTimeVideoEnc(),
                           p.getStatsRunningTimeVideoEncQueueOut()};
    s.runningtime.audio = {p.getStatsRunningTimeAudioCapture(), p.getStatsRunningTimeAudioEnc(),
                           p.getStatsRunningTimeAudioEncQueueOut()};
    s.runningtime.avDrift = p.getStatsRunningTimeAVDrift();
    // The codec field joins the encoder implementation and the codec with a slash, for example
    // x264enc/h264.
    s.video = {p.getStatsVideoCapture(), p.getVideoResolutionIn(), p.getStatsVideoEncoding(), p.getVideoResolutionOut(),
               p.getVideoEncoderImplementation() + "/" + p.getVideoCodec()};
    // Audio capture and room id are filled with the fixed text N.A.
    s.audio.audioCapture = "N.A";
    s.queues.video = {p.getStatsQueuesVideoCapture(), p.getStatsQueuesVideoEnc()};
    s.queues.audio = {p.getStatsQueuesAudioCapture(), p.getStatsQueuesAudioEnc()};
    s.rate.video = {p.getStatsRateVideoIn(), p.getStatsRateVideoOut(), p.getStatsRateVideoDropped(),
                    p.getStatsRateVideoDupplicate()};
    s.rate.audio = {p.getStatsRateAudioIn(), p.getStatsRateAudioOut(), p.getStatsRateAudioDropped()};
    s.streaming = {p.getStatsStreamingOut(), p.getStatsStreamingBitrate()};
    s.hardware = hardware;
    s.pluginConfig.pluginVersion = pluginVersion;
    s.pluginConfig.protocol = p.getStreamingProtocol();
    s.pluginConfig.url = options.getUrl();
    s.pluginConfig.roomId = "N.A";
    // The framerate comes back as a fraction through out-parameters: --framerate=30000/1001 gives
    // 30000 and 1001, which the report keeps unreduced.
    int numerator = 0;
    int denominator = 0;
    options.getFramerate(numerator, denominator);
    s.pluginConfig.framerateNum = static_cast<uint32_t>(numerator);
    s.pluginConfig.framerateDenom = static_cast<uint32_t>(denominator);
    s.pluginConfig.bitrateKbps = static_cast<uint32_t>(options.getBitrateKbps());
    return s;
}

}  // namespace ovra::qel
