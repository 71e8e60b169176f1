// What the whole-process timings share: a line to the driving process, this process's own
// memory as the kernel counts it, a summary of several runs' figures, and a lumro-backend
// account whose kept sign-in a fresh data folder starts with.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "common/value.h"
#include "tests/support/backend_test_client.h"

namespace lumro::bench {

inline void say(const QByteArray& line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

// No speech models for a child of this program with its data under dataHome: a file where
// their folder would be fails the preparation before any download.
inline void blockSpeechModels(const QString& dataHome, const QString& appName)
{
    const QString appData = dataHome + QLatin1Char('/') + appName;
    QDir().mkpath(appData);
    if (QFile models(appData + QStringLiteral("/sherpa_models")); !models.exists()) {
        models.open(QIODevice::WriteOnly);
    }
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "RssAnon"), this process's without a pid;
// -1 when it is missing.
inline long statusKiB(const char* field, const QString& pid = QStringLiteral("self"))
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key)) {
            return line.mid(key.size()).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

// The resident memory of a process in MB; -1 when it cannot be read.
inline double residentMb(qint64 pid)
{
    const long kib = statusKiB("VmRSS", QString::number(pid));
    return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Spread spreadOf(std::vector<double> values)
{
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

// "median M unit, min A unit, max B unit" over the runs.
inline void report(const std::string& what, const std::vector<double>& values, const char* unit)
{
    if (values.empty()) {
        return;
    }
    const Spread s = spreadOf(values);
    std::printf("%s over %zu runs: median %.1f %s, min %.1f %s, max %.1f %s\n", what.c_str(), values.size(), s.median,
        unit, s.min, unit, s.max, unit);
    std::fflush(stdout);
}

// The session file the cloud plugin keeps after a sign-in of this account on the backend at
// base (signed up on its first use); none when the backend refuses both.
inline std::optional<QByteArray> keptSignIn(const QString& base, const std::string& email, const std::string& password)
{
    test::BackendClient client(base);
    auto account = client.signUp(email, password).json();
    if (!account.is_object() || !account.contains("refreshToken")) {
        account = client.signIn(email, password).json();
    }
    if (!account.is_object() || !account.contains("refreshToken")) {
        return std::nullopt;
    }
    return QByteArray::fromStdString(Value::object({{"uid", account.value("localId", std::string())},
                                                        {"email", account.value("email", std::string())},
                                                        {"displayName", nullptr},
                                                        {"refreshToken", account.value("refreshToken", std::string())}})
                                         .dump());
}

// Puts the kept sign-in into dataHome (the program's XDG_DATA_HOME) for the cloud app of
// projectId.
inline bool writeKeptSignIn(const QString& dataHome, const QString& projectId, const QByteArray& session)
{
    const QString folder = dataHome + QStringLiteral("/lumro");
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/cloud-session-") + projectId + QStringLiteral(".json"));
    return file.open(QIODevice::WriteOnly) && file.write(session) == session.size();
}

} // namespace lumro::bench
