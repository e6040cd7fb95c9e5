#pragma once
// The binding between HTTP and the six API operations: request and response records, the adapters that turn a
// request into a call of a typed operation (strictHandler, ServerInterfaceWrapper) and the writers that turn the
// operation's answer into an HTTP answer. The operations themselves are HttpServer's (handlers.h).
#include "internal/api/http.h"
#include "internal/app/context.h"
#include "internal/errors/errors.h"

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kesh::api {

// The API's error body (not the controller's error values, which are errors::Error).
struct Error {
    std::string Code;
    std::string Message;
};
using NotFoundJSONResponse = Error;

struct OpenSlideShowJSONRequestBody {
    std::optional<std::string> FilePath;  // absent when the key is missing or null
};

struct HealthCheckRequestObject {};
struct GetSlideShowRequestObject {};
struct CloseSlideShowRequestObject {};
struct GoToNextRequestObject {};
struct GoToPreviousRequestObject {};
struct OpenSlideShowRequestObject {
    std::shared_ptr<const OpenSlideShowJSONRequestBody> Body;
};

// The twelve values of a slide-show answer.
struct SlideShowViewFields {
    std::string CpuArch;
    std::uint16_t CurrentSlide = 0;
    std::uint16_t EndSlide = 0;
    std::string FilePath;
    bool IsFirst = false;
    bool IsLast = false;
    std::string Os;
    std::string RangeType;
    std::string ShowType;
    std::uint16_t StartSlide = 0;
    std::uint16_t TotalSlides = 0;
    std::string WindowName;
};

// Every answer of an operation writes itself; the per-operation types below say which answers belong to which.
class ResponseObject {
public:
    virtual ~ResponseObject() = default;
    virtual errors::Error visit(ResponseWriter& w) const = 0;
};

#define KESH_RESPONSE_OBJECT(Operation)                                                        \
    class Operation##ResponseObject : public ResponseObject {                                  \
    public:                                                                                    \
        errors::Error Visit##Operation##Response(ResponseWriter& w) const { return visit(w); } \
    }
KESH_RESPONSE_OBJECT(HealthCheck);
KESH_RESPONSE_OBJECT(GetSlideShow);
KESH_RESPONSE_OBJECT(CloseSlideShow);
KESH_RESPONSE_OBJECT(OpenSlideShow);
KESH_RESPONSE_OBJECT(GoToNext);
KESH_RESPONSE_OBJECT(GoToPrevious);
#undef KESH_RESPONSE_OBJECT

// Writers shared by the records: Content-Type before the status, then compact JSON and a line feed.
errors::Error writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& body);
nlohmann::ordered_json toJSON(const SlideShowViewFields& view);
nlohmann::ordered_json toJSON(const Error& error);

template <class Response> struct SlideShow200JSONResponse : Response, SlideShowViewFields {
    SlideShow200JSONResponse() = default;
    explicit SlideShow200JSONResponse(SlideShowViewFields view) : SlideShowViewFields(std::move(view)) {}
    errors::Error visit(ResponseWriter& w) const override { return writeJSON(w, 200, toJSON(*this)); }
};

template <class Response> struct DefaultJSONResponse : Response {
    DefaultJSONResponse(Error body, int statusCode) : Body(std::move(body)), StatusCode(statusCode) {}
    Error Body;
    int StatusCode;
    errors::Error visit(ResponseWriter& w) const override { return writeJSON(w, StatusCode, toJSON(Body)); }
};

template <class Response> struct NoContentResponse : Response {
    errors::Error visit(ResponseWriter& w) const override {
        w.writeHeader(204);
        return {};
    }
};

struct HealthCheck200JSONResponse : HealthCheckResponseObject {
    HealthCheck200JSONResponse(bool fileFound, bool installed) : IsPptFileFound(fileFound), IsPptInstalled(installed) {}
    bool IsPptFileFound;
    bool IsPptInstalled;
    errors::Error visit(ResponseWriter& w) const override;
};

struct CloseSlideShow404JSONResponse : CloseSlideShowResponseObject {
    explicit CloseSlideShow404JSONResponse(NotFoundJSONResponse body) : Body(std::move(body)) {}
    NotFoundJSONResponse Body;
    errors::Error visit(ResponseWriter& w) const override { return writeJSON(w, 404, toJSON(Body)); }
};

using GetSlideShow200JSONResponse = SlideShow200JSONResponse<GetSlideShowResponseObject>;
using OpenSlideShow200JSONResponse = SlideShow200JSONResponse<OpenSlideShowResponseObject>;
using CloseSlideShow200JSONResponse = SlideShow200JSONResponse<CloseSlideShowResponseObject>;
using GoToNext200JSONResponse = SlideShow200JSONResponse<GoToNextResponseObject>;
using GoToPrevious200JSONResponse = SlideShow200JSONResponse<GoToPreviousResponseObject>;
using HealthCheckdefaultJSONResponse = DefaultJSONResponse<HealthCheckResponseObject>;
using GetSlideShowdefaultJSONResponse = DefaultJSONResponse<GetSlideShowResponseObject>;
using CloseSlideShowdefaultJSONResponse = DefaultJSONResponse<CloseSlideShowResponseObject>;
using OpenSlideShowdefaultJSONResponse = DefaultJSONResponse<OpenSlideShowResponseObject>;
using GoToNextdefaultJSONResponse = DefaultJSONResponse<GoToNextResponseObject>;
using GoToPreviousdefaultJSONResponse = DefaultJSONResponse<GoToPreviousResponseObject>;
using GoToNext204Response = NoContentResponse<GoToNextResponseObject>;
using GoToPrevious204Response = NoContentResponse<GoToPreviousResponseObject>;

