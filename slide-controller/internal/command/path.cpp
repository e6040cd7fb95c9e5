/*
 * Checks the single argument of the presentation commands (an existing path, not a directory,
 * ending in ".ppt" or ".pptx") and turns any path into an absolute, lexically cleaned one.
 * Problems come back as Error values, and the fixed cases are sentinels that callers match with
 * errors::Is.
 */
#include "internal/command/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/errors/quote.h"

namespace kesh::command {

namespace fs = std::filesystem;

errors::Error ValidatePPTFilePath(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return errors::New("exactly 1 argument is required");
    }
    const std::string& path = args[0];
    struct stat st {};
    // stat follows symbolic links, so a link to a deck passes and a link to a directory is refused
    // as a directory.
    if (::stat(path.c_str(), &st) != 0) {
        // Only ENOENT becomes the sentinel; other failures, such as ENOTDIR for a file used as a
        // folder, keep the stat text.
        if (errno == ENOENT) {
            return errors::ErrFileNotFound;
        }
        const std::string cause = std::strerror(errno);
        return errors::Wrapf("error checking file " + errors::Quote(path), errors::New("stat " + path + ": " + cause));
    }
    if (S_ISDIR(st.st_mode)) {
        return errors::ErrIsDirectory;
    }
    // The extension of the last element only: "a.pptx/deck" has none.
    const std::string name = fs::path(path).filename().string();
    const auto dot = name.rfind('.');
    // For "deck.pptx" rfind finds the dot at 4 and ext is ".pptx"; the comparison below is
    // case-sensitive, so ".PPTX" is refused.
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    if (ext != ".ppt" && ext != ".pptx") {
        return errors::ErrFileExtUnsupported;
    }
    return {};
}

std::pair<std::string, errors::Error> SanitizeFilePath(const std::string& path) {
    if (path.empty()) {
        return {"", errors::New("file path cannot be empty")};
    }
    fs::path p(path);
    // current_path is read with an error code, so a working directory that has vanished gives an
    // Error instead of an exception.
    if (!p.is_absolute()) {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (ec) {
            return {"", errors::Wrapf("failed to resolve absolute path", errors::New(ec.message()))};
        }
        p = cwd / p;
    }
    std::string cleaned = p.lexically_normal().string();
    // lexically_normal keeps a trailing separator ("/a/b/" and "/a/b/." both give "/a/b/").
    while (cleaned.size() > 1 && cleaned.back() == '/') {
        cleaned.pop_back();
    }
    for (const auto& element : fs::path(cleaned)) {
        if (element == "..") {
            return {"", errors::New("path traversal detected: '..' component found in path")};
        }
    }
    if (cleaned.empty() || cleaned.front() != '/') {
        return {"", errors::New("sanitized path is not absolute")};
    }
    return {cleaned, {}};
}

}  // namespace kesh::command
