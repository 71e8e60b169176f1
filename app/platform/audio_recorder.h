// App-side client of the audio recording plugin: the input devices and a PCM stream.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include "app/platform/async.h"
#include "app/platform/broadcast.h"
#include "app/platform/subscription.h"

namespace lumro {

struct InputDevice {
    QString id;
    QString label;
    friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// The stream the recorder delivers. The desktop honours encoding, rate, channels and the
// device; the gain, echo and noise switches are kept for other platforms.
struct RecordConfig {
    enum class Encoding { pcm16bits };
    Encoding encoding = Encoding::pcm16bits; // signed 16-bit little-endian samples
    int sampleRate = 16000;
    int numChannels = 1;
    int bitRate = 128000;
    bool autoGain = false;
    bool echoCancel = true;
    bool noiseSuppress = false;
    std::optional<QString> deviceId;    // none: the system's default input
    std::optional<QString> deviceLabel; // the chosen device's label, beside its id
};

// A running recording. Chunks arrive in order, asynchronously; after an error or the end
// nothing more arrives.
class AudioChunkStream {
public:
    using ChunkListener = std::function<void(const QByteArray&)>;
    using ErrorListener = std::function<void(const QString&)>;
    using DoneListener = std::function<void()>;

    virtual ~AudioChunkStream() = default;
    [[nodiscard]] virtual Subscription listen(ChunkListener onChunk, ErrorListener onError, DoneListener onDone) = 0;
};

// A stream fed from the producing side: chunks, then at most one error or end.
class PushedChunkStream final : public AudioChunkStream {
public:
    PushedChunkStream();
    [[nodiscard]] Subscription listen(ChunkListener onChunk, ErrorListener onError, DoneListener onDone) override;

    // Ignored once the stream ended or failed.
    void pushChunk(QByteArray chunk);
    void pushError(QString message);
    void pushDone();
    [[nodiscard]] bool isFinished() const { return _finished; }

private:
    struct Event {
        enum class Kind { chunk, error, done };
        Kind kind;
        QByteArray bytes;
        QString error;
    };
    std::shared_ptr<Broadcast<Event>> _events;
    bool _finished = false;
};

class AudioRecorder {
public:
    virtual ~AudioRecorder() = default;
    // The input devices in the plugin's order. Fails (Exception) when they cannot be listed.
    [[nodiscard]] virtual Task<std::vector<InputDevice>> listInputDevices() = 0;
    // Starts recording; fails (Exception) when the device cannot be opened in that format.
    // A recording already running is stopped first.
    [[nodiscard]] virtual Task<std::shared_ptr<AudioChunkStream>> startStream(RecordConfig config) = 0;
    // Stops the running recording (its stream ends); nothing when none runs.
    virtual Task<> stop() = 0;
};

} // namespace lumro
