/*
 * Serves exactly one HTTP request per accepted socket. The request is read on the I/O context
 * under a deadline fixed at construction, then handed to the server's worker pool for the host
 * check and process_request, and the finished response is posted back to the I/O context to be
 * written. The deadline timer closes the socket if it fires first, and a completed write cancels
 * it. Every asynchronous step captures a shared pointer to the connection, which keeps it alive
 * until the last pending handler has run.
 */
#include "HttpConnection.h"

#include "WebSrv.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/ostream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace ovra::qel {

// dump(-1, ...) gives a compact, quoted and escaped JSON string, with non-ASCII bytes kept as they
// are. The code is inserted as quoted decimal text, so a negative code keeps its sign: -3 gives
// "-3".
std::string errorBodyText(const Error& e) {
    // The message is outside text: invalid UTF-8 becomes U+FFFD rather than an exception on a worker.
    const std::string message = nlohmann::json(e.message).dump(-1, ' ', false,
                                                               nlohmann::json::error_handler_t::replace);
    std::string body;
    body += "{\r\n";
    body += "\"error\": {\r\n";
    body += " \"code\":\"" + std::to_string(e.code) + "\",\r\n";
    body += " \"message\": " + message + "\r\n";
    body += " }\r\n";
    body += "}\r\n";
    return body;
}

// expiry_ is the same time point the timer waits for, so serve() and the timer agree on when the
// request is too late.
HttpConnection::HttpConnection(WebSrv* server, net::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      server_(server),
      deadline_(socket_.get_executor()),
      expiry_(std::chrono::steady_clock::now() + kDeadline) {
    deadline_.expires_at(expiry_);
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::start() {
    read_request();
    check_deadline();
}

void HttpConnection::read_request() {
    // A fresh parser for each read sets the limits again; going over either limit fails the read,
    // and that request gets no reply.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    auto self = shared_from_this();
    http::async_read(socket_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
        // An unreadable request gets no reply; the deadline closes the connection.
        if (ec) return;
        // release() moves the parsed message out, and resetting the parser frees what is left of
        // it.
        self->request_ = self->parser_->release();
        self->parser_.reset();
        // Processing runs off the I/O thread, so a slow handler does not hold up accepting or
        // reading on other connections.
        net::post(self->server_->getWorkerPool(), [self] { self->serve(); });
    });
}

void HttpConnection::serve() {
    // The deadline has closed the connection while the request waited for a worker: nobody would see the reply,
    // so the request must not act either.
    if (std::chrono::steady_clock::now() >= expiry_) return;
    // A request without a Host header gives an empty value; isHostAllowed alone decides whether
    // that passes.
    const auto host = request_[http::field::host];
    try {
        if (!server_->isHostAllowed(std::string_view(host.data(), host.size()))) {
            response_.version(request_.version());
            response_.keep_alive(false);
            prepareBareResponse(Error(403, "Host not allowed"));
        } else {
            process_request();
        }
    } catch (const std::exception& ex) {
        // Resetting the response drops any status, headers or body the handler had already set, so
        // the version and keep-alive must be set again.
        response_ = {};
        response_.version(request_.version());
        response_.keep_alive(false);
        prepareResponse(Error(500, ex.what()));
    } catch (...) {
        response_ = {};
        response_.version(request_.version());
        response_.keep_alive(false);
        prepareResponse(Error(500, "Internal error"));
    }
    auto self = shared_from_this();
    net::post(server_->getIoContext(), [self] { self->write_response(); });
}

void HttpConnection::write_response() {
    // Past the deadline the socket is closed already; the reply is dropped.
    if (!socket_.is_open()) return;
    // The length is taken before a HEAD body is trimmed, so the header still states the full
    // length.
    response_.content_length(response_.body().size());
    // A reply to HEAD carries no body; its header still says how long the body would have been.
    if (request_.method() == http::verb::head) response_.body().consume(response_.body().size());
    auto self = shared_from_this();
    // Write errors are ignored. The send side is shut and the timer cancelled either way, and the
    // socket closes when the last handler lets go of the connection.
    http::async_write(socket_, response_, [self](beast::error_code, std::size_t) {
        beast::error_code ignored;
        self->socket_.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
        self->deadline_.cancel();
    });
}

void HttpConnection::check_deadline() {
    auto self = shared_from_this();
    deadline_.async_wait([self](beast::error_code ec) {
        // A cancelled timer reports an error and leaves the socket alone; only a real expiry
        // closes it, which aborts a pending read and makes write_response drop its reply.
        if (ec) return;
        beast::error_code ignored;
        self->socket_.close(ignored);
    });
}

void HttpConnection::prepareResponse(Error e) {
    response_.result(static_cast<unsigned>(e.code));
    response_.set(http::field::server, "Qel");
    response_.set(http::field::content_type, "application/json");
    response_.set(http::field::access_control_allow_origin, "*");
    response_.set(http::field::access_control_allow_credentials, "true");
    response_.set(http::field::access_control_allow_methods, "OPTIONS, GET, POST, DELETE");
    response_.set(http::field::access_control_allow_headers, "Origin, Accept, Folder-Name, Content-Type");
    // A 200 keeps whatever body process_request wrote, while any other code has the error body
    // appended to it.
    if (e.code != 200) formulateHttpResponseError(e);
}

void HttpConnection::prepareBareResponse(Error e) {
    response_.result(static_cast<unsigned>(e.code));
    response_.set(http::field::server, "Qel");
    response_.set(http::field::content_type, "application/json");
    formulateHttpResponseError(e);
}

void HttpConnection::formulateHttpResponseError(Error& e) { beast::ostream(response_.body()) << errorBodyText(e); }

void HttpConnection::processRequestOptions() { prepareResponse(Error()); }

}  // namespace ovra::qel
