/*
 * Runs the Web API listener and forwards requests to the registered handlers. Initialize parses
 * the address, trying IPv6 first and then IPv4. run tries consecutive ports from the first one,
 * binds the first that opens, and runs the io_context on its own thread until it stops. Each
 * accepted socket becomes a QelAppRequestController, which calls back into the Handle methods.
 * Those methods forward to std::function slots filled by the Register methods, or answer 503 when
 * a slot is empty.
 */
#include "QelAppWebSrv.h"

#include "QelAppRequestController.h"

#include <iostream>

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace ovra::qel {

namespace {

// Args are deduced from the Handle method's parameters, so const values stay const and the slot's
// Error is returned unchanged.
template <typename F, typename... Args> Error callSlot(const F& slot, const char* emptyText, Args&... args) {
    if (!slot) return Error(503, emptyText);
    return slot(args...);
}

}  // namespace

// The pause timer shares the io_context that run uses for its acceptors, so its wait completes on
// the same loop.
QelAppWebSrv::QelAppWebSrv(unsigned char workerCount) : WebSrv(workerCount), acceptPause_(getIoContext()) {}

QelAppWebSrv::~QelAppWebSrv() {
    // No request may reach a slot while the slots, and what they call, are torn down.
    Terminate();
    Join();
}

int32_t QelAppWebSrv::Initialize(const std::string& address, uint16_t port) {
    try {
        boost::system::error_code ec;
        net::ip::address parsed = net::ip::make_address_v6(address, ec);
        if (ec) {
            ec.clear();
            parsed = net::ip::make_address_v4(address, ec);
        }
        if (ec) {
            std::cerr << "Failed to parse the IP address. Error code = " << ec.value() << ". Message: " << ec.message()
                      << std::endl;
            hasAddress_ = false;
            return ec.value();
        }
        listeningAddress_ = parsed;
        firstPort_ = port;
        hasAddress_ = true;
        // Only a warning is given: a non-loopback address is still used.
        if (!parsed.is_loopback())
            std::cerr << "Warning: the Web API listens on " << parsed.to_string()
                      << ", where other machines can reach it without any authentication" << std::endl;
        return 0;
    } catch (...) {
        std::cerr << "Invalid IP address: " << address << std::endl;
        hasAddress_ = false;
        return -1;
    }
}

// Each attempt gets a fresh acceptor, which is closed at the end of that iteration when it fails.
// From a first port of 65530, ports 65530 to 65535 are tried, and then 65536 ends the search.
void QelAppWebSrv::run() {
    if (!hasAddress_) return;
    auto& ioc = getIoContext();
    for (int i = 0; i < kPortAttempts; ++i) {
        const unsigned port = unsigned(firstPort_) + unsigned(i);
        // Past the last port the number would wrap to 0, which lets the system pick one nobody announced.
        if (port > 65535) return;
        boost::system::error_code ec;
        tcp::acceptor acceptor(ioc);
        const tcp::endpoint endpoint(listeningAddress_, static_cast<unsigned short>(port));
        acceptor.open(endpoint.protocol(), ec);
        // reuse_address must be set before bind to take effect on it.
        if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(128, ec);
        if (ec) {
            if (ec == net::error::address_in_use)
                std::cout << "Port " << port << " is already in use. Trying another port." << std::endl;
            else
                std::cerr << "Error: " << ec.message() << std::endl;
            // Any failure moves on to the next port, not only a port already in use.
            continue;
        }
        // The accept handlers capture the acceptor and socket by reference; both live in this
        // frame until the loop below returns.
        tcp::socket socket(ioc);
        const auto bound = acceptor.local_endpoint(ec);
        // With a first port of 0 the system picks the port, and local_endpoint reports the real
        // one rather than 0.
        std::cout << "[qelapp-webserver] listening on port :" << (ec ? port : bound.port()) << std::endl;
        httpServer(acceptor, socket);
        // A fault inside a completion must not move the API to another port: report it and keep serving here.
        for (;;) {
            try {
                ioc.run();
                break;
            } catch (const std::exception& e) {
                std::cerr << "Error: " << e.what() << std::endl;
            } catch (...) {
                std::cerr << "Error: unknown failure in the Web API event loop" << std::endl;
            }
            if (ioc.stopped()) break;
        }
        // Once serving has ended, no further port is tried.
        return;
    }
}

void QelAppWebSrv::httpServer(tcp::acceptor& acceptor, tcp::socket& socket) {
    acceptor.async_accept(socket, [this, &acceptor, &socket](boost::system::error_code ec) {
        // Aborted means the acceptor is closing, so nothing is re-armed.
        if (ec == net::error::operation_aborted) return;
        if (ec) {
            acceptPause_.expires_after(std::chrono::milliseconds(100));
            acceptPause_.async_wait([this, &acceptor, &socket](boost::system::error_code waitEc) {
                // A cancelled or failed wait leaves the server with no accept armed.
                if (!waitEc) httpServer(acceptor, socket);
            });
            return;
        }
        // The moved-from socket is reused for the next accept.
        std::make_shared<QelAppRequestController>(this, std::move(socket))->start();
        httpServer(acceptor, socket);
    });
}

// Registering again replaces the earlier handler.
void QelAppWebSrv::RegisterPipelineStart(Slot<const QelAppPipelineConfig> h) { pipelineStart_ = std::move(h); }
void QelAppWebSrv::RegisterPipelineStop(Slot<const QelAppPipelineId> h) { pipelineStop_ = std::move(h); }
void QelAppWebSrv::RegisterPipelinesStop(SlotNoArg h) { pipelinesStop_ = std::move(h); }
void QelAppWebSrv::RegisterPipelinesStatus(Slot<std::vector<QelAppPipelineStatus>> h) {
    pipelinesStatus_ = std::move(h);
}
void QelAppWebSrv::RegisterPipelineStatus(Slot<QelAppPipelineStatus> h) { pipelineStatus_ = std::move(h); }
void QelAppWebSrv::RegisterPipelineDelete(Slot<const QelAppPipelineId> h) { pipelineDelete_ = std::move(h); }
void QelAppWebSrv::RegisterInfoApp(Slot<QelAppInfoApp> h) { infoApp_ = std::move(h); }
void QelAppWebSrv::RegisterInfoApi(Slot<QelAppInfoApi> h) { infoApi_ = std::move(h); }
void QelAppWebSrv::RegisterSourceNdi(Slot<std::vector<QelAppSourceNdi>> h) { sourceNdi_ = std::move(h); }
void QelAppWebSrv::RegisterSourceWindow(Slot<std::vector<QelAppSourceWindow>> h) { sourceWindow_ = std::move(h); }
void QelAppWebSrv::RegisterSourceDevice(Slot<std::vector<QelAppSourceDevice>> h) { sourceDevice_ = std::move(h); }
void QelAppWebSrv::RegisterStatistics(Slot<std::vector<QelPipelineStatistics>> h) { statistics_ = std::move(h); }
void QelAppWebSrv::RegisterPipelineMetrics(Slot<QelAppPipelineMetrics> h) { pipelineMetrics_ = std::move(h); }

Error QelAppWebSrv::HandlePipelineStart(const QelAppPipelineConfig& config) {
    return callSlot(pipelineStart_, "Path '/pipeline/start' has not been registered", config);
}
Error QelAppWebSrv::HandlePipelineStop(const QelAppPipelineId& id) {
    return callSlot(pipelineStop_, "Path '/pipeline/stop' has not been registered", id);
}
// The slot is called with no arguments.
Error QelAppWebSrv::HandlePipelinesStop() {
    return callSlot(pipelinesStop_, "Path '/pipelines/stop' has not been registered");
}
Error QelAppWebSrv::HandlePipelinesStatus(std::vector<QelAppPipelineStatus>& list) {
    return callSlot(pipelinesStatus_, "Path '/pipelines/status' has not been registered", list);
}
Error QelAppWebSrv::HandlePipelineStatus(QelAppPipelineStatus& status) {
    return callSlot(pipelineStatus_, "Path '/pipeline/status' has not been registered", status);
}
Error QelAppWebSrv::HandlePipelineDelete(const QelAppPipelineId& id) {
    return callSlot(pipelineDelete_, "Path delete '/pipeline/{pipelineId}' has not been registered", id);
}
Error QelAppWebSrv::HandleInfoApp(QelAppInfoApp& info) {
    return callSlot(infoApp_, "Path '/info/app' has not been registered", info);
}
Error QelAppWebSrv::HandleInfoApi(QelAppInfoApi& info) {
    return callSlot(infoApi_, "Path '/info/api' has not been registered", info);
}
Error QelAppWebSrv::HandleSourceNdi(std::vector<QelAppSourceNdi>& list) {
    return callSlot(sourceNdi_, "Path '/source/ndi' has not been registered", list);
}
Error QelAppWebSrv::HandleSourceWindow(std::vector<QelAppSourceWindow>& list) {
    return callSlot(sourceWindow_, "Path '/source/window' has not been registered", list);
}
Error QelAppWebSrv::HandleSourceDevice(std::vector<QelAppSourceDevice>& list) {
    return callSlot(sourceDevice_, "Path '/source/device' has not been registered", list);
}
Error QelAppWebSrv::HandleStatistics(std::vector<QelPipelineStatistics>& list) {
    return callSlot(statistics_, "Path '/statistics' has not been registered", list);
}
Error QelAppWebSrv::HandlePipelineMetrics(QelAppPipelineMetrics& metrics) {
    return callSlot(pipelineMetrics_, "Path '/pipeline/metrics' has not been registered", metrics);
}

}  // namespace ovra::qel
