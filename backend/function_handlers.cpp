// Backend functions: the registered handler of the path, with the caller and the body.
#include "backend/backend.h"

#include "backend/function_registry.h"
#include "backend/handler_support.h"
#include "backend/listener_hub.h"

namespace lumro::backend {

// Taken by value, the request stays in the coroutine's frame across the await; the log line after
// a failed handler still reads its path.
QCoro::Task<HttpResponse> Backend::handleFunction(HttpRequest request)
{
    const FunctionRoute* route = _functions->find(request.method, request.path);
    if (!route) {
        // A path registered only for POST answers a GET with 405; a path under no method gets 404.
        co_return HttpResponse::json(_functions->hasPath(request.path) ? 405 : 404,
            Value{{"error", _functions->hasPath(request.path) ? "Method not allowed" : "Not found"}});
    }
    // The caller first: without one, a function for signed-in callers reads nothing more.
    bool invalidToken = false;
    auto caller = bearerCaller(request, &invalidToken);
    if (!caller && route->callers == Callers::signedIn) {
        co_return HttpResponse::json(401, Value{{"error", "Unauthenticated"}});
    }
    const auto body = jsonBody(request);
    if (!body) {
        co_return HttpResponse::json(400, Value{{"error", "Invalid JSON body"}});
    }
    FunctionRequest call{std::move(caller), *body};
    FunctionContext context{*_documents, *_accounts, *_rules, *_storage, *_listeners, _config.nowMs};
    // A handler that is a lambda keeps its captures in the function object, so this copy keeps
    // them alive until the awaited coroutine ends, whatever happens to the route.
    const FunctionHandler fn = route->handler;
    FunctionResponse response;
    try {
        response = co_await fn(std::move(call), context);
    } catch (const ServiceError& e) {
        response = FunctionResponse::error(httpStatus(e.code()), e.what());
    } catch (const AuthError& e) {
        response = FunctionResponse::error(401, e.what());
    } catch (const std::exception& e) {
        // The exception's text stays in the log; the client gets only a fixed message with the
        // 500.
        qCWarning(lcBackend).noquote() << "Function" << QString::fromStdString(request.path) << "failed:" << e.what();
        response = FunctionResponse::error(500, "Internal error");
    }
    co_return HttpResponse::json(response.status, response.body);
}

} // namespace lumro::backend
