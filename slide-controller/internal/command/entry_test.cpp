#include "internal/command/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kesh::command {
namespace {

[[noreturn]] void runThrowingCommand(const std::string& stdoutFile) {
    const int fd = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    Command root("kesh", "test tree");
    Command& boom = root.AddCommand("boom", "throws");
    boom.run = [](Command&, const app::Context&, const Args&) -> errors::Error {
        throw std::logic_error("index out of range");
    };
    const char* argv[] = {"kesh", "boom"};
    ::_exit(Main(root, 2, argv));
}

// The built program has no command that throws, so the entry's last line of defence is shown on a tree of our own,
// in a child process whose standard output goes to a file.
TEST(EntryDeathTest, AnEscapedExceptionIsAPanic) {
    const std::string out = ::testing::TempDir() + "kesh-panic-" + std::to_string(::getpid()) + ".txt";
    EXPECT_EXIT(runThrowingCommand(out), ::testing::ExitedWithCode(1), "Stack trace|kesh");
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "PANIC: index out of range\nStack trace:\n");
    ::unlink(out.c_str());
}

// A command that fails with "boom", run in this child with its standard output on a terminal or in the file; what
// reached the terminal is copied into the file.
[[noreturn]] void runFailingCommand(const std::string& file, bool terminal, const char* noColor, const char* term) {
    if (noColor) {
        ::setenv("NO_COLOR", noColor, 1);
    } else {
        ::unsetenv("NO_COLOR");
    }
    ::setenv("TERM", term, 1);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int master = -1;
    if (terminal) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(100);
        const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        termios raw{};
        if (tty < 0 || ::tcgetattr(tty, &raw) != 0) ::_exit(101);
        ::cfmakeraw(&raw);  // the line as written, no carriage returns added
        ::tcsetattr(tty, TCSANOW, &raw);
        ::dup2(tty, STDOUT_FILENO);
    } else {
        ::dup2(fd, STDOUT_FILENO);
    }
    Command root("kesh", "test tree");
    Command& fail = root.AddCommand("fail", "fails");
    fail.run = [](Command&, const app::Context&, const Args&) { return errors::New("boom"); };
    const char* argv[] = {"kesh", "fail"};
    const int code = Main(root, 2, argv);
    std::string seen;
    pollfd p{master, POLLIN, 0};
    while (terminal && seen.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        char chunk[256];
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0) break;
        seen.append(chunk, static_cast<size_t>(n));
    }
    if (!seen.empty() && ::write(fd, seen.data(), seen.size()) < 0) ::_exit(102);
    ::_exit(code);
}

// The exit line is red only on a terminal that takes colours.
TEST(EntryDeathTest, TheExitLineIsRedOnlyOnATerminal) {
    const std::string out = ::testing::TempDir() + "kesh-exit-" + std::to_string(::getpid()) + ".txt";
    const struct {
        const char* what;
        bool terminal;
        const char* noColor;
        const char* term;
        std::string line;
    } cases[] = {
        {"terminal", true, nullptr, "xterm", "exit (1): \x1b[31mboom\x1b[0m\n"},
        {"terminal, NO_COLOR empty", true, "", "xterm", "exit (1): \x1b[31mboom\x1b[0m\n"},
        {"terminal, NO_COLOR", true, "1", "xterm", "exit (1): boom\n"},
        {"terminal, TERM=dumb", true, nullptr, "dumb", "exit (1): boom\n"},
        {"file", false, nullptr, "xterm", "exit (1): boom\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(runFailingCommand(out, c.terminal, c.noColor, c.term), ::testing::ExitedWithCode(1), "Error: boom")
            << c.what;
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), c.line) << c.what;
    }
    ::unlink(out.c_str());
}

}  // namespace
}  // namespace kesh::command
