// The engine program in Web API mode used as a desktop host uses it for days, driven over HTTP.
//
//   WebApiLongRun_bench memory [cycles=1000]
//     Cycles of start (test sources to a fake target), 0.3 s, stop, delete. Prints the resident size after each
//     hundred cycles and, as the figure, the size after the last cycle against the size after cycle 200 (the
//     baseline, once the program is warm).
//   WebApiLongRun_bench status [seconds=20]
//     Clients read GET /pipelines/status back to back, in alternating two-second rounds without and with another
//     client starting, stopping and deleting a pipeline meanwhile. Prints the 99th percentile of each and, as the
//     figure, the one under that churn against the one without it (the baseline), both measured in this run.
//
// The program under test is the engine built beside this benchmark, or the path in QEL_ENGINE.
#include <dirent.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/Processes.h"
#include "testsupport/TempFiles.h"
#include "testsupport/WaitFor.h"

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using namespace ovra::qel::test;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

const std::string kTestMedia =
    "--video-source-type=test --audio-source-type=test --width=320 --height=240 --bitrate=500 --framerate=30 "
    "--streaming-protocol=fake";

std::string engineProgram() {
    const char* chosen = std::getenv("QEL_ENGINE");
    return chosen ? chosen : QEL_ENGINE_PROGRAM;
}

// One request on its own connection (the server closes each); the status code, 0 when the exchange failed.
int request(uint16_t port, http::verb method, const std::string& target, const std::string& body = {}) {
    try {
        boost::asio::io_context ioc;
        tcp::socket socket(ioc);
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        http::request<http::string_body> req(method, target, 11);
        req.set(http::field::host, "127.0.0.1");
        if (!body.empty()) {
            req.set(http::field::content_type, "application/json");
            req.body() = body;
        }
        req.prepare_payload();
        http::write(socket, req);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        return static_cast<int>(res.result_int());
    } catch (const std::exception&) {
        return 0;
    }
}

class Engine {
public:
    bool start() {
        const std::vector<std::string> argv = {"env",
                                               "-C",
                                               dir_.path(),
                                               engineProgram(),
                                               "--web-api-mode",
                                               "--web-api-port=" + std::to_string(freeTcpPort())};
        if (!process_.start(argv, dir_.file("stdout.txt"), dir_.file("stderr.txt"))) return false;
        static const std::regex announced(R"(\[qelapp-webserver\] listening on port :([0-9]+))");
        const bool announcedPort = waitFor(
            [&] {
                std::smatch m;
                const std::string out = readFile(dir_.file("stdout.txt"));
                if (!std::regex_search(out, m, announced)) return false;
                port_ = static_cast<uint16_t>(std::stoi(m[1]));
                return true;
            },
            30s);
        return announcedPort && waitForTcpPort(port_, 30s, &process_);
    }
    ~Engine() { process_.stop(SIGTERM, 20s); }

    uint16_t port() const { return port_; }
    // The engine's own pid: env replaces itself by the program.
    pid_t pid() const { return process_.pid(); }

    bool startPipeline(const std::string& id) {
        return request(port_, http::verb::post, "/pipeline/start",
                       R"({"pipelineId":")" + id + R"(","pipelineParams":")" + kTestMedia + "\"}") == 200;
    }
    bool stopAndDelete(const std::string& id) {
        const bool stopped = request(port_, http::verb::post, "/pipeline/stop/" + id) == 200;
        return request(port_, http::verb::delete_, "/pipeline/" + id) == 200 && stopped;
    }

private:
    cTempDir dir_;
    cChildProcess process_;
    uint16_t port_ = 0;
};

// Resident size in MB, from the kernel's own count.
double residentMb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

int threadCount(pid_t pid) {
    int count = 0;
    if (DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

int memory(int cycles) {
    constexpr int kBaselineCycle = 200;
    if (cycles <= kBaselineCycle) {
        std::fprintf(stderr, "memory needs more than %d cycles\n", kBaselineCycle);
        return 2;
    }
    Engine engine;
    if (!engine.start()) {
        std::fprintf(stderr, "the engine did not start serving\n");
        return 1;
    }
    // Sizes are read once the pipeline's threads have ended, as the program idles between the host's requests.
    const int idleThreads = threadCount(engine.pid());
    std::printf("cycle 0: %.1f MB\n", residentMb(engine.pid()));
    double baseline = 0;
    double last = 0;
    int failures = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        if (!engine.startPipeline("cycle")) ++failures;
        std::this_thread::sleep_for(300ms);
        if (!engine.stopAndDelete("cycle")) ++failures;
        if (cycle == 10 || cycle % 100 == 0 || cycle == cycles) {
            waitFor([&] { return threadCount(engine.pid()) <= idleThreads; }, 10s);
            const double rss = residentMb(engine.pid());
            std::printf("cycle %d: %.1f MB\n", cycle, rss);
            std::fflush(stdout);
            if (cycle == kBaselineCycle) baseline = rss;
            last = rss;
        }
    }
    std::printf("failed requests: %d\n", failures);
    std::printf("resident size after cycle %d / after cycle %d: %.3f (%+.1f MB)\n", cycles, kBaselineCycle,
                last / baseline, last - baseline);
    return failures == 0 ? 0 : 1;
}

double percentile99(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

int status(int seconds) {
    constexpr int kReaders = 16;
    constexpr auto kRound = 2s;
    Engine engine;
    if (!engine.start() || !engine.startPipeline("steady")) {
        std::fprintf(stderr, "the engine did not start serving\n");
        return 1;
    }
    std::atomic<bool> churning{false};
    std::atomic<bool> done{false};
    std::mutex samplesMutex;
    std::vector<double> quiet, churn;
    int churnCycles = 0;
    int failures = 0;

    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                const bool underChurn = churning;
                const auto begin = steady_clock::now();
                const int code = request(engine.port(), http::verb::get, "/pipelines/status");
                const double ms = duration<double, std::milli>(steady_clock::now() - begin).count();
                std::lock_guard lock(samplesMutex);
                if (code != 200) ++failures;
                // A read that overlapped a switch of round counts for neither.
                if (underChurn != churning) continue;
                (underChurn ? churn : quiet).push_back(ms);
            }
        });
    }
    std::thread churner([&] {
        while (!done) {
            if (!churning) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            engine.startPipeline("churn");
            std::this_thread::sleep_for(100ms);
            engine.stopAndDelete("churn");
            ++churnCycles;
        }
    });
    const auto end = steady_clock::now() + seconds * 1s;
    while (steady_clock::now() < end) {
        std::this_thread::sleep_for(kRound);
        churning = !churning;
    }
    done = true;
    for (auto& r : readers) r.join();
    churner.join();

    const double baseline = percentile99(quiet);
    const double underChurn = percentile99(churn);
    std::printf("reads without churn: %zu, p99 %.1f ms\n", quiet.size(), baseline);
    std::printf("reads under churn: %zu (%d start/stop/delete cycles), p99 %.1f ms\n", churn.size(), churnCycles,
                underChurn);
    std::printf("failed reads: %d\n", failures);
    std::printf("status p99 under churn / without: %.2f\n", underChurn / baseline);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int amount = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "memory") return memory(amount > 0 ? amount : 1000);
    if (mode == "status") return status(amount > 0 ? amount : 20);
    std::fprintf(stderr, "usage: %s memory [cycles] | status [seconds]\n", argv[0]);
    return 2;
}
