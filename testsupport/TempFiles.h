// Temporary folders and the files tests read back from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ovra::qel::test {

// A directory of its own under the temporary folder, removed with everything in it.
class cTempDir {
public:
    explicit cTempDir(const std::string& prefix = "qel");
    ~cTempDir();
    cTempDir(const cTempDir&) = delete;
    cTempDir& operator=(const cTempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole contents of a file (empty when it cannot be read).
std::string readFile(const std::string& path);
// Waits at most timeout until the file exists and holds at least minBytes.
bool waitForFileSize(const std::string& path, uint64_t minBytes, std::chrono::milliseconds timeout);

}  // namespace ovra::qel::test
