// Named loggers with one root level. Each record prints as "<name> <LEVEL> <message>".
#pragma once

#include <functional>
#include <string>

#include <QString>

namespace lumro {

enum class LogLevel { Fine = 500, Info = 800, Warning = 900, Severe = 1000 };

[[nodiscard]] const char* logLevelName(LogLevel level); // "FINE", "INFO", "WARNING", "SEVERE"

struct LogRecord {
    QString loggerName;
    LogLevel level;
    QString message;
    // "<name> <LEVEL> <message>", single blanks.
    [[nodiscard]] QString format() const;
};

class Logger {
public:
    explicit Logger(QString name) : _name(std::move(name)) {}

    [[nodiscard]] const QString& name() const { return _name; }

    void log(LogLevel level, const QString& message) const;
    void fine(const QString& message) const { log(LogLevel::Fine, message); }
    void info(const QString& message) const { log(LogLevel::Info, message); }
    void warning(const QString& message) const { log(LogLevel::Warning, message); }
    void severe(const QString& message) const { log(LogLevel::Severe, message); }
    [[nodiscard]] bool isLoggable(LogLevel level) const;

    // Every logger follows the root level (warning by default).
    static void setRootLevel(LogLevel level);
    [[nodiscard]] static LogLevel rootLevel();

    // Where records go; the default prints each one on standard output. Returns the previous one.
    using Handler = std::function<void(const LogRecord&)>;
    static Handler setHandler(Handler handler);

private:
    QString _name;
};

// "true" or "false", for log lines.
[[nodiscard]] inline QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// Lines printed straight to the console, bypassing loggers (start-up failures, uncaught
// errors, the classifier's diagnostics). Tests may capture them.
void printLine(const QString& line);
using PrintHandler = std::function<void(const QString&)>;
PrintHandler setPrintHandler(PrintHandler handler);

} // namespace lumro
