// Stores the context-change journal in the cloud: "users/<userDocId>/sessions/<id>" with
// {"timestamp": server time of the last write, "cues": [event maps in journal order]}.
//
// Writes run one after another on one serial chain, in request order; each reads the journal
// as it is when the write starts, so a write also carries events appended after it was asked
// for. The first write adds a document, later ones update it, so the document exists before
// anything updates it. A failed write (no user, a failed lookup, a refused write) leaves the
// events for the next one and does not stop the chain.
//
// A session document holds one run of the journal, never all of it: when the cues would pass
// maxSessionBytes (their JSON size, which bounds both the stored size and the size of one
// request) the next write starts a new document with the events not stored yet. Each event
// lands in exactly one document. A sign-in as another user starts a new document under that
// user with the events not stored yet; the earlier user's documents stay as they were.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/context_change_event.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/logging.h"

namespace lumro {

class CloudDocuments;

class CueJournalService {
public:
    // The user document id of the signed-in user; none when nobody is signed in.
    using UserDocIdSource = std::function<Task<std::optional<QString>>()>;

    // Well below the backend's document limit (1 MiB) and its request limit (1 MiB), which
    // the typed wire form of the cues reaches at about twice their JSON size.
    static constexpr std::size_t kDefaultMaxSessionBytes = 256 * 1024;

    struct Options {
        CloudDocuments* documents = nullptr; // default: cloud::documents(), looked up per write
        UserDocIdSource userDocId;           // default: ensureUserDocumentAndGetDocId
        std::size_t maxSessionBytes = kDefaultMaxSessionBytes;
    };

    CueJournalService();
    explicit CueJournalService(Options options);
    ~CueJournalService();
    CueJournalService(const CueJournalService&) = delete;
    CueJournalService& operator=(const CueJournalService&) = delete;

    using Journal = std::shared_ptr<const std::vector<ContextChangeEvent>>;

    // Queues a write of the journal (this run's events; the list only grows) and completes
    // when it and every earlier write have ended. Never fails.
    [[nodiscard]] Task<> saveSessionContextChanges(Journal events);

    // The next write starts a new session document.
    void dispose();

    // The session document being written; none before the first successful write.
    [[nodiscard]] const std::optional<QString>& sessionId() const { return _sessionId; }

    [[nodiscard]] static QString sessionsPath(const QString& userDocId);

private:
    Task<> _saveSessionContextChangesInternal(Journal events);
    Task<bool> _writeSegment(CloudDocuments& documents, QString userDocId, const std::vector<ContextChangeEvent>& events,
        std::size_t end);
    void _measure(const std::vector<ContextChangeEvent>& events);
    // The estimated size of a document holding events [from, to).
    [[nodiscard]] std::size_t _segmentBytes(std::size_t from, std::size_t to) const;

    Options _options;
    SerialChain _saveChain;
    std::optional<QString> _sessionId;
    std::optional<QString> _sessionUserDocId;
    std::size_t _sessionFirst = 0;        // the first event of the current document
    std::size_t _stored = 0;              // the events before this are stored in some document
    std::vector<std::size_t> _eventBytes; // JSON size of each event's map, by position
    Logger _logger{QStringLiteral("CueJournalService")};
    AliveToken _alive;
};

} // namespace lumro
