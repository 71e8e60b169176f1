#include "app/pages/auth_validators.h"

namespace lumro::auth_validators {
namespace {

// Anchored at the very start and end (\A, \z): a plain "$" would also accept a value that
// ends in a line break. Case-sensitive; \w is ASCII letters, digits and '_' only.
QRegularExpression wholeValue(const char* pattern)
{
    QRegularExpression re(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)));
    if (!re.isValid()) {
        qFatal("auth_validators: invalid pattern %s: %s", pattern, qPrintable(re.errorString()));
    }
    return re;
}

QString passwordRule(const QString& value, const QString& empty)
{
    if (value.isEmpty()) {
        return empty;
    }
    if (value.size() < kMinPasswordLength) {
        return QStringLiteral("Password must be at least 6 characters");
    }
    return {};
}

} // namespace

const QRegularExpression& loginEmailPattern()
{
    static const QRegularExpression re = wholeValue(R"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,4})");
    return re;
}

const QRegularExpression& signupEmailPattern()
{
    // The class "[\w-\.]" means \w, '-' and '.' in the ECMAScript dialect but is an invalid
    // range in PCRE2 (which then matches nothing); "[\w.-]" is the same set.
    static const QRegularExpression re = wholeValue(R"([\w.-]+@([\w-]+\.)+[\w-]{2,4})");
    return re;
}

QString loginEmail(const QString& value)
{
    if (value.isEmpty()) {
        return QStringLiteral("Please enter an email");
    }
    if (!loginEmailPattern().match(value).hasMatch()) {
        return QStringLiteral("Enter a valid email");
    }
    return {};
}

QString loginPassword(const QString& value)
{
    return passwordRule(value, QStringLiteral("Please enter a password"));
}

QString signupEmail(const QString& value)
{
    if (value.isEmpty()) {
        return QStringLiteral("Please enter your email");
    }
    if (!signupEmailPattern().match(value).hasMatch()) {
        return QStringLiteral("Please enter a valid email");
    }
    return {};
}

QString signupPassword(const QString& value)
{
    return passwordRule(value, QStringLiteral("Please enter your password"));
}

} // namespace lumro::auth_validators
