/*
 * Implements the logger. A Logger holds a shared, immutable State (writer, own level, colour flag
 * and pre-rendered context fields), while the process-wide level lives in an atomic. Each call
 * funnels into Logger::Write: it pairs the key-values, checks both levels, merges context, error
 * and pairs into one name-sorted map, and builds a line of time, tag, message and fields that goes
 * to the writer in a single call. Values render as bare or quoted text, or as compact JSON. With
 * copies the state and adds fields, and NewLogger builds the root logger once.
 */
#include "internal/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "internal/errors/quote.h"
#include "internal/log/buildinfo.h"

namespace kesh::log {

namespace {

// Starts at Trace, so before NewLogger sets it, the global filter passes every line. Relaxed
// ordering suffices because no other data is published through this value.
std::atomic<int8_t> gLevel{static_cast<int8_t>(Level::Trace)};

struct LevelName {
    std::string_view name;
    Level level;
};
constexpr LevelName kLevelNames[] = {
    {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},   {"warn", Level::Warn},
    {"error", Level::Error}, {"fatal", Level::Fatal}, {"panic", Level::Panic}, {"disabled", Level::Disabled},
};

// Console tag and colour of a level ("" for no colour).
struct Tag {
    std::string_view text;
    std::string_view color;
};
Tag TagOf(Level level) {
    switch (level) {
        case Level::Trace: return {"TRC", "34"};
        case Level::Debug: return {"DBG", ""};
        case Level::Info: return {"INF", "32"};
        case Level::Warn: return {"WRN", "33"};
        case Level::Error: return {"ERR", "31"};
        case Level::Fatal: return {"FTL", "31"};
        case Level::Panic: return {"PNC", "31"};
        default: return {"???", ""};
    }
}

class FdWriterImpl : public Writer {
public:
    explicit FdWriterImpl(int fd) : fd_(fd) {}
    // A short write is continued from the first unwritten byte, and EINTR retries the call. Any
    // other failure drops the rest of the line.
    void Write(std::string_view line) override {
        while (!line.empty()) {
            const ssize_t n = ::write(fd_, line.data(), line.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // a line that cannot be written is lost
            }
            line.remove_prefix(static_cast<size_t>(n));
        }
    }

private:
    int fd_;
};

// A text needs quotes when it holds a blank, a quote, a backslash, a control byte or a byte outside printable ASCII.
bool NeedsQuote(std::string_view s) {
    for (unsigned char c : s) {
        // The test starts at 0x21, so a blank forces quotes. Anything above 0x7e also forces
        // quotes, including valid non-ASCII like "café", even though Quote then keeps those
        // characters as they are.
        if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') return true;
    }
    return false;
}

std::string RenderText(std::string_view s) {
    // Invalid bytes are replaced first, so Quote's \xHH escapes here can only come from control
    // bytes.
    std::string valid = errors::ToValidUTF8(s);
    return NeedsQuote(valid) ? errors::Quote(valid) : valid;
}

// Compact JSON, invalid UTF-8 replaced, and <, >, &, U+2028 and U+2029 escaped so a record can be pasted anywhere.
// Outside strings compact JSON never holds these characters, so the replacement is safe on the whole text.
std::string RenderRecord(const nlohmann::json& j) {
    // The dump is compact (indent -1), leaves non-ASCII unescaped, and replaces invalid UTF-8
    // instead of throwing.
    const std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                   (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
            out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string RenderValue(const Value& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return "null"; }
        std::string operator()(std::string_view s) const { return RenderText(s); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(int64_t n) const { return std::to_string(n); }
        std::string operator()(uint64_t n) const { return std::to_string(n); }
        std::string operator()(double d) const { return nlohmann::json(d).dump(); }
        // An absent error is rendered as null, not as empty text.
        std::string operator()(const errors::Error& e) const { return e ? RenderText(e.message()) : "null"; }
        std::string operator()(const nlohmann::json& j) const {
            // A JSON string is rendered like plain text, not as a quoted JSON literal.
            if (j.is_string()) return RenderText(j.get_ref<const std::string&>());
            return RenderRecord(j);
        }
    };
    return std::visit(Visitor{}, value.get());
}

// The pairs of a key-value list: none at all for an odd count or when any key is not a text.
std::vector<std::pair<std::string_view, const Value*>> Pairs(KeyValues kv) {
    std::vector<std::pair<std::string_view, const Value*>> pairs;
    if (kv.size() % 2 != 0) return pairs;
    pairs.reserve(kv.size() / 2);
    for (auto it = kv.begin(); it != kv.end(); it += 2) {
        const auto* key = std::get_if<std::string_view>(&it->get());
        if (!key) return {};
        pairs.emplace_back(*key, it + 1);
    }
    return pairs;
}

// Field names the line's own parts use; a pair with such a name would be overwritten by them.
bool IsBuiltinField(std::string_view key) { return key == "time" || key == "level" || key == "message"; }

void AppendColored(std::string& out, std::string_view text, std::string_view color, bool colors) {
    if (!colors || color.empty()) {
        out += text;
        return;
    }
    out += "\x1b[";
    out += color;
    out += 'm';
    out += text;
    out += "\x1b[0m";
}

// The UTC offset is written as ±HH:MM, or "Z" when it is zero. For example, an offset of -19800
// gives a=19800 and so "-05:30". The 40-byte buffer holds the 19 date-time characters plus the
// suffix.
std::string LocalTimestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[40];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    const long off = tm.tm_gmtoff;
    if (off == 0) {
        buf[n++] = 'Z';
        buf[n] = '\0';
    } else {
        const long a = off < 0 ? -off : off;
        std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    }
    return buf;
}

}  // namespace

// Context fields are kept rendered (without colour) and sorted by name, each name once.
struct Logger::State {
    std::shared_ptr<Writer> writer;
    Level own = Level::Trace;
    bool colors = false;
    // The transparent comparator allows lookups with string_view keys without building a string.
    std::map<std::string, std::string, std::less<>> context;
};

bool ParseLevel(std::string_view name, Level& level) {
    for (const LevelName& l : kLevelNames) {
        if (name.size() != l.name.size()) continue;
        bool same = true;
        // The input is lowercased and compared with the lowercase names in the table, so "WARN"
        // and "Warn" both give Level::Warn.
        for (size_t i = 0; i < name.size() && same; ++i) {
            same = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i]))) == l.name[i];
        }
        if (same) {
            level = l.level;
            return true;
        }
    }
    return false;
}

