// Audio recording over Qt Multimedia: the input devices, and one 16-bit PCM stream at a
// time from a chosen device (or the default), sent as chunk events in order. Each stream's
// QAudioSource is made, started, read and stopped on a thread of its own: a device that does
// not answer the start (Qt's PulseAudio backend then waits without end) holds that thread,
// never the GUI thread, and the start fails after kStartLimitMs as a refused one does.
#include "plugins/audio_recorder_plugin.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QMediaDevices>
#include <QThread>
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
constexpr int kStartLimitMs = 5000;
constexpr int kStopLimitMs = 2000; // for a capture thread to end when the plugin goes

// Starts and stops of sources under way on capture threads, in the whole process.
std::atomic<int> gCallsUnderWay{0};

// At exit, a start or stop still waiting in the sound system would make its teardown abort
// (it frees the lock the call waits on): the process then ends before that teardown, with
// its status.
void endBeforeTheSoundSystemWhileACallWaits(int status, void*)
{
    if (gCallsUnderWay.load() > 0) {
        std::fputs("AudioRecorderPlugin: a recording device never answered; ending without closing the sound system\n",
            stderr);
        std::fflush(nullptr);
        std::_Exit(status);
    }
}

// Called when a start has answered or been given up: Qt Multimedia makes its sound system in
// the first start, and its teardown is to run after this guard.
void guardTheExit()
{
    static std::once_flag once;
    std::call_once(once, [] { ::on_exit(endBeforeTheSoundSystemWhileACallWaits, nullptr); });
}

// A call into the sound system, counted while under way.
template <typename F>
auto counted(F&& call)
{
    struct Count {
        Count() { ++gCallsUnderWay; }
        ~Count() { --gCallsUnderWay; }
        Count(const Count&) = delete;
        Count& operator=(const Count&) = delete;
    } count;
    return call();
}

// Queued calls from the capture threads to the plugin on the GUI thread; a call posted once
// the plugin has closed it is dropped (and those still queued go with the receiver).
class Mailbox {
public:
    explicit Mailbox(QObject* receiver) : _receiver(receiver) {}

    void post(std::function<void()> call)
    {
        const std::lock_guard lock(_mutex);
        if (_receiver) {
            QMetaObject::invokeMethod(_receiver, std::move(call), Qt::QueuedConnection);
        }
    }
    void close()
    {
        const std::lock_guard lock(_mutex);
        _receiver = nullptr;
    }

private:
    std::mutex _mutex;
    QObject* _receiver;
};

// One stream's capture. The source lives on the thread; the rest belongs to the GUI thread.
// The plugin deletes a capture once its thread has finished.
struct Capture {
    std::int64_t streamId = 0;
    std::string deviceName;
    QThread thread;
    QObject context; // moved to the thread: calls queued to it run there
    std::unique_ptr<QAudioSource> source;
    std::unique_ptr<QTimer> poll; // on the thread: reads the source between its own signals
    Result pending;               // the start's answer, until it is given
    bool answered = false;        // the device answered the start
    bool ending = false;          // asked to stop; nothing more from it reaches the app
    QTimer limit;
};

class AudioRecorderPlugin {
public:
    explicit AudioRecorderPlugin(engine::PluginRegistrar registrar)
        : _registrar(std::move(registrar)), _channel(_registrar.messenger(), plugin_channels::kAudioRecorder),
          _chunks(_registrar.messenger(), plugin_channels::kAudioRecorderChunks),
          _mailbox(std::make_shared<Mailbox>(&_receiver))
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

