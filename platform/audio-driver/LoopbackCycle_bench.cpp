// Cost of one IO cycle of the loaded loop-back plug-in (a 512-frame WriteMix plus ReadInput at gain 0.5) against
// copying the same bytes with memcpy into and out of a ring of the same size. Prints both and their ratio; run by
// hand: stravik-audio-cycle-bench [BUNDLE].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AudioServerHost.h"

namespace {

// One cycle moves kFrames stereo frames; the ring holds kRingFrames frames so the copy baseline
// walks through memory as a ring buffer would.
constexpr std::uint32_t kFrames = 512, kRingFrames = 65536;
constexpr int kCycles = 100000, kRounds = 7;

// Times kCycles calls of cycle in each of kRounds rounds and returns the lowest mean per call in
// nanoseconds, so a round slowed by other work does not count; for example a round of 100000 calls
// taking 5e7 ns gives 500 ns.
template <typename Cycle> double best_ns_per_cycle(Cycle cycle) {
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCycles; ++i) cycle(i);
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / kCycles);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::string bundle = argc > 1 ? argv[1] : "";
    // The bundle comes from the argument first, then the environment variable, then the built-in
    // default.
    if (bundle.empty() && std::getenv("STRAVIK_AUDIO_BUNDLE")) bundle = std::getenv("STRAVIK_AUDIO_BUNDLE");
#ifdef STRAVIK_AUDIO_DEFAULT_BUNDLE
    if (bundle.empty()) bundle = STRAVIK_AUDIO_DEFAULT_BUNDLE;
#endif
    audiohost::AudioServer server;
    if (std::string error = server.load(bundle); !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // If either the volume write on object 5 or StartIO on device 3 fails, nothing is timed.
    if (server.set(5u, audiodrv::sel::kVolumeDecibelValue, -6.0f) != audiodrv::kStatusOK ||
        server.start_io(3) != audiodrv::kStatusOK) {
        std::fprintf(stderr, "the plug-in did not start\n");
        return 1;
    }
    const audiodrv::DriverRef driver = server.driver();
    // The driver reference points at a pointer to the function table, hence the double
    // dereference.
    const audiodrv::DriverInterface& ops = **driver;
    // Two interleaved channels per frame; the played signal is nonzero, so a zero first recorded
    // sample afterwards shows that nothing came back.
    std::vector<float> played(2 * kFrames, 0.25f), recorded(2 * kFrames);
    audiodrv::IOCycleInfo cycle{};
    int failures = 0;

    const double plugin = best_ns_per_cycle([&](int i) {
        const double t = double(i) * kFrames;
        // The sample time advances by kFrames per call (cycle 3 stands at 1536), and input, output
        // and current times are equal, so each read asks for the block just written.
        cycle.currentTime.sampleTime = cycle.inputTime.sampleTime = cycle.outputTime.sampleTime = t;
        // Nonzero statuses are counted rather than checked inside the timed loop; the count is
        // examined once after both timings.
        failures += ops.DoIOOperation(driver, 3, 7, 0, audiodrv::kIOOperationWriteMix, kFrames, &cycle, played.data(),
                                      nullptr) != 0;
        failures += ops.DoIOOperation(driver, 3, 4, 0, audiodrv::kIOOperationReadInput, kFrames, &cycle,
                                      recorded.data(), nullptr) != 0;
    });

    std::vector<float> ring(2 * kRingFrames);
    const double copy = best_ns_per_cycle([&](int i) {
        // The write position wraps within the ring: call 130 starts at frame 66560 mod 65536 =
        // 1024, which is float index 2048.
        float* at = ring.data() + 2 * ((std::uint64_t(i) * kFrames) % kRingFrames);
        std::memcpy(at, played.data(), played.size() * sizeof(float));
        std::memcpy(recorded.data(), at, recorded.size() * sizeof(float));
        // The empty asm with a memory clobber makes the compiler treat recorded as read, so the
        // copies cannot be dropped as unused.
        asm volatile("" : : "r"(recorded.data()) : "memory");  // keep the copies
    });

    // IO is stopped before the result is checked, whether the cycle succeeded or not.
    server.stop_io(3);
    if (failures || recorded[0] == 0.0f) {
        std::fprintf(stderr, "the cycle failed\n");
        return 1;
    }
    std::printf("512-frame WriteMix + ReadInput: %.1f ns; memcpy of the same bytes: %.1f ns; ratio %.2f\n", plugin,
                copy, plugin / copy);
    return 0;
}
