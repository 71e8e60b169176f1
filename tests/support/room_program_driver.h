// Drives one lumro-room-program process (tests/integration/room_program.cpp): one JSON
// command per line in, one JSON event per line out, kept in arrival order with the lines
// the program prints to its console.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include "common/value.h"
#include "tests/support/wait_until.h"

namespace lumro::test {

class RoomProgramProcess {
public:
    RoomProgramProcess(const QString& executable, const QString& base, const QString& email, const QString& folder)
    {
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        _logPath = folder + QStringLiteral(".log");
        _process.setStandardErrorFile(_logPath);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { _read(); });
        _process.start(executable, {base, email, folder});
    }
    ~RoomProgramProcess()
    {
        if (_process.state() != QProcess::NotRunning) {
            send(Value::object({{"quit", true}}));
            if (!_process.waitForFinished(5000)) {
                _process.kill();
                _process.waitForFinished(5000);
            }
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

} // namespace lumro::test