    ~AudioRecorderPlugin()
    {
        stopRecording(false);
        _mailbox->close();
        for (std::unique_ptr<Capture>& capture : _captures) {
            // A capture still in its start is left to itself; the others end at once.
            if (!capture->answered || !capture->thread.wait(QDeadlineTimer(kStopLimitMs))) {
                capture.release(); // NOLINT: its thread still uses it
            }
        }
    }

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
            start(call.arguments, std::move(result));
        } else if (call.method == "stop") {
            stopRecording(true);
            result->success();
        } else {
            result->notImplemented();
        }
    }

    void start(const Value& args, Result result)
    {
        if (!args.is_object()) {
            result->error("bad_args", "start needs its configuration");
            return;
        }
        const auto streamId = value::asWhole(args.value("streamId", Value()));
        const auto rate = value::asWhole(args.value("sampleRate", Value(16000)));
        const auto channelCount = value::asWhole(args.value("numChannels", Value(1)));
        const auto encoding = value::asString(args.value("encoding", Value("pcm16bits")));
        if (!streamId || !rate || !channelCount || *rate <= 0 || *rate > 384000 || *channelCount < 1 || *channelCount > 8
            || encoding != "pcm16bits") {
            result->error("bad_args", "unsupported recording configuration");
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
            result->error("no_device", "no audio input device");
            return;
        }
        QAudioFormat format;
        format.setSampleRate(static_cast<int>(*rate));
        format.setChannelCount(static_cast<int>(*channelCount));
        format.setSampleFormat(QAudioFormat::Int16);
        if (!device.isFormatSupported(format)) {
            result->error("unsupported_format", device.description().toStdString() + " cannot record this format");
            return;
        }
        stopRecording(true);

        auto& capture = *_captures.emplace_back(std::make_unique<Capture>());
        Capture* c = &capture;
        c->streamId = *streamId;
        c->deviceName = device.description().toStdString();
        c->pending = std::move(result);
        c->context.moveToThread(&c->thread);
        QObject::connect(&c->thread, &QThread::finished, &_receiver, [this, c] { release(c); });
        c->limit.setSingleShot(true);
        QObject::connect(&c->limit, &QTimer::timeout, &_receiver, [this, c] {
            answerStart(c, "start_failed",
                c->deviceName + " did not start recording within " + std::to_string(kStartLimitMs / 1000) + " s");
        });
        _current = c;
        c->thread.start();
        c->limit.start(kStartLimitMs);
        QMetaObject::invokeMethod(
            &c->context, [this, c, device, format, mailbox = _mailbox] { openOnThread(c, device, format, mailbox); },
            Qt::QueuedConnection);
    }

    // On the capture thread. The plugin's own members are reached only through the mailbox.
    void openOnThread(Capture* c, const QAudioDevice& device, const QAudioFormat& format,
        const std::shared_ptr<Mailbox>& mailbox)
    {
        c->source = std::make_unique<QAudioSource>(device, format);
        QIODevice* io = counted([c] { return c->source->start(); });
        if (!io) {
            c->source.reset();
            mailbox->post([this, c] {
                c->answered = true;
                answerStart(c, "start_failed", "cannot open " + c->deviceName);
            });
            return;
        }
        const auto forward = [this, c, io, mailbox] {
            const QByteArray bytes = io->readAll();
            if (!bytes.isEmpty()) {
                mailbox->post([this, c, bytes] { sendChunk(c, bytes); });
            }
        };
        QObject::connect(io, &QIODevice::readyRead, io, forward);
        c->poll = std::make_unique<QTimer>();
        QObject::connect(c->poll.get(), &QTimer::timeout, io, forward);
        c->poll->start(kReadPeriodMs);
        QObject::connect(c->source.get(), &QAudioSource::stateChanged, &c->context, [this, c, mailbox](QAudio::State s) {
            if (s == QAudio::StoppedState && c->source && c->source->error() != QAudio::NoError) {
                const int error = static_cast<int>(c->source->error());
                mailbox->post([this, c, error] { fail(c, error); });
            }
        });
        mailbox->post([this, c] {
            c->answered = true;
            answerStart(c, {}, {});
        });
    }

    // The start's answer: success with an empty code. Given once, by the start or the limit.
    void answerStart(Capture* c, const std::string& code, const std::string& message)
    {
        if (!c->pending) {
            return;
        }
        guardTheExit();
        c->limit.stop();
        const Result pending = std::exchange(c->pending, nullptr);
        if (code.empty()) {
            pending->success();
            return;
        }
        pending->error(code, message);
        if (_current == c) {
            _current = nullptr;
        }
        end(c);
    }

    void sendChunk(Capture* c, const QByteArray& bytes)
    {
        if (c == _current && _sink) {
            _sink->success(Value::object({{"streamId", c->streamId},
                {"chunk",
                    codec::bytesValue(codec::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                        static_cast<std::size_t>(bytes.size())))}}));
        }
    }

    // The stream has failed: the device is released without a second end event.
    void fail(Capture* c, int error)
    {
        if (c != _current) {
            return;
        }
        _current = nullptr;
        if (_sink) {
            _sink->error("recorder_error", "recording stopped with error " + std::to_string(error));
        }
        end(c);
    }

    void stopRecording(bool announce)
    {
        Capture* c = std::exchange(_current, nullptr);
        if (!c) {
            return;
        }
        // Stopped before the device answered: the stream starts and ends at once.
        answerStart(c, {}, {});
        end(c);
        if (announce && _sink) {
            _sink->success(Value::object({{"streamId", c->streamId}, {"done", true}}));
        }
    }

    // Stops the source and the thread; queued behind a start that is still waiting.
    static void end(Capture* c)
    {
        if (std::exchange(c->ending, true)) {
            return;
        }
        c->limit.stop();
        QMetaObject::invokeMethod(
            &c->context,
            [c] {
                c->poll.reset();
                if (c->source) {
                    c->source->disconnect();
                    counted([c] {
                        c->source->stop();
                        c->source.reset();
                    });
                }
                c->thread.quit();
            },
            Qt::QueuedConnection);
    }

    void release(Capture* c)
    {
        c->thread.wait();
        _captures.remove_if([c](const std::unique_ptr<Capture>& p) { return p.get() == c; });
    }

    engine::PluginRegistrar _registrar;
    channels::MethodChannel _channel;
    channels::EventChannel _chunks;
    std::shared_ptr<channels::EventSink> _sink;
    QObject _receiver; // of the capture threads' calls and signals
    std::shared_ptr<Mailbox> _mailbox;
    std::list<std::unique_ptr<Capture>> _captures;
    Capture* _current = nullptr; // the stream the app records from
};

} // namespace
} // namespace lumro::plugins

void AudioRecorderPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::engine::PluginRegistrar r(registrar);
    r.addPlugin(std::make_unique<lumro::plugins::AudioRecorderPlugin>(r));
}
