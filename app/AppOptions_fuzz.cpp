// Random and mutated argument strings against the parser: it must answer 0, 10 or 101 and never crash or throw, and a
// record it accepted for a pipeline must read back through every getter without a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "AppOptions.h"

namespace ovra::qel {
namespace {

// Each generated input starts from one of these argument strings, so mutations stay close to forms
// the parser accepts and some inputs still parse.
const std::vector<std::string> kSeeds = {
    "rtmp://host/app",
    "--video-source-type=window --video-source-name=\"My Window\" srt://h:9000?streamid=a",
    "--audio-source-type=file --audio-source-file-path=/tmp/a.wav --audio-source-file-format=wav "
    "--streaming-protocol=fake",
    "--width=1920 --height=1080 --framerate=30000/1001 --bitrate=8000 rtsp://h:8554/x --protocol=udp",
    "--web-api-mode --web-api-port=53001 --web-api-address=localhost",
    "--video-source-module=window --audio-source-module=test --streaming-protocol=snapshot --snapshot-path=/tmp/s.jpg",
    "--performance-test rtmp://h/a --performance-test-out-file=auto",
    "--help",
    "-h --list-windows --version",
    "--audio-codec=aac --audio-bandwidth=wideband --audio-frame-size=10 --audio-bitrate-type=cbr --audio-type=voice",
    "--video-codec=h265 --h265-encoder=videotoolbox --video-pixel-format=422-10 --video-capture-hdr=true play://x",
    "--capture-cursor --capture-click=1 --vertical-flip --skip-encoding --duration=3 --streaming-protocol=fake",
    "--url='rtmp://h/a b' --video-source-id=2 --max-width=1280 --max-height=-1",
    "--audio-source-id=-1 --audio-source-name='Player' --exclude-app-audio=Zoom fake://x",
};

// Laid out by hand: a word list, packed rather than one word a line.
// clang-format off
const std::vector<std::string> kTokens = {
    "--", "-", "=", "\"", "'", " ", "\t", "\n", "\r", "\x7f", "\xff", "://", "auto", "-1", "0", "2147483648",
    "--url", "--bitrate=", "--width=", "--framerate=", "--video-source-id=", "--web-api-port=", "--help", "-h",
    "--version", "--performance-test", "--web-api-mode", "--list-source-devices", "--streaming-protocol=",
    "rtmp://", "srt://", "fake://", "file://", "--audio-source-id=", "--video-source-type=", "h265", "AUTO",
};
// clang-format on

class Mutator {
public:
    // A fixed seed gives the same input sequence on every run, so a reported input can be
    // reproduced.
    explicit Mutator(uint32_t seed) : rng_(seed) {}

    // Applies one to six mutations to a random seed string, since steps is 1 plus a value from 0
    // to 5.
    std::string next() {
        std::string text = kSeeds[pick(kSeeds.size())];
        const int steps = 1 + static_cast<int>(pick(6));
        for (int i = 0; i < steps; ++i) mutate(text);
        return text;
    }

private:
    // Draws uniformly from 0 to n - 1 inclusive. n must be at least 1 because n - 1 wraps for 0;
    // every call in this class passes a positive count.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    void mutate(std::string& text) {
        // at ranges over 0 to size, with the end included so inserts can append. For an empty text
        // it is 0.
        const size_t at = text.empty() ? 0 : pick(text.size() + 1);
        switch (pick(7)) {
            case 0: text.insert(at, 1, static_cast<char>(pick(256))); break;
            case 1: text.insert(at, kTokens[pick(kTokens.size())]); break;
            case 2:
                // At the end position the erase starts one character back so it removes a real
                // character. std::string::erase shortens a count that runs past the end.
                if (!text.empty()) text.erase(at == text.size() ? at - 1 : at, 1 + pick(8));
                break;
            // Appends a whole second seed, giving duplicate options and extra positional URLs.
            case 3: text += " " + kSeeds[pick(kSeeds.size())]; break;
            case 4:
                if (!text.empty()) text[at == text.size() ? at - 1 : at] = static_cast<char>(pick(256));
                break;
            // Inserts a run of 1 to 300 copies of one character below 128, which stresses long
            // tokens and long whitespace runs.
            case 5: text.insert(at, std::string(1 + pick(300), static_cast<char>(pick(128)))); break;
            case 6: {  // random bytes only
                // pick(64) can return 0, so the replacement text may be empty.
                std::string noise(pick(64), '\0');
                for (auto& c : noise) c = static_cast<char>(pick(256));
                text = noise;
                break;
            }
        }
    }

