// Requests per second through the API server: GET /health (root router only) and GET slideshows (the twelve-step
// chain and the handler), each against the same server serving a bare handler, measured in the same run and printed
// as ratios. Run by hand: kesh_server_bench [seconds per measurement] [clients]
#include "internal/api/start.h"
#include "internal/api/test_support.h"
#include "internal/api/transport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace kesh;
using namespace kesh::api;

namespace {

class NullWriter : public log::Writer {
public:
    void Write(std::string_view) override {}
};

// Requests per second of clients that each send target on one kept-alive connection for the given time.
double measure(std::uint16_t port, const std::string& target, std::chrono::milliseconds span, int clients) {
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            testing::RawClient client(port);
            const std::string request = testing::requestText("GET", target);
            while (std::chrono::steady_clock::now() - start < span) {
                if (!client.send(request) || client.read().status == 0) {
                    failed = true;
                    return;
                }
                ++done;
            }
        });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) std::fprintf(stderr, "a client lost its connection while measuring %s\n", target.c_str());
    return static_cast<double>(done) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::milliseconds span(static_cast<long>(1000 * (argc > 1 ? std::atof(argv[1]) : 2.0)));
    const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
    // As without --verbose: the request log's info lines are filtered, not written.
    const auto logger = log::NewConsoleLogger(std::make_shared<NullWriter>(), false);
    log::SetGlobalLevel(log::Level::Error);

    const auto application = std::make_shared<app::Application>(logger);
    const HandlerFactory full = apiHandlerFactory(application, logger);
    testing::ServerRun server(full);
    // The baseline: the same transport serving a handler that answers at once, without routers or chain.
    const auto bareRun = [&] {
        Transport transport([](ResponseWriter& w, Request&) { w.write("{}"); });
        transport.listen(boost::asio::ip::address_v4::loopback(), 0);
        std::thread serving([&] { transport.serve(); });
        const double rate = measure(transport.port(), "/kesh/api/v1/ppt/slideshows", span, clients);
        transport.shutdown(std::chrono::seconds(10));
        serving.join();
        return rate;
    };
    if (server.port() == 0) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    // A short first pass of each starts the task threads and warms the caches.
    measure(server.port(), "/health", span / 4, clients);
    measure(server.port(), "/kesh/api/v1/ppt/slideshows", span / 4, clients);
    // Rounds alternate the three so that a change of the machine's load falls on all of them; the best of each.
    double bare = 0, health = 0, slideshows = 0;
    for (int round = 0; round < 3; ++round) {
        bare = std::max(bare, bareRun());
        health = std::max(health, measure(server.port(), "/health", span, clients));
        slideshows = std::max(slideshows, measure(server.port(), "/kesh/api/v1/ppt/slideshows", span, clients));
    }
    std::printf("clients %d, best of 3 rounds of %.1f s\n", clients, span.count() / 1000.0);
    std::printf("bare handler             %10.0f requests/s\n", bare);
    std::printf("GET /health              %10.0f requests/s  ratio to bare %.2f\n", health, health / bare);
    std::printf("GET slideshows (chain)   %10.0f requests/s  ratio to bare %.2f\n", slideshows, slideshows / bare);
    return 0;
}
