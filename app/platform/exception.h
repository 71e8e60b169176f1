// Failures of the app: one base type whose text reads "Exception: " plus the message.
// Subtypes that stand for another kind of failure carry their own prefix.
#pragma once

#include <exception>
#include <string>

#include <QString>

namespace lumro {

class Exception : public std::exception {
public:
    explicit Exception(std::string message, std::string prefix = "Exception");
    explicit Exception(const char* message) : Exception(std::string(message)) {}
    explicit Exception(const QString& message);

    // "Exception: " + message (or the subtype's prefix; an empty prefix: the message alone).
    [[nodiscard]] const char* what() const noexcept override { return _text.c_str(); }
    [[nodiscard]] const std::string& message() const noexcept { return _message; }
    [[nodiscard]] QString toString() const { return QString::fromStdString(_text); }

private:
    std::string _message;
    std::string _text;
};

// A value of the wrong type (a JSON field that is not a string, a row value of the wrong kind).
class TypeError : public Exception {
public:
    explicit TypeError(std::string message) : Exception(std::move(message), "TypeError") {}
};

// A failure raised as a bare text: it reads as the text alone, without a prefix.
class PlainError : public Exception {
public:
    explicit PlainError(std::string message) : Exception(std::move(message), "") {}
    explicit PlainError(const QString& message) : PlainError(message.toStdString()) {}
};

// An argument outside what an operation accepts.
class ArgumentError : public Exception {
public:
    explicit ArgumentError(std::string message) : Exception(std::move(message), "Invalid argument(s)") {}
};

// An operation that took longer than its limit.
class TimeoutException : public Exception {
public:
    explicit TimeoutException(std::string message) : Exception(std::move(message), "TimeoutException") {}
};

// A failure reported by an outside service, with the service's code ("permission-denied", ...).
class ServiceException : public Exception {
public:
    ServiceException(std::string code, std::string message);
    [[nodiscard]] const std::string& code() const noexcept { return _code; }
    // The service's own message, without the code (may be empty).
    [[nodiscard]] const std::string& serviceMessage() const noexcept { return _serviceMessage; }

private:
    std::string _code;
    std::string _serviceMessage;
};

// The text of any caught failure, for logs: what() of a std::exception, else a fixed text.
[[nodiscard]] QString describeException(const std::exception_ptr& error);
// That of the failure being handled, inside a catch block.
[[nodiscard]] inline QString failureText()
{
    return describeException(std::current_exception());
}

} // namespace lumro
