#pragma once
// The API document: compiled in as pieces of Base64 text of its gzip-compressed compact JSON, decoded once at start
// and parsed into the model the request validator checks requests against.
#include "internal/errors/errors.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kesh::api {

// Generated at build time from kesh-api.json.
std::span<const std::string_view> documentPieces();

struct DecodedSpec {
    std::string bytes;
    errors::Error err;
};

// Joins the pieces, decodes the Base64 text and decompresses the gzip data.
DecodedSpec decodeSpec(std::span<const std::string_view> pieces);
// The decoded compiled-in document; decoded once, at program start, and kept for the life of the process.
const DecodedSpec& decodeSpecCached();

// One operation of the document, with its internal references resolved.
struct Operation {
    std::string id;
    std::string method;  // upper case
    std::string path;
    nlohmann::json requestBody;  // null when the operation takes no body
};

class Document {
public:
    // Parses a document and resolves its internal references; any external reference fails with
    // "path not found: <reference>".
    static std::pair<std::shared_ptr<Document>, errors::Error> parse(std::string_view bytes);

    const nlohmann::json& root() const { return root_; }
    // Drops the servers list, so that requests are matched by path and method alone.
    void clearServers() { root_.erase("servers"); }

    enum class Match { NoPath, NoMethod, Found };
    // Finds the operation for an exact path and a method; op is set only when found.
    Match find(std::string_view path, std::string_view method, const Operation** op) const;
    const std::vector<Operation>& operations() const { return operations_; }

private:
    nlohmann::json root_;
    std::vector<Operation> operations_;
};

// The compiled-in document, parsed.
std::pair<std::shared_ptr<Document>, errors::Error> GetSwagger();

}  // namespace kesh::api
