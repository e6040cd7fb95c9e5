/*
 * Creates unique temporary directories under TMPDIR and reads files back from them.
 */
#include "TempFiles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "WaitFor.h"

namespace ovra::qel::test {

namespace fs = std::filesystem;

namespace {

std::string tempRoot() {
    const char* dir = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    return dir && *dir ? dir : "/tmp";
}

}  // namespace

cTempDir::cTempDir(const std::string& prefix) {
    std::string pattern = tempRoot() + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // If mkdtemp fails, path_ stays empty; callers check for this.
    if (mkdtemp(buffer.data())) path_ = buffer.data();
}

cTempDir::~cTempDir() {
    // Setting QEL_KEEP_TEST_FILES keeps the directory after the test ends.
    if (path_.empty() || getenv("QEL_KEEP_TEST_FILES")) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitForFileSize(const std::string& path, uint64_t minBytes, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            std::error_code ec;
            // A missing file sets ec, so the wait keeps polling rather than failing.
            auto size = fs::file_size(path, ec);
            return !ec && size >= minBytes;
        },
        timeout);
}

}  // namespace ovra::qel::test
