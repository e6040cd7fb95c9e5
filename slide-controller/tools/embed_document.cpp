// Build step: turns the readable API document into a source file holding its compact JSON text, gzip-compressed and
// Base64-encoded, in pieces of 80 characters. Usage: embed_document <document.json> <output.cpp>
#include <zlib.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

std::string gzip(const std::string& data) {
    z_stream zs{};
    // 15 + 16: a gzip wrapper; zlib writes a zero modification time, so the output is the same on every build.
    if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

std::string base64(const std::string& in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (const std::size_t rest = in.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_document <document.json> <output.cpp>\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        const auto document = nlohmann::ordered_json::parse(in);
        const std::string encoded = base64(gzip(document.dump()));

        std::ostringstream src;
        src << "// Generated from the API document by embed_document; do not edit.\n"
               "#include \"internal/api/document.h\"\n\n"
               "namespace kesh::api {\n\n"
               "std::span<const std::string_view> documentPieces()\n{\n"
               "    static constexpr std::string_view kPieces[] = {\n";
        for (std::size_t at = 0; at < encoded.size(); at += 80)
            src << "        \"" << encoded.substr(at, 80) << "\",\n";
        src << "    };\n    return kPieces;\n}\n\n} // namespace kesh::api\n";

        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out << src.str();
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "embed_document: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
