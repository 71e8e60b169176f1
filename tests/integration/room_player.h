// One player of a shared room against a running lumro-backend: an account of its own, its own
// listener connection and a room service on the app's HTTP client.
#pragma once

#include "app/services/backend_functions.h"
#include "app/services/room_service.h"
#include "tests/integration/backend_cloud.h"
#include "tests/support/run_task.h"

namespace lumro::test {

struct RoomPlayer {
    RoomPlayer(const QString& base, BackendFunctions& functions, const QString& email)
        : auth(base), documents(base, auth), rooms(auth, documents, functions, Clock::system())
    {
        runTask(auth.createUserWithEmailAndPassword(email, QStringLiteral("secret-pass")));
    }
    [[nodiscard]] QString uid() const { return auth.currentUser()->uid; }
    [[nodiscard]] const RoomState* state() const { return rooms.roomStateNotifier.value().get(); }

    BackendAuth auth;
    BackendDocuments documents;
    RoomService rooms;
};

} // namespace lumro::test