template <class Response> using Result = std::pair<std::shared_ptr<Response>, errors::Error>;

// The six operations, as HttpServer implements them.
class StrictServerInterface {
public:
    virtual ~StrictServerInterface() = default;
    virtual Result<HealthCheckResponseObject> HealthCheck(const app::Context& ctx,
                                                          const HealthCheckRequestObject& request) = 0;
    virtual Result<GetSlideShowResponseObject> GetSlideShow(const app::Context& ctx,
                                                            const GetSlideShowRequestObject& request) = 0;
    virtual Result<CloseSlideShowResponseObject> CloseSlideShow(const app::Context& ctx,
                                                                const CloseSlideShowRequestObject& request) = 0;
    virtual Result<OpenSlideShowResponseObject> OpenSlideShow(const app::Context& ctx,
                                                              const OpenSlideShowRequestObject& request) = 0;
    virtual Result<GoToNextResponseObject> GoToNext(const app::Context& ctx, const GoToNextRequestObject& request) = 0;
    virtual Result<GoToPreviousResponseObject> GoToPrevious(const app::Context& ctx,
                                                            const GoToPreviousRequestObject& request) = 0;
};

// One HTTP handler per operation.
class ServerInterface {
public:
    virtual ~ServerInterface() = default;
    virtual void HealthCheck(ResponseWriter& w, Request& r) = 0;
    virtual void GetSlideShow(ResponseWriter& w, Request& r) = 0;
    virtual void CloseSlideShow(ResponseWriter& w, Request& r) = 0;
    virtual void OpenSlideShow(ResponseWriter& w, Request& r) = 0;
    virtual void GoToNext(ResponseWriter& w, Request& r) = 0;
    virtual void GoToPrevious(ResponseWriter& w, Request& r) = 0;
};

// An operation call as operation middlewares see it: the request record travels as std::any.
using StrictHandlerFunc = std::function<std::pair<std::shared_ptr<ResponseObject>, errors::Error>(
    const app::Context&, ResponseWriter&, Request&, const std::any&)>;
using StrictMiddlewareFunc = std::function<StrictHandlerFunc(StrictHandlerFunc, const std::string& operationId)>;
using ErrorFunc = std::function<void(ResponseWriter&, Request&, const errors::Error&)>;

struct StrictHTTPServerOptions {
    ErrorFunc RequestErrorHandlerFunc;
    ErrorFunc ResponseErrorHandlerFunc;
};

class strictHandler : public ServerInterface {
public:
    strictHandler(std::shared_ptr<StrictServerInterface> ssi, std::vector<StrictMiddlewareFunc> middlewares,
                  StrictHTTPServerOptions options);
    void HealthCheck(ResponseWriter& w, Request& r) override;
    void GetSlideShow(ResponseWriter& w, Request& r) override;
    void CloseSlideShow(ResponseWriter& w, Request& r) override;
    void OpenSlideShow(ResponseWriter& w, Request& r) override;
    void GoToNext(ResponseWriter& w, Request& r) override;
    void GoToPrevious(ResponseWriter& w, Request& r) override;

private:
    template <class Response, class RequestObject, class Call>
    void serve(ResponseWriter& w, Request& r, const std::string& operationId, const RequestObject& request, Call call);

    std::shared_ptr<StrictServerInterface> ssi_;
    std::vector<StrictMiddlewareFunc> middlewares_;
    StrictHTTPServerOptions options_;
};

std::shared_ptr<ServerInterface> NewStrictHandler(std::shared_ptr<StrictServerInterface> ssi,
                                                  std::vector<StrictMiddlewareFunc> middlewares,
                                                  StrictHTTPServerOptions options);

struct ServerInterfaceWrapper {
    std::shared_ptr<ServerInterface> Handler;
    std::vector<Middleware> HandlerMiddlewares;
    ErrorFunc ErrorHandlerFunc;  // reports parameter failures; this API has no parameters
};

struct RouterServerOptions {
    std::string BaseURL;
    Router* BaseRouter = nullptr;
    std::vector<Middleware> Middlewares;
    ErrorFunc ErrorHandlerFunc;
};

// Registers the six routes on the base router (GET health, DELETE, GET and POST slideshows, POST next, POST
// previous) and returns the handler that serves them. Without a base router a router of its own serves them.
Handler HandlerWithOptions(std::shared_ptr<ServerInterface> si, RouterServerOptions options);

// The request context an operation receives: it ends at the deadline the time-out step set.
app::Context requestContext(const Request& r);

}  // namespace kesh::api
