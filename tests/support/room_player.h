// One player of a shared room against a running lumro-backend: its own app with the real cloud
// plugins on a data folder of its own (so each keeps its own account signed in), and a room
// service on that app's clients and the app's HTTP client.
#pragma once

#include <QTemporaryDir>

#include "app/services/backend_functions.h"
#include "app/services/room_service.h"
#include "app/services/room_state_writer.h"
#include "tests/support/cloud_app.h"
#include "tests/support/run_task.h"

namespace lumro::test {

struct RoomPlayer {
    RoomPlayer(const QString& base, BackendFunctions& functions, const QString& email)
        : app(base, home.path()), rooms(app.cloud->auth, app.cloud->documents, functions, Clock::system())
    {
        runTask(app.cloud->auth.createUserWithEmailAndPassword(email, QStringLiteral("secret-pass")));
    }
    [[nodiscard]] QString uid() const { return app.cloud->auth.currentUser()->uid; }
    [[nodiscard]] const RoomState* state() const { return rooms.roomStateNotifier.value().get(); }
    // A room write as the program makes it: true when its first attempt was stored.
    bool write(Value update) { return runTask(writer.write(std::move(update))); }

    QTemporaryDir home;
    CloudApp app;
    RoomService rooms;
    RoomStateWriter writer{rooms, Clock::system()};
};

} // namespace lumro::test
