/*
 * Chooses which view the strip shows and feeds its two lists. Decoded records heard outside a room
 * are appended to the solo lines, while a change of the room's transcripts, its members or the
 * processing flag builds the room lines afresh. The content is not stored but worked out at each
 * read from four observed flags, each of which announces contentChanged.
 */
#include "app/widgets/speech_recognition_widget.h"

#include "app/app_state.h"
#include "app/platform/cloud.h"
#include "app/services/room_service.h"

namespace lumro {

// The order of the checks is the precedence: a room hides a load failure, and a failure wins even
// when asrReady is also true.
TranscriptContent chooseTranscriptContent(bool inRoom, bool asrFailed, bool microphoneUnavailable, bool asrReady)
{
    if (inRoom) {
        return TranscriptContent::room;
    }
    if (asrFailed) {
        return TranscriptContent::failed;
    }
    if (microphoneUnavailable) {
        return TranscriptContent::noMicrophone;
    }
    return asrReady ? TranscriptContent::lines : TranscriptContent::preparing;
}

void TranscriptLinesModel::append(const QString& text)
{
    appendRow(text);
    // Seven rows give a count of 1, which drops the oldest. With four rows the count is -2, so
    // eraseRows() has to take zero or less as nothing to erase.
    eraseRows(0, rowCount() - kMaxLines);
}

void RoomTranscriptLinesModel::reset(std::vector<RoomLine> lines)
{
    // A model reset makes views rebuild their delegates, so equal lines are left alone.
    if (lines != rows()) {
        resetRows(std::move(lines));
    }
}

namespace {

QColor memberColor(const RoomService& rooms, const QString& userId)
{
    // The mask keeps the low 32 bits, the size of a QRgb, and fromRgba() keeps their alpha, which
    // the plain QColor(QRgb) constructor would ignore.
    return QColor::fromRgba(static_cast<QRgb>(rooms.getMemberColorValue(userId) & 0xFFFFFFFF));
}

} // namespace

std::vector<RoomLine> buildRoomLines(const RoomService& rooms, bool processing, const QString* userId)
{
    std::vector<RoomLine> out;
    const RoomMembers& members = rooms.membersNotifier.value();
    for (const RoomTranscript& t : rooms.transcriptsNotifier.value()) {
        // Null when the speaker is not among the members; the name carried by the transcript then
        // stands in.
        const RoomMember* member = members.find(t.userId);
        out.push_back({member ? member->displayName : t.displayName, memberColor(rooms, t.userId), t.transcript, false});
    }
    // Without a signed-in user there is no decoding line. It is added last, below the transcripts.
    if (processing && userId) {
        const RoomMember* me = members.find(*userId);
        out.push_back({me ? me->displayName : QStringLiteral("You"), memberColor(rooms, *userId), {}, true});
    }
    return out;
}

SpeechRecognitionModel::SpeechRecognitionModel(QObject* parent)
    : SpeechRecognitionModel(AppState::instance(), RoomService::instance(), nullptr, parent)
{
}

SpeechRecognitionModel::SpeechRecognitionModel(AppState& state, RoomService& rooms, CloudAuth* auth, QObject* parent)
    : QObject(parent), _state(state), _rooms(rooms), _auth(auth),
      _ready(state.asrReadyNotifier, this, &SpeechRecognitionModel::contentChanged),
      _failed(state.asrFailedNotifier, this, &SpeechRecognitionModel::contentChanged),
      _noMicrophone(state.microphoneUnavailableNotifier, this, &SpeechRecognitionModel::contentChanged),
      _inRoom(rooms.isInRoomNotifier, this, &SpeechRecognitionModel::contentChanged),
      _processing(state.asrProcessingNotifier, this, &SpeechRecognitionModel::_onProcessing),
      _progress(state.asrProgressNotifier, this, &SpeechRecognitionModel::progressChanged)
{
    // Records that arrive in a room are not kept: the room view shows the room's own lines.
    _decoded = state.decoded.subscribe([this](const DecodedTranscript& record) {
        if (!record.transcript.isEmpty() && !_rooms.isInRoomNotifier.value()) {
            _lines.append(record.transcript);
        }
    });
    _transcripts = rooms.transcriptsNotifier.listen([this](const auto&) { _rebuildRoomLines(); });
    _members = rooms.membersNotifier.listen([this](const auto&) { _rebuildRoomLines(); });
    _rebuildRoomLines();
}

SpeechRecognitionModel::~SpeechRecognitionModel() = default;

SpeechRecognitionModel::Content SpeechRecognitionModel::content() const
{
    switch (chooseTranscriptContent(_inRoom.value(), _failed.value(), _noMicrophone.value(), _ready.value())) {
    case TranscriptContent::room:
        return Content::Room;
    case TranscriptContent::failed:
        return Content::Failed;
    case TranscriptContent::noMicrophone:
        return Content::NoMicrophone;
    case TranscriptContent::lines:
        return Content::Lines;
    case TranscriptContent::preparing:
        return Content::Preparing;
    }
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // about an unhandled new case.
    return Content::Preparing;
}

void SpeechRecognitionModel::_onProcessing()
{
    // Rebuilt before the signal, so its receivers already find the decoding line added or removed.
    _rebuildRoomLines();
    Q_EMIT processingChanged();
}

void SpeechRecognitionModel::_rebuildRoomLines()
{
    // Client and user are read at each rebuild, not kept from construction. The uid pointer leads
    // into the local user, which lives until the lines are built.
    const CloudAuth& auth = _auth ? *_auth : cloud::auth();
    const std::optional<CloudUser> user = auth.currentUser();
    _roomLines.reset(buildRoomLines(_rooms, _state.asrProcessingNotifier.value(), user ? &user->uid : nullptr));
}

} // namespace lumro
