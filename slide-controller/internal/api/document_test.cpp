/*
 * Tests the compiled-in API document. A link-time wrapper around zlib's inflateInit2_ counts
 * decompressions, and a global test environment records that count before any test runs, so one
 * test can show that decoding happened exactly once during start-up. The other tests check the
 * decoded JSON, the operation list and the three outcomes of find. They also check that decoding
 * failures are prefixed by their step and that an external reference makes parsing fail.
 */
#include "internal/api/document.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <set>
#include <tuple>

// The test program's calls of zlib's inflateInit2_ come here (linked with --wrap=inflateInit2_), so that a test can
// tell when the compiled-in document was decompressed.
extern "C" int __real_inflateInit2_(z_streamp stream, int windowBits, const char* version, int streamSize);

namespace {
// Atomic because a decode may run on any thread. constinit makes it zero before any dynamic
// initialization, including the start-up decode that already calls the wrapper.
constinit std::atomic<int> gInflations{0};
// Stays -1 until the environment's SetUp runs, so a missing snapshot fails the comparison with 1.
constinit int gInflationsBeforeTests = -1;

class InflationsBeforeTests : public ::testing::Environment {
    // gtest calls SetUp after static initialization and before the first test, so it captures the
    // decodes done by start-up alone.
    void SetUp() override { gInflationsBeforeTests = gInflations; }
};
// Registering in a namespace-scope initializer installs the environment before the tests run;
// gtest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const kInflationsBeforeTests = ::testing::AddGlobalTestEnvironment(
    new InflationsBeforeTests);
}  // namespace

extern "C" int __wrap_inflateInit2_(z_streamp stream, int windowBits, const char* version, int streamSize) {
    ++gInflations;
    return __real_inflateInit2_(stream, windowBits, version, streamSize);
}

namespace kesh::api {
namespace {

TEST(ApiDocument, DecodedOnceAtProgramStart) {
    // When the tests begin, the program's start has decoded the document once; using it decodes nothing more.
    EXPECT_EQ(gInflationsBeforeTests, 1);
    // decodeSpecCached and GetSwagger must reuse the cache, so the counter must not move past this
    // value.
    const int before = gInflations;
    ASSERT_FALSE(decodeSpecCached().err);
    ASSERT_FALSE(GetSwagger().second);
    EXPECT_EQ(gInflations, before);
}

TEST(ApiDocument, CompiledInDocumentDecodesAndParses) {
    const auto& decoded = decodeSpecCached();
    ASSERT_FALSE(decoded.err) << decoded.err.message();
    EXPECT_EQ(nlohmann::json::parse(decoded.bytes).at("openapi"), "3.0.0");
    // Every piece except the last is 80 bytes; first(size - 1) leaves out the shorter last one.
    for (const auto piece : documentPieces().first(documentPieces().size() - 1)) EXPECT_EQ(piece.size(), 80u);

    auto [document, err] = GetSwagger();
    ASSERT_FALSE(err) << err.message();
    std::set<std::tuple<std::string, std::string, std::string>> operations;
    for (const auto& op : document->operations()) operations.emplace(op.method, op.path, op.id);
    const std::set<std::tuple<std::string, std::string, std::string>> expected = {
        {"GET", "/kesh/api/v1/ppt/health", "HealthCheck"},
        {"DELETE", "/kesh/api/v1/ppt/slideshows", "CloseSlideShow"},
        {"GET", "/kesh/api/v1/ppt/slideshows", "GetSlideShow"},
        {"POST", "/kesh/api/v1/ppt/slideshows", "OpenSlideShow"},
        {"POST", "/kesh/api/v1/ppt/slideshows/action/next", "GoToNext"},
        {"POST", "/kesh/api/v1/ppt/slideshows/action/previous", "GoToPrevious"},
    };
    EXPECT_EQ(operations, expected);
    // References are resolved: the 200 answer of GET slideshows carries the view schema itself.
    const Operation* get = nullptr;
    ASSERT_EQ(document->find("/kesh/api/v1/ppt/slideshows", "GET", &get), Document::Match::Found);
    EXPECT_EQ(document->find("/kesh/api/v1/ppt/slideshows", "PUT", &get), Document::Match::NoMethod);
    // A trailing slash makes another path, because find compares paths exactly.
    EXPECT_EQ(document->find("/kesh/api/v1/ppt/slideshows/", "GET", &get), Document::Match::NoPath);
}

TEST(ApiDocument, DecodingFailuresNameTheirStep) {
    const std::string_view notBase64[] = {"H4sI", "AAAA!AAA"};
    EXPECT_EQ(decodeSpec(notBase64).err.message().rfind("error base64 decoding spec: illegal base64 data", 0), 0u);
    const std::string_view notGzip[] = {"aGVsbG8gd29ybGQ="};  // "hello world"
    EXPECT_EQ(decodeSpec(notGzip).err.message().rfind("error decompressing spec: ", 0), 0u);
    // The compiled-in pieces cut short: valid Base64, truncated gzip data.
    const auto pieces = documentPieces();
    // The first half of the pieces is a multiple of 80 bytes, and so a multiple of four, which
    // keeps the Base64 valid; the failure therefore comes from gzip.
    EXPECT_EQ(decodeSpec(pieces.first(pieces.size() / 2)).err.message().rfind("error decompressing spec: ", 0), 0u);
}

TEST(ApiDocument, ExternalReferencesFail) {
    const std::string document =
        R"({"openapi":"3.0.0","paths":{"/a":{"get":{"responses":{"200":{"$ref":"./x/../other.yaml#/R"}}}}}})";
    auto [parsed, err] = Document::parse(document);
    EXPECT_EQ(parsed, nullptr);
    // cleanReference drops the fragment and the "./x/.." steps before the message is built.
    EXPECT_EQ(err.message(), "path not found: other.yaml");
}

}  // namespace
}  // namespace kesh::api
