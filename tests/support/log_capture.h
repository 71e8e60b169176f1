// Captures log records and console lines for the duration of a test.
#pragma once

#include <QStringList>

#include "app/platform/logging.h"

namespace lumro::test {

class LogCapture {
public:
    explicit LogCapture(LogLevel level = LogLevel::Fine) : _previousLevel(Logger::rootLevel())
    {
        Logger::setRootLevel(level);
        _previous = Logger::setHandler([this](const LogRecord& r) { records.push_back(r.format()); });
        _previousPrint = setPrintHandler([this](const QString& line) { lines.push_back(line); });
    }
    ~LogCapture()
    {
        Logger::setHandler(std::move(_previous));
        setPrintHandler(std::move(_previousPrint));
        Logger::setRootLevel(_previousLevel);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList records; // "<name> <LEVEL> <message>"
    QStringList lines;   // printed straight to the console

    [[nodiscard]] bool hasRecord(const QString& formatted) const { return records.contains(formatted); }

private:
    LogLevel _previousLevel;
    Logger::Handler _previous;
    PrintHandler _previousPrint;
};

} // namespace lumro::test