Level GlobalLevel() { return static_cast<Level>(gLevel.load(std::memory_order_relaxed)); }

void SetGlobalLevel(Level level) { gLevel.store(static_cast<int8_t>(level), std::memory_order_relaxed); }

std::shared_ptr<Writer> FdWriter(int fd) { return std::make_shared<FdWriterImpl>(fd); }

void Logger::Write(Level level, const errors::Error* err, std::string_view msg, KeyValues kv) const {
    // Pairs is always computed, even for a line that the level checks then drop.
    const auto pairs = Pairs(kv);  // pairing is done in any case; everything below only for a line that is written
    // A default Logger has no state and writes nothing. Otherwise, both its own level and the
    // process-wide level must let the line through.
    if (!state_ || !state_->writer || level < state_->own || level < GlobalLevel()) return;
    const State& s = *state_;

    // The keys are views into the context, the pairs and literals, all alive for this call. Later
    // assignments win: the error text replaces a context field named "error", and a pair of any
    // name, "error" included, replaces both.
    std::map<std::string_view, std::string, std::less<>> fields;
    for (const auto& [k, v] : s.context) fields[k] = v;
    if (err && *err) fields["error"] = RenderText(err->message());
    for (const auto& [k, v] : pairs) {
        if (!IsBuiltinField(k)) fields[k] = RenderValue(*v);
    }

    std::string line;
    line.reserve(256);
    AppendColored(line, LocalTimestamp(), "90", s.colors);
    line += ' ';
    const Tag tag = TagOf(level);
    AppendColored(line, tag.text, tag.color, s.colors);
    if (!msg.empty()) {
        line += ' ';
        // Only messages at Info and above get the message colour; trace and debug messages stay
        // plain.
        AppendColored(line, msg, level >= Level::Info ? "1" : "", s.colors);
    }
    auto appendField = [&](std::string_view key, const std::string& value) {
        line += ' ';
        std::string name(key);
        name += '=';
        AppendColored(line, name, "36", s.colors);
        // Values are stored without colour, so the error value is coloured here, when the line is
        // built.
        if (key == "error" && s.colors) {
            line += "\x1b[31m\x1b[1m";
            line += value;
            line += "\x1b[0m\x1b[0m";
        } else {
            line += value;
        }
    };
    // The error comes first; the remaining fields then follow in the map's name order.
    if (auto it = fields.find("error"); it != fields.end()) appendField(it->first, it->second);
    for (const auto& [k, v] : fields) {
        if (k != "error") appendField(k, v);
    }
    line += '\n';
    // The whole line, line feed included, goes to the writer in one Write call, as the Writer
    // contract requires.
    s.writer->Write(line);
}

