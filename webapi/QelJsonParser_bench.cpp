// Reading request bodies: a long string against many keys of the same total size. Reading stays linear in the body
// size either way; the insertion-ordered form, shown for contrast on small bodies, grows with the square of the keys.
#include <benchmark/benchmark.h>

#include "QelJsonParser.h"

using ovra::qel::QelAppJsonParser;

namespace {

std::string manyKeys(size_t size) {
    std::string body = "{";
    for (int i = 0; body.size() < size - 64; ++i) body += "\"" + std::to_string(i) + "\":0,";
    return body + R"("pipelineParams":"p","pipelineId":"keys"})";
}

std::string longString(size_t size) {
    return R"({"pipelineId":"big","pipelineParams":")" + std::string(size - 64, 'a') + "\"}";
}

void readBody(benchmark::State& state, std::string body) {
    QelAppJsonParser parser;
    for (auto _ : state) {
        QelAppPipelineConfig config;
        benchmark::DoNotOptimize(parser.ParseTo(body, config));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ReadLongString(benchmark::State& state) { readBody(state, longString(state.range(0))); }
void BM_ReadManyKeys(benchmark::State& state) { readBody(state, manyKeys(state.range(0))); }

void BM_OrderedParseManyKeys(benchmark::State& state) {
    const std::string body = manyKeys(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

}  // namespace

BENCHMARK(BM_ReadLongString)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadManyKeys)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderedParseManyKeys)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
