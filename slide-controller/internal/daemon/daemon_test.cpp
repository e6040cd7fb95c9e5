/*
 * Tests the process-number rules with a per-process temporary file that the fixture rewrites for
 * each case and removes when it is destroyed. One test covers parsing and a missing file. The
 * other gives GetProcess a live process that is not the server, and a child that has already been
 * reaped.
 */
#include "internal/daemon/daemon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kesh::daemon {
namespace {

namespace fs = std::filesystem;

class PidFile : public ::testing::Test {
protected:
    std::string write(const std::string& content) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
        return path_.string();
    }
    ~PidFile() override { fs::remove(path_); }
    fs::path path_ = fs::temp_directory_path() / ("kesh-pid-" + std::to_string(getpid()));
};

TEST_F(PidFile, OnlyPositiveDecimalDigitsParse) {
    auto [pid, err] = GetPID(write("4242"));
    EXPECT_FALSE(err);
    EXPECT_EQ(pid, 4242);
    // Each bad text fails either the digit check or the zero check in GetPID; twenty digits exceed
    // the nine-digit limit.
    for (const char* bad : {"4242\n", "", "0", "-5", " 12", "12 ", "abc", "99999999999999999999", "1e3"}) {
        auto [none, parseErr] = GetPID(write(bad));
        EXPECT_EQ(none, 0) << bad;
        EXPECT_EQ(parseErr.message().rfind("failed to parse PID: parsing ", 0), 0u) << parseErr.message();
    }
    fs::remove(path_);
    const auto missing = GetPID(path_.string()).second.message();
    EXPECT_EQ(missing, "failed to read PID file: open " + path_.string() + ": No such file or directory");
}

TEST_F(PidFile, ProcessMustExistAndBeOurServer) {
    // This test program is alive but is no `api start`.
    const auto notOurs = GetProcess(write(std::to_string(getpid()))).second.message();
    EXPECT_EQ(notOurs,
              "failed to get process: process " + std::to_string(getpid()) + " is not the detached API server");

    const pid_t child = fork();
    if (child == 0) _exit(0);
    // Waiting reaps the child, so its number no longer names a process and kill fails with ESRCH.
    waitpid(child, nullptr, 0);
    const auto gone = GetProcess(write(std::to_string(child))).second.message();
    EXPECT_EQ(gone, "failed to get process: No such process");
}

}  // namespace
}  // namespace kesh::daemon
