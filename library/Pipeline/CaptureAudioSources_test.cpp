/*
 * Checks the capture texts the audio sources build against exact expected strings, with a
 * simulated platform in place of the operating system and a log sink that gathers every log line
 * into the fixture. Every test begins and ends with sim::reset, so data set through sim::update in
 * one test never reaches the next. The sink is removed in TearDown, before the fixture and its
 * vector are destroyed. The tests cover how outside values are quoted, how the tick generator
 * writes its numbers, the file type table, platform support and the channel count a device probe
 * yields.
 */
#include "Pipeline/CaptureAudioSources.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <sstream>
#include <vector>

#include "platform/sim/SimPlatform.h"
#include "utils/Log.h"

using namespace ovra::qel;
namespace sim = ovra::sim;

namespace {

class AudioSources : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        // The sink captures this, so TearDown must clear it; a later log line would otherwise
        // write into a destroyed vector.
        ovra::qel::utils::setLogSink([this](const std::string& line) { log.push_back(line); });
    }
    void TearDown() override {
        ovra::qel::utils::setLogSink(nullptr);
        sim::reset();
    }
    // This is a substring match, so an expected text need only be part of a logged line.
    bool logged(const std::string& text) const {
        for (const auto& l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> log;
};

}  // namespace

TEST_F(AudioSources, CaptureTexts) {
    cCaptureAudioLoopbackSrc loopback;
    // With no app excluded the text is the factory name alone; after excludeApp the name is added,
    // quoted, as ignored-app-name.
    EXPECT_EQ(loopback.buildCapturePlugin(), "qelsckaudiosrc");
    loopback.excludeApp("Music");
    EXPECT_EQ(loopback.buildCapturePlugin(), "qelsckaudiosrc ignored-app-name=\"Music\"");

    // byName picks captured-window-name or captured-window-id; the id stays the decimal text it
    // was given, quoted like a name.
    EXPECT_EQ(cCaptureAudioWindowSrc(false, "4711").buildCapturePlugin(), "qelsckaudiosrc captured-window-id=\"4711\"");
    EXPECT_EQ(cCaptureAudioWindowSrc(true, "Shopping list").buildCapturePlugin(),
              "qelsckaudiosrc captured-window-name=\"Shopping list\"");
    EXPECT_EQ(cCaptureAudioDeviceSrc("50").buildCapturePlugin(), "osxaudiosrc device=\"50\"");
    EXPECT_EQ(cCaptureAudioBlackmagicSrc("99").buildCapturePlugin(), "decklinkaudiosrc  persistent-id=\"99\"");

    cCaptureAudioNdiSrc ndi("STUDIO-PC (Camera 1)");
    // The log is checked before and after the empty name, so the valid name is shown not to log;
    // the empty name still builds a text.
    EXPECT_TRUE(ndi.getForceSampleRate());
    EXPECT_EQ(ndi.buildCapturePlugin(), "doxndiaudiosrc timeout=100 ndi-name=\"STUDIO-PC (Camera 1)\"");
    EXPECT_FALSE(logged("Invalid NDI source name"));
    EXPECT_EQ(cCaptureAudioNdiSrc("").buildCapturePlugin(), "doxndiaudiosrc timeout=100 ndi-name=\"\"");
    EXPECT_TRUE(logged("Invalid NDI source name"));

    cCaptureAudioTestSrc test;
    // Milliseconds become nanoseconds, so 1000 ms gives tick-interval=1000000000, and floats print
    // in shortest form: 440.0f as 440, 0.4f as 0.4.
    EXPECT_EQ(test.buildCapturePlugin(),
              "audiotestsrc is-live=true wave=ticks apply-tick-ramp=true freq=440 tick-interval=1000000000 "
              "volume=0.4 marker-tick-period=5 sine-periods-per-tick=200");
    // 5000 ms gives 5000000000 ns, which is above the int32 range, so the product must be formed
    // in a wider type; 1000.5f prints as 1000.5.
    test.setTickInterval(5000);
    test.setFreq(1000.5f);
    EXPECT_EQ(test.buildCapturePlugin(),
              "audiotestsrc is-live=true wave=ticks apply-tick-ramp=true freq=1000.5 tick-interval=5000000000 "
              "volume=0.4 marker-tick-period=5 sine-periods-per-tick=200");
    cCaptureAudioTestSrc custom(880.f, 250, 0.125f, 3, 50);
    EXPECT_EQ(custom.buildCapturePlugin(),
              "audiotestsrc is-live=true wave=ticks apply-tick-ramp=true freq=880 tick-interval=250000000 "
              "volume=0.125 marker-tick-period=3 sine-periods-per-tick=50");
    // The piece writers append to any stream in call order, each with its own leading blank.
    std::ostringstream piece;
    custom.volume(piece);
    custom.markerTickPeriod(piece);
    EXPECT_EQ(piece.str(), " volume=0.125 marker-tick-period=3");
}

// Even when the stream's locale uses a comma as the decimal point, the writer must still produce
// 0.4, not 0,4.
TEST_F(AudioSources, FloatsIgnoreTheCallersLocale) {
    std::ostringstream out;
    try {
        out.imbue(std::locale("de_DE.UTF-8"));
    } catch (const std::runtime_error&) {
        // Without that locale installed, a locale whose decimal point is a comma is made by hand.
        struct Comma : std::numpunct<char> {
            char do_decimal_point() const override { return ','; }
        };
        // std::locale takes ownership of a facet made with new, so this one is freed together with
        // the locale.
        out.imbue(std::locale(std::locale::classic(), new Comma));
    }
    cCaptureAudioTestSrc test;
    test.volume(out);
    EXPECT_EQ(out.str(), " volume=0.4");
}

