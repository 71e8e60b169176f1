// Drives one lumro-room-program process (tests/integration/room_program.cpp): one JSON
// command per line in, one JSON event per line out, kept in arrival order with the lines
// the program prints to its console.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include "common/value.h"
#include "tests/support/wait_until.h"

namespace lumro::test {

// A track of a program playing real audio (--real-audio): a chirp() rising from fromHz by
// hzPerSecond, so the pitch heard tells where in it a program is. The ambience is silent.
struct ProgramTrack {
    const char* file;
    int ms;
    double fromHz;
    double hzPerSecond;
};
inline constexpr ProgramTrack kProgramTracks[] = {
    {"dirge.ogg", 8000, 300, 60},
    {"calm1.ogg", 20000, 1000, 20},
    {"calm2.ogg", 20000, 1000, 20},
    {"clash1.ogg", 20000, 1000, 20},
    {"clash2.ogg", 20000, 1000, 20},
};

// What a program's music channel was heard playing, read from its {"music": call, "ms": t}
// events: a track is heard from the position its play or a later seek gave, on in real time,
// until it pauses, stops, ends or fades to silence (a volume of 0), and again once it resumes
// or its volume rises.
class MusicTimeline {
public:
    struct Heard {
        QString path;
        qint64 positionMs;
    };
    // One play or seek: from when, which track, from where.
    struct Start {
        qint64 ms;
        QString path;
        qint64 fromMs;
        bool seek;
    };

    explicit MusicTimeline(const std::vector<Value>& events)
    {
        for (const Value& e : events) {
            if (e.contains("music") && e.contains("ms")) {
                _calls.push_back({e["ms"].get<qint64>(), QString::fromStdString(e["music"].get<std::string>())});
            }
        }
    }

    // What was heard at ms (wall clock, ms since the epoch); none in silence.
    [[nodiscard]] std::optional<Heard> at(qint64 ms) const
    {
        std::optional<Heard> heard;
        _replay(ms, [&](const State& s) {
            heard = s.audible() ? std::optional<Heard>(Heard{s.path, s.positionAt(ms)}) : std::nullopt;
        });
        return heard;
    }
    // Every play and seek after ms, in order.
    [[nodiscard]] std::vector<Start> startsAfter(qint64 ms) const
    {
        std::vector<Start> starts;
        QString track; // the one the last play started
        for (const auto& [t, call] : _calls) {
            const bool play = call.startsWith(QStringLiteral("play "));
            if (play) {
                track = trackOf(call);
            }
            if (t >= ms && (play || call.startsWith(QStringLiteral("seek ")))) {
                starts.push_back({t, track, play ? call.section(u' ', 3, 3).toLongLong() : call.mid(5).toLongLong(), !play});
            }
        }
        return starts;
    }
    // The longest silence within [fromMs, toMs], sampled every 10 ms.
    [[nodiscard]] qint64 longestSilence(qint64 fromMs, qint64 toMs) const
    {
        qint64 longest = 0;
        qint64 silentSince = -1;
        for (qint64 t = fromMs; t <= toMs; t += 10) {
            if (at(t)) {
                silentSince = -1;
            } else {
                if (silentSince < 0) {
                    silentSince = t;
                }
                longest = std::max(longest, t - silentSince);
            }
        }
        return longest;
    }
    // "url:http://host/x/calm1.ogg" -> "calm1.ogg"
    static QString trackOf(const QString& playCall)
    {
        return playCall.section(u' ', 1, 1).section(u'/', -1);
    }

private:
    struct State {
        QString path;
        bool playing = false;
        bool silent = false; // faded to nothing
        qint64 fromMs = 0;
        qint64 sinceMs = 0;
        [[nodiscard]] bool audible() const { return playing && !silent; }
        [[nodiscard]] qint64 positionAt(qint64 ms) const { return fromMs + (playing ? ms - sinceMs : 0); }
    };
    void _replay(qint64 until, const std::function<void(const State&)>& done) const
    {
        State s;
        for (const auto& [t, call] : _calls) {
            if (t > until) {
                break;
            }
            if (call.startsWith(QStringLiteral("play "))) {
                s = State{trackOf(call), true, false, call.section(u' ', 3, 3).toLongLong(), t};
            } else if (call.startsWith(QStringLiteral("seek "))) {
                s.fromMs = call.mid(5).toLongLong();
                s.sinceMs = t;
            } else if (call.startsWith(QStringLiteral("setVolume "))) {
                s.silent = call.mid(10).toDouble() <= 0.0;
            } else if (call == QStringLiteral("pause") || call == QStringLiteral("stop") || call == QStringLiteral("completed")
                || call == QStringLiteral("dispose")) {
                s.fromMs = s.positionAt(t);
                s.playing = false;
            } else if (call == QStringLiteral("resume")) {
                s.playing = true;
                s.sinceMs = t;
            }
        }
        done(s);
    }

