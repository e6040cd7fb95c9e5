/*
 * Implements a value error type in which each Error shares an immutable node holding a message and
 * the errors it wraps; an Error with no node means success. New makes a leaf, Wrapf puts context
 * in front of a cause's message and keeps the cause, and Join keeps two causes. Is searches the
 * wrap tree. The sentinels feed a table that maps the first matching one to a code, an HTTP status
 * and an exit code.
 */
#include "internal/errors/errors.h"

#include <array>

namespace kesh::errors {

struct Error::Node {
    std::string message;
    std::vector<Error> wrapped;
};

namespace {
const std::string kEmptyText;
const std::vector<Error> kNoWrapped;
}  // namespace

// An Error with no node returns a shared empty string, so the reference never dangles.
const std::string& Error::message() const { return node_ ? node_->message : kEmptyText; }

const std::vector<Error>& Error::wrapped() const { return node_ ? node_->wrapped : kNoWrapped; }

Error New(std::string message) {
    return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), {}}));
}

Error Wrap(std::string message, std::initializer_list<Error> wrapped) {
    std::vector<Error> kept;
    for (const Error& e : wrapped) {
        // Empty errors are dropped, so Is never walks into a success value.
        if (e) kept.push_back(e);
    }
    return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), std::move(kept)}));
}

Error Wrapf(std::string_view context, const Error& err) {
    std::string text(context);
    // With no cause, the result is a plain leaf that carries only the context.
    if (!err) return New(std::move(text));
    text += ": ";
    text += err.message();
    // Wrapf("failed to get process", New("No such process")) gives "failed to get process: No such
    // process", and Is still finds the inner error.
    return Wrap(std::move(text), {err});
}

Error Join(const Error& outer, const Error& inner, std::string_view separator) {
    std::string text = outer.message();
    text += separator;
    text += inner.message();
    // Both parts are kept as causes, so Is matches either one; an empty side adds nothing but the
    // separator to the text.
    return Wrap(std::move(text), {outer, inner});
}

bool Is(const Error& err, const Error& target) {
    if (!err || !target) return false;
    if (err == target) return true;
    // The search goes depth-first through every wrapped error, so a sentinel nested at any depth
    // is found.
    for (const Error& w : err.wrapped()) {
        if (Is(w, target)) return true;
    }
    return false;
}

const Error ErrFileNotFound = New("file not found");
const Error ErrFileExtUnsupported = New("file extension not supported");
const Error ErrFileDeleted = New("file was deleted");
const Error ErrFileMoved = New("file was moved or renamed");
const Error ErrIsDirectory = New("path is a directory, not a file");
const Error ErrPptNotInstalled = New("powerpoint is not installed");
const Error ErrComObjectNotInitialized = New("powerpoint com object is not initialized");
const Error ErrNoPresentationOpen = New("no presentation is open");
const Error ErrNoSlideshowRunning = New("no slideshow is running");
const Error ErrPresentationAlreadyOpen = New("presentation is already open");
const Error ErrNoNextSlide = New("no next slide available");
const Error ErrNoPreviousSlide = New("no previous slide available");
const Error ErrPortAlreadyBound = New("port is already bound");
const Error ErrPortInvalid = New("port is invalid");
const Error ErrUnknown = New("unknown error");
const Error ErrDeadlineExceeded = New("context deadline exceeded");
const Error ErrCanceled = New("context canceled");

namespace {

struct Row {
    const Error* err;
    std::string_view code;
    int httpStatus;
    int exitCode;
};

// Ordered: the first row an error matches wins. Points at the sentinels, so it is valid whatever the order in which
// static objects of this file were initialised.
constexpr std::array<Row, 16> kErrorTable{{
    {&ErrFileNotFound, "CodeFileNotFound", 404, 4},
    {&ErrFileExtUnsupported, "CodeFileExtUnsupported", 400, 7},
    {&ErrFileDeleted, "CodeFileDeleted", 404, 5},
    {&ErrFileMoved, "CodeFileMoved", 404, 6},
    {&ErrIsDirectory, "CodeIsDirectory", 400, 9},
    {&ErrPptNotInstalled, "CodePptNotInstalled", 503, 8},
    {&ErrComObjectNotInitialized, "CodeComObjectNotInitialized", 503, 1},
    {&ErrNoPresentationOpen, "CodeNoPresentationOpen", 404, 1},
    {&ErrNoSlideshowRunning, "CodeNoSlideshowRunning", 404, 1},
    {&ErrPresentationAlreadyOpen, "CodePresentationAlreadyOpen", 409, 1},
    {&ErrNoNextSlide, "CodeNoNextSlide", 204, 1},
    {&ErrNoPreviousSlide, "CodeNoPreviousSlide", 204, 1},
    {&ErrPortAlreadyBound, "CodePortAlreadyBound", 409, 2},
    {&ErrPortInvalid, "CodePortInvalid", 400, 3},
    {&ErrDeadlineExceeded, "CodeUnknown", 408, 1},
    {&ErrCanceled, "CodeUnknown", 408, 1},
}};

// Because of the row order, an error wrapping both ErrFileNotFound and ErrFileMoved reports
// CodeFileNotFound, 404 and exit code 4.
const Row* FindRow(const Error& err) {
    for (const Row& row : kErrorTable) {
        if (Is(err, *row.err)) return &row;
    }
    return nullptr;
}

}  // namespace

TableEntry Lookup(const Error& err) {
    // No error maps to OK, HTTP 200 and exit code 0.
    if (!err) return {"OK", 200, 0, true};
    if (const Row* row = FindRow(err)) return {row->code, row->httpStatus, row->exitCode, true};
    // An unmatched error becomes unknown, 500, exit code 1, with the last field false.
    return {"CodeUnknown", 500, 1, false};
}

HTTPError ToHTTPError(const Error& err) {
    if (!err) return {"OK", "success"};
    if (const Row* row = FindRow(err)) return {std::string(row->code), row->err->message()};
    // An unmatched error's own text is replaced by the generic unknown message.
    return {"CodeUnknown", ErrUnknown.message()};
}

}  // namespace kesh::errors
