// The built StravikKesh run as a process in a scratch folder, with the stand-in osascript first on PATH.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Result {
  int code = -1;
  std::string out, err;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class KeshProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* kesh = std::getenv("STRAVIK_KESH");
    ASSERT_NE(kesh, nullptr) << "STRAVIK_KESH names the built program";
    kesh_ = kesh;
    dir_ = fs::temp_directory_path() /
           ("kesh-cli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "folder.pptx");
    for (const char* name : {"deck.pptx", "old.ppt", "CAPS.PPTX", "notes.txt"}) {
      std::ofstream(dir_ / name) << "slides";
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program in the scratch folder with these extra environment entries ("NAME=value").
  Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const fs::path outFile = dir_ / ".stdout", errFile = dir_ / ".stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir_.c_str()) != 0) {
        ::_exit(127);
      }
      const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // Colours only ever reach a terminal; these make sure a developer's settings do not change that.
      ::unsetenv("NO_COLOR");
      ::setenv("TERM", "xterm", 1);
      for (const auto& e : env) {
        ::putenv(const_cast<char*>(e.c_str()));
      }
      std::vector<const char*> argv{kesh_.c_str()};
      for (const auto& a : args) {
        argv.push_back(a.c_str());
      }
      argv.push_back(nullptr);
      ::execv(kesh_.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(outFile);
    r.err = readFile(errFile);
    return r;
  }

  std::string kesh_;
  fs::path dir_;
};

// "exit (N): <message>" is the last line of standard output of a failed command.
std::string lastLine(const std::string& text) {
  if (text.empty()) {
    return "";
  }
  const auto end = text.back() == '\n' ? text.size() - 1 : text.size();
  const auto start = text.rfind('\n', end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

TEST_F(KeshProcess, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"open", "missing.pptx"}, 4, "file not found"},
      {{"open", "CAPS.PPTX"}, 7, "file extension not supported"},
      {{"close", "notes.txt"}, 7, "file extension not supported"},
      {{"get", "folder.pptx"}, 9, "path is a directory, not a file"},
      {{"next"}, 1, "exactly 1 argument is required"},
      {{"previous", "deck.pptx", "old.ppt"}, 1, "exactly 1 argument is required"},
      {{"health", "app", "x"}, 1, "unknown command \"x\" for \"kesh health app\""},
      {{"health", "file"}, 1, "accepts 1 arg(s), received 0"},
      {{"api", "start", "a", "b"}, 1, "accepts at most 1 arg(s), received 2"},
      {{"bogus"}, 1, "unknown command \"bogus\" for \"kesh\""},
      {{"open", "--bogus", "deck.pptx"}, 1, "unknown flag: --bogus"},
      {{"open", "-z", "deck.pptx"}, 1, "unknown shorthand flag: 'z' in -z"},
      {{"open", "deck.pptx", "--version"}, 1, "unknown flag: --version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const Result r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    // Nothing ran: the argument rule comes before the logger and the scripts.
    EXPECT_EQ(r.out, "exit (" + std::to_string(c.code) + "): " + c.message + "\n");
    EXPECT_EQ(r.err.rfind("Error: " + c.message + "\nUsage:\n  kesh", 0), 0u) << r.err;
  }
}

TEST_F(KeshProcess, PathThatCannotBeSanitisedEndsBeforeTheBody) {
  const Result r = run({"health", "file", ""});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Error sanitizing file path: file path cannot be empty\nexit (1): file path cannot be empty\n");
  EXPECT_EQ(r.err.rfind("Error: file path cannot be empty\n", 0), 0u);
}

TEST_F(KeshProcess, HealthFileNeedsNoApplication) {
  // No osascript at all: the file check runs no script.
  const std::vector<std::string> env{"KESH_OSASCRIPT=/nonexistent/osascript"};
  struct Case {
    std::string arg, status;
  };
  for (const Case& c : std::vector<Case>{{"deck.pptx", "true"}, {"folder.pptx", "true"}, {"gone.pptx", "false"},
                                         {"sub/../deck.pptx", "true"}}) {
    SCOPED_TRACE(c.arg);
    const Result r = run({"health", "file", c.arg}, env);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "status: " + c.status + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(KeshProcess, WithoutThePresentationApplication) {
  const std::vector<std::string> env{"KESH_OSASCRIPT=/nonexistent/osascript"};
  Result r = run({"health", "app"}, env);
  EXPECT_EQ(r.code, 8);
  EXPECT_EQ(lastLine(r.out), "exit (8): powerpoint is not installed");

  r = run({"open", "deck.pptx"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(lastLine(r.out).rfind("exit (1): error while verifying ppt installation: error executing applescript for "
                                  "'IsPptInstalled' : ",
                                  0),
            0u)
      << r.out;
}

TEST_F(KeshProcess, VersionAndHelp) {
  Result r = run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("kesh version \n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" v1.1.7\n    \n"), std::string::npos) << r.out;

  r = run({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("Presents a powerpoint file directly from cli. Supports MacOs and Windows\n\nUsage:\n  kesh "
                        "[command]\n",
                        0),
            0u)
      << r.out;
  const auto open = r.out.find("\n  open "), api = r.out.find("\n  api "), health = r.out.find("\n  health ");
  EXPECT_TRUE(open < api && api < health) << r.out;

  for (const auto& args : std::vector<std::vector<std::string>>{{"help", "health", "file"}, {"health", "file", "-h"}}) {
    r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("Check if powerpoint file is here\n\nUsage:\n  kesh health file [flags]\n", 0), 0u) << r.out;
  }
}

}  // namespace
