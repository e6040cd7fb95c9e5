#pragma once
// The six API operations over the controller's shared Application. Every failure becomes an error body with the
// error table's code and message; the wrapped error chain goes only to the log. Each request takes the Application's
// state once (after its own initialisation, where it makes one) and acts on that snapshot to the end, so a
// concurrent open cannot swap the actions in the middle of a request.
#include "internal/api/binding.h"
#include "internal/app/application.h"
#include "internal/log/log.h"

#include <memory>

namespace kesh::api {

class HttpServer : public StrictServerInterface {
public:
    // logger: the root logger; the handlers tag their lines with "layer" = "handler".
    HttpServer(std::shared_ptr<app::Application> app, const log::Logger& logger);

    Result<HealthCheckResponseObject> HealthCheck(const app::Context& ctx,
                                                  const HealthCheckRequestObject& request) override;
    Result<GetSlideShowResponseObject> GetSlideShow(const app::Context& ctx,
                                                    const GetSlideShowRequestObject& request) override;
    Result<CloseSlideShowResponseObject> CloseSlideShow(const app::Context& ctx,
                                                        const CloseSlideShowRequestObject& request) override;
    Result<OpenSlideShowResponseObject> OpenSlideShow(const app::Context& ctx,
                                                      const OpenSlideShowRequestObject& request) override;
    Result<GoToNextResponseObject> GoToNext(const app::Context& ctx, const GoToNextRequestObject& request) override;
    Result<GoToPreviousResponseObject> GoToPrevious(const app::Context& ctx,
                                                    const GoToPreviousRequestObject& request) override;

private:
    enum class Direction { Next, Previous };
    app::ActionResult<domain::SlideShowView> handleNavigation(const app::Context& ctx, const app::AppState& state,
                                                              Direction direction) const;
    template <class Response>
    Result<Response> handleNavigationResponse(const app::ActionResult<domain::SlideShowView>& result,
                                              Direction direction) const;

    std::shared_ptr<app::Application> app_;
    log::Logger logger_;
};

// The twelve answer values of a view.
SlideShowViewFields toViewFields(const domain::SlideShowView& view);

}  // namespace kesh::api
