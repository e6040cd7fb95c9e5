#include "internal/command/entry.h"

#include <fcntl.h>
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

}  // namespace
}  // namespace kesh::command
