/*
 * Implements Transport on Boost.Asio and Beast. serve() runs io_ on the calling thread, where each
 * acceptor's accept loop creates a Connection. The connection reads a head and body through a
 * Beast parser and builds a Request. runTask runs the handler on a pool thread, and the answer
 * comes back through a post into io_ for writing. Acceptors, the connection set and stopping_ are
 * touched only on the I/O thread, while mutex_ and poolMutex_ guard the counters that shutdown,
 * the destructor and pool threads wait on.
 */
#include "internal/api/transport.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <cerrno>
#include <optional>
#include <thread>

namespace kesh::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Beast reports malformed requests in its http error category, found here through one known code.
// The excluded codes mean the stream ended or is incomplete; those close silently instead of
// answering 400.
bool isParseError(const beast::error_code& ec) {
    return &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more;
}

// Header values reach the wire unchecked by the serializer; a line break would split the answer.
bool isSafeHeaderText(std::string_view text) {
    // The explicit length of 3 keeps the NUL in the set, which a plain literal would cut off.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Failures of accept that pass: a shortage of descriptors, buffers or memory, or a connection that failed before it
// was taken (Linux reports its network error from accept). Anything else means the listener itself is broken.
bool isPassingAcceptFailure(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EINTR:
        case EAGAIN:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case ECONNRESET:
        case ETIMEDOUT:
        case EPERM:
        case EPROTO:
        case ENOPROTOOPT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP: return true;
        default: return false;
    }
}

// For these statuses writeAnswer sends neither Content-Length nor a body.
bool hasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

class Transport::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Transport& transport, tcp::socket socket) : transport_(transport), stream_(std::move(socket)) {}

    void start() { readHeader(); }

    // Shutdown: a connection between requests ends now; one whose handler runs ends after its answer.
    void closeUnlessBusy() {
        if (!busy_) close();
    }

