// The app-side clients of the native plugins, over channels. Each client, and every player
// or stream it hands out, keeps the messenger it was given (a handle of the app's messenger,
// which goes nowhere once the engine has ended).
#pragma once

#include <map>
#include <memory>

#include "app/platform/audio_player.h"
#include "app/platform/audio_recorder.h"
#include "app/platform/host_messenger.h"
#include "app/platform/url_launcher.h"
#include "app/platform/zstd.h"

namespace lumro {

// Creates players served by the audio playback plugin; listens to the state events once
// and hands each to its player.
class ChannelAudioPlayerFactory final : public AudioPlayerFactory {
public:
    explicit ChannelAudioPlayerFactory(std::shared_ptr<channels::BinaryMessenger> messenger);
    ~ChannelAudioPlayerFactory() override;
    [[nodiscard]] std::shared_ptr<AudioPlayer> create(QString playerId) override;

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
};

class ChannelAudioRecorder final : public AudioRecorder {
public:
    explicit ChannelAudioRecorder(std::shared_ptr<channels::BinaryMessenger> messenger);
    ~ChannelAudioRecorder() override;
    [[nodiscard]] Task<std::vector<InputDevice>> listInputDevices() override;
    [[nodiscard]] Task<std::shared_ptr<AudioChunkStream>> startStream(RecordConfig config) override;
    Task<> stop() override;

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
};

class ChannelZstdClient final : public ZstdClient {
public:
    explicit ChannelZstdClient(std::shared_ptr<channels::BinaryMessenger> messenger) : _messenger(std::move(messenger)) {}
    Task<std::optional<qint64>> getDecompressedSize(QByteArray compressed) override;
    Task<QByteArray> decompress(QByteArray compressed) override;

private:
    std::shared_ptr<channels::BinaryMessenger> _messenger;
};

class ChannelUrlLauncher final : public UrlLauncher {
public:
    explicit ChannelUrlLauncher(std::shared_ptr<channels::BinaryMessenger> messenger) : _messenger(std::move(messenger)) {}
    Task<bool> canLaunch(QString url) override;
    Task<bool> launch(QString url) override;

private:
    std::shared_ptr<channels::BinaryMessenger> _messenger;
};

// Byte arrays between Qt and the codec.
[[nodiscard]] Value bytesValue(const QByteArray& bytes);
[[nodiscard]] QByteArray toQByteArray(const Value& v); // empty unless v is a byte array

} // namespace lumro
