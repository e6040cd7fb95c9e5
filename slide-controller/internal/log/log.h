// The controller's logger: one levelled, structured logger per process that renders each event as one line on
// standard output:
//
//   <time> <TAG> <message> error=<text> <key>=<value> ...
//
// Fields are the logger's context fields and the call's key-value pairs, "error" first and the rest sorted by name.
// A line is written when its level is at least the logger's own level and the process-wide level (error, or trace
// with --verbose). Loggers are immutable values: copy them freely and use them from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"

namespace kesh::log {

enum class Level : int8_t {
    Trace = -1,
    Debug = 0,
    Info = 1,
    Warn = 2,
    Error = 3,
    Fatal = 4,
    Panic = 5,
    Disabled = 7,
};

// A level by name, in any letter case ("trace" ... "panic", "disabled"); false for an unknown name.
bool ParseLevel(std::string_view name, Level& level);

// The process-wide minimum level, shared by every logger.
Level GlobalLevel();
void SetGlobalLevel(Level level);

// One item of a key-value list: a key (text) or a value (text, number, boolean, error, record or null). A record is
// anything nlohmann::json can be built from; it is written as compact JSON. Text items do not own their characters:
// a Value lives only as long as the call it is passed to.
class Value {
public:
    Value(std::nullptr_t) {}
    Value(const char* text) : v_(text ? std::string_view(text) : std::string_view()) {}
    Value(std::string_view text) : v_(text) {}
    Value(const std::string& text) : v_(std::string_view(text)) {}
    Value(bool b) : v_(b) {}
    // Laid out by hand: clang-format 14 runs a constructor on into its requires-clause.
    // clang-format off
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Value(T n) {
        if constexpr (std::is_signed_v<T>) {
            v_ = static_cast<int64_t>(n);
        } else {
            v_ = static_cast<uint64_t>(n);
        }
    }
    Value(double d) : v_(d) {}
    Value(const errors::Error& err) : v_(err) {}
    Value(nlohmann::json record) : v_(std::move(record)) {}
    template <class T>
        requires(std::is_class_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
                 !std::same_as<T, errors::Error> && !std::same_as<T, nlohmann::json> &&
                 std::is_constructible_v<nlohmann::json, const T&>)
    Value(const T& record) : v_(nlohmann::json(record)) {}
    // clang-format on

    using Variant =
        std::variant<std::monostate, std::string_view, bool, int64_t, uint64_t, double, errors::Error, nlohmann::json>;
    const Variant& get() const { return v_; }

private:
    Variant v_;
};

using KeyValues = std::initializer_list<Value>;

// Where lines go. Write receives one whole line (with its line feed) and must write it at once.
class Writer {
public:
    virtual ~Writer() = default;
    virtual void Write(std::string_view line) = 0;
    virtual void Close() {}
};

// Writes each line with one write(2) to the descriptor.
std::shared_ptr<Writer> FdWriter(int fd);

class Logger {
public:
    // A logger without output: writes nothing, IsDisabled() is true. Handed out where no logger was set up.
    Logger() = default;

    void Trace(std::string_view msg, KeyValues kv = {}) const;
    void Debug(std::string_view msg, KeyValues kv = {}) const;
    void Info(std::string_view msg, KeyValues kv = {}) const;
    // Warn, Error and Fatal add the field "error" with the error's text, unless the error is absent.
    void Warn(const errors::Error& err, std::string_view msg, KeyValues kv = {}) const;
    void Error(const errors::Error& err, std::string_view msg, KeyValues kv = {}) const;
    // Ends the process with status 1, after writing the line when the fatal level is enabled.
    [[noreturn]] void Fatal(const errors::Error& err, std::string_view msg, KeyValues kv = {}) const;

    // A child logger whose lines carry this logger's context fields and these pairs.
    Logger With(KeyValues kv) const;
    // Sets the process-wide level by name; an unknown name is an error and changes nothing.
    errors::Error SetLogLevel(std::string_view name) const;
    // True when this logger's own level is "disabled" (or it has no output); the process-wide level plays no part.
    bool IsDisabled() const;

    struct State;

private:
    explicit Logger(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    void Write(Level level, const errors::Error* err, std::string_view msg, KeyValues kv) const;
    friend Logger NewConsoleLogger(std::shared_ptr<Writer> writer, bool colors, KeyValues context);

    std::shared_ptr<const State> state_;
};

// A logger of own level trace writing to the writer, with colours or without, and these context fields. Used by
// NewLogger and by tests that capture lines.
Logger NewConsoleLogger(std::shared_ptr<Writer> writer, bool colors, KeyValues context = {});

// Whether the environment lets colours through: NO_COLOR unset or empty, and TERM not "dumb".
bool ColorsAllowed();
// Whether the console writer for this environment text uses colours: only for "dev", and only when the environment
// lets them through. Whether the output is a terminal plays no part: a redirected run and the detached server's log
// file keep them.
bool ConsoleColors(std::string_view env);

// The process's root logger on standard output: sets the process-wide level to error, or trace when verbose, and
// carries the fields app_env, git_commit and toolchain_version. Built once; later calls return the same logger.
Logger NewLogger(std::string_view env, bool verbose);

}  // namespace kesh::log
