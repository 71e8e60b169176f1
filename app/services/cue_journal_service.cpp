/*
 * Turns save requests into cloud writes, one at a time on the serial chain. A turn looks up the
 * user, measures the events not measured yet, and writes segments until the journal's length at
 * that moment is reached. _stored moves forward only after a successful write, so a failed one is
 * taken up again by the next request. Because the service may be destroyed during an await, the
 * alive token is checked before members are used again.
 */
#include "app/services/cue_journal_service.h"

#include "app/platform/cloud.h"
#include "app/services/user_document_service.h"

namespace lumro {
namespace {

// {"timestamp": ..., "cues": []} and a little more, beside the cues themselves.
constexpr std::size_t kDocumentOverhead = 64;

} // namespace

CueJournalService::CueJournalService() : CueJournalService(Options{}) {}

CueJournalService::CueJournalService(Options options) : _options(std::move(options))
{
    if (!_options.userDocId) {
        _options.userDocId = [] { return ensureUserDocumentAndGetDocId(); };
    }
}

CueJournalService::~CueJournalService()
{
    *_alive = false;
}

QString CueJournalService::sessionsPath(const QString& userDocId)
{
    return QStringLiteral("users/") + userDocId + QStringLiteral("/sessions");
}

Task<> CueJournalService::saveSessionContextChanges(Journal events)
{
    // The turn may come after this object is gone, so the lambda holds its own copy of the token
    // and tests it before using this.
    auto alive = _alive;
    return _saveChain.run([this, alive, events]() -> Task<> {
        if (*alive) {
            co_await _saveSessionContextChangesInternal(events);
        }
    });
}

// _stored is kept, so the new document begins with the first event not stored yet.
void CueJournalService::dispose()
{
    _sessionId.reset();
    _sessionUserDocId.reset();
}

// Sizes are added only at the end, so each event is serialised for measuring once, however often
// the journal is saved.
void CueJournalService::_measure(const std::vector<ContextChangeEvent>& events)
{
    while (_eventBytes.size() < events.size()) {
        _eventBytes.push_back(events[_eventBytes.size()].toMap().dump().size() + 1); // with its comma
    }
}

std::size_t CueJournalService::_segmentBytes(std::size_t from, std::size_t to) const
{
    std::size_t bytes = kDocumentOverhead;
    for (std::size_t i = from; i < to; ++i) {
        bytes += _eventBytes[i];
    }
    return bytes;
}

Task<> CueJournalService::_saveSessionContextChangesInternal(Journal journal)
{
    auto alive = _alive;
    std::optional<QString> userDocId;
    try {
        userDocId = co_await _options.userDocId();
    } catch (...) {
        if (*alive) {
            _logger.warning(QStringLiteral("Error saving session context changes: ")
                + describeException(std::current_exception()));
        }
        co_return;
    }
    if (!*alive) {
        co_return;
    }
    if (!userDocId) {
        _logger.severe(QStringLiteral("No current user for session"));
        co_return;
    }
    const std::vector<ContextChangeEvent>& events = *journal;
    // Taken once: events appended while a write is awaited wait for the next request.
    const std::size_t n = events.size();
    if (n < _eventBytes.size()) { // not the journal written so far: start afresh
        _eventBytes.clear();
        _stored = 0;
        _sessionId.reset();
    }
    if (_sessionUserDocId != userDocId) {
        _sessionUserDocId = userDocId;
        _sessionId.reset();
    }
    _measure(events);
    CloudDocuments& documents = _options.documents ? *_options.documents : cloud::documents();
    while (_stored < n) {
        // Measured from the document's first event, because an update sends all its cues again.
        // With a limit of 1000 and events of 300 bytes, three need 64 + 900 = 964 and fit; a
        // fourth makes 1264, so it opens a new document.
        if (_sessionId && _segmentBytes(_sessionFirst, n) > _options.maxSessionBytes) {
            _logger.info(QStringLiteral("Session document full, starting a new one after ") + *_sessionId);
            _sessionId.reset();
        }
        std::size_t end = n;
        if (!_sessionId) {
            _sessionFirst = _stored;
            end = _sessionFirst + 1; // at least one event, however large
            std::size_t bytes = _segmentBytes(_sessionFirst, end);
            // Takes as many events as fit. If some remain, the next pass finds the document too
            // large for all of them and opens another.
            while (end < n && bytes + _eventBytes[end] <= _options.maxSessionBytes) {
                bytes += _eventBytes[end];
                ++end;
            }
        }
        const bool written = co_await _writeSegment(documents, *userDocId, events, end);
        if (!*alive || !written) {
            co_return;
        }
        _stored = end;
    }
}

// Sends the whole range from _sessionFirst to end, not just the new events. The events reference
// stays valid across the awaits because the caller's frame holds the journal.
Task<bool> CueJournalService::_writeSegment(CloudDocuments& documents, QString userDocId,
    const std::vector<ContextChangeEvent>& events, std::size_t end)
{
    auto alive = _alive;
    Value cues = Value::array();
    for (std::size_t i = _sessionFirst; i < end; ++i) {
        cues.push_back(events[i].toMap());
    }
    Value data = Value::object();
    data["timestamp"] = cloud::serverTimestamp();
    data["cues"] = std::move(cues);
    // Remembered before the await, so that the failure path can tell whether the session changed
    // while the write was under way.
    const std::optional<QString> updating = _sessionId;
    const QString collection = sessionsPath(userDocId);
    try {
        if (updating) {
            const QString path = collection + u'/' + *updating;
            co_await documents.updateDocument(path, std::move(data));
        } else {
            const QString id = co_await documents.addDocument(collection, std::move(data));
            if (*alive) {
                _sessionId = id;
                _logger.info(QStringLiteral("Created new session ID: ") + id);
            }
        }
        co_return true;
    } catch (const ServiceException& e) {
        if (*alive) {
            _logger.warning(QStringLiteral("Error saving session context changes: ") + QString::fromUtf8(e.what()));
            if (updating && e.code() == "not-found" && _sessionId == updating) {
                _sessionId.reset(); // the document is gone: the next write adds a new one
            }
        }
    } catch (...) {
        if (*alive) {
            _logger.warning(QStringLiteral("Error saving session context changes: ")
                + describeException(std::current_exception()));
        }
    }
    co_return false;
}

} // namespace lumro