private:
    void readHeader() {
        // A new parser is made for each request, and its size limits come from Options. The idle
        // timer covers the whole wait for the head.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(transport_.options_.headerLimit));
        parser_->body_limit(transport_.options_.bodyLimit);
        stream_.expires_after(transport_.options_.idleLimit);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec) return fail(ec);
        const auto& req = parser_->get();
        // A client that sends Expect: 100-continue waits for this interim line before sending its
        // body; is_done() being false means a body is still due.
        if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->fail(ec);
                                 self->readBody();
                             });
            return;
        }
        readBody();
    }

    void readBody() {
        if (parser_->is_done()) return onRequest();
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->fail(ec);
            self->onRequest();
        });
    }

    void fail(const beast::error_code& ec) {
        // Oversized heads or bodies and malformed requests get a short plain answer and the
        // connection then closes.
        if (ec == http::error::header_limit) return answerAndClose(431, "431 Request Header Fields Too Large");
        if (ec == http::error::body_limit) return answerAndClose(413, "413 Request Entity Too Large");
        if (isParseError(ec)) return answerAndClose(400, "400 Bad Request");
        close();  // end of stream, time-out, reset or shutdown
    }

    void onRequest() {
        // Setting busy_ keeps closeUnlessBusy from cutting off the handler. The timer is disarmed
        // because a handler may take any time.
        busy_ = true;
        stream_.expires_never();
        auto parsed = parser_->release();
        parser_.reset();
        version_ = parsed.version();
        keepAlive_ = parsed.keep_alive();
        head_ = parsed.method() == http::verb::head;

        auto request = std::make_shared<Request>();
        request->method = std::string(parsed.method_string());
        request->target = std::string(parsed.target());
        request->path = pathOfTarget(request->target);
        request->routePath = request->path;
        // Beast stores the version as major times ten plus minor, so 11 gives "HTTP/1.1" and 10
        // gives "HTTP/1.0".
        request->proto = "HTTP/" + std::to_string(version_ / 10) + "." + std::to_string(version_ % 10);
        for (const auto& field : parsed)
            request->headers.add(std::string_view(field.name_string().data(), field.name_string().size()),
                                 std::string(field.value()));
        request->body = std::move(parsed.body());
        beast::error_code ignored;
        // If the endpoint cannot be read, remoteAddress is left unset. IPv6 addresses are
        // bracketed so the port suffix stays unambiguous, for example "[::1]:54321".
        const auto peer = stream_.socket().remote_endpoint(ignored);
        if (!ignored)
            request->remoteAddress = (peer.address().is_v6() ? "[" + peer.address().to_string() + "]"
                                                             : peer.address().to_string()) +
                                     ":" + std::to_string(peer.port());

        auto self = shared_from_this();
        // The task holds self, so the connection outlives the handler even if its socket closes
        // meanwhile. The answer is posted back to io_ because connection state is otherwise
        // touched only on the I/O thread.
        const bool started = transport_.runTask([self, request] {
            auto writer = std::make_shared<ResponseWriter>();
            try {
                self->transport_.handler_(*writer, *request);
            } catch (...) {
                // The chain contains its own failures; this is the last guard for a handler that has none.
                writer->writeHeader(500);
            }
            net::post(self->transport_.io_, [self, writer] { self->writeAnswer(*writer); });
        });
        // runTask fails only when no thread can be created and none is running to take the task
        // later.
        if (!started) answerAndClose(503, "503 Service Unavailable");
    }

    void writeAnswer(const ResponseWriter& writer) {
        // A connection that closed while its handler ran, through shutdown or a socket failure,
        // drops the answer.
        if (closed_) return;
        const int status = writer.status() == 0 ? 200 : writer.status();
        response_ = {};
        response_.version(version_);
        response_.result(static_cast<unsigned>(status));
        for (const auto& [name, value] : writer.sentHeaders().fields())
            if (isSafeHeaderText(name) && isSafeHeaderText(value)) response_.insert(name, value);
        if (!hasNoBody(status)) {
            response_.content_length(writer.body().size());
            // An answer to HEAD keeps the Content-Length of the full body but sends no body bytes.
            if (!head_) response_.body() = writer.body();
        }
        // During shutdown each answer ends its connection, so send() drains and closes after the
        // write.
        keepAlive_ = keepAlive_ && !transport_.stopping_;
        response_.keep_alive(keepAlive_);
        send();
    }

    void answerAndClose(int status, std::string_view text) {
        busy_ = true;
        keepAlive_ = false;
        response_ = {};
        // An error before any request keeps the previous request's version, or 11 on a new
        // connection. A zero version falls back to 11.
        response_.version(version_ ? version_ : 11);
        response_.result(static_cast<unsigned>(status));
        response_.set(http::field::content_type, "text/plain; charset=utf-8");
        response_.body() = text;
        response_.prepare_payload();
        response_.keep_alive(false);
        send();
    }

    void send() {
        stream_.expires_after(transport_.options_.idleLimit);
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->busy_ = false;
            if (ec) return self->close();
            // busy_ is cleared first, so a later stop can close the connection. A non-persistent
            // connection or a stopping transport goes to drain instead of reading another request.
            if (!self->keepAlive_ || self->transport_.stopping_) return self->drainAndClose();
            self->readHeader();
        });
    }

    // Closing with unread input would reset the connection and could destroy the answer before the client reads it
    // (a refused oversized body): end the sending side, then discard what still arrives for a moment.
    void drainAndClose() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // After one second the read fails with a time-out error, which ends the drain through
        // close.
        stream_.expires_after(std::chrono::seconds(1));
        drain();
    }

    void drain() {
        stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || self->closed_) return self->close();
            self->drain();
        });
    }

    void close() {
        // close acts at most once. transport_.closed then removes the connection from the set,
        // leaving it owned only by the callbacks still pending.
        if (closed_) return;
        closed_ = true;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        transport_.closed(shared_from_this());
    }

    Transport& transport_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    std::array<char, 4096> discard_;
    unsigned version_ = 11;
    bool keepAlive_ = true;
    bool head_ = false;
    bool busy_ = false;  // a handler runs or its answer is being written
    bool closed_ = false;
};

Transport::Transport(Handler handler) : Transport(std::move(handler), Options{}) {}

// The work guard exists from the start, so io_.run() keeps going while handlers run on pool
// threads with no socket operation pending.
Transport::Transport(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options), work_(std::make_unique<WorkGuard>(io_.get_executor())) {}

// A transport that is still serving is shut down with no time limit. The destructor then waits
// until serve(), on another thread, has returned before stopping io_.
Transport::~Transport() {
    std::unique_lock lock(mutex_);
    if (serving_ && !served_) {
        lock.unlock();
        shutdown(std::chrono::milliseconds::max());
        lock.lock();
    }
    changed_.wait(lock, [this] { return !serving_ || served_; });
    lock.unlock();
    io_.stop();
    // Running handlers post their answers into io_; it must outlive them and their threads.
    std::unique_lock pool(poolMutex_);
    poolStopping_ = true;
    poolChanged_.notify_all();
    // Idle pool threads wake on poolStopping_ and exit, and busy ones finish their task first.
    // Each thread lowers threads_ before the destructor may go on.
    poolChanged_.wait(pool, [this] { return threads_ == 0; });
}

