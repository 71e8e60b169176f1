// An in-memory recording plugin: a device list, the configurations it was started with,
// and a stream the test feeds with chunks, an error or the end.
#pragma once

#include <memory>
#include <vector>

#include "app/platform/audio_recorder.h"
#include "tests/support/call_gate.h"

namespace lumro::test {

class FakeAudioRecorder final : public AudioRecorder {
public:
    std::vector<InputDevice> devices;
    // Method names: listInputDevices, startStream, stop.
    CallGate gate;
    std::vector<RecordConfig> starts;
    int stopCount = 0;

    [[nodiscard]] bool isRecording() const { return _stream && !_stream->isFinished(); }
    // The stream of the last start (null before any).
    [[nodiscard]] std::shared_ptr<PushedChunkStream> stream() const { return _stream; }

    void pushChunk(QByteArray chunk)
    {
        if (_stream) {
            _stream->pushChunk(std::move(chunk));
        }
    }
    void pushError(QString message)
    {
        if (_stream) {
            _stream->pushError(std::move(message));
        }
    }
    void finish()
    {
        if (_stream) {
            _stream->pushDone();
        }
    }

    Task<std::vector<InputDevice>> listInputDevices() override
    {
        co_await gate.pass(QStringLiteral("listInputDevices"));
        // A copy: QCoro's converting return_value would move the member out.
        co_return std::vector<InputDevice>(devices);
    }
    Task<std::shared_ptr<AudioChunkStream>> startStream(RecordConfig config) override
    {
        co_await gate.pass(QStringLiteral("startStream"));
        if (_stream) {
            _stream->pushDone();
        }
        starts.push_back(config);
        _stream = std::make_shared<PushedChunkStream>();
        // A copy: QCoro's converting return_value moves from an lvalue it is given.
        co_return std::shared_ptr<AudioChunkStream>(_stream);
    }
    Task<> stop() override
    {
        co_await gate.pass(QStringLiteral("stop"));
        ++stopCount;
        if (_stream) {
            _stream->pushDone();
        }
    }

private:
    std::shared_ptr<PushedChunkStream> _stream;
};

} // namespace lumro::test
