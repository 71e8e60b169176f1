// Records the preferred input device as 16 kHz mono 16-bit PCM and sends every chunk the
// recorder delivers to the engine as one {"audioChunk": <base64>} message.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/audio_recorder.h"
#include "app/platform/logging.h"
#include "app/platform/observable.h"
#include "app/services/foreground_task_service.h"

namespace lumro {

class MobileMicCapture {
public:
    using RecorderFactory = std::function<std::shared_ptr<AudioRecorder>()>;

    // makeRecorder is called once, at the first start; the recorder is reused afterwards.
    MobileMicCapture(RecorderFactory makeRecorder, TaskMessageSender& sender);
    ~MobileMicCapture();
    MobileMicCapture(const MobileMicCapture&) = delete;
    MobileMicCapture& operator=(const MobileMicCapture&) = delete;

    // Opens the stream; at once when capture is already on (or starting). A failure is
    // logged, turns capturing off and reaches the caller.
    Task<> start();
    // Closes the stream when capture is on; a start still pending opens nothing that stays.
    Task<> stop();
    // stop, then start, when capture is on; nothing otherwise.
    Task<> restart();
    // The program's end: the stream closes without waiting and nothing of this runs any more.
    void dispose();

    // True from the start of start() until stop(), a failed start, or the stream's error or
    // end: listeners learn when capture ends by itself.
    [[nodiscard]] Observable<bool>& capturing() { return _capturing; }
    [[nodiscard]] bool isCapturing() const { return _capturing.value(); }
    // Chunks received since the last start.
    [[nodiscard]] int chunkCount() const { return _chunkCount; }

private:
    Task<> openStream(quint64 session);
    Task<> closeStream();
    Task<std::optional<QString>> preferredDeviceId(std::shared_ptr<AudioRecorder> recorder);
    void onChunk(quint64 session, const QByteArray& chunk);
    void onStreamFinished(quint64 session);

    Logger _logger{QStringLiteral("MobileMicCapture")};
    RecorderFactory _makeRecorder;
    TaskMessageSender& _sender;
    std::shared_ptr<AudioRecorder> _recorder;
    std::shared_ptr<AudioChunkStream> _stream;
    Subscription _chunkSubscription;
    Observable<bool> _capturing{false};
    int _chunkCount = 0;
    bool _noDeviceLogged = false; // since the last capture that started
    // Bumped by every start and stop: work of an earlier session leaves the current one alone.
    quint64 _session = 0;
    // Recorder calls run one at a time, so a stop waits for the start before it.
    SerialChain _recorderCalls;
    AliveToken _alive;
};

} // namespace lumro
