#include "app/services/mobile_mic_capture.h"

#include <utility>

#include "app/services/microphone_service.h"

namespace lumro {
namespace {

// One pass in the recorder's order: the first device with the stored id, or with the
// stored label when that is not empty.
std::optional<QString> matchDevice(const std::vector<InputDevice>& devices, const PreferredMicrophone& preferred)
{
    for (const auto& device : devices) {
        if (device.id == preferred.id || (!preferred.label.isEmpty() && device.label == preferred.label)) {
            return device.id;
        }
    }
    return std::nullopt;
}

Task<> nothing()
{
    co_return;
}

} // namespace

MobileMicCapture::MobileMicCapture(RecorderFactory makeRecorder, TaskMessageSender& sender)
    : _makeRecorder(std::move(makeRecorder)), _sender(sender)
{
}

MobileMicCapture::~MobileMicCapture()
{
    _alive.end();
}

Task<> MobileMicCapture::start()
{
    if (_capturing.value()) {
        co_return;
    }
    const quint64 session = ++_session;
    _chunkCount = 0;
    _capturing.set(true); // before the first wait: an overlapping start returns at once
    _logger.info(QStringLiteral("MobileMicCapture.start() called"));
    // A queued call may come to its turn after this object is gone. (A named job: g++ 12 may
    // destroy a non-trivial temporary of a co_await expression twice.)
    std::function<Task<>()> job = [this, session, alive = _alive.guard()] {
        return alive ? openStream(session) : nothing();
    };
    co_await _recorderCalls.run(std::move(job));
}

Task<> MobileMicCapture::openStream(quint64 session)
{
    auto alive = _alive.guard();
    if (session != _session) {
        co_return; // stopped before its turn came
    }
    try {
        if (!_recorder) {
            _recorder = _makeRecorder();
        }
        auto recorder = _recorder;
        std::optional<QString> deviceId = co_await preferredDeviceId(recorder);
        if (!alive || session != _session) {
            co_return;
        }
        RecordConfig config;
        config.deviceId = std::move(deviceId);
        std::shared_ptr<AudioChunkStream> stream = co_await recorder->startStream(config);
        if (!alive || session != _session) {
            co_return; // the stop queued behind this call closes the recorder
        }
        _stream = stream;
        _chunkSubscription = stream->listen([this, session](const QByteArray& chunk) { onChunk(session, chunk); },
            [this, session](const QString& error) {
                _logger.severe(QStringLiteral("Mic capture error: ") + error);
                onStreamFinished(session);
            },
            [this, session] {
                _logger.info(QStringLiteral("Mic stream ended"));
                onStreamFinished(session);
            });
        _logger.info(QStringLiteral("Mobile mic capture started"));
        _noDeviceLogged = false;
    } catch (...) {
        const auto error = std::current_exception();
        if (alive) {
            const QString text = QStringLiteral("Failed to start mic capture: ") + describeException(error);
            // No microphone is a state the screens show: told once, not at every attempt.
            if (!text.contains(QStringLiteral("[no_device]"))) {
                _logger.severe(text);
            } else if (!std::exchange(_noDeviceLogged, true)) {
                _logger.warning(text);
            }
            if (session == _session) {
                _capturing.set(false);
            }
        }
        std::rethrow_exception(error);
    }
}

Task<std::optional<QString>> MobileMicCapture::preferredDeviceId(std::shared_ptr<AudioRecorder> recorder)
{
    auto alive = _alive.guard();
    const std::optional<PreferredMicrophone> preferred = co_await MicrophoneService::get();
    if (!preferred) {
        co_return std::nullopt;
    }
    try {
        const std::vector<InputDevice> devices = co_await recorder->listInputDevices();
        co_return matchDevice(devices, *preferred);
    } catch (...) {
        if (alive) {
            _logger.warning(QStringLiteral("Failed to resolve preferred mic: ")
                + describeException(std::current_exception()));
        }
    }
    co_return std::nullopt;
}

void MobileMicCapture::onChunk(quint64 session, const QByteArray& chunk)
{
    if (session != _session) {
        return;
    }
    if (++_chunkCount == 1) {
        _logger.info(QStringLiteral("MobileMicCapture: first chunk (%1 bytes), sending to task").arg(chunk.size()));
    }
    Value message = Value::object();
    message["audioChunk"] = chunk.toBase64().toStdString();
    _sender.send(std::move(message));
}

void MobileMicCapture::onStreamFinished(quint64 session)
{
    if (session != _session) {
        return;
    }
    // Nothing more arrives on this stream: capture is off and a later start opens a new one.
    ++_session;
    _chunkSubscription.cancel();
    _stream.reset();
    _capturing.set(false);
}

Task<> MobileMicCapture::stop()
{
    if (!_capturing.value()) {
        co_return;
    }
    ++_session;
    _chunkSubscription.cancel();
    _capturing.set(false);
    std::function<Task<>()> job = [this, alive = _alive.guard()] { return alive ? closeStream() : nothing(); };
    co_await _recorderCalls.run(std::move(job));
}

Task<> MobileMicCapture::closeStream()
{
    auto alive = _alive.guard();
    _chunkSubscription.cancel();
    _stream.reset();
    if (auto recorder = _recorder) {
        co_await recorder->stop();
        if (!alive) {
            co_return;
        }
    }
    _logger.info(QStringLiteral("Mobile mic capture stopped"));
}

void MobileMicCapture::dispose()
{
    ++_session;
    _alive.end();
    _chunkSubscription.cancel();
    _stream.reset();
    if (std::shared_ptr<AudioRecorder> recorder = std::exchange(_recorder, nullptr)) {
        startDetached(recorder->stop());
    }
}

Task<> MobileMicCapture::restart()
{
    if (!_capturing.value()) {
        co_return;
    }
    co_await stop();
    co_await start();
}

} // namespace lumro
