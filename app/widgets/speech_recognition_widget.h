// The transcript strip at the top of the stage: what it shows (the room's lines, the load
// failure, the kept lines or the models' preparation) and the lines themselves. QML
// (SpeechRecognitionWidget.qml) only lays them out; every text is shown as plain text.
#pragma once

#include <QColor>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <vector>

#include "app/observable_property.h"
#include "app/platform/subscription.h"
#include "app/row_list_model.h"

namespace lumro {

class AppState;
class CloudAuth;
class RoomService;

// The strip's content, in the order it is chosen: the room's lines, the models' load
// failure, the notice that listening found no microphone, the kept lines, the preparation.
enum class TranscriptContent { room, failed, noMicrophone, lines, preparing };
[[nodiscard]] TranscriptContent chooseTranscriptContent(
    bool inRoom, bool asrFailed, bool microphoneUnavailable, bool asrReady);

// The solo lines heard last, oldest first, at most kMaxLines.
class TranscriptLinesModel : public RowListModel<QString> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The transcript strip hands its lines out")

public:
    static constexpr int kMaxLines = 6;
    enum Role { LineRole = Qt::UserRole + 1 };

    explicit TranscriptLinesModel(QObject* parent = nullptr) : RowListModel({{LineRole, "line", std::identity()}}, parent) {}

    // Appends text and drops the oldest lines while more than kMaxLines remain.
    void append(const QString& text);
    [[nodiscard]] QStringList lines() const { return {rows().begin(), rows().end()}; }
};

// One line of the room view: the speaker and ": " in the speaker's colour, then the text,
// or, for this user's line while speech is decoded, the animated dots.
struct RoomLine {
    QString speaker;
    QColor speakerColor;
    QString text;
    bool decoding = false;
    bool operator==(const RoomLine&) const = default;
};

// The room's last transcripts, oldest first, and this user's decoding line.
class RoomTranscriptLinesModel : public RowListModel<RoomLine> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The transcript strip hands its lines out")

public:
    enum Role { SpeakerRole = Qt::UserRole + 1, SpeakerColorRole, TextRole, DecodingRole };

    explicit RoomTranscriptLinesModel(QObject* parent = nullptr)
        : RowListModel({{SpeakerRole, "speaker", &RoomLine::speaker},
                           {SpeakerColorRole, "speakerColor", &RoomLine::speakerColor}, {TextRole, "text", &RoomLine::text},
                           {DecodingRole, "decoding", &RoomLine::decoding}},
            parent)
    {
    }

    // Rebuilds the list when the lines differ.
    void reset(std::vector<RoomLine> lines);
    [[nodiscard]] const std::vector<RoomLine>& lines() const { return rows(); }
};

// The room view's lines from the room's transcripts and members: each speaker by the
// member's name (else the name the transcript carries) in the member colour, and, while
// this signed-in user's speech is decoded, one more line for them ("You" when they are not
// among the members).
[[nodiscard]] std::vector<RoomLine> buildRoomLines(const RoomService& rooms, bool processing, const QString* userId);

class SpeechRecognitionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Content content READ content NOTIFY contentChanged)
    Q_PROPERTY(bool processing READ processing NOTIFY processingChanged)
    Q_PROPERTY(bool hasProgress READ hasProgress NOTIFY progressChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(TranscriptLinesModel* lines READ lines CONSTANT)
    Q_PROPERTY(RoomTranscriptLinesModel* roomLines READ roomLines CONSTANT)

public:
    enum class Content { Room, Failed, NoMicrophone, Lines, Preparing };
    Q_ENUM(Content)

    // On the process-wide app state, room service and sign-in.
    explicit SpeechRecognitionModel(QObject* parent = nullptr);
    // auth null: the installed cloud client.
    SpeechRecognitionModel(AppState& state, RoomService& rooms, CloudAuth* auth, QObject* parent = nullptr);
    ~SpeechRecognitionModel() override;

    [[nodiscard]] Content content() const;
    [[nodiscard]] bool processing() const { return _processing.value(); }
    [[nodiscard]] bool hasProgress() const { return _progress.value().has_value(); }
    [[nodiscard]] double progress() const { return _progress.value().value_or(0.0); }
    [[nodiscard]] TranscriptLinesModel* lines() { return &_lines; }
    [[nodiscard]] RoomTranscriptLinesModel* roomLines() { return &_roomLines; }

Q_SIGNALS:
    void contentChanged();
    void processingChanged();
    void progressChanged();

private:
    void _onProcessing();
    void _rebuildRoomLines();

    AppState& _state;
    RoomService& _rooms;
    CloudAuth* _auth;
    TranscriptLinesModel _lines;
    RoomTranscriptLinesModel _roomLines;
    ObservableProperty<bool> _ready;
    ObservableProperty<bool> _failed;
    ObservableProperty<bool> _noMicrophone;
    ObservableProperty<bool> _inRoom;
    ObservableProperty<bool> _processing;
    ObservableProperty<std::optional<double>> _progress;
    Subscription _decoded;
    Subscription _transcripts;
    Subscription _members;
};

} // namespace lumro
