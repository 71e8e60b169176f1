/*
 * Builds the text of each failure once, when it is constructed, and turns a caught one back into
 * text for logs.
 */
#include "app/platform/exception.h"

namespace lumro {

Exception::Exception(std::string message, std::string prefix)
    : _message(std::move(message)), _text(prefix.empty() ? _message : prefix + ": " + _message)
{
}

Exception::Exception(const QString& message) : Exception(message.toStdString()) {}

// With code "denied" and message "No access", what() reads "Exception: [denied] No access".
ServiceException::ServiceException(std::string code, std::string message)
    : Exception("[" + code + "] " + message), _code(std::move(code)), _serviceMessage(std::move(message))
{
}

QString describeException(const std::exception_ptr& error)
{
    // Rethrowing a null exception_ptr is undefined, so null is answered first.
    if (!error) {
        return QStringLiteral("null");
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace lumro
