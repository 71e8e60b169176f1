/*
 * Filters log records by one level shared by all loggers and passes the rest to a replaceable
 * handler. Directly printed lines have a handler of their own and skip the filter.
 */
#include "app/platform/logging.h"

#include <cstdio>

namespace lumro {
namespace {

LogLevel g_rootLevel = LogLevel::Warning;

void writeStdout(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    // Flushed per line, so output shows at once even when piped.
    std::fflush(stdout);
}

Logger::Handler& handler()
{
    // Built on first use, so logging already works during static initialisation.
    static Logger::Handler h = [](const LogRecord& r) { writeStdout(r.format()); };
    return h;
}

PrintHandler& printHandler()
{
    static PrintHandler h = writeStdout;
    return h;
}

} // namespace

const char* logLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Fine:
        return "FINE";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Warning:
        return "WARNING";
    case LogLevel::Severe:
        return "SEVERE";
    }
    return "UNKNOWN";
}

QString LogRecord::format() const
{
    return loggerName + QLatin1Char(' ') + QLatin1String(logLevelName(level)) + QLatin1Char(' ') + message;
}

bool Logger::isLoggable(LogLevel level) const
{
    // With the root at Warning (900), Info (800) is dropped and Warning itself passes.
    return static_cast<int>(level) >= static_cast<int>(g_rootLevel);
}

void Logger::log(LogLevel level, const QString& message) const
{
    if (!isLoggable(level)) {
        return;
    }
    // An empty handler silences logging; calling it would throw.
    if (const auto& h = handler()) {
        h(LogRecord{_name, level, message});
    }
}

void Logger::setRootLevel(LogLevel level)
{
    g_rootLevel = level;
}
LogLevel Logger::rootLevel()
{
    return g_rootLevel;
}

Logger::Handler Logger::setHandler(Handler h)
{
    // The caller can restore the returned handler later.
    return std::exchange(handler(), std::move(h));
}

void printLine(const QString& line)
{
    if (const auto& h = printHandler()) {
        h(line);
    }
}

PrintHandler setPrintHandler(PrintHandler h)
{
    return std::exchange(printHandler(), std::move(h));
}

} // namespace lumro
