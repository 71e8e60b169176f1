// The backend's room functions for one signed-in user, as a handler of a FakeHttpClient
// over the in-memory documents: each call changes the room document as the backend does,
// and the change comes back through the room service's listener.
#pragma once

#include <map>

#include <QUrl>

#include "app/platform/async.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"

namespace lumro::test {

// Answers one user's room calls from a map of whole room documents, choosing the branch by the
// request's path. An accepted call edits the document in that map and then stores all of it under
// rooms/ and its id; a refused call stores nothing. A test can do the same in two steps, changing
// what edit() returns and then calling write(). addRoom only fills the map, so a room added that
// way can be joined by its code but reaches the documents with its first write.
class FakeRoomBackend {
public:
    FakeRoomBackend(FakeHttpClient& http, FakeCloudDocuments& documents, QString ownUid)
        : _documents(documents), _ownUid(std::move(ownUid))
    {
        // The handler keeps this object's address, so the object must stay in place, which is why
        // copying is deleted, and must outlive the requests sent through http.
        http.setHandler([this](const HttpRequest& request) { return handle(request); });
    }
    FakeRoomBackend(const FakeRoomBackend&) = delete;
    FakeRoomBackend& operator=(const FakeRoomBackend&) = delete;

    // A room to join by its code. members: a map from user id to member map.
    void addRoom(const QString& roomId, const QString& code, const QString& createdBy, Value members)
    {
        Value doc = Value::object();
        doc["code"] = code.toStdString();
        doc["createdBy"] = createdBy.toStdString();
        doc["members"] = std::move(members);
        doc["settings"] = Value::object({{"collaborativeControl", false}});
        doc["state"] = Value::object({{"mood", 0}, {"location", 2}, {"streamFriendlyFilter", false}});
        _rooms[roomId] = std::move(doc);
    }
    // Members the backend puts beside the creator of the next room created.
    Value guestsOnCreate = Value::object();
    QString nextCode = QStringLiteral("QRTX");
    // The paths called, in order.
    QStringList calls;
    // State writes refused as older than one already stored.
    int staleWrites = 0;

    [[nodiscard]] const Value& room(const QString& roomId) { return _rooms.at(roomId); }
    // Writes a change of the room document (the listeners are told).
    void write(const QString& roomId)
    {
        // Started and not awaited, so handle() gives its answer without waiting for the store to
        // finish.
        startDetached(_documents.setDocument(QStringLiteral("rooms/") + roomId, _rooms.at(roomId)));
    }
    Value& edit(const QString& roomId) { return _rooms.at(roomId); }

    static Value member(const char* userId, const char* name, const char* role = "member", bool active = true)
    {
        return Value::object({{"userId", userId}, {"displayName", name}, {"role", role}, {"isActive", active}});
    }

private:
    static HttpResponse ok(const Value& body = Value::object())
    {
        return HttpResponse{200, QByteArray::fromStdString(body.dump()), QStringLiteral("application/json")};
    }
    static HttpResponse refused(int status, const char* error)
    {
        return HttpResponse{status, QByteArray::fromStdString(Value::object({{"error", error}}).dump()),
            QStringLiteral("application/json")};
    }

    HttpResponse handle(const HttpRequest& request)
    {
        const QString path = QUrl(request.url).path();
        // Kept before the body is parsed or a room is looked up, so refused calls are listed too.
        calls.push_back(path);
        const Value body = Value::parse(request.body.toStdString());
        const std::string own = _ownUid.toStdString();
        if (path == QLatin1String("/create_room")) {
            const QString id = QStringLiteral("room%1").arg(++_created);
            // A copy: guestsOnCreate stays as set, and a later room gets the same guests unless
            // the test changes it.
            Value members = guestsOnCreate;
            Value host = member(own.c_str(), body.value("displayName", std::string("Anonymous")).c_str(), "host");
            host["color"] = 0xFFE53935;
            members[own] = host;
            addRoom(id, nextCode, _ownUid, members);
            Value& state = _rooms[id]["state"];
            if (body.contains("playbackState")) {
                state = body.at("playbackState");
            }
            // Set after playbackState has replaced the whole default state, so the request's own
            // top-level flag wins over one inside playbackState, and is false when absent.
            state["streamFriendlyFilter"] = body.value("streamFriendlyFilter", false);
            write(id);
            return ok(Value::object({{"roomId", id.toStdString()}, {"code", nextCode.toStdString()}}));
        }
        if (path == QLatin1String("/join_room")) {
            for (auto& [id, doc] : _rooms) {
                // The first match in the map's id order wins: if room1 and room2 were both created
                // with an unchanged nextCode, the code joins room1.
                if (doc["code"] == body.at("code")) {
                    // Replaces the whole entry, so joining again drops a booted mark left by a
                    // kick.
                    doc["members"][own] = member(own.c_str(), body.value("displayName", std::string("Anonymous")).c_str());
                    write(id);
                    return ok(Value::object({{"roomId", id.toStdString()}, {"code", doc["code"]},
                        {"createdBy", doc["createdBy"]}, {"members", doc["members"]}}));
                }
            }
            return refused(404, "Room not found");
        }
        const QString roomId = QString::fromStdString(body.value("roomId", std::string()));
        // Checked before the lookup below, because operator[] would add an empty room for an
        // unknown id. A missing roomId reads as empty text and is refused the same way.
        if (!_rooms.count(roomId)) {
            return refused(404, "Room not found");
        }
        Value& doc = _rooms[roomId];
        if (path == QLatin1String("/leave_room")) {
            doc["members"].erase(own);
        } else if (path == QLatin1String("/end_session")) {
            doc["ended"] = true;
        } else if (path == QLatin1String("/kick_player")) {
            // Only marks the member; the entry stays in the room, unlike on leaving.
            doc["members"][body.at("targetUserId").get<std::string>()]["booted"] = true;
        } else if (path == QLatin1String("/grant_collaborative_control")) {
            doc["settings"]["collaborativeControl"] = true;
        } else if (path == QLatin1String("/update_room_settings")) {
            for (auto& [k, v] : body.at("settings").items()) {
                doc["settings"][k] = v;
            }
        } else if (path == QLatin1String("/update_room_member_display_name")) {
            doc["members"][own]["displayName"] = body.at("displayName");
        } else if (path == QLatin1String("/update_room_state")) {
            // As the backend: a write not newer than the sender's newest stored one is refused.
            if (const Value* sequence = value::find(body, "sequence")) {
                // Sequences are kept per sender in the room document itself. With 5 stored for
                // this user, 4 and 5 are refused and 6 is taken; a first write finds null here and
                // passes.
                const Value stored = doc.value("stateSequences", Value::object()).value(own, Value());
                if (stored.is_number_integer() && sequence->get<std::int64_t>() <= stored.get<std::int64_t>()) {
                    ++staleWrites;
                    return HttpResponse{409,
                        QByteArray::fromStdString(Value::object({{"error", "A newer write of this member is already stored"},
                                                                    {"storedSequence", stored}})
                                                      .dump()),
                        QStringLiteral("application/json")};
                }
                doc["stateSequences"][own] = *sequence;
            }
            for (auto& [k, v] : body.at("updates").items()) {
                doc["state"][k] = v;
            }
        }
        // Reached once the branch has made all its changes, so a new sequence and its state go out
        // in one store. A path no branch knows also ends here and is answered 200.
        write(roomId);
        return ok();
    }

    FakeCloudDocuments& _documents;
    QString _ownUid;
    std::map<QString, Value> _rooms;
    // Raised before use, so the first created room is room1; a room a test added under that id
    // would be replaced.
    int _created = 0;
};

} // namespace lumro::test