boost::system::error_code Transport::listen(const net::ip::address& address, std::uint16_t port) {
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    const tcp::endpoint endpoint(address, port);
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    // SO_REUSEADDR only (restart while old connections linger in TIME_WAIT); never SO_REUSEPORT, which would let a
    // second server share the port.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    // A wildcard IPv6 socket also takes IPv4; a specific IPv6 address leaves the IPv4 twin to its own socket.
    if (!ec && address.is_v6() && !address.is_unspecified()) acceptor->set_option(net::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    // Only the first successful listen sets port_, so port() reports that listener's port,
    // including one the system chose.
    if (port_ == 0) port_ = acceptor->local_endpoint().port();
    acceptors_.push_back(std::move(acceptor));
    return {};
}

Transport::Failure Transport::serve() {
    {
        std::lock_guard lock(mutex_);
        serving_ = true;
    }
    // Each listener's accept loop is armed before run(). run() returns once the work guard is gone
    // and no operations remain.
    for (auto& acceptor : acceptors_) accept(*acceptor);
    io_.run();
    std::lock_guard lock(mutex_);
    served_ = true;
    changed_.notify_all();
    return failure_;
}

void Transport::accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](boost::system::error_code ec, tcp::socket socket) {
        // After stop, or once the acceptor is closed, the loop ends without re-arming.
        if (stopping_ || ec == net::error::operation_aborted) return;
        if (ec) {
            if (!isPassingAcceptFailure(ec)) {
                boost::system::error_code ignored;
                // A broken listener records its error and endpoint for serve() to return. It then
                // stops the whole transport as shutdown would.
                failure_ = {ec, acceptor.local_endpoint(ignored)};
                stop();
                return;
            }
            // Try again shortly instead of spinning.
            auto timer = std::make_shared<net::steady_timer>(io_, std::chrono::milliseconds(50));
            timer->async_wait([this, &acceptor, timer](boost::system::error_code) {
                if (!stopping_) accept(acceptor);
            });
            return;
        }
        // At the limit, the accepted socket is closed as it leaves scope. Accepting continues, so
        // later clients get in once others have gone.
        if (connections_.size() < options_.maxConnections) {
            auto connection = std::make_shared<Connection>(*this, std::move(socket));
            connections_.insert(connection);
            {
                std::lock_guard lock(mutex_);
                ++openConnections_;
            }
            connection->start();
        }
        accept(acceptor);
    });
}

void Transport::closed(const std::shared_ptr<Connection>& connection) {
    // The counter is lowered only when a connection was really removed, keeping openConnections_
    // equal to the set size.
    if (connections_.erase(connection) == 0) return;
    {
        std::lock_guard lock(mutex_);
        --openConnections_;
        changed_.notify_all();
    }
    // Once stopping and with the last connection gone, dropping the guard lets io_.run() return.
    if (stopping_ && connections_.empty()) work_.reset();
}

bool Transport::runTask(std::function<void()> task) {
    std::lock_guard lock(poolMutex_);
    tasks_.push_back(std::move(task));
    // Every idle thread takes one task; a task without one gets a new thread, so no request waits behind another.
    if (idleThreads_ >= tasks_.size()) {
        poolChanged_.notify_one();
        return true;
    }
    try {
        std::thread([this] { poolThread(); }).detach();
        ++threads_;
        return true;
    } catch (const std::system_error&) {
        // Out of threads: a running one takes the task when it is done; with none running the request is refused.
        if (threads_ > 0) return true;
        tasks_.pop_back();
        return false;
    }
}

void Transport::poolThread() {
    std::unique_lock lock(poolMutex_);
    for (;;) {
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // its captures (the connection) go before the lock is taken again
            lock.lock();
            continue;
        }
        if (poolStopping_) break;
        ++idleThreads_;
        // An idle thread ends after kIdleThreadLimit passes with no task. A stopping pool ends it
        // as soon as the queue is empty.
        const bool woken = poolChanged_.wait_for(lock, kIdleThreadLimit,
                                                 [this] { return !tasks_.empty() || poolStopping_; });
        --idleThreads_;
        if (!woken) break;
    }
    // notify_all also wakes the destructor, which waits for threads_ to reach 0.
    --threads_;
    poolChanged_.notify_all();
}

void Transport::stop() {
    // stop can be reached both from shutdown's post and from a failed listener; only the first
    // call acts.
    if (stopping_) return;
    stopping_ = true;
    for (auto& acceptor : acceptors_) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
    }
    // closeUnlessBusy may erase from the set; walk a copy.
    const auto open = connections_;
    for (const auto& connection : open) connection->closeUnlessBusy();
    // With no connections open, the guard is dropped at once; otherwise the last closed() drops
    // it.
    if (connections_.empty()) work_.reset();
}

bool Transport::shutdown(std::chrono::milliseconds limit) {
    // stop runs on the I/O thread through post, since acceptors and connections are touched only
    // there. This thread only waits on counters under mutex_.
    net::post(io_, [this] { stop(); });
    std::unique_lock lock(mutex_);
    // Done means every connection has closed and serve(), if it was entered, has returned.
    const auto done = [this] { return openConnections_ == 0 && (!serving_ || served_); };
    // max() is handled as no limit with a plain wait, because adding it to the current time inside
    // wait_for would overflow.
    if (limit == std::chrono::milliseconds::max()) {
        changed_.wait(lock, done);
        return true;
    }
    return changed_.wait_for(lock, limit, done);
}

}  // namespace kesh::api