void Logger::Trace(std::string_view msg, KeyValues kv) const { Write(Level::Trace, nullptr, msg, kv); }
void Logger::Debug(std::string_view msg, KeyValues kv) const { Write(Level::Debug, nullptr, msg, kv); }
void Logger::Info(std::string_view msg, KeyValues kv) const { Write(Level::Info, nullptr, msg, kv); }
void Logger::Warn(const errors::Error& err, std::string_view msg, KeyValues kv) const {
    Write(Level::Warn, &err, msg, kv);
}
void Logger::Error(const errors::Error& err, std::string_view msg, KeyValues kv) const {
    Write(Level::Error, &err, msg, kv);
}

void Logger::Fatal(const errors::Error& err, std::string_view msg, KeyValues kv) const {
    Write(Level::Fatal, &err, msg, kv);
    // _exit runs no destructors and flushes nothing, so the writer is closed and every stdio
    // stream flushed beforehand.
    if (state_ && state_->writer) state_->writer->Close();
    std::fflush(nullptr);
    // Not std::exit: other threads may still run, and static destructors must not run under them.
    _exit(1);
}

Logger Logger::With(KeyValues kv) const {
    // The child starts from a copy of the parent's state (or the defaults when there is none), so
    // the parent is unchanged. New pairs replace context fields of the same name. A child of a
    // default Logger has no writer and stays silent.
    auto child = std::make_shared<State>(state_ ? *state_ : State{});
    for (const auto& [k, v] : Pairs(kv)) {
        if (!IsBuiltinField(k)) child->context[std::string(k)] = RenderValue(*v);
    }
    return Logger(std::move(child));
}

errors::Error Logger::SetLogLevel(std::string_view name) const {
    Level level;
    // The name is quoted in the error so that odd bytes stay visible.
    if (!ParseLevel(name, level)) return errors::New("unknown log level: " + errors::Quote(name));
    SetGlobalLevel(level);
    return {};
}

bool Logger::IsDisabled() const { return !state_ || !state_->writer || state_->own == Level::Disabled; }

Logger NewConsoleLogger(std::shared_ptr<Writer> writer, bool colors, KeyValues context) {
    auto state = std::make_shared<Logger::State>();
    state->writer = std::move(writer);
    state->colors = colors;
    // The context fields are added through With, after which the state is never modified.
    return Logger(std::move(state)).With(context);
}

bool ColorsAllowed() {
    const char* noColor = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset.
    if (noColor && *noColor) return false;
    const char* term = std::getenv("TERM");
    return !(term && std::string_view(term) == "dumb");
}

bool ConsoleColors(std::string_view env) { return env == "dev" && ColorsAllowed(); }

Logger NewLogger(std::string_view env, bool verbose) {
    // call_once makes concurrent first calls build the root once. The env and verbose of later
    // calls are ignored, and the process-wide level is set only on that first call.
    static std::once_flag once;
    static Logger root;
    std::call_once(once, [&] {
        root = NewConsoleLogger(FdWriter(STDOUT_FILENO), ConsoleColors(env),
                                {"app_env", env, "git_commit", GitCommit(), "toolchain_version", ToolchainVersion()});
        SetGlobalLevel(verbose ? Level::Trace : Level::Error);
    });
    return root;
}

}  // namespace kesh::log
