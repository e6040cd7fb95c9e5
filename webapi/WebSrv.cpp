/*
 * Implements the server base's thread lifetime and its Host check. Start launches the I/O thread
 * only once, guarded by the mutex. Terminate stops the event loop from any thread. Join waits for
 * that thread, then stops and drains the worker pool. The destructor runs Terminate before Join,
 * so the loop has ended when the join happens.
 */
#include "WebSrv.h"

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <cctype>
#include <string>

namespace net = boost::asio;

namespace ovra::qel {

WebSrv::WebSrv(unsigned char workerCount) : pool_(workerCount) {}

WebSrv::~WebSrv() {
    Terminate();
    Join();
}

void WebSrv::Start() {
    std::lock_guard lock(threadMutex_);
    if (started_) return;
    started_ = true;
    ioThread_ = std::thread([this] { run(); });
}

void WebSrv::Terminate() { ioc_.stop(); }

void WebSrv::Join() {
    std::lock_guard lock(threadMutex_);
    // Joining from the I/O thread itself would make std::thread::join report a deadlock, so that
    // case skips the wait and only stops the pool.
    if (ioThread_.joinable() && ioThread_.get_id() != std::this_thread::get_id()) ioThread_.join();
    pool_.stop();
    pool_.join();
}

bool WebSrv::isHostAllowed(std::string_view host) const {
    if (host.empty()) return true;
    std::string name;
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const auto rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        // For "[::1]:8080", close is 4 and name becomes "::1"; any text after "]" must be empty or
        // start a port.
        name = std::string(host.substr(1, close - 1));
    } else {
        const auto colon = host.find(':');
        // A second colon outside brackets is no host[:port] form.
        if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos) return false;
        name = std::string(host.substr(0, colon));
    }
    // Lowercasing lets "LocalHost" match; any other name must parse as an IP literal, so DNS names
    // fail here.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "localhost") return true;
    boost::system::error_code ec;
    auto address = net::ip::make_address(name, ec);
    if (ec) return false;
    // An IPv4 address written in IPv6 form names the same host.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    if (address.is_loopback()) return true;
    if (listeningAddress_.is_unspecified()) return true;
    return address == listeningAddress_;
}

}  // namespace ovra::qel
