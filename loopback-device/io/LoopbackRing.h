// The loop-back ring: what WriteMix stores at the cycle's output time, ReadInput fetches at the cycle's input time.
// Both devices share one ring. Its operations run on the audio server's IO threads: they allocate nothing, make no
// system call and never block on a mutex. A short spin section serialises the two devices' IO threads and the release
// at the last StopIO, so a copy never meets a half-written block or a freed ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace murmel {

inline constexpr uint32_t kRingChannels = 2;
inline constexpr uint32_t kRingFrames = 65536;
inline constexpr size_t kRingSamples = size_t{kRingFrames} * kRingChannels;

enum class RingResult {
    Ok,
    Late,     // WriteMix after its output time had passed by more than the block: nothing written
    Refused,  // a block longer than the ring, a time that is not a number, or no buffer: nothing touched
};

class LoopbackRing {
public:
    LoopbackRing() = default;
    ~LoopbackRing();
    LoopbackRing(const LoopbackRing&) = delete;
    LoopbackRing& operator=(const LoopbackRing&) = delete;

    // A zeroed ring, at the first StartIO. False when the memory cannot be had (the ring stays absent).
    bool allocate();
    // At the last StopIO. IO that arrives while no ring exists reads silence and drops what it writes.
    void release();

    // Stores `frames` interleaved frames of `in` at the output time, wrapping at the ring's end.
    RingResult writeMix(double currentTime, double outputTime, uint32_t frames, const float* in);
    // Fills `frames` interleaved frames of `out` from the input time, times `gain`; silence while muted or when the
    // block has not been written in full. The first silent read after a write clears the whole ring.
    RingResult readInput(double inputTime, uint32_t frames, float* out, float gain, bool muted);

    // Ring frame of a sample time: the whole frames below it, modulo the ring (negative times wrap from the end).
    static uint32_t framePosition(double sampleTime);

private:
    class Section;

    std::atomic_flag busy_;
    // Written under busy_, or by the IO path alone; they outlive a StopIO/StartIO pair.
    float* ring_ = nullptr;
    double lastOutputSampleTime_ = 0.0;
    bool isBufferClear_ = false;
};

}  // namespace murmel
