// Errors as values: an operation returns its result together with an Error, callers wrap it with context on the way
// up, and the front ends translate it at the end through the error table (Lookup, ToHTTPError).
//
// An Error is a cheap, immutable, shareable handle; a default-constructed Error means "no error". An error matches a
// sentinel when it is that sentinel or wraps it at any depth; sentinels are compared by identity, never by text.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::errors {

class Error {
public:
    Error() = default;

    explicit operator bool() const { return node_ != nullptr; }
    // The full text ("" for no error), as Go's err.Error() would give it: wrapping texts include the wrapped ones.
    const std::string& message() const;
    // The errors this one wraps directly (none for a leaf).
    const std::vector<Error>& wrapped() const;
    // Identity: the same error value, not the same text.
    bool operator==(const Error& other) const { return node_ == other.node_; }

private:
    struct Node;
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    friend Error New(std::string message);
    friend Error Wrap(std::string message, std::initializer_list<Error> wrapped);

    std::shared_ptr<const Node> node_;
};

// A leaf error with this text ("errors.New").
Error New(std::string message);
// An error with the given full text that wraps the given errors (absent ones are skipped). The text is the caller's:
// use the helpers below for the usual forms.
Error Wrap(std::string message, std::initializer_list<Error> wrapped);
// "<context>: <err>" wrapping err (the "...: %w" form). With an absent err the result is a leaf with the context alone.
Error Wrapf(std::string_view context, const Error& err);
// "<outer><separator><inner>" wrapping both (the "%w: %w" double wrap; separator ": " or ":").
Error Join(const Error& outer, const Error& inner, std::string_view separator = ": ");

// True when err is target or wraps it at any depth. Is(anything, Error{}) is false.
bool Is(const Error& err, const Error& target);

// Sentinels. Defined in errors.cpp; not for use in static initialisers of other files.
extern const Error ErrFileNotFound;             // "file not found"
extern const Error ErrFileExtUnsupported;       // "file extension not supported"
extern const Error ErrFileDeleted;              // "file was deleted"
extern const Error ErrFileMoved;                // "file was moved or renamed"
extern const Error ErrIsDirectory;              // "path is a directory, not a file"
extern const Error ErrPptNotInstalled;          // "powerpoint is not installed"
extern const Error ErrComObjectNotInitialized;  // "powerpoint com object is not initialized"
extern const Error ErrNoPresentationOpen;       // "no presentation is open"
extern const Error ErrNoSlideshowRunning;       // "no slideshow is running"
extern const Error ErrPresentationAlreadyOpen;  // "presentation is already open"
extern const Error ErrNoNextSlide;              // "no next slide available"
extern const Error ErrNoPreviousSlide;          // "no previous slide available"
extern const Error ErrPortAlreadyBound;         // "port is already bound"
extern const Error ErrPortInvalid;              // "port is invalid"
extern const Error ErrUnknown;                  // "unknown error" (no table row; the fallback message)
// The two conditions of a cancellable context.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrCanceled;          // "context canceled"

// One row of the error table.
struct TableEntry {
    std::string_view code;  // "CodeFileNotFound", ..., "OK" for no error, "CodeUnknown"
    int httpStatus = 0;
    int exitCode = 0;
    bool found = false;
};

// The first row of the table that err matches; no error gives ("OK", 200, 0, found), no row ("CodeUnknown", 500, 1,
// not found).
TableEntry Lookup(const Error& err);

struct HTTPError {
    std::string code;
    std::string message;
};
// The two texts of an HTTP error body: the row's code and the row's own sentinel text (never the wrapped error's
// full text); ("OK", "success") for no error, ("CodeUnknown", "unknown error") for an error of no row.
HTTPError ToHTTPError(const Error& err);

}  // namespace kesh::errors