TEST_F(AudioSources, SectionAndQueueModes) {
    cCaptureAudioTestSrc test;
    // build() appends the element name, an identity and a queue that drops old buffers, whose
    // max-size-buffers follows setQueueSize; max-size-bytes=0 turns the byte limit off.
    test.setQueueSize(3);
    EXPECT_EQ(test.build(),
              test.buildCapturePlugin() +
                  " name=audio-capture-element ! identity name=audio-capture-identity ! queue max-size-buffers=3 "
                  "max-size-bytes=0 leaky=downstream name=audio-capture-queue-out");
    cCaptureAudioFileSrc file("/tmp/a.wav", AUDIO_INPUT_AUTO);
    // A file source's queue is not leaky.
    EXPECT_EQ(file.getQueueLeaky(), "no");
}

TEST_F(AudioSources, FileTypeTable) {
    // An empty expected text marks a rejected input; logLine, when set, is the message it must
    // leave.
    struct Case {
        std::string path;
        eAudioInputType type;
        std::string expected;
        std::string logLine;
    } cases[] = {
        {"sound.wav", AUDIO_INPUT_AUTO, "multifilesrc location=\"sound.wav\" ! wavparse ignore-length=1", ""},
        {"/m/clip.mp4", AUDIO_INPUT_AUTO, "filesrc location=\"/m/clip.mp4\" ! decodebin", ""},
        {"talk.WAV", AUDIO_INPUT_AUTO, "", "Unsupported file extension: WAV"},
        {"a.b/sound.ogg", AUDIO_INPUT_AUTO, "", "Unsupported file extension: ogg"},
        {".wav", AUDIO_INPUT_AUTO, "", "Unsupported file type."},
        {"sound.", AUDIO_INPUT_AUTO, "", "Unsupported file type."},
        {"sound", AUDIO_INPUT_AUTO, "", "Unsupported file type."},
        {"clip.mp4", AUDIO_INPUT_WAV, "multifilesrc location=\"clip.mp4\" ! wavparse ignore-length=1", ""},
        {"sound.wav", AUDIO_INPUT_MP4, "filesrc location=\"sound.wav\" ! decodebin", ""},
        {"sound.wav", static_cast<eAudioInputType>(3), "", "Unsupported file type."},
        {"", AUDIO_INPUT_WAV, "", "No audio file source where given. Use --audio-source-file-path parameter."},
        // multifilesrc reads its location as a pattern: the percent is doubled, filesrc takes it as is.
        {"/tmp/100%s.wav", AUDIO_INPUT_AUTO, "multifilesrc location=\"/tmp/100%%s.wav\" ! wavparse ignore-length=1",
         ""},
        {"/tmp/100%.mp4", AUDIO_INPUT_AUTO, "filesrc location=\"/tmp/100%.mp4\" ! decodebin", ""},
    };
    for (const auto& c : cases) {
        // The log is cleared for each row, so a message from an earlier row cannot satisfy this
        // one.
        log.clear();
        cCaptureAudioFileSrc src(c.path, c.type);
        EXPECT_EQ(src.buildCapturePlugin(), c.expected) << c.path;
        if (!c.logLine.empty()) {
            EXPECT_TRUE(logged(c.logLine)) << c.path;
        }
        // When the capture text is empty, build() must be empty too, never a section lacking its
        // element.
        if (c.expected.empty()) {
            EXPECT_EQ(src.build(), "") << c.path;
        }
    }
}

// Darwin release 21.6.0 is below 22 and is rejected, while 22.0.0 passes.
TEST_F(AudioSources, LoopbackNeedsDarwin22) {
    cCaptureAudioLoopbackSrc loopback;
    sim::update([](sim::Model& m) { m.darwinRelease = "21.6.0"; });
    EXPECT_FALSE(loopback.isSupported());
    sim::update([](sim::Model& m) { m.darwinRelease = "22.0.0"; });
    EXPECT_TRUE(loopback.isSupported());
    EXPECT_TRUE(cCaptureAudioBlackmagicSrc("1").isSupported());
    EXPECT_TRUE(cCaptureAudioTestSrc().isSupported());
}

// Device 70 has one stream of 6 input channels; device 71 has two streams, 16 and 14, 30 in all.
TEST_F(AudioSources, DeviceChannelCountFromTheProbe) {
    sim::update([](sim::Model& m) {
        sim::AudioDevice six;
        six.id = 70;
        six.inputChannels = {6};
        sim::AudioDevice thirty;
        thirty.id = 71;
        thirty.inputChannels = {16, 14};
        m.audioDevices.push_back(six);
        m.audioDevices.push_back(thirty);
    });
    EXPECT_EQ(cCaptureAudioDeviceSrc("70").getNbChannels(), 6u);
    EXPECT_EQ(cCaptureAudioDeviceSrc("71").getNbChannels(), 2u);  // more than can be positioned: default kept
    EXPECT_EQ(cCaptureAudioDeviceSrc("50").getNbChannels(), 1u);
    EXPECT_EQ(cCaptureAudioDeviceSrc("12345").getNbChannels(), 0u);  // a failed probe
    // Six channels give a mask with the low six bits set: 2^6 − 1 = 63.
    EXPECT_EQ(cCaptureAudioDeviceSrc("70").generateChannelMask(), 63u);
}
