// A real signal through the loop-back device: a GStreamer tone piped through the round-trip program into a second
// pipeline whose level element measures what the device's input returned.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::string kRaw = "audio/x-raw,format=F32LE,channels=2,rate=48000";

std::string roundtrip() {
    const char* path = std::getenv("STRAVIK_AUDIO_ROUNDTRIP");
    return path ? path : "";
}

struct Result {
    int exitCode = -1;
    std::string output;
};

// Runs a shell pipeline and collects its standard output and error.
Result sh(const std::string& command) {
    Result r;
    FILE* p = ::popen(("{ " + command + " ; } 2>&1").c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    const int status = ::pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Two seconds of a 1 kHz tone at half scale.
std::string tone() {
    return "gst-launch-1.0 -q audiotestsrc num-buffers=100 samplesperbuffer=960 freq=1000 volume=0.5 ! " + kRaw +
           " ! fdsink fd=1";
}

// The left-channel RMS in dB of every 100 ms the level element measured.
std::vector<double> levels(const std::string& through) {
    const Result r = sh(tone() + " | " + through +
                        " | gst-launch-1.0 -m fdsrc fd=0 ! rawaudioparse use-sink-caps=false format=pcm "
                        "pcm-format=f32le num-channels=2 sample-rate=48000 ! level interval=100000000 ! fakesink");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<double> rms;
    const std::regex re(R"(rms=\(GValueArray\)< ([-0-9.e+inf]+),)");
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), re); it != std::sregex_iterator(); ++it)
        rms.push_back(std::strtod((*it)[1].str().c_str(), nullptr));
    EXPECT_GE(rms.size(), 15u) << r.output;
    return rms;
}

TEST(LoopbackRoundTrip, ToneComesBackAtTheSetGainAndSilenceWhereNothingWasWritten) {
    ASSERT_FALSE(roundtrip().empty());
    const std::vector<double> direct = levels("cat");
    ASSERT_FALSE(direct.empty());
    const double reference = direct[direct.size() / 2];
    ASSERT_NEAR(reference, -9.03, 0.1);  // a half-scale sine

    const struct {
        const char* args;
        double expected;  // dB relative to the direct run; NAN for silence
    } rows[] = {
        {"", 0.0},
        {"--volume-db -6", -6.0},
        {"--volume-db -20 --device 12", -20.0},
        {"--input-offset -300", 0.0},  // a delay: the tone, later
        {"--mute", NAN},
        {"--input-offset 512", NAN},  // reads times not yet written
        {"--volume-db -70", NAN},     // below the range: the gain is 0
    };
    for (const auto& r : rows) {
        const std::vector<double> got = levels(roundtrip() + " " + r.args);
        ASSERT_EQ(got.size(), direct.size()) << r.args;
        for (size_t i = 2; i < got.size(); ++i) {  // past the first intervals, which a delay makes partly silent
            if (std::isnan(r.expected))
                EXPECT_LT(got[i], -200.0) << r.args << " at " << i;
            else
                EXPECT_NEAR(got[i], reference + r.expected, 0.05) << r.args << " at " << i;
        }
    }
}

TEST(LoopbackRoundTrip, UnityGainReturnsTheSamplesUnchanged) {
    const std::string dir = ::testing::TempDir();
    ASSERT_EQ(sh(tone() + " > '" + dir + "/in.f32'").exitCode, 0);
    // A length that is no whole number of cycles, plus three stray bytes that make no frame.
    ASSERT_EQ(sh("head -c 100003 '" + dir + "/in.f32' > '" + dir + "/cut.f32'").exitCode, 0);
    const Result r = sh(roundtrip() + " --frames 333 < '" + dir + "/cut.f32' > '" + dir + "/out.f32'");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.output.find("the last 3 bytes are no whole frame"), std::string::npos) << r.output;
    auto bytes = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string in = bytes(dir + "/cut.f32"), out = bytes(dir + "/out.f32");
    ASSERT_EQ(out.size(), 100000u);
    EXPECT_TRUE(out == in.substr(0, 100000));
}

TEST(LoopbackRoundTrip, ACycleLongerThanTheRingIsRefused) {
    const Result r = sh(tone() + " | " + roundtrip() + " --frames 65537 > /dev/null");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("WriteMix failed with status 1852797029"), std::string::npos) << r.output;  // 'nope'
    const Result bad = sh(roundtrip() + " --volume-db loud < /dev/null");
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.output.find("--volume-db needs a number"), std::string::npos) << bad.output;
}

}  // namespace
