/*
 * Keeps handlers in a map keyed by method and path, and fills it with the backend's function
 * groups.
 */
#include "backend/function_registry.h"

namespace lumro::backend {

void FunctionRegistry::add(const std::string& method, const std::string& path, FunctionHandler handler, Callers callers)
{
    // Map nodes stay put, so pointers from find survive later additions.
    _handlers[{method, path}] = FunctionRoute{std::move(handler), callers};
}

const FunctionRoute* FunctionRegistry::find(const std::string& method, const std::string& path) const
{
    const auto it = _handlers.find({method, path});
    return it == _handlers.end() ? nullptr : &it->second;
}

bool FunctionRegistry::hasPath(const std::string& path) const
{
    // Keys sort by method first, so a path alone needs a scan.
    for (const auto& [key, _] : _handlers) {
        if (key.second == path) {
            return true;
        }
    }
    return false;
}

void registerAllFunctions(FunctionRegistry& registry)
{
    registerUserDocumentFunction(registry);
    registerRoomFunctions(registry);
}

} // namespace lumro::backend
