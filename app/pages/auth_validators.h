// The log-in and sign-up pages' field rules. Each returns the text shown under its field, or
// an empty text when the value is accepted; an empty value is tested first. The two pages
// use different e-mail patterns and different wording.
#pragma once

#include <QRegularExpression>
#include <QString>

namespace lumro::auth_validators {

// The shortest accepted password, in UTF-16 code units.
inline constexpr qsizetype kMinPasswordLength = 6;

[[nodiscard]] QString loginEmail(const QString& value);
[[nodiscard]] QString loginPassword(const QString& value);
[[nodiscard]] QString signupEmail(const QString& value);
[[nodiscard]] QString signupPassword(const QString& value);

// The whole-value e-mail patterns, for their own tests.
[[nodiscard]] const QRegularExpression& loginEmailPattern();
[[nodiscard]] const QRegularExpression& signupEmailPattern();

} // namespace lumro::auth_validators
