// Coverage-guided fuzzing of the URL operations (libFuzzer; built when the compiler is clang). Every operation must
// return without crashing, throwing or reading out of bounds, and the parts that split a URL put it back together.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/UrlParserSweep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    ovra::qel::utils::runEveryUrlOperation(url);
    if (!ovra::qel::utils::urlSplitsRejoin(url)) std::abort();
    return 0;
}
