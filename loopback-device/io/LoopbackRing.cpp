/*
 * Keeps one interleaved stereo float ring that the output side writes and the input side reads,
 * indexed by sample time modulo the ring length. Every touch of the ring pointer or the ring's
 * contents happens inside a Section, a spin on busy_. Allocation and freeing happen outside that
 * spin: the pointer is swapped under it, and the old block is deleted afterwards. A read reports
 * audio only when its whole block lies at or before the end of the last write; otherwise it
 * returns silence.
 */
#include "LoopbackRing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "platform/audio-driver/AudioPlatform.h"

namespace murmel {

// Held for one block copy or one pointer swap; contention is the other device's IO thread or the last StopIO.
class LoopbackRing::Section {
public:
    // Spins rather than blocking; the acquire here pairs with the release in the destructor, so
    // the ring data written by one holder is visible to the next.
    explicit Section(std::atomic_flag& flag) : flag_(flag) {
        while (flag_.test_and_set(std::memory_order_acquire)) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    ~Section() { flag_.clear(std::memory_order_release); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    std::atomic_flag& flag_;
};

LoopbackRing::~LoopbackRing() { delete[] ring_; }

bool LoopbackRing::allocate() {
    // The trailing () zero-fills the new ring before anyone can see it.
    float* fresh = new (std::nothrow) float[kRingSamples]();
    if (!fresh) return false;
    float* old;
    {
        Section s(busy_);
        old = std::exchange(ring_, fresh);
    }
    // The old ring is freed after the spin ends, so no holder waits on a deallocation.
    delete[] old;
    return true;
}

void LoopbackRing::release() {
    float* old;
    {
        Section s(busy_);
        old = std::exchange(ring_, nullptr);
    }
    delete[] old;
}

uint32_t LoopbackRing::framePosition(double sampleTime) {
    // Floors first, so 1000.75 maps to frame 1000. The remainder keeps the sign of the time: −0.25
    // floors to −1, fmod gives −1, and adding 65536 gives 65535.
    double p = std::fmod(std::floor(sampleTime), double{kRingFrames});
    if (p < 0) p += kRingFrames;
    return static_cast<uint32_t>(p);
}

namespace {

// Sample times come from the host: anything but a finite number would make the position meaningless.
bool acceptable(double time, uint32_t frames, const void* buffer) {
    return std::isfinite(time) && frames <= kRingFrames && (buffer || frames == 0);
}

void copyFrames(float* to, const float* from, uint32_t frames) {
    if (frames) std::memcpy(to, from, size_t{frames} * kRingChannels * sizeof(float));
}

}  // namespace

RingResult LoopbackRing::writeMix(double currentTime, double outputTime, uint32_t frames, const float* in) {
    if (!acceptable(outputTime, frames, in) || std::isnan(currentTime)) return RingResult::Refused;
    // A block is late only when the current time is past its end. With output 1000 and 512 frames,
    // current 1512 is in time and 1513 is late.
    if (currentTime > outputTime + frames) return RingResult::Late;

    const uint32_t p = framePosition(outputTime);
    // The split at the ring's end: at position 65530 a 16-frame block copies 6 frames there and
    // the other 10 to the ring's start.
    const uint32_t first = std::min(frames, kRingFrames - p);
    Section s(busy_);
    // With no ring, the last output time is left as it was.
    if (!ring_) return RingResult::Ok;  // no IO running: the block goes nowhere
    copyFrames(ring_ + size_t{p} * kRingChannels, in, first);
    copyFrames(ring_, in + size_t{first} * kRingChannels, frames - first);
    // The end of this block becomes the limit that readInput compares against.
    lastOutputSampleTime_ = outputTime + frames;
    isBufferClear_ = true;
    return RingResult::Ok;
}

RingResult LoopbackRing::readInput(double inputTime, uint32_t frames, float* out, float gain, bool muted) {
    if (!acceptable(inputTime, frames, out)) return RingResult::Refused;

    const size_t samples = size_t{frames} * kRingChannels;
    const uint32_t p = framePosition(inputTime);
    const uint32_t first = std::min(frames, kRingFrames - p);
    bool written = false;
    {
        Section s(busy_);
        // A block counts as written only if it ends at or before the end of the last write. After
        // a write at 1000 of 512 frames the limit is 1512, so a 512-frame read at 1000 passes and
        // one at 1001 does not.
        written = ring_ && !muted && inputTime <= lastOutputSampleTime_ - frames;
        if (written) {
            copyFrames(out, ring_ + size_t{p} * kRingChannels, first);
            copyFrames(out + size_t{first} * kRingChannels, ring_, frames - first);
        } else if (ring_ && isBufferClear_) {
            // Clearing once after the last write keeps stale audio from coming back when reads reach old times.
            pl::vec_clear(ring_, kRingSamples);
            isBufferClear_ = false;
        }
    }
    // Gain and clearing apply to the caller's buffer, so they run after the spin section.
    if (written)
        pl::vec_scale(out, samples, gain);
    else
        pl::vec_clear(out, samples);
    return RingResult::Ok;
}

}  // namespace murmel
