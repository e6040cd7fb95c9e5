// The concrete audio capture sources: the computer's own sound, one application's sound, an input device, a
// DeckLink input, an NDI network source, an audio file and a tick generator.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "Pipeline/CaptureSrc.h"

namespace ovra::qel {

// The computer's own sound output, optionally without one application's.
class cCaptureAudioLoopbackSrc : public cCaptureAudioSrc {
public:
    cCaptureAudioLoopbackSrc() = default;
    std::string buildCapturePlugin() override;
    // System sound capture needs Darwin 22 (macOS 13) or later.
    bool isSupported() override;
    bool excludeApp(const std::string& appName) {
        excludedApp_ = appName;
        return true;
    }

private:
    std::string excludedApp_;
};

// One application's sound, chosen by one of its windows (title, or id in decimal).
class cCaptureAudioWindowSrc : public cCaptureAudioSrc {
public:
    cCaptureAudioWindowSrc(bool byName, std::string window) : byName_(byName), window_(std::move(window)) {}
    std::string buildCapturePlugin() override;

private:
    bool byName_;
    std::string window_;
};

// An audio input device by its id in decimal. Its channel count is the device's input channel count.
class cCaptureAudioDeviceSrc : public cCaptureAudioSrc {
public:
    explicit cCaptureAudioDeviceSrc(std::string deviceId);
    std::string buildCapturePlugin() override;

private:
    std::string deviceId_;
};

class cCaptureAudioBlackmagicSrc : public cCaptureAudioSrc {
public:
    explicit cCaptureAudioBlackmagicSrc(std::string persistentId) : persistentId_(std::move(persistentId)) {}
    std::string buildCapturePlugin() override;
    bool isSupported() override;

private:
    std::string persistentId_;
};

class cCaptureAudioNdiSrc : public cCaptureAudioSrc {
public:
    explicit cCaptureAudioNdiSrc(std::string ndiName);
    std::string buildCapturePlugin() override;

private:
    std::string ndiName_;
};

enum eAudioInputType : int32_t {
    AUDIO_INPUT_AUTO = 0,  // by the file's extension
    AUDIO_INPUT_WAV = 1,
    AUDIO_INPUT_MP4 = 2,
};

// An audio file; the text is empty when there is no path or its type cannot be told.
class cCaptureAudioFileSrc : public cCaptureAudioSrc {
public:
    cCaptureAudioFileSrc(std::string path, eAudioInputType type);
    std::string buildCapturePlugin() override;

private:
    std::string path_;
    eAudioInputType type_;
};

// Ticks of a sine tone, every marker-tick-period-th tick higher; for tests.
class cCaptureAudioTestSrc : public cCaptureAudioSrc {
public:
    cCaptureAudioTestSrc() = default;
    cCaptureAudioTestSrc(float freq, int tickIntervalMs, float volume, int markerTickPeriod, int sinePeriodsPerTick);
    std::string buildCapturePlugin() override;

    bool setFreq(float freq) {
        freq_ = freq;
        return true;
    }
    bool setTickInterval(int ms) {
        tickIntervalMs_ = ms;
        return true;
    }
    bool setVolume(float volume) {
        volume_ = volume;
        return true;
    }
    bool setMarkerTickPeriod(int period) {
        markerTickPeriod_ = period;
        return true;
    }
    bool setSinePeriodPerTick(int periods) {
        sinePeriodsPerTick_ = periods;
        return true;
    }
    float getFreq() const { return freq_; }
    int getTickInterval() const { return tickIntervalMs_; }
    float getVolume() const { return volume_; }
    int getMarkerTickPeriod() const { return markerTickPeriod_; }
    int getSinePeriodPerTick() const { return sinePeriodsPerTick_; }

    // Each appends its " key=value" piece of the text.
    void freq(std::ostream& out) const;
    void tickInterval(std::ostream& out) const;
    void volume(std::ostream& out) const;
    void markerTickPeriod(std::ostream& out) const;
    void sinePeriodPerTick(std::ostream& out) const;

private:
    float freq_ = 440.0f;
    int32_t tickIntervalMs_ = 1000;
    float volume_ = 0.4f;
    int32_t markerTickPeriod_ = 5;
    int32_t sinePeriodsPerTick_ = 200;
};

}  // namespace ovra::qel
