/*
 * Turns the compiled-in API document into a parsed model. decodeSpec joins the Base64 pieces,
 * decodes them with base64Decode and inflates the result with gunzip. decodeSpecCached keeps that
 * result in a function-local static, and a namespace-scope reference forces it during static
 * initialization. GetSwagger passes the cached bytes, or the cached error, to Document::parse.
 * Document::parse checks the top-level shape, records one Operation per known HTTP method under
 * each path with references resolved on a copy, then resolves the components section so that any
 * bad reference there fails the whole parse.
 */
#include "internal/api/document.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <vector>

namespace kesh::api {

namespace {

// Standard Base64 with padding, strict like the decoder the text was made for: the error names the offending byte.
errors::Error base64Decode(std::string_view text, std::string& out) {
    // Maps each byte value to its 6-bit value and every byte outside the alphabet to -1; the
    // lambda builds it once, on the first call. '=' also maps to -1, so padding is accepted only
    // through the special case below.
    static const std::array<int, 256> kValues = [] {
        std::array<int, 256> v{};
        v.fill(-1);
        const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            v[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
        return v;
    }();
    const auto illegal = [](std::size_t at) {
        return errors::New("illegal base64 data at input byte " + std::to_string(at));
    };
    out.clear();
    std::size_t i = 0;
    for (; i < text.size(); i += 4) {
        // A last group shorter than four bytes is refused, and the offset reported is the input
        // length: six bytes of text fail at offset 6.
        if (text.size() - i < 4) return illegal(i + (text.size() - i));
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' counts as padding only in the third or fourth slot of the last group; anywhere
            // else it reaches the table lookup and fails. A '=' in the third slot needs another in
            // the fourth, otherwise the fourth byte is named.
            if (c == '=' && k >= 2 && i + 4 == text.size()) {
                if (k == 2 && text[i + 3] != '=') return illegal(i + 3);
                v[k] = 0;
                ++padding;
                continue;
            }
            // Once padding has started, no data byte may follow it. The assignment inside the
            // condition stores the 6-bit value for the bit assembly below.
            if (padding > 0 || (v[k] = kValues[static_cast<unsigned char>(c)]) < 0) return illegal(i + k);
        }
        // Four 6-bit values make 24 bits, emitted as up to three bytes; each pad drops one
        // trailing byte, so a group ending in "==" yields one byte and one ending in a single "="
        // yields two.
        const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(bits >> 16);
        if (padding < 2) out += static_cast<char>((bits >> 8) & 0xff);
        if (padding < 1) out += static_cast<char>(bits & 0xff);
    }
    // Empty text never enters the loop and decodes to empty output with no error.
    return {};
}

// Inflates one gzip stream from data into out in 16 KiB chunks until zlib reports the end of the
// stream or stops with any other code.
errors::Error gunzip(std::string_view data, std::string& out) {
    z_stream zs{};
    // 16 + MAX_WBITS tells zlib to expect and check a gzip header and trailer rather than a zlib
    // or raw deflate stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return errors::New("gzip: cannot start decompression");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    out.clear();
    char chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Whatever inflate wrote in this round is appended even when rc is an error; decodeSpec
        // clears it on failure.
        out.append(chunk, sizeof chunk - zs.avail_out);
        // Z_BUF_ERROR with all input consumed means the data ended before the gzip trailer; it is
        // reported below as an unexpected EOF.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    // zlib's message is copied before inflateEnd releases the stream state.
    const std::string reason = zs.msg ? zs.msg : "";
    inflateEnd(&zs);
    if (rc == Z_STREAM_END) return {};
    // A data error before any output and within the first ten bytes (the fixed part of a gzip
    // header) is reported as a bad header; plain text such as the test's Base64 sample ends here.
    if (rc == Z_DATA_ERROR && zs.total_out == 0 && zs.total_in < 10) return errors::New("gzip: invalid header");
    // Data cut off mid-stream, such as half of the compiled-in pieces, ends here.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return errors::New("unexpected EOF");
    return errors::New("gzip: " + (reason.empty() ? std::string("invalid data") : reason));
}

// The reference text as a path, lexically cleaned ("./a/../b.yaml" -> "b.yaml").
std::string cleanReference(std::string_view ref) {
    // Everything from '#' on is dropped, so "other.yaml#/R" keeps only "other.yaml".
    ref = ref.substr(0, ref.find('#'));
    const bool rooted = !ref.empty() && ref.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    // The <= lets the segment after the last slash, or the whole of a ref with no slash, be
    // visited exactly once.
    while (at <= ref.size()) {
        const auto slash = std::min(ref.find('/', at), ref.size());
        const auto part = ref.substr(at, slash - at);
        // ".." removes the previous real segment. With none left, a relative path keeps it and a
        // rooted path drops it, so "../a" stays "../a" while "/../a" becomes "/a".
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + std::string(parts[i]);
    // An empty result, as from "" or "a/..", becomes ".".
    return out.empty() ? "." : out;
}

// Replaces every {"$ref": "#/..."} below node by a copy of what it points at.
errors::Error resolveReferences(const nlohmann::json& root, nlohmann::json& node, int depth) {
    // Depth grows with every nested object, array and followed reference, so a cycle of references
    // ends in an error instead of endless recursion.
    if (depth > 64) return errors::New("reference nesting too deep");
    if (node.is_object()) {
        // Only a string $ref triggers replacement, and the object's other keys are discarded with
        // it.
        if (const auto ref = node.find("$ref"); ref != node.end() && ref->is_string()) {
            const std::string text = ref->get<std::string>();
            // A reference that does not start with '#' points outside the document and is refused
            // with its cleaned path.
            if (text.empty() || text.front() != '#') return errors::New("path not found: " + cleanReference(text));
            nlohmann::json target;
            try {
                // The text after '#' is a JSON pointer. at() throws for a malformed pointer or a
                // missing target, and both become "path not found" with the raw text.
                target = root.at(nlohmann::json::json_pointer(text.substr(1)));
            } catch (const nlohmann::json::exception&) {
                return errors::New("path not found: " + text);
            }
            // The copied target is resolved before it replaces node, so references inside it are
            // expanded too; the depth limit also counts these hops.
            if (auto err = resolveReferences(root, target, depth + 1)) return err;
            node = std::move(target);
            return {};
        }
        // items() on a non-const object yields mutable values, so nested references are replaced
        // in place.
        for (auto& [key, value] : node.items())
            if (auto err = resolveReferences(root, value, depth + 1)) return err;
    } else if (node.is_array()) {
        for (auto& value : node)
            if (auto err = resolveReferences(root, value, depth + 1)) return err;
    }
    return {};
}

}  // namespace

// The pieces are joined first, so a four-byte Base64 group may span two pieces.
DecodedSpec decodeSpec(std::span<const std::string_view> pieces) {
    std::string text;
    for (const auto piece : pieces) text += piece;
    DecodedSpec result;
    std::string compressed;
    // On a Base64 failure, bytes stays empty and gunzip is not tried.
    if (auto err = base64Decode(text, compressed)) {
        result.err = errors::Wrapf("error base64 decoding spec", err);
        return result;
    }
    if (auto err = gunzip(compressed, result.bytes)) {
        // Partial inflated output is discarded, so a failed result never carries bytes.
        result.bytes.clear();
        result.err = errors::Wrapf("error decompressing spec", err);
    }
    return result;
}

// The local static is initialized once, with thread-safe initialization as the language
// guarantees. A failure is cached like a success and never retried.
const DecodedSpec& decodeSpecCached() {
    static const DecodedSpec decoded = decodeSpec(documentPieces());
    return decoded;
}

namespace {
// Decoded while the program starts, before any task can ask for it; a failure waits in the cache for GetSwagger.
[[maybe_unused]] const DecodedSpec& gDecodedAtStart = decodeSpecCached();
}  // namespace

// Returns either a document or an error, never both.
std::pair<std::shared_ptr<Document>, errors::Error> Document::parse(std::string_view bytes) {
    auto document = std::make_shared<Document>();
    try {
        document->root_ = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& e) {
        return {nullptr, errors::New(std::string("failed to unmarshal data: ") + e.what())};
    }
    // Only the presence of the openapi key is checked, not its value.
    if (!document->root_.is_object() || !document->root_.contains("openapi"))
        return {nullptr, errors::New("value of openapi must be a non-empty string")};
    const auto paths = document->root_.find("paths");
    if (paths == document->root_.end() || !paths->is_object())
        return {nullptr, errors::New("invalid paths: must be an object")};
    // References are resolved on a copy of each operation; the document itself keeps them as written.
    for (const auto& [path, item] : paths->items()) {
        // Path items that are not objects are skipped without error.
        if (!item.is_object()) continue;
        for (const auto& [method, operation] : item.items()) {
            // Only these eight keys are operations; any other key of a path item is ignored.
            static constexpr std::string_view kMethods[] = {"get",     "put",  "post",  "delete",
                                                            "options", "head", "patch", "trace"};
            if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) continue;
            // Each operation is copied so that root_ keeps its $ref objects; a failing reference
            // here rejects the whole document.
            nlohmann::json resolved = operation;
            if (auto err = resolveReferences(document->root_, resolved, 0)) return {nullptr, err};
            // Methods are stored in upper case, the form find is given, e.g. "GET".
            std::string upper = method;
            std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
            // A missing operationId gives an empty id, and a missing requestBody gives null.
            Operation op{resolved.value("operationId", ""), upper, path,
                         resolved.value("requestBody", nlohmann::json())};
            document->operations_.push_back(std::move(op));
        }
    }
    // Every reference of the document must resolve, also those no operation uses.
    auto components = document->root_.value("components", nlohmann::json::object());
    // A copy of components is resolved only to surface bad references, and the result is thrown
    // away. A document without components resolves an empty object.
    if (auto err = resolveReferences(document->root_, components, 0)) return {nullptr, err};
    return {document, {}};
}

// Linear scan over the operations in document order. Matching is byte-exact, so a trailing slash
// or a lower-case method misses. pathSeen separates a known path with another method from an
// unknown path.
Document::Match Document::find(std::string_view path, std::string_view method, const Operation** op) const {
    bool pathSeen = false;
    for (const auto& candidate : operations_) {
        if (candidate.path != path) continue;
        pathSeen = true;
        if (candidate.method == method) {
            *op = &candidate;
            return Match::Found;
        }
    }
    return pathSeen ? Match::NoMethod : Match::NoPath;
}

// Each call parses again and returns a new Document; only the decoding is cached.
std::pair<std::shared_ptr<Document>, errors::Error> GetSwagger() {
    const auto& decoded = decodeSpecCached();
    if (decoded.err) return {nullptr, decoded.err};
    return Document::parse(decoded.bytes);
}

}  // namespace kesh::api