    std::mt19937 rng_;
};

// Every getter a pipeline builder calls after an accepted parse.
void readEverything(const cAppOptions& o) {
    // validate throws on the first bad value. The getters after it cover reads validate does not
    // make, such as the URL and the source names.
    int n = 0;
    int d = 0;
    o.validate();
    o.getFramerate(n, d);
    (void)o.getStreamingProtocol();
    (void)o.getUrl();
    (void)o.getVideoSourceName();
    (void)o.getAudioSourceName();
    (void)o.getVideoPixelFormat();
}

bool acceptedForPipeline(const cAppOptions& o, int status) {
    // Commands such as --version also return 0, so an accepted pipeline also needs the pipeline or
    // performance-test mode.
    return status == 0 && (o.getMode() == eAppMode::Pipeline || o.getMode() == eAppMode::PerformanceTest);
}

// The first broken promise for one input, or an empty text.
std::string checkOne(Mutator& mutator, const std::string& input, int& accepted) {
    // splitArguments must not yield an empty token for any input.
    for (const auto& token : cAppOptions::splitArguments(input))
        if (token.empty()) return "empty token";

    cAppOptions pipeline;
    const int status = pipeline.parsePipelineString(input);
    // 0, 10 and 101 are the only statuses the parser may return.
    if (status != 0 && status != 10 && status != 101) return "pipeline status " + std::to_string(status);
    if (status == 0) {
        // A pipeline string that returned 0 must not have switched the record to a command mode.
        if (!acceptedForPipeline(pipeline, status)) return "pipeline string selected a command";
        ++accepted;
        try {
            readEverything(pipeline);
        } catch (const std::exception& e) {
            return std::string("getter failed after an accepted parse: ") + e.what();
        }
    }

    // The application's two passes on one record.
    cAppOptions app;
    // The first pass passes true and the second false on the same record.
    const int first = app.parseFromString(input, true);
    if (first != 0 && first != 10 && first != 101) return "first pass status " + std::to_string(first);
    // The second line is drawn from the same mutator, so each input consumes two draws and the
    // second pass meets an unrelated string.
    const std::string line = mutator.next();
    const int second = app.parseFromString(line, false);
    if (second != 0 && second != 10 && second != 101) return "second pass status " + std::to_string(second);
    if (acceptedForPipeline(app, second)) {
        try {
            readEverything(app);
        } catch (const std::exception& e) {
            return "getter failed after two passes (second: " + line + "): " + e.what();
        }
    }
    return "";
}

TEST(AppOptionsFuzz, RandomArgumentStrings) {
    using Clock = std::chrono::steady_clock;
    // A fixed number of inputs always runs, whatever the machine's speed; more as long as time allows.
    const auto deadline = Clock::now() + std::chrono::seconds(4);
    constexpr int kMinInputs = 200;
    constexpr int kMaxInputs = 20000;
    Mutator mutator(20261216);
    int done = 0;
    int accepted = 0;
    std::string failure;
    std::string failedInput;
    testing::internal::CaptureStdout();  // help texts
    // Stops at the first failure, after kMaxInputs inputs, or once kMinInputs have run and the
    // deadline has passed. failedInput then holds the input that produced failure.
    for (; done < kMaxInputs && (done < kMinInputs || Clock::now() < deadline) && failure.empty(); ++done) {
        failedInput = mutator.next();
        failure = checkOne(mutator, failedInput, accepted);
    }
    // The captured text is discarded. Capture has to end here so the summary line below reaches
    // the console.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, "") << "input: " << failedInput;
    std::printf("%d inputs, %d accepted as pipelines\n", done, accepted);
    // At least one accepted input is needed, or the getter checks after a parse were never
    // exercised.
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace ovra::qel
