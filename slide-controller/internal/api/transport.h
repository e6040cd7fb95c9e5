#pragma once
// The socket side of the API server: accepts connections, reads requests with bounded header and body sizes and an
// idle limit, runs each request's handler on a task of its own and writes the answer, keeping connections alive
// between requests. Shutdown stops accepting, closes the connections that wait for a request and waits for the
// running ones.

#include "internal/api/http.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace kesh::api {

class Transport {
public:
    struct Options {
        // A client that sends no complete request for this long is dropped; also the limit for writing an answer.
        std::chrono::milliseconds idleLimit{std::chrono::seconds(15)};
        std::size_t headerLimit = 16 * 1024;
        std::size_t bodyLimit = 1024 * 1024;
        std::size_t maxConnections = 256;
    };

    explicit Transport(Handler handler);
    Transport(Handler handler, Options options);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Binds and listens on the address; port 0 lets the system choose. Never shares a port held by another socket.
    boost::system::error_code listen(const boost::asio::ip::address& address, std::uint16_t port);
    // The bound port of the first listener (0 before listen).
    std::uint16_t port() const { return port_; }

    // What ended serving on its own: a listener that can accept no more.
    struct Failure {
        boost::system::error_code error;  // none after a shutdown
        boost::asio::ip::tcp::endpoint listener;
    };
    // Serves on the calling thread until shutdown has ended every connection. A listener that fails for good (not a
    // passing shortage of descriptors or memory, nor a connection lost before it was taken) stops the transport as
    // shutdown does; serving then ends with that failure once the running requests have answered.
    Failure serve();
    // Stops accepting, closes connections that wait for a request and waits up to limit for the others to answer.
    // False when requests were still running at the limit.
    bool shutdown(std::chrono::milliseconds limit);

private:
    class Connection;
    void accept(boost::asio::ip::tcp::acceptor& acceptor);
    // Stops accepting and closes the connections that wait for a request (I/O thread).
    void stop();
    void closed(const std::shared_ptr<Connection>& connection);
    // Runs the task on a thread of its own: an idle one of an earlier task, or a new one. False when there is none.
    bool runTask(std::function<void()> task);
    void poolThread();
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    Handler handler_;
    Options options_;
    boost::asio::io_context io_;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
    std::uint16_t port_ = 0;
    // Keeps serve() running while handlers run with no socket operation pending; dropped once shutdown has closed
    // every connection.
    std::unique_ptr<WorkGuard> work_;
    bool stopping_ = false;                              // I/O thread only
    Failure failure_;                                    // I/O thread only
    std::set<std::shared_ptr<Connection>> connections_;  // I/O thread only

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t openConnections_ = 0;  // guarded by mutex_; mirrors connections_.size() for shutdown
    bool serving_ = false;             // guarded by mutex_: serve() has been entered
    bool served_ = false;              // guarded by mutex_: serve() has returned

    // Threads of finished tasks wait this long for the next one before they end.
    static constexpr std::chrono::seconds kIdleThreadLimit{30};
    std::mutex poolMutex_;
    std::condition_variable poolChanged_;
    std::deque<std::function<void()>> tasks_;  // guarded by poolMutex_
    std::size_t idleThreads_ = 0;              // guarded by poolMutex_
    std::size_t threads_ = 0;                  // guarded by poolMutex_
    bool poolStopping_ = false;                // guarded by poolMutex_
};

}  // namespace kesh::api
