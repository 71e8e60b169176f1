// A scripted download server: one answer per file name of the address, each step of it
// delivered through the event loop; it counts the requests.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <QFileInfo>
#include <QList>
#include <QUrl>

#include "app/platform/event_loop.h"
#include "app/platform/http_download.h"

namespace lumro::test {

struct FakeDownloadAnswer {
    int status = 200;
    qint64 contentLength = -2; // -2: the body's size; -1: not announced
    QList<QByteArray> chunks;
    bool stallAfterChunks = false; // after the chunks, no byte ever comes
};

class FakeHttpDownloadClient final : public HttpDownloadClient {
public:
    std::map<QString, FakeDownloadAnswer> answers; // by the address's file name
    std::map<QString, int> requests;
    std::map<QString, bool> partExistedAtRequest;
    QString watchedFolder; // where partExistedAtRequest looks for "<name>.part"

    std::unique_ptr<HttpDownload> get(const QUrl& url) override
    {
        const QString name = url.fileName();
        ++requests[name];
        if (!watchedFolder.isEmpty()) {
            partExistedAtRequest[name] = QFileInfo::exists(watchedFolder + "/" + name + ".part");
        }
        const auto it = answers.find(name);
        return std::make_unique<Download>(it != answers.end() ? it->second : FakeDownloadAnswer{404, -1, {}, false}, this);
    }

    std::vector<Completer<void>> stalled; // kept so that stalled awaiters stay valid
    ~FakeHttpDownloadClient() override
    {
        for (auto& never : stalled) {
            never.failWith(Exception("server gone"));
        }
    }

private:
    class Download final : public HttpDownload {
    public:
        Download(FakeDownloadAnswer answer, FakeHttpDownloadClient* owner) : _answer(std::move(answer)), _owner(owner) {}
        Task<HttpResponseHead> head() override
        {
            co_await step();
            qint64 total = 0;
            for (const auto& c : _answer.chunks) {
                total += c.size();
            }
            co_return HttpResponseHead{_answer.status, _answer.contentLength == -2 ? total : _answer.contentLength};
        }
        Task<std::optional<QByteArray>> nextChunk() override
        {
            if (_next >= _answer.chunks.size() && _answer.stallAfterChunks) {
                _owner->stalled.emplace_back();
                Completer<void> never = _owner->stalled.back();
                co_await never;
            }
            co_await step();
            if (_next >= _answer.chunks.size()) {
                co_return std::nullopt;
            }
            co_return _answer.chunks[_next++];
        }

    private:
        static Task<> step()
        {
            Completer<void> later;
            postToEventLoop([later]() mutable { later.complete(); });
            co_await later;
        }
        FakeDownloadAnswer _answer;
        FakeHttpDownloadClient* _owner;
        qsizetype _next = 0;
    };
};

} // namespace lumro::test
