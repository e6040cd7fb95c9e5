// HTTP/1.1 server base: one I/O thread runs the event loop (accepting, reading, writing, deadlines), a pool of
// workers turns requests into replies. The derived server supplies run(): bind, listen, accept, run the loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

namespace ovra::qel {

class WebSrv {
public:
    explicit WebSrv(unsigned char workerCount);
    // A derived server must call Terminate() and Join() in its own destructor: run() is its code.
    virtual ~WebSrv();
    WebSrv(const WebSrv&) = delete;
    WebSrv& operator=(const WebSrv&) = delete;

    // Starts the I/O thread, which calls run(). A second call does nothing.
    void Start();
    // Stops the event loop; run() returns soon after. Any thread, any number of times.
    void Terminate();
    // Waits for the I/O thread, then stops the worker pool (work not yet begun is dropped) and waits for the work
    // that is running. After it returns no request is processed any more, so the owner may tear down what the
    // handlers use. Call after Terminate(); calling it again does nothing.
    void Join();

    boost::asio::thread_pool& getWorkerPool() { return pool_; }
    boost::asio::io_context& getIoContext() { return ioc_; }

    // Whether a request's Host header names this server: a loopback name or address, or the listening address (any
    // IP literal when listening on all addresses). A missing or empty header passes. Shields against DNS rebinding.
    bool isHostAllowed(std::string_view host) const;

protected:
    virtual void run() = 0;

    boost::asio::ip::address listeningAddress_ = boost::asio::ip::make_address_v4("127.0.0.1");
    uint16_t firstPort_ = 0;

private:
    boost::asio::io_context ioc_{1};
    boost::asio::thread_pool pool_;
    std::mutex threadMutex_;
    std::thread ioThread_;
    bool started_ = false;
};

}  // namespace ovra::qel
