// "/ensure_user_document_http": the id under which an account's documents live.
#include "backend/document_store.h"
#include "backend/function_registry.h"

namespace lumro::backend {

namespace {

QCoro::Task<FunctionResponse> ensureUserDocument(FunctionRequest request, FunctionContext& context)
{
    // Must come first, as caller is dereferenced below.
    if (!request.caller) {
        co_return FunctionResponse::error(401, "Unauthenticated");
    }
    const std::string docId = context.accounts.userDocId(request.caller->uid);
    const std::string path = "users/" + docId;
    // An existing document is left untouched, so its createdAt and email stay as first written.
    if (!context.documents.get(path)) {
        Write w;
        w.path = path;
        w.fields = toTypedFields(Value{{"uid", request.caller->uid}, {"email", request.caller->email}});
        w.serverTimeFields = {{"createdAt"}};
        // Makes the commit fail with AlreadyExists when another call got there after the check
        // above, instead of overwriting its document.
        w.mustExist = false;
        try {
            context.documents.commit({w});
        } catch (const ServiceError& e) {
            // Made by a concurrent call in the meantime.
            if (e.code() != ErrorCode::AlreadyExists) {
                // Losing that race counts as success because the document now exists; other errors
                // go on to the caller.
                throw;
            }
        }
    }
    co_return FunctionResponse::ok(Value{{"userDocId", docId}});
}

} // namespace

void registerUserDocumentFunction(FunctionRegistry& registry)
{
    registry.add("POST", "/ensure_user_document_http", ensureUserDocument, Callers::signedIn);
}

} // namespace lumro::backend
