/*
 * Text helpers for the listing, plus process-level helpers. EscapeJson and ToValidUtf8 share one
 * UTF-8 validator that replaces each invalid byte with U+FFFD. TimeToIsoString formats a local
 * timestamp. The stream switch keeps a per-stream nesting count: only the outermost switch saves
 * the original descriptor and position, and only the matching last revert restores them.
 * replaceWord builds a newly allocated C string. The NDI check opens the runtime, reads its
 * version and closes it again.
 */
#include "ListingUtils.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/ndi-interface/ndiloader.h"
#include "utils/Log.h"

namespace ovra::qel {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8SequenceLength(const std::string& s, size_t i) {
    // The lead-byte ranges already exclude C0 and C1 (always overlong) and F5 and above (always
    // beyond U+10FFFF).
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, min = 0x80, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, min = 0x800, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, min = 0x10000, cp = b & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is invalid.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // The checks reject overlong forms, out-of-range values and surrogates: E0 80 80 decodes to 0,
    // below 0x800; ED A0 80 decodes to 0xD800, a surrogate. Both give 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Appends the non-ASCII sequence starting at s[i] (U+FFFD in place of an invalid one); returns the bytes it took.
size_t appendNonAscii(const std::string& s, size_t i, std::string& out) {
    // An invalid sequence takes only one byte, so decoding picks up again at the next byte.
    if (const size_t n = utf8SequenceLength(s, i)) {
        out.append(s, i, n);
        return n;
    }
    out += "\xEF\xBF\xBD";
    return 1;
}

}  // namespace

std::string EscapeJson(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\b': out += "\\b"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\f': out += "\\f"; continue;
            case '\r': out += "\\r"; continue;
            case '"': out += "\\\""; continue;
            // The slash is escaped as well, so "u/1" becomes "u\/1".
            case '/': out += "\\/"; continue;
            case '\\': out += "\\\\"; continue;
            default: break;
        }
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            out += buf;
        } else if (b < 0x80) {
            out += c;
        } else {
            // One is taken off because the loop adds one itself.
            i += appendNonAscii(text, i, out) - 1;
        }
    }
    return out;
}

// Works like EscapeJson's byte walk, but without escaping: ASCII is copied and invalid sequences
// are replaced.
std::string ToValidUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out += text[i];
        } else {
            i += appendNonAscii(text, i, out) - 1;
        }
    }
    return out;
}

std::string TimeToIsoString(const int64_t& secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    // The offset is written as +hhmm with no colon; a result that does not fit makes strftime
    // return 0 and gives an empty string.
    const size_t n = std::strftime(buf, sizeof buf, "%FT%T%z", &local);
    return std::string(buf, n);
}

}  // namespace ovra::qel

namespace {

// The destination a stream had before the outermost switch.
struct Redirect {
    std::mutex mutex;
    // Number of switches not yet reverted; savedFd and savedPosition are valid only while it is
    // above zero.
    int depth = 0;
    int savedFd = -1;
    fpos_t savedPosition{};
};

Redirect stdoutRedirect;
Redirect stderrRedirect;

// Returns the stream when it now writes to the truncated file, or null with the stream and the
// count left as they were.
FILE* switchStream(FILE* stream, Redirect& r, const char* path) {
    std::lock_guard lock(r.mutex);
    // Opened first and at descriptor level: a file that cannot be opened leaves the stream as it was. A planted
    // symbolic link is not followed.
    const int fd = path ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644) : -1;
    if (fd < 0) return nullptr;
    // Flushing first sends buffered output to the old destination before the descriptor is
    // replaced.
    std::fflush(stream);
    const int streamFd = fileno(stream);
    // Only the outermost switch saves the original; a nested switch only moves the stream to its
    // own file.
    if (r.depth == 0) {
        fgetpos(stream, &r.savedPosition);
        r.savedFd = ::dup(streamFd);
        if (r.savedFd < 0) {
            ::close(fd);
            return nullptr;
        }
    }
    const bool ok = ::dup2(fd, streamFd) >= 0;
    ::close(fd);
    if (!ok) {
        // A failure on the outermost switch releases the saved copy, so the count and the
        // descriptor stay consistent.
        if (r.depth == 0) {
            ::close(r.savedFd);
            r.savedFd = -1;
        }
        return nullptr;
    }
    ++r.depth;
    return stream;
}