    std::vector<std::pair<qint64, QString>> _calls;
};

class RoomProgramProcess {
public:
    // extra: more arguments (--real-audio, --clock-shift=MS); environment: the program's (PULSE_SERVER).
    RoomProgramProcess(const QString& executable, const QString& base, const QString& email, const QString& folder,
        const QStringList& extra = {}, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        _logPath = folder + QStringLiteral(".log");
        _process.setStandardErrorFile(_logPath);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { _read(); });
        _process.start(executable, QStringList{base, email, folder} + extra);
    }
    // A program asked to quit ends within 5 s; what it logged may show no connect on an
    // object already gone (Qt's "invalid nullptr parameter"), as one made in its teardown.
    ~RoomProgramProcess()
    {
        if (_process.state() != QProcess::NotRunning) {
            send(Value::object({{"quit", true}}));
            if (!_process.waitForFinished(5000)) {
                _process.kill();
                _process.waitForFinished(5000);
            }
        }
        const std::string logged = log();
        const std::size_t at = logged.find("invalid nullptr parameter");
        if (at != std::string::npos) {
            const std::size_t newline = logged.rfind('\n', at);
            const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
            ADD_FAILURE() << "the room program connected to an object already gone: "
                          << logged.substr(start, logged.find('\n', at) - start);
        }
    }
    RoomProgramProcess(const RoomProgramProcess&) = delete;
    RoomProgramProcess& operator=(const RoomProgramProcess&) = delete;

    std::vector<Value> events;
    std::vector<std::chrono::steady_clock::time_point> arrivals; // when each event was read

