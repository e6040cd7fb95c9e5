/*
 * Implements the socket-free HTTP pieces: a header list with case-insensitive names, a response
 * collector that fixes status and headers at the first write, an exact-match router with a
 * fallback, middleware composition, target-path decoding and the JSON encoder. Headers live in a
 * vector, so order and repeated fields are kept and every lookup is a linear scan.
 */
#include "internal/api/http.h"

#include <algorithm>

namespace kesh::api {

// Each byte goes through unsigned char before tolower; strings of different lengths are never
// equal.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The first matching field wins; later repeats are ignored here.
std::string Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (equalsIgnoreCase(n, name)) return v;
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

// Removing first means a replaced field moves to the end of the order.
void Headers::set(std::string_view name, std::string value) {
    remove(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

// Only the first call counts; headers_ is copied to sent_ at that moment, so later header()
// changes never show in sentHeaders.
void ResponseWriter::writeHeader(int status) {
    if (status_ != 0) return;
    status_ = status;
    sent_ = headers_;
}

// An earlier writeHeader keeps its status; otherwise the first write fixes 200.
void ResponseWriter::write(std::string_view data) {
    writeHeader(200);
    body_.append(data);
}

void Router::handle(std::string method, std::string path, Handler handler) {
    routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

// The first route in registration order with equal method and routePath wins; the method
// comparison is case-sensitive. Without a fallback the answer is a plain-text 404.
void Router::serve(ResponseWriter& w, Request& r) const {
    for (const auto& route : routes_)
        if (route.method == r.method && route.path == r.routePath) return route.handler(w, r);
    if (fallback_) return fallback_(w, r);
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(404);
    w.write("404 page not found\n");
}

// Wraps from the last middleware to the first, so [a, b] gives a(b(last)) and a sees the request
// first.
Handler chain(const std::vector<Middleware>& middlewares, Handler last) {
    for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) last = (*it)(std::move(last));
    return last;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Only a target that does not start with '/' and contains "://" is taken as absolute form; one
// with no slash after the host gives "/". The query and fragment are cut at whichever of '?' and
// '#' comes first, since npos is the largest value.
std::string pathOfTarget(std::string_view target) {
    if (const auto scheme = target.find("://");
        !target.empty() && target.front() != '/' && scheme != std::string_view::npos) {
        const auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    target = target.substr(0, std::min(target.find('?'), target.find('#')));
    std::string path;
    path.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        // A malformed escape stays as written: the path then matches no route.
        if (target[i] == '%' && i + 2 < target.size() && hexValue(target[i + 1]) >= 0 && hexValue(target[i + 2]) >= 0) {
            path += static_cast<char>(hexValue(target[i + 1]) * 16 + hexValue(target[i + 2]));
            i += 2;
        } else {
            path += target[i];
        }
    }
    return path;
}

std::string encodeJSON(const nlohmann::ordered_json& value) {
    // No indent and no ASCII escaping; invalid UTF-8 is replaced instead of throwing.
    const std::string compact = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // In compact output these characters occur only inside strings, so escaping them here is safe.
    std::string out;
    out.reserve(compact.size() + 1);
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else if (c == '\xe2' && i + 2 < compact.size() && compact[i + 1] == '\x80' &&
                 (compact[i + 2] == '\xa8' || compact[i + 2] == '\xa9')) {
            out += compact[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else
            out += c;
    }
    out += '\n';
    return out;
}

}  // namespace kesh::api
