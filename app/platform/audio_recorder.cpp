/*
 * Carries a recording's chunks, error and end as one event type over a single broadcast, which
 * keeps them in the order they were pushed. The push methods share a flag that closes the stream
 * at the first error or end. A replaceable function, kept apart from the stream, makes the
 * recorders.
 */
#include "app/platform/audio_recorder.h"

namespace lumro {

PushedChunkStream::PushedChunkStream() : _events(std::make_shared<Broadcast<Event>>()) {}

Subscription PushedChunkStream::listen(ChunkListener onChunk, ErrorListener onError, DoneListener onDone)
{
    // The handler owns the three listeners and does not capture the stream object; an empty
    // listener just skips its kind of event.
    return _events->subscribe([onChunk = std::move(onChunk), onError = std::move(onError),
                                  onDone = std::move(onDone)](const Event& e) {
        switch (e.kind) {
        case Event::Kind::chunk:
            if (onChunk) {
                onChunk(e.bytes);
            }
            break;
        case Event::Kind::error:
            if (onError) {
                onError(e.error);
            }
            break;
        case Event::Kind::done:
            if (onDone) {
                onDone();
            }
            break;
        }
    });
}

void PushedChunkStream::pushChunk(QByteArray chunk)
{
    if (!_finished) {
        _events->send(Event{Event::Kind::chunk, std::move(chunk), {}});
    }
}

void PushedChunkStream::pushError(QString message)
{
    if (!_finished) {
        // Set before sending, so a pushDone() after an error is dropped and listeners get one
        // ending, not two.
        _finished = true;
        _events->send(Event{Event::Kind::error, {}, std::move(message)});
    }
}

void PushedChunkStream::pushDone()
{
    if (!_finished) {
        _finished = true;
        _events->send(Event{Event::Kind::done, {}, {}});
    }
}

namespace {
audio::RecorderFactory& installedRecorderFactory()
{
    // Built on first use, so it exists even when a factory is installed during another static's
    // initialization.
    static audio::RecorderFactory factory;
    return factory;
}
} // namespace

void audio::installRecorderFactory(RecorderFactory factory)
{
    installedRecorderFactory() = std::move(factory);
}

std::unique_ptr<AudioRecorder> audio::makeRecorder()
{
    const RecorderFactory& factory = installedRecorderFactory();
    // Null while no factory is installed, so callers must check the result.
    return factory ? factory() : nullptr;
}

} // namespace lumro
