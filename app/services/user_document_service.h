// The id under which the signed-in user's cloud documents live ("users/<id>"). The backend
// makes sure the user document exists and names it; every problem falls back to the
// account's user id. Nothing is kept between calls.
#pragma once

#include <optional>

#include <QString>

#include "app/platform/async.h"

namespace lumro {

class BackendFunctions;
class CloudAuth;
struct CloudUser;

// None only when nobody is signed in; never fails.
Task<std::optional<QString>> ensureUserDocumentAndGetDocId();
// The same on the given clients (tests).
Task<std::optional<QString>> ensureUserDocumentAndGetDocId(CloudAuth& auth, BackendFunctions& functions);

} // namespace lumro
