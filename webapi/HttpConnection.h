// One accepted connection: one request read under a five-second deadline, processed on a worker, one reply written
// on the I/O thread, then the sending side is shut. Always made inside a shared pointer.
#pragma once

#include "Error.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace ovra::qel {

class WebSrv;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    static constexpr std::chrono::seconds kDeadline{5};
    static constexpr std::size_t kHeaderLimit = 8192;
    static constexpr std::size_t kBodyLimit = 1024 * 1024;

    HttpConnection(WebSrv* server, boost::asio::ip::tcp::socket socket);
    virtual ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // On the I/O thread, right after construction.
    void start();

protected:
    // On a worker: must leave the complete reply (status, headers, body) in response_.
    virtual void process_request() = 0;

    // Status and the standard headers from e; the error body when the code is not 200.
    void prepareResponse(Error e);
    // Appends the error body of e to the reply body.
    void formulateHttpResponseError(Error& e);
    void processRequestOptions();
    // A reply the server composes itself (unknown route or method, refused host): status, Server, Content-Type and
    // the error body, without the cross-origin headers.
    void prepareBareResponse(Error e);

    void read_request();
    void check_deadline();
    void write_response();

    boost::asio::ip::tcp::socket socket_;
    WebSrv* server_;
    boost::beast::flat_buffer buffer_{kHeaderLimit};
    boost::beast::http::request<boost::beast::http::dynamic_body> request_;
    boost::beast::http::response<boost::beast::http::dynamic_body> response_{boost::beast::http::status::ok, 11};
    boost::asio::steady_timer deadline_;

private:
    void serve();

    const std::chrono::steady_clock::time_point expiry_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::dynamic_body>> parser_;
};

// The error body: six CRLF-ended lines holding the code (as a quoted decimal) and the message as a JSON string.
std::string errorBodyText(const Error& e);

}  // namespace ovra::qel