int revertStream(FILE* stream, Redirect& r) {
    std::lock_guard lock(r.mutex);
    if (r.depth == 0) return -1;
    std::fflush(stream);
    // An inner revert only counts down, and the stream keeps writing to the latest file until the
    // outermost revert.
    if (--r.depth > 0) return 0;
    ::dup2(r.savedFd, fileno(stream));
    ::close(r.savedFd);
    r.savedFd = -1;
    // The error state is cleared before the saved position is restored; the result is fsetpos's, 0
    // on success.
    clearerr(stream);
    return fsetpos(stream, &r.savedPosition);
}

}  // namespace

extern "C" {

FILE* switchStdout(const char* path) { return switchStream(stdout, stdoutRedirect, path); }
int revertStdout(void) { return revertStream(stdout, stdoutRedirect); }
FILE* switchStderr(const char* path) { return switchStream(stderr, stderrRedirect, path); }
int revertStderr(void) { return revertStream(stderr, stderrRedirect); }

// Returns a malloc'd copy for the caller to free. Null text gives null, an empty or null word
// gives a plain copy, and a null replacement deletes each match.
char* replaceWord(const char* text, const char* word, const char* replacement) {
    if (!text) return nullptr;
    const size_t wordLen = word ? std::strlen(word) : 0;
    if (wordLen == 0) return strdup(text);
    const size_t replLen = replacement ? std::strlen(replacement) : 0;
    size_t count = 0;
    // Matches are counted left to right without overlap, the same way the copy loop below walks
    // them.
    for (const char* p = std::strstr(text, word); p; p = std::strstr(p + wordLen, word)) ++count;
    const size_t textLen = std::strlen(text);
    // For "a-b-c", "-" and "--": 5 - 2 + 4 + 1 = 8 bytes, enough for "a--b--c" and its terminator.
    char* out = static_cast<char*>(std::malloc(textLen - count * wordLen + count * replLen + 1));
    if (!out) return nullptr;
    char* w = out;
    const char* r = text;
    for (const char* p = std::strstr(r, word); p; p = std::strstr(r, word)) {
        std::memcpy(w, r, static_cast<size_t>(p - r));
        w += p - r;
        if (replLen) std::memcpy(w, replacement, replLen);
        w += replLen;
        r = p + wordLen;
    }
    std::strcpy(w, r);
    return out;
}

bool checkLibraryNdiAvailable(std::string* version) {
    try {
        // By its file name, where the system loader looks for it (NDI_RUNTIME_DIR_V6 is the elements' own rule). A
        // library of another interface is refused here as it is there.
        std::string error;
        void* handle = ovra::qel::ndi::openRuntimeLibrary(QEL_NDI_RUNTIME_LIBRARY, &error);
        if (!handle) {
            ovra::qel::utils::LogLine("NDI") << "NDI is unavailable : " << error;
            return false;
        }
        auto versionFn = reinterpret_cast<NDIlib_version_fn>(dlsym(handle, QEL_NDI_VERSION_SYMBOL));
        if (!versionFn) {
            const char* why = dlerror();
            ovra::qel::utils::LogLine("NDI") << "NDI is available, but couldn't load symbols! " << (why ? why : "");
            dlclose(handle);
            return false;
        }
        // The version text is copied before dlclose, since the pointer may point into the library.
        const char* raw = versionFn();
        const std::string text = raw ? raw : "";
        ovra::qel::utils::LogLine("NDI") << "NDI is available (" << text << ")";
        dlclose(handle);
        // Keeps the last five characters when the text is longer than four; otherwise it gives an
        // empty string.
        if (version) *version = text.size() > 4 ? text.substr(text.size() - 5) : std::string();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
}
