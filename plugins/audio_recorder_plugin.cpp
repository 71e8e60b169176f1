// Audio recording over Qt Multimedia: the input devices, and one 16-bit PCM stream at a
// time from a chosen device (or the default), sent as chunk events in order.
#include "plugins/audio_recorder_plugin.h"

#include <memory>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QMediaDevices>
#include <QPointer>
#include <QTimer>

#include "common/event_channel.h"
#include "common/plugin_channels.h"
#include "engine/engine_client.h"

namespace lumro::plugins {
namespace {

using Result = std::shared_ptr<channels::MethodResult>;

// Qt's PulseAudio source signals new data only every 125 ms; reading on this period as well
// hands the detector each window about 0.1 s sooner.
constexpr int kReadPeriodMs = 32;

class AudioRecorderPlugin {
public:
    explicit AudioRecorderPlugin(engine::PluginRegistrar registrar)
        : _registrar(std::move(registrar)), _channel(_registrar.messenger(), plugin_channels::kAudioRecorder),
          _chunks(_registrar.messenger(), plugin_channels::kAudioRecorderChunks)
    {
        _chunks.setStreamHandler({[this](const Value&,
                                      std::shared_ptr<channels::EventSink> sink) -> std::optional<channels::StreamError> {
                                      _sink = std::move(sink);
                                      return std::nullopt;
                                  },
            [this](const Value&) { _sink.reset(); }});
        _channel.setMethodCallHandler([this](const codec::MethodCall& call, Result result) {
            handle(call, std::move(result));
        });
    }

    ~AudioRecorderPlugin() { stopRecording(false); }

private:
    void handle(const codec::MethodCall& call, Result result)
    {
        if (call.method == "listInputDevices") {
            Value list = Value::array();
            for (const QAudioDevice& d : QMediaDevices::audioInputs()) {
                list.push_back(Value::object({{"id", d.id().toStdString()}, {"label", d.description().toStdString()}}));
            }
            result->success(list);
        } else if (call.method == "start") {
            start(call.arguments, *result);
        } else if (call.method == "stop") {
            stopRecording(true);
            result->success();
        } else {
            result->notImplemented();
        }
    }

    void start(const Value& args, channels::MethodResult& result)
    {
        if (!args.is_object()) {
            result.error("bad_args", "start needs its configuration");
            return;
        }
        const auto streamId = value::asWhole(args.value("streamId", Value()));
        const auto rate = value::asWhole(args.value("sampleRate", Value(16000)));
        const auto channelCount = value::asWhole(args.value("numChannels", Value(1)));
        const auto encoding = value::asString(args.value("encoding", Value("pcm16bits")));
        if (!streamId || !rate || !channelCount || *rate <= 0 || *rate > 384000 || *channelCount < 1 || *channelCount > 8
            || encoding != "pcm16bits") {
            result.error("bad_args", "unsupported recording configuration");
            return;
        }
        QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (const auto wanted = value::asString(args.value("deviceId", Value())); wanted && !wanted->empty()) {
            for (const QAudioDevice& d : QMediaDevices::audioInputs()) {
                if (d.id().toStdString() == *wanted) {
                    device = d;
                    break;
                }
            }
        }
        if (device.isNull()) {
            result.error("no_device", "no audio input device");
            return;
        }
        QAudioFormat format;
        format.setSampleRate(static_cast<int>(*rate));
        format.setChannelCount(static_cast<int>(*channelCount));
        format.setSampleFormat(QAudioFormat::Int16);
        if (!device.isFormatSupported(format)) {
            result.error("unsupported_format", device.description().toStdString() + " cannot record this format");
            return;
        }
        stopRecording(true);
        _streamId = *streamId;
        _source = std::make_unique<QAudioSource>(device, format);
        QIODevice* io = _source->start();
        if (!io) {
            _source.reset();
            result.error("start_failed", "cannot open " + device.description().toStdString());
            return;
        }
        const std::int64_t id = _streamId;
        const auto forward = [this, io, id] {
            const QByteArray bytes = io->readAll();
            if (!bytes.isEmpty() && _sink) {
                _sink->success(Value::object({{"streamId", id},
                    {"chunk",
                        codec::bytesValue(codec::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                            static_cast<std::size_t>(bytes.size())))}}));
            }
        };
        QObject::connect(io, &QIODevice::readyRead, io, forward);
        _poll = std::make_unique<QTimer>();
        QObject::connect(_poll.get(), &QTimer::timeout, io, forward);
        _poll->start(kReadPeriodMs);
        QObject::connect(_source.get(), &QAudioSource::stateChanged, _source.get(), [this](QAudio::State state) {
            if (state == QAudio::StoppedState && _source && _source->error() != QAudio::NoError) {
                if (_sink) {
                    _sink->error("recorder_error",
                        "recording stopped with error " + std::to_string(static_cast<int>(_source->error())));
                }
                // The stream has failed: release the device without a second end event.
                _poll.reset();
                auto failed = std::move(_source);
                failed->disconnect();
                failed.release()->deleteLater();
            }
        });
        result.success();
    }

    void stopRecording(bool announce)
    {
        _poll.reset();
        if (!_source) {
            return;
        }
        auto source = std::move(_source);
        source->disconnect();
        source->stop();
        if (announce && _sink) {
            _sink->success(Value::object({{"streamId", _streamId}, {"done", true}}));
        }
    }

    engine::PluginRegistrar _registrar;
    channels::MethodChannel _channel;
    channels::EventChannel _chunks;
    std::shared_ptr<channels::EventSink> _sink;
    std::unique_ptr<QAudioSource> _source;
    std::unique_ptr<QTimer> _poll; // reads the source between its own signals
    std::int64_t _streamId = 0;
};

} // namespace
} // namespace lumro::plugins

void AudioRecorderPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::engine::PluginRegistrar r(registrar);
    r.addPlugin(std::make_unique<lumro::plugins::AudioRecorderPlugin>(r));
}
