/*
 * Finds the document id for the signed-in user by asking the backend over HTTP with the user's
 * token. The public function without arguments passes the shared clients to the one that takes
 * them, which settles the cases that need no request. The rest go to the HTTP helper, where a
 * missing token, an error status, a bad body or an unusable id ends in the uid.
 */
#include "app/services/user_document_service.h"

#include "app/platform/cloud.h"
#include "app/platform/logging.h"
#include "app/services/backend_functions.h"

namespace lumro {
namespace {

using namespace std::chrono_literals;

const Logger& logger()
{
    static const Logger log(QStringLiteral("UserDocumentService"));
    return log;
}

// The id becomes one path segment, so it must be one.
bool usableAsSegment(const QString& id)
{
    // An id such as "a/b" would add a level to the document path, and "." or ".." could be read as
    // a path step.
    return !id.isEmpty() && !id.contains(u'/') && id != QLatin1String(".") && id != QLatin1String("..");
}

// The user is taken by value so the coroutine has its own copy across suspensions. The two clients
// are references and must outlive the task.
Task<QString> ensureUserDocumentViaHttps(CloudUser user, CloudAuth& auth, BackendFunctions& functions)
{
    try {
        const QString token = co_await auth.getIdToken(false);
        if (token.isEmpty()) {
            co_return user.uid;
        }
        HttpHeaders headers;
        headers.emplace_back(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
        headers.emplace_back(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
        const HttpResponse response =
            co_await functions.post(QStringLiteral("/ensure_user_document_http"), std::move(headers), std::nullopt, 10s);
        if (!BackendFunctions::isSuccess(response)) {
            // Thrown only to reach the catch below, which logs the text and lets the uid be
            // returned.
            throw Exception(QStringLiteral("HTTP %1: %2").arg(response.status).arg(response.text()));
        }
        const auto json = value::parse(response.text().toStdString());
        if (!json) {
            throw Exception(QStringLiteral("FormatException: not JSON: ") + response.text());
        }
        const Value* id = value::find(*json, "userDocId");
        if (id && id->is_string()) {
            const QString docId = QString::fromStdString(id->get<std::string>());
            if (usableAsSegment(docId)) {
                co_return docId;
            }
        }
        co_return user.uid;
    } catch (const std::exception& e) {
        logger().warning(QStringLiteral("ensureUserDocument HTTP fallback failed, falling back to uid: ")
            + QString::fromUtf8(e.what()));
    }
    co_return user.uid;
}

} // namespace

Task<std::optional<QString>> ensureUserDocumentAndGetDocId()
{
    co_return co_await ensureUserDocumentAndGetDocId(cloud::auth(), BackendFunctions::instance());
}

Task<std::optional<QString>> ensureUserDocumentAndGetDocId(CloudAuth& auth, BackendFunctions& functions)
{
    const std::optional<CloudUser> user = auth.currentUser();
    if (!user) {
        co_return std::nullopt;
    }
    // An account without an email address uses its uid directly, with no request to the backend.
    if (user->email.isEmpty()) {
        co_return user->uid;
    }
    co_return co_await ensureUserDocumentViaHttps(*user, auth, functions);
}

} // namespace lumro
