/*
 * Implements the six API operations on top of the application. Each handler takes a snapshot of
 * the app state, or for HealthCheck and OpenSlideShow obtains it through an initializing call,
 * then runs the matching action and turns the outcome into a typed response. Errors become JSON
 * bodies through errors::ToHTTPError, with the status either fixed by the handler or taken from
 * the error table. GoToNext and GoToPrevious share handleNavigation, which runs the action, and
 * handleNavigationResponse, which turns reaching the end of the deck into an empty answer. Errors
 * are returned as responses in the first slot of Result; the second slot stays empty.
 */
#include "internal/api/handlers.h"

#include "internal/command/path.h"

namespace kesh::api {

namespace {

// The code and message texts that ToHTTPError gives for err become the JSON Error body.
Error errorBody(const errors::Error& err) {
    auto texts = errors::ToHTTPError(err);
    return {std::move(texts.code), std::move(texts.message)};
}

int tableStatus(const errors::Error& err) { return errors::Lookup(err).httpStatus; }

// The default answer of an operation: the error's table texts with the given status.
template <class Response> std::shared_ptr<Response> failure(const errors::Error& err, int status) {
    return std::make_shared<DefaultJSONResponse<Response>>(errorBody(err), status);
}

// Uses the status the error table assigns to err.
template <class Response> std::shared_ptr<Response> failure(const errors::Error& err) {
    return failure<Response>(err, tableStatus(err));
}

// The "CodeUnknown" / "unknown error" answer with status 500.
template <class Response> std::shared_ptr<Response> unknownFailure() {
    return failure<Response>(errors::ErrUnknown, 500);
}

}  // namespace

// The initializer list is positional, so its order must follow the order of SlideShowViewFields.
SlideShowViewFields toViewFields(const domain::SlideShowView& view) {
    const auto& show = view.SlideShow;
    return {view.Device.Architecture, show.CurrentSlideNumber, show.EndingSlide, show.FilePath, show.IsFirstSlide,
            show.IsLastSlide,         view.Device.Os,          show.RangeType,   show.ShowType, show.StartingSlide,
            show.TotalSlides,         view.WindowName};
}

// Every log line of this server carries layer=handler.
HttpServer::HttpServer(std::shared_ptr<app::Application> app, const log::Logger& logger)
    : app_(std::move(app)), logger_(logger.With({"layer", "handler"})) {}

Result<GetSlideShowResponseObject> HttpServer::GetSlideShow(const app::Context& ctx, const GetSlideShowRequestObject&) {
    // Works on a snapshot and answers 404 when no presentation is ready, without trying to
    // initialize anything.
    const auto state = app_->Snapshot();
    if (!state.ready()) {
        logger_.Error(errors::ErrNoPresentationOpen, "GetSlideShow called but no presentation is open");
        return {failure<GetSlideShowResponseObject>(errors::ErrNoPresentationOpen, 404), {}};
    }
    auto [view, err] = state.Actions->GetInfo->Handle(ctx, app::GetInfoCommand{});
    if (err || !view) {
        logger_.Error(err, "GetSlideShow failed");
        // A null view without an error becomes the unknown error with 500; a real error keeps its
        // table status.
        return {failure<GetSlideShowResponseObject>(err ? err : errors::ErrUnknown, err ? tableStatus(err) : 500), {}};
    }
    return {std::make_shared<GetSlideShow200JSONResponse>(toViewFields(*view)), {}};
}

Result<HealthCheckResponseObject> HttpServer::HealthCheck(const app::Context& ctx, const HealthCheckRequestObject&) {
    // Unlike the other read operations, the health check goes through InitIfNotReady rather than
    // Snapshot.
    const auto state = app_->InitIfNotReady();
    if (!state.ready()) {
        logger_.Error(errors::New("health check returned nil response"), "Health check response is nil");
        return {unknownFailure<HealthCheckResponseObject>(), {}};
    }
    auto [output, err] = state.Actions->HealthCheck->Handle(ctx, app::HealthCheckCommand{"ALL"});
    if (err) {
        logger_.Error(err, "Health check failed");
        return {failure<HealthCheckResponseObject>(err), {}};
    }
    if (!output) {
        logger_.Error(errors::New("health check returned nil response"), "Health check response is nil");
        return {unknownFailure<HealthCheckResponseObject>(), {}};
    }
    // Both flags are optional. A missing flag is treated as an unknown error, not as false.
    if (!output->IsPPTApp || !output->IsPPTFile) {
        logger_.Error(errors::New("health check invalid response fields"), "health check invalid response fields");
        return {unknownFailure<HealthCheckResponseObject>(), {}};
    }
    // A false app flag answers with ErrPptNotInstalled at its table status; a false file flag
    // still leads to the 200 answer below.
    if (!*output->IsPPTApp) return {failure<HealthCheckResponseObject>(errors::ErrPptNotInstalled), {}};
    // The file flag is not reported: the health check needs no particular file.
    return {std::make_shared<HealthCheck200JSONResponse>(true, true), {}};
}

Result<CloseSlideShowResponseObject> HttpServer::CloseSlideShow(const app::Context& ctx,
                                                                const CloseSlideShowRequestObject&) {
    const auto state = app_->Snapshot();
    if (!state.ready()) {
        logger_.Error(errors::ErrNoPresentationOpen, "CloseSlideShow called but no presentation is open");
        // Uses the generated 404 type directly rather than the default response from failure.
        return {std::make_shared<CloseSlideShow404JSONResponse>(errorBody(errors::ErrNoPresentationOpen)), {}};
    }
    auto [view, err] = state.Actions->ToggleSlideShow->Handle(ctx, app::ToggleSlideShowCommand{"CLOSE"});
    // Having nothing to close is a 404 with the error's own texts; any other error is a 500,
    // whatever its table status.
    if (errors::Is(err, errors::ErrNoPresentationOpen) || errors::Is(err, errors::ErrNoSlideshowRunning))
        return {std::make_shared<CloseSlideShow404JSONResponse>(errorBody(err)), {}};
    if (err) {
        logger_.Error(err, "CloseSlideShow failed");
        return {failure<CloseSlideShowResponseObject>(err, 500), {}};
    }
    return {std::make_shared<CloseSlideShow200JSONResponse>(), {}};
}

Result<OpenSlideShowResponseObject> HttpServer::OpenSlideShow(const app::Context& ctx,
                                                              const OpenSlideShowRequestObject& request) {
    using Response = OpenSlideShowResponseObject;
    // A body path counts only when it is present and non-empty; otherwise the path from the app
    // state is used, so {"filePath":""} falls back to it.
    const bool fromBody = request.Body && request.Body->FilePath && !request.Body->FilePath->empty();
    const std::string chosen = fromBody ? *request.Body->FilePath : app_->Snapshot().PptFilepath;
    if (chosen.empty()) {
        logger_.Error(errors::New("no presentation path provided for OpenSlideShow"),
                      "OpenSlideShow failed: missing file path");
        return {failure<Response>(errors::ErrFileNotFound), {}};
    }
    // Sanitizing failures always answer 400, while validation failures below use the table status.
    auto [path, sanitizeErr] = command::SanitizeFilePath(chosen);
    if (sanitizeErr) {
        logger_.Error(sanitizeErr, fromBody ? "OpenSlideShow path sanitization failed for provided path"
                                            : "OpenSlideShow path sanitization failed for configured path");
        return {failure<Response>(sanitizeErr, 400), {}};
    }
    if (auto err = command::ValidatePPTFilePath({path})) {
        logger_.Error(
            err, fromBody ? "OpenSlideShow invalid provided file path" : "OpenSlideShow invalid configured file path");
        return {failure<Response>(err), {}};
    }
    // From here on this request acts on what it installed, whatever other requests install meanwhile.
    const auto state = app_->InitActions(path);
    logger_.Info(fromBody ? "Initialized application with provided file path"
                          : "Initialized application with configured file path",
                 {"filepath", path});
    if (!state.ready()) {
        logger_.Error(errors::New("failed to initialize application actions"), "OpenSlideShow initialization failed",
                      {"filepath", path});
        return {unknownFailure<Response>(), {}};
    }
    // The health check runs against the actions just installed, so a missing application stops the
    // request before anything is opened.
    auto [health, healthErr] = state.Actions->HealthCheck->Handle(ctx, app::HealthCheckCommand{"ALL"});
    if (healthErr) {
        logger_.Error(healthErr, "Health check failed during OpenSlideShow");
        return {failure<Response>(healthErr), {}};
    }
    // A missing result, a missing app flag and a false app flag all become ErrPptNotInstalled.
    if (!health || !health->IsPPTApp || !*health->IsPPTApp) return {failure<Response>(errors::ErrPptNotInstalled), {}};
    logger_.Info("Application state after InitActions", {"filepath", state.PptFilepath, "initialized", state.ready()});
    auto [view, err] = state.Actions->ToggleSlideShow->Handle(ctx, app::ToggleSlideShowCommand{"OPEN"});
    if (err) {
        logger_.Error(err, "OpenSlideShow failed");
        return {failure<Response>(err), {}};
    }
    if (!view) {
        logger_.Error(errors::New("unexpected nil response from service"), "error when opening slideshow");
        return {unknownFailure<Response>(), {}};
    }
    return {std::make_shared<OpenSlideShow200JSONResponse>(toViewFields(*view)), {}};
}

app::ActionResult<domain::SlideShowView> HttpServer::handleNavigation(const app::Context& ctx,
                                                                      const app::AppState& state,
                                                                      Direction direction) const {
    if (direction == Direction::Next) {
        // A missing handler is an ordinary error, and handleNavigationResponse answers it with
        // 500.
        if (!state.Actions->NextSlide) return {std::nullopt, errors::New("NextSlide handler is nil")};
        return state.Actions->NextSlide->Handle(ctx, app::NextSlideCommand{});
    }
    if (!state.Actions->PreviousSlide) return {std::nullopt, errors::New("PreviousSlide handler is nil")};
    return state.Actions->PreviousSlide->Handle(ctx, app::PreviousSlideCommand{});
}

template <class Response>
Result<Response> HttpServer::handleNavigationResponse(const app::ActionResult<domain::SlideShowView>& result,
                                                      Direction direction) const {
    const auto& [view, err] = result;
    const bool next = direction == Direction::Next;
    // Reaching the end of the deck in the requested direction is not a failure and gets an empty
    // answer. Only the error for that direction counts: ErrNoPreviousSlide during GoToNext falls
    // through to the 500 case.
    if (errors::Is(err, next ? errors::ErrNoNextSlide : errors::ErrNoPreviousSlide))
        return {std::make_shared<NoContentResponse<Response>>(), {}};
    // No open presentation gives 404, matching the check the callers make before navigating.
    if (errors::Is(err, errors::ErrNoPresentationOpen)) return {failure<Response>(err, 404), {}};
    if (err) {
        logger_.Error(err, next ? "GoToNext failed" : "GoToPrevious failed");
        return {failure<Response>(err, 500), {}};
    }
    if (!view) {
        logger_.Error(errors::New("unexpected nil response from service"), "error during navigation");
        return {unknownFailure<Response>(), {}};
    }
    return {std::make_shared<SlideShow200JSONResponse<Response>>(toViewFields(*view)), {}};
}

Result<GoToNextResponseObject> HttpServer::GoToNext(const app::Context& ctx, const GoToNextRequestObject&) {
    const auto state = app_->Snapshot();
    if (!state.ready()) {
        logger_.Error(errors::ErrNoPresentationOpen, "GoToNext called but no presentation is open");
        return {failure<GoToNextResponseObject>(errors::ErrNoPresentationOpen, 404), {}};
    }
    // initialized is logged as true because the ready check above has passed.
    logger_.Debug("GoToNext called", {"filepath", state.PptFilepath, "initialized", true, "hasNextSlideHandler",
                                      static_cast<bool>(state.Actions->NextSlide)});
    return handleNavigationResponse<GoToNextResponseObject>(handleNavigation(ctx, state, Direction::Next),
                                                            Direction::Next);
}

Result<GoToPreviousResponseObject> HttpServer::GoToPrevious(const app::Context& ctx, const GoToPreviousRequestObject&) {
    const auto state = app_->Snapshot();
    if (!state.ready()) {
        logger_.Error(errors::ErrNoPresentationOpen, "GoToPrevious called but no presentation is open");
        return {failure<GoToPreviousResponseObject>(errors::ErrNoPresentationOpen, 404), {}};
    }
    logger_.Debug("GoToPrevious called", {"filepath", state.PptFilepath, "initialized", true, "hasPreviousSlideHandler",
                                          static_cast<bool>(state.Actions->PreviousSlide)});
    return handleNavigationResponse<GoToPreviousResponseObject>(handleNavigation(ctx, state, Direction::Previous),
                                                                Direction::Previous);
}

}  // namespace kesh::api
