// Frame copy throughput against plain memcpy of the same bytes (counter "vs_memcpy": 1.0 = as fast as memcpy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ScreenCaptureDelegate.h"

using namespace ovra::scksim;

namespace {

// Runs the work a given number of times and returns the wall time. The memcpy baseline can then
// repeat exactly as many copies as the measured loop did.
double secondsOf(const std::function<void()>& work, int64_t times) {
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < times; ++i) work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The arguments are the pixel-format code, the width and the height. The source rows are padded to
// 64-byte alignment, so the real copy has to drop that padding. The baseline moves the same byte
// count in one contiguous block.
void BM_FrameCopy(benchmark::State& state) {
    const uint32_t format = uint32_t(state.range(0));
    const size_t w = size_t(state.range(1)), h = size_t(state.range(2));
    auto pb = PixelBuffer::make(format, w, h, 64);
    paintPicture(*pb, 7, 1);
    pb->lockBaseAddress();
    auto copy = [&] {
        size_t size = 0;
        uint8_t* out = pb->isPlanar() ? CopyYuvImage(*pb, format, &size, nullptr) : CopyRgbImage(*pb, &size, nullptr);
        benchmark::DoNotOptimize(out);
        std::free(out);
    };
    const size_t bytes = GetFrameLayout(format, w, h).size;
    // The baseline reads a snapshot of the source bytes, capped at the packed frame size. It
    // writes into a fresh allocation each time, just as the real copy does.
    std::vector<uint8_t> src(pb->dataSize());
    std::memcpy(src.data(), pb->baseAddress(), src.size());
    auto plain = [&] {
        auto* out = static_cast<uint8_t*>(std::malloc(bytes));
        std::memcpy(out, src.data(), std::min(bytes, src.size()));
        benchmark::DoNotOptimize(out);
        std::free(out);
    };
    int64_t n = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        copy();
        ++n;
    }
    // The counter is memcpy time over copy time. For example, 2 ms of memcpy against 4 ms of
    // copying gives 0.5.
    double copySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double memcpySeconds = secondsOf(plain, n);
    pb->unlockBaseAddress();
    state.SetBytesProcessed(int64_t(bytes) * n);
    state.counters["vs_memcpy"] = copySeconds > 0 ? memcpySeconds / copySeconds : 0;
}

// Each format runs at 1920x1080 and at an odd 1001x601 size, where subsampled chroma rounds and
// rows end in partial vectors.
void formats(benchmark::internal::Benchmark* b) {
    for (uint32_t f : {kPixelBGRA, kPixel420f, kPixel422f, kPixel444f, kPixelxf20, kPixelxf22, kPixelxf44}) {
        b->Args({int64_t(f), 1920, 1080});
        b->Args({int64_t(f), 1001, 601});
    }
}

}  // namespace

BENCHMARK(BM_FrameCopy)->Apply(formats)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