    void send(const Value& command)
    {
        _process.write(QByteArray::fromStdString(command.dump() + "\n"));
        _process.waitForBytesWritten(1000);
    }
    // The first event from index from on that matches; none when limitMs passed first.
    std::optional<Value> waitFor(const std::function<bool(const Value&)>& matches, std::size_t from = 0, int limitMs = 20000,
        std::size_t* at = nullptr)
    {
        std::optional<Value> found;
        waitUntil(
            [&] {
                for (std::size_t i = from; i < events.size(); ++i) {
                    if (matches(events[i])) {
                        found = events[i];
                        if (at) {
                            *at = i;
                        }
                        return true;
                    }
                }
                return _process.state() == QProcess::NotRunning;
            },
            limitMs);
        return found;
    }
    // Sends the command and waits for its reply.
    std::optional<Value> call(const Value& command, int limitMs = 20000)
    {
        const std::size_t from = events.size();
        const std::string name = command.items().begin().key();
        send(command);
        return waitFor([&](const Value& e) { return e.value("reply", std::string()) == name; }, from, limitMs);
    }
    // What the program logged (its standard error).
    [[nodiscard]] std::string log() const
    {
        QFile f(_logPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }
    [[nodiscard]] bool running() const { return _process.state() != QProcess::NotRunning; }

private:
    void _read()
    {
        _buffer += _process.readAllStandardOutput();
        qsizetype end = 0;
        while ((end = _buffer.indexOf('\n')) >= 0) {
            const QByteArray line = _buffer.left(end);
            _buffer.remove(0, end + 1);
            // Lines the program prints to its console are kept as {"console": line}.
            const auto event = value::parse(line.toStdString());
            events.push_back(event && event->is_object() ? *event : Value::object({{"console", line.toStdString()}}));
            arrivals.push_back(std::chrono::steady_clock::now());
        }
    }

    QProcess _process;
    QByteArray _buffer;
    QString _logPath;
};

// "Calm 1 | Lute" plays "calm1.ogg" (the programs' catalogue).
inline QString pathOf(const QString& displayName)
{
    const QString title = displayName.section(QStringLiteral(" | "), 0, 0);
    return title.section(u' ', 0, 0).toLower() + title.section(u' ', 1, 1) + QStringLiteral(".ogg");
}

// The program's events, for a failure's message.
inline std::string eventsOf(const RoomProgramProcess& p)
{
    std::string out;
    for (const Value& e : p.events) {
        out += e.dump() + "\n";
    }
    return out;
}

// Waits until the program's status has value under key.
inline bool statusReaches(RoomProgramProcess& p, const char* key, const Value& value, int limitMs = 20000)
{
    return waitUntil(
        [&] {
            const auto status = p.call(Value::object({{"status", true}}));
            return status && (*status)[key] == value;
        },
        limitMs);
}

// The host makes a room and the guest joins it, until the host sees both: empty, or what
// went wrong.
inline std::string openRoom(RoomProgramProcess& host, RoomProgramProcess& guest)
{
    const auto made = host.call(Value::object({{"create", true}}));
    if (!made || made->contains("error")) {
        return "create: " + (made ? made->dump() : std::string("no reply"));
    }
    if (!statusReaches(host, "inRoom", true)) {
        return "the host is not in its room";
    }
    const auto joined = guest.call(Value::object({{"join", (*made)["code"]}}));
    if (!joined || joined->contains("error")) {
        return "join: " + (joined ? joined->dump() : std::string("no reply"));
    }
    return statusReaches(host, "members", 2) ? std::string() : "the host never saw the guest";
}

inline bool sentToEngine(const Value& e, const char* key)
{
    return e.contains("toEngine") && e["toEngine"].contains(key);
}

inline qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Every start of a track (a play or a seek) on the program's music channel from afterMs on,
// waiting for the first.
inline std::vector<MusicTimeline::Start> startsFrom(RoomProgramProcess& p, qint64 afterMs)
{
    std::vector<MusicTimeline::Start> starts;
    waitUntil([&] {
        starts = MusicTimeline(p.events).startsAfter(afterMs);
        return !starts.empty();
    });
    return starts;
}

// Where the track of a start is heard from: its position 300 ms on, less those 300 ms (a seek
// straight after the play counts); -1 when it was not heard then.
inline qint64 heardFrom(RoomProgramProcess& p, const MusicTimeline::Start& start)
{
    waitUntil([&] { return nowMs() > start.ms + 800; }); // its events have come by then
    const auto heard = MusicTimeline(p.events).at(start.ms + 300);
    return heard && heard->path == start.path ? heard->positionMs - 300 : -1;
}

// The program hears the first track it starts from atMs on from its beginning, and starts
// nothing again for 2.5 s after.
inline void expectOneStartFromTheBeginning(RoomProgramProcess& p, qint64 atMs)
{
    const auto starts = startsFrom(p, atMs);
    ASSERT_FALSE(starts.empty()) << "nothing started\n" << eventsOf(p);
    const qint64 from = heardFrom(p, starts.front());
    EXPECT_GE(from, 0) << eventsOf(p);
    EXPECT_LT(from, 250) << "heard from " << from << " ms into " << starts.front().path.toStdString();
    waitUntil([&] { return nowMs() > starts.front().ms + 2500; });
    const auto later = MusicTimeline(p.events).startsAfter(starts.front().ms + 1);
    EXPECT_TRUE(later.empty()) << "started again " << later.front().ms - starts.front().ms << " ms later from "
                               << later.front().fromMs << " ms";
}

} // namespace lumro::test
