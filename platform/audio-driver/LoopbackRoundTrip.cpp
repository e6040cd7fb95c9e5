// stravik-audio-roundtrip: plays float32 stereo 48 kHz from standard input into a loop-back device's output and
// writes what its input returns to standard output, driving the plug-in as the audio server does: StartIO, then for
// every cycle a zero time stamp, WriteMix at the output time and ReadInput at the input time, on a virtual host clock
// that advances one cycle at a time (so the run takes no real time).
//
//   stravik-audio-roundtrip [--bundle PATH] [--device 3|12] [--volume-db DB] [--mute] [--frames N]
//                           [--input-offset FRAMES]
//
// --input-offset reads that many frames after (positive) or before (negative) the block just written: a positive
// offset asks for times never written and reads silence.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AudioServerHost.h"

namespace {

using audiodrv::Status;

constexpr std::uint32_t kChannels = 2;
constexpr double kRate = 48000;

struct Options {
    std::string bundle;
    audiodrv::ObjectID device = 3;
    bool setVolume = false;
    float volumeDb = 0;
    bool mute = false;
    std::uint32_t frames = 512;
    long long inputOffset = 0;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "stravik-audio-roundtrip: %s\n", message.c_str());
    std::exit(1);
}

bool parse_number(const char* text, double* out) {
    char* end = nullptr;
    errno = 0;
    *out = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(*out);
}

Options parse(int argc, char** argv) {
    Options o;
    if (const char* env = std::getenv("STRAVIK_AUDIO_BUNDLE")) o.bundle = env;
#ifdef STRAVIK_AUDIO_DEFAULT_BUNDLE
    if (o.bundle.empty()) o.bundle = STRAVIK_AUDIO_DEFAULT_BUNDLE;
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](double* out) {
            if (i + 1 >= argc || !parse_number(argv[i + 1], out)) fail(arg + " needs a number");
            ++i;
        };
        double v;
        if (arg == "--bundle" && i + 1 < argc) {
            o.bundle = argv[++i];
        } else if (arg == "--device") {
            value(&v);
            if (v != 3 && v != 12) fail("--device is 3 or 12");
            o.device = audiodrv::ObjectID(v);
        } else if (arg == "--volume-db") {
            value(&v);
            o.setVolume = true;
            o.volumeDb = float(v);
        } else if (arg == "--mute") {
            o.mute = true;
        } else if (arg == "--frames") {
            value(&v);
            if (v < 1 || v > (1 << 20) || v != std::floor(v)) fail("--frames is a whole number from 1 to 1048576");
            o.frames = std::uint32_t(v);
        } else if (arg == "--input-offset") {
            value(&v);
            if (v != std::floor(v) || std::fabs(v) > 1e12) fail("--input-offset is a whole number of frames");
            o.inputOffset = (long long)v;
        } else {
            fail("unknown argument " + arg +
                 "\nusage: stravik-audio-roundtrip [--bundle PATH] [--device 3|12] [--volume-db DB] [--mute] "
                 "[--frames N] [--input-offset FRAMES] < in.f32 > out.f32");
        }
    }
    if (o.bundle.empty()) fail("no bundle: give --bundle or set STRAVIK_AUDIO_BUNDLE");
    return o;
}

// Reads until the buffer is full or the input ends; returns the bytes read.
size_t read_full(void* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(STDIN_FILENO, static_cast<char*>(buffer) + got, size - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(std::string("reading standard input: ") + std::strerror(errno));
        }
        got += size_t(n);
    }
    return got;
}

void write_full(const void* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(STDOUT_FILENO, static_cast<const char*>(buffer) + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(std::string("writing standard output: ") + std::strerror(errno));
        }
        done += size_t(n);
    }
}

void check(Status s, const char* what) {
    if (s != audiodrv::kStatusOK) fail(std::string(what) + " failed with status " + std::to_string(s));
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);

    std::uint32_t numer = 1, denom = 1;
    pl::host_timebase(&numer, &denom);
    const double ticksPerFrame = 1e9 * denom / numer / kRate;
    pl::virtual_time_enable(1'000'000'000);

    audiohost::AudioServer server;
    if (std::string error = server.load(o.bundle); !error.empty()) fail(error);
    double rate = 0;
    check(server.get(o.device, audiodrv::sel::kNominalSampleRate, &rate), "reading the nominal rate");
    if (rate != kRate) fail("the device runs at " + std::to_string(rate) + " Hz, not 48000");
    // The volume and mute controls are shared by both devices.
    if (o.setVolume) check(server.set(8u, audiodrv::sel::kVolumeDecibelValue, o.volumeDb), "setting the volume");
    if (o.mute) check(server.set(9u, audiodrv::sel::kBooleanValue, std::uint32_t(1)), "muting");
    check(server.start_io(o.device), "StartIO");

    const audiodrv::DriverRef driver = server.driver();
    const audiodrv::DriverInterface& ops = **driver;
    const size_t blockBytes = size_t(o.frames) * kChannels * sizeof(float);
    std::vector<float> played(size_t(o.frames) * kChannels), recorded(played.size());
    const std::uint64_t anchor = pl::host_time_now();
    audiodrv::IOCycleInfo cycle{};
    cycle.nominalIOBufferFrameSize = o.frames;

    for (std::uint64_t written = 0;; written += o.frames) {
        const size_t got = read_full(played.data(), blockBytes);
        const size_t frames = got / (kChannels * sizeof(float));
        if (const size_t rest = got % (kChannels * sizeof(float)))
            std::fprintf(stderr, "stravik-audio-roundtrip: the last %zu bytes are no whole frame and are dropped\n",
                         rest);
        if (frames == 0) break;
        std::memset(reinterpret_cast<char*>(played.data()) + got, 0, blockBytes - got);

        // The host clock stands where this cycle starts; the current sample time follows from the device's latest
        // zero time stamp, as the server computes it.
        const std::uint64_t now = anchor + std::uint64_t(double(written) * ticksPerFrame);
        if (now > pl::host_time_now()) pl::virtual_time_advance(now - pl::host_time_now());
        double zeroSample = 0;
        std::uint64_t zeroHost = 0, seed = 0;
        check(ops.GetZeroTimeStamp(driver, o.device, 0, &zeroSample, &zeroHost, &seed), "GetZeroTimeStamp");
        const double current = std::round(zeroSample + (double(now) - double(zeroHost)) / ticksPerFrame);

        ++cycle.cycleCounter;
        cycle.currentTime.sampleTime = current;
        cycle.outputTime.sampleTime = current;
        cycle.inputTime.sampleTime = current + double(o.inputOffset);
        auto io = [&](std::uint32_t operation, audiodrv::ObjectID stream, float* buffer, const char* what) {
            check(ops.BeginIOOperation(driver, o.device, 0, operation, o.frames, &cycle), what);
            check(ops.DoIOOperation(driver, o.device, stream, 0, operation, o.frames, &cycle, buffer, nullptr), what);
            check(ops.EndIOOperation(driver, o.device, 0, operation, o.frames, &cycle), what);
        };
        io(audiodrv::kIOOperationWriteMix, 7, played.data(), "WriteMix");
        io(audiodrv::kIOOperationReadInput, 4, recorded.data(), "ReadInput");
        write_full(recorded.data(), frames * kChannels * sizeof(float));
    }
    check(server.stop_io(o.device), "StopIO");
    return 0;
}
