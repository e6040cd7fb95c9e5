/*
 * Builds a capture-and-streaming pipeline from one options record in five steps: video source,
 * audio source, video encoding, audio encoding, then streaming target. Each step first clears its
 * output, returns 0 on success and a nonzero code otherwise, and createPipeline runs them in that
 * order, stopping at the first failure. The helpers rawEncoding and withAudio are shared by the
 * steps, so the video and audio encodings make the same raw-or-encoded choice and drop sound under
 * the same rule. Exceptions thrown while reading option values are caught in createPipeline and
 * reported as code 3.
 */
#include "AppPipelineFactory.h"

#include <string>

#include "DeviceListing/DeviceLister.h"
#include "Pipeline/AppCaptureAndStreamingPipeline.h"
#include "Pipeline/CaptureVideoSources.h"
#include "Pipeline/WindowCaptureSrcBuilder.h"
#include "utils/EngineUtils.h"
#include "utils/Log.h"

namespace ovra::qel {

namespace {

utils::LogLine log() { return utils::LogLine("cAppPipelineFactory"); }

// Applies HDR and pixel format to a display or window source. A refused property is only logged,
// so the source is still used with its own setting.
void setHdrAndPixelFormat(cCaptureVideoSrc& source, const cAppOptions& o, const char* kind) {
    if (!source.setHighDynamicRange(o.isVideoCaptureHdr()))
        log() << "Failed to set the HDR enabled property on the " << kind << " source.";
    if (!source.setPixelFormat(o.getVideoPixelFormat()))
        log() << "Failed to set the video pixel format property on the " << kind << " source.";
}

// True for Play, or for Fake combined with skip-encoding. For example, Fake without skip-encoding
// gives false, so real encoders are configured.
bool rawEncoding(const cAppOptions& o) {
    const auto protocol = o.getStreamingProtocol();
    return protocol == eStreamingProtocol::Play || (protocol == eStreamingProtocol::Fake && o.isSkipEncoding());
}

// A file target takes one picture and no sound.
bool withAudio(const cAppOptions& o) { return o.hasAudio() && !o.isSnapshotStreaming(); }

}  // namespace

// Source is reset first, so every failing return leaves it null. A type with no matching case, or
// a window builder that returns null, also ends in code 3.
int cAppPipelineFactory::createVideoSource(const cAppOptions* options, std::shared_ptr<cCaptureVideoSrc>& source) {
    source.reset();
    if (!options) return 3;
    const cAppOptions& o = *options;
    switch (o.getVideoSourceType()) {
        case eVideoSourceType::Monitor: {
            auto desktop = std::make_shared<cCaptureVideoDesktopSrc>();
            desktop->setCaptureMouseCursor(o.isCaptureCursor());
            desktop->setCaptureMouseClick(o.isCaptureClick());
            // The leading decimal digits, as the option check reads them; text without any throws.
            desktop->setMonitorId(std::stoi(o.getVideoSourceId()));
            setHdrAndPixelFormat(*desktop, o, "display");
            source = desktop;
            break;
        }
        case eVideoSourceType::Window:
            // A window name takes precedence over the numeric id. The id goes through std::stoll,
            // which throws on text with no leading digits; createPipeline catches that.
            source = o.hasVideoSourceName()
                         ? cCaptureVideoWindowCaptureSrcBuilder::make(o.getVideoSourceName(), o.isCaptureCursor(), 1)
                         : cCaptureVideoWindowCaptureSrcBuilder::make(std::stoll(o.getVideoSourceId()),
                                                                      o.isCaptureCursor(), 1);
            if (source) setHdrAndPixelFormat(*source, o, "window");
            break;
        case eVideoSourceType::Ndi: {
            // NDI sources get only the pixel format, with no HDR setting.
            auto ndi = std::make_shared<cCaptureVideoNdiSrc>(o.getVideoSourceId());
            if (!ndi->setPixelFormat(o.getVideoPixelFormat()))
                log() << "Failed to set the video pixel format property on the NDI source.";
            source = ndi;
            break;
        }
        // BlackMagic sources get neither HDR nor a pixel format.
        case eVideoSourceType::BlackMagic:
            source = std::make_shared<cCaptureVideoBlackMagicSrc>(o.getVideoSourceId());
            break;
        case eVideoSourceType::Test: source = std::make_shared<cCaptureVideoTestSrc>(); break;
        case eVideoSourceType::Input: source = std::make_shared<cCaptureVideoDeviceSrc>(o.getVideoSourceId()); break;
    }
    if (!source) return 3;
    // Flip is only ever switched on here, never explicitly off.
    if (o.isVerticalFlip()) source->setVerticalFlip(true);
    // If getFramerate leaves the pair untouched, the source runs at 30/1.
    int numerator = 30, denominator = 1;
    o.getFramerate(numerator, denominator);
    source->setFramerate(static_cast<uint64_t>(numerator), static_cast<uint64_t>(denominator));
    return 0;
}

// The Test type is checked before hasAudio, so a test tone source is made even when audio is off.
// Any other type with audio off returns 0 and a null source, which createPipeline accepts.
int cAppPipelineFactory::createAudioSource(const cAppOptions* options, std::shared_ptr<cCaptureAudioSrc>& source) {
    source.reset();
    if (!options) return 3;
    const cAppOptions& o = *options;
    const auto type = o.getAudioSourceType();
    if (type == eAudioSourceType::Test) {
        source = std::make_shared<cCaptureAudioTestSrc>();
        return 0;
    }
    if (!o.hasAudio()) return 0;
    switch (type) {
        case eAudioSourceType::Ndi: source = std::make_shared<cCaptureAudioNdiSrc>(o.getAudioSourceId()); break;
        case eAudioSourceType::File:
            source = std::make_shared<cCaptureAudioFileSrc>(o.getAudioSourceFilePath(), o.getAudioFileFormat());
            break;
        case eAudioSourceType::BlackMagic:
            source = std::make_shared<cCaptureAudioBlackmagicSrc>(o.getAudioSourceId());
            break;
        case eAudioSourceType::Window:
            source = o.hasAudioSourceName() ? std::make_shared<cCaptureAudioWindowSrc>(true, o.getAudioSourceName())
                                            : std::make_shared<cCaptureAudioWindowSrc>(false, o.getAudioSourceId());
            break;
        default: {
            // The loop-back devices and "auto" mean the computer's own sound where the system can capture it.
            const std::string& id = o.getAudioSourceId();
            // Compares the id text with the decimal form of each named device's id from the device
            // lister, after the value is cast to int32.
            const bool loopback = id == std::to_string(
                                            static_cast<int32_t>(cDeviceLister::getAudioDeviceID("StravikAudio"))) ||
                                  id == std::to_string(
                                            static_cast<int32_t>(cDeviceLister::getAudioDeviceID("MirelLiveAudio"))) ||
                                  id == "auto";
            // The loop-back capture is used only when the Darwin major version is greater than 21.
            // Otherwise the same id, including "auto", goes to an ordinary device source.
            if (loopback && utils::getMacOsCurrentDarwinMajorVersion() > 21) {
                auto system = std::make_shared<cCaptureAudioLoopbackSrc>();
                system->excludeApp(o.getExcludeAppAudio());
                source = system;
            } else {
                source = std::make_shared<cCaptureAudioDeviceSrc>(id);
            }
        }
    }
    return 0;
}

// The encoder choice is tried in order: snapshot JPEG, raw, H.265 if asked for and available, and
// H.264 for everything else. The snapshot and raw branches return early, so none of the shared
// settings below apply to them.
int cAppPipelineFactory::createVideoEncoding(const cAppOptions* options, std::shared_ptr<cEncodingVideoCfg>& encoding) {
    encoding.reset();
    if (!options) return 3;
    const cAppOptions& o = *options;
    int numerator = 30, denominator = 1;
    o.getFramerate(numerator, denominator);
    if (o.isSnapshotStreaming()) {
        if (o.getSnapshotPath().empty()) {
            log() << "a snapshot path argument must be specified with --snapshot-path=/absoulute/path/to/file";
            return 3;
        }
        // The JPEG configuration gets no resolution, rate or bitrate here.
        encoding = std::make_shared<cEncodingVideoJpegCfg>();
        return 0;
    }
    if (rawEncoding(o)) {
        auto raw = std::make_shared<cEncodingVideoRawCfg>();
        raw->setResolution(static_cast<uint32_t>(o.getWidth()), static_cast<uint32_t>(o.getHeight()));
        raw->setFramerate(static_cast<uint32_t>(numerator), static_cast<uint32_t>(denominator));
        // A maximum is set only when at least one limit is positive. A zero in the other dimension
        // is passed through as it is.
        if (o.getMaxWidth() > 0 || o.getMaxHeight() > 0)
            raw->setMaxResolution(static_cast<uint32_t>(o.getMaxWidth()), static_cast<uint32_t>(o.getMaxHeight()));
        encoding = raw;
        return 0;
    }
    if (o.getVideoCodec() == eVideoCodec::H265) {
        auto h265 = std::make_shared<cEncodingVideoH265Cfg>();
        if (h265->isAvailable()) {
            h265->setPreferredEncoder(o.getH265Encoder());
            h265->setPreferredProcessingUnit(o.getVideoEncodingProcessingUnit());
            encoding = h265;
        } else {
            log() << "No H.265 video encoder is available. Falling back to H.264.";
        }
    }
    // Still null here when H.265 was not requested or was unavailable, so H.264 is the fallback in
    // both cases.
    if (!encoding) {
        auto h264 = std::make_shared<cEncodingVideoH264Cfg>();
        h264->setNumSlices(o.getNumSlicesH264Encoding());
        h264->setNumThreadsVideoEncoding(o.getNumThreadsVideoEncoding());
        h264->setPreferredEncoder(o.getH264Encoder());
        h264->setPreferredProcessingUnit(o.getVideoEncodingProcessingUnit());
        encoding = h264;
    }
    const auto sourceType = o.getVideoSourceType();
    // Non-window sources get a fixed output size. Window sources get the width and height only as
    // a maximum, and only when both are positive.
    if (sourceType != eVideoSourceType::Window)
        encoding->setResolution(static_cast<uint32_t>(o.getWidth()), static_cast<uint32_t>(o.getHeight()));
    else if (o.getWidth() > 0 && o.getHeight() > 0)
        encoding->setMaxResolution(static_cast<uint32_t>(o.getWidth()), static_cast<uint32_t>(o.getHeight()));
    // Display capture sources are set to frame-drop-only.
    if (sourceType == eVideoSourceType::Monitor) encoding->setFrameDropOnly(true);
    encoding->setFramerate(static_cast<uint32_t>(numerator), static_cast<uint32_t>(denominator));
    encoding->setBitrate(static_cast<uint32_t>(o.getBitrateKbps()));
    // For a window source this can call setMaxResolution a second time, after the width/height
    // call above.
    if (o.getMaxWidth() > 0 || o.getMaxHeight() > 0)
        encoding->setMaxResolution(static_cast<uint32_t>(o.getMaxWidth()), static_cast<uint32_t>(o.getMaxHeight()));
    if (!encoding->setPixelFormat(o.getVideoPixelFormat()))
        log() << "Failed to set the video pixel format property on the video encoding.";
    return 0;
}

// Returns 0 with a null encoding when withAudio is false, for example for snapshot output. The raw
// choice follows rawEncoding, the same rule the video side uses.
int cAppPipelineFactory::createAudioEncoding(const cAppOptions* options, std::shared_ptr<cEncodingAudioCfg>& encoding) {
    encoding.reset();
    if (!options) return 3;
    const cAppOptions& o = *options;
    if (!withAudio(o)) return 0;
    if (rawEncoding(o)) {
        encoding = std::make_shared<cEncodingAudioAutoCfg>();
    } else if (o.getAudioCodec() == eAudioCodec::Aac) {
        auto aac = std::make_shared<cEncodingAudioAacCfg>();
        // The options value is divided by 1000 before it is set. For example, 128000 becomes 128.
        // The Opus branch does the same.
        aac->setBitrate(static_cast<uint32_t>(o.getAudioBitrateAac() / 1000));
        encoding = aac;
    } else {
        auto opus = std::make_shared<cEncodingAudioOpusCfg>();
        opus->setFrameSize(static_cast<uint32_t>(o.getAudioFrameSize()));
        opus->setAudioType(o.getAudioType());
        opus->setBandwidth(o.getAudioBandwidth());
        opus->setBitrateType(o.getAudioBitrateType());
        opus->setBitrate(static_cast<uint32_t>(o.getAudioBitrate() / 1000));
        encoding = opus;
    }
    // Set for every kind of encoding, the auto configuration included.
    encoding->setNbOutputChannels(o.getAudioNumChannels());
    return 0;
}

// Protocols with a URL store the configuration in streaming even when the URL is refused, and then
// return 101. An empty snapshot path returns 104. Fake and any protocol not listed get the fake
// target.
int cAppPipelineFactory::createStreaming(const cAppOptions* options, std::shared_ptr<cStreamingCfg>& streaming) {
    streaming.reset();
    if (!options) return 3;
    const cAppOptions& o = *options;
    switch (o.getStreamingProtocol()) {
        case eStreamingProtocol::Rtsp: {
            auto rtsp = std::make_shared<cStreamingRtspCfg>();
            const bool accepted = rtsp->setDestinationUrl(o.getUrl());
            // The transport is set whether or not the URL was accepted.
            rtsp->setTransportProtocol(o.getProtocol());
            streaming = rtsp;
            return accepted ? 0 : 101;
        }
        case eStreamingProtocol::Rtmp: {
            auto rtmp = std::make_shared<cStreamingRtmpCfg>();
            streaming = rtmp;
            return rtmp->setDestinationUrl(o.getUrl()) ? 0 : 101;
        }
        case eStreamingProtocol::Srt: {
            auto srt = std::make_shared<cStreamingSrtCfg>();
            streaming = srt;
            return srt->setDestinationUrl(o.getUrl()) ? 0 : 101;
        }
        case eStreamingProtocol::Snapshot:
            if (o.getSnapshotPath().empty()) {
                log() << "a snapshot path argument must be specified with --snapshot-path=/absoulute/path/to/file";
                return 104;
            }
            streaming = std::make_shared<cStreamingFileCfg>(o.getSnapshotPath());
            return 0;
        case eStreamingProtocol::Play: streaming = std::make_shared<cStreamingPlayCfg>(); return 0;
        default: streaming = std::make_shared<cStreamingFakeCfg>(); return 0;
    }
}

// The && chain stops at the first nonzero step, leaving that step's code in code. When build
// fails, the pipeline is still configured and returned, and its lastStatusCode becomes the error.
std::shared_ptr<cCaptureAndStreamingPipeline> cAppPipelineFactory::createPipeline(const cAppOptions* options,
                                                                                  int* error) {
    int code = 0;
    std::shared_ptr<cCaptureAndStreamingPipeline> result;
    try {
        std::shared_ptr<cCaptureVideoSrc> videoSource;
        std::shared_ptr<cCaptureAudioSrc> audioSource;
        std::shared_ptr<cEncodingVideoCfg> videoEncoding;
        std::shared_ptr<cEncodingAudioCfg> audioEncoding;
        std::shared_ptr<cStreamingCfg> streaming;
        if ((code = createVideoSource(options, videoSource)) == 0 &&
            (code = createAudioSource(options, audioSource)) == 0 &&
            (code = createVideoEncoding(options, videoEncoding)) == 0 &&
            (code = createAudioEncoding(options, audioEncoding)) == 0 &&
            (code = createStreaming(options, streaming)) == 0) {
            videoSource->setQueueSize(3);
            videoEncoding->setQueueSize(3);
            videoEncoding->setVideoRateEnabled(true);
            // Audio needs both halves. A Test audio source made while audio is off has no
            // encoding, so it is left out of the pipeline.
            const bool audio = withAudio(*options) && audioSource && audioEncoding;
            if (audio) {
                audioSource->setQueueSize(3);
                audioEncoding->setQueueSize(3);
                audioEncoding->setAudioRateEnabled(true);
                // The encoder's input channel count comes from the source, and its output count
                // from the options.
                audioEncoding->setNbInputChannels(static_cast<int32_t>(audioSource->getNbChannels()));
            }
            auto pipeline = std::make_shared<cAutoAppCaptureAndAppStreamingPipeline>();
            pipeline->addVideoCaptureCfg(videoSource);
            pipeline->addVideoEncodingCfg(videoEncoding);
            if (audio) {
                pipeline->addAudioCaptureCfg(audioSource);
                pipeline->addAudioEncodingCfg(audioEncoding);
            }
            pipeline->addStreamingCfg(streaming);
            if (!pipeline->build()) code = pipeline->lastStatusCode;
            // Statistics and console settings are applied after build, so they apply whether or
            // not build succeeded.
            pipeline->setStatsConfig(cStatsConfiguration());
            pipeline->showMetricInConsole(true);
            pipeline->enableJsonMetricFormat(options->isStatsJsonFormat());
            result = pipeline;
        }
    } catch (const std::exception& e) {
        // An option value that slipped past the checks is a refused configuration, never a crash.
        log() << "Impossible to create the pipeline: " << e.what();
        code = 3;
        result.reset();
    }
    if (error) *error = code;
    return result;
}

}  // namespace ovra::qel
