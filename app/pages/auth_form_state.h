// What the log-in and sign-up pages share: the two typed texts, the messages under the
// fields (set only when the page's button is pressed), the last error text of the
// authentication service, and whether an attempt is waiting for the service. The texts
// are never logged or printed.
#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/cloud.h"

namespace lumro {

class AuthFormState : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    // Shown under each field; empty: none.
    Q_PROPERTY(QString emailError READ emailError NOTIFY emailErrorChanged)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY passwordErrorChanged)
    // The service's message of the last failure, in red; empty: no red line.
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    // An attempt is waiting for the service (the button stays enabled).
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    using Rule = QString (*)(const QString&);

    explicit AuthFormState(QObject* parent = nullptr);
    ~AuthFormState() override;

    [[nodiscard]] QString email() const { return _email; }
    [[nodiscard]] QString password() const { return _password; }
    [[nodiscard]] QString emailError() const { return _emailError; }
    [[nodiscard]] QString passwordError() const { return _passwordError; }
    [[nodiscard]] QString errorText() const { return _errorText; }
    [[nodiscard]] bool busy() const { return _attempts > 0; }

    void setEmail(const QString& email);
    void setPassword(const QString& password);

    // The authentication service; the installed cloud client unless one was given (tests).
    void setAuth(CloudAuth* auth) { _auth = auth; }

Q_SIGNALS:
    void emailChanged();
    void passwordChanged();
    void emailErrorChanged();
    void passwordErrorChanged();
    void errorTextChanged();
    void busyChanged();

protected:
    // Runs both rules and shows their messages; true when both accepted their value.
    bool validate(Rule emailRule, Rule passwordRule);
    // The failure's own message becomes the last error text (an empty one clears the line).
    void showFailure(const ServiceException& failure);
    [[nodiscard]] CloudAuth& auth() const;
    // Awaits an authentication call: the service's failure, or none when it succeeded.
    // Other failures go on to the caller.
    static Task<std::optional<ServiceException>> failureOf(Task<CloudUser> call);
    // After a success: the usage hook (logSignUp for a new account, which arms the home
    // page's welcome popup, else logLogin), then "/home" while the page still lives. It
    // needs no page: a later attempt can answer after the router destroyed it, and the hook
    // must run all the same.
    static Task<> succeeded(bool created, AliveToken::Guard page);
    // Runs an attempt without waiting; it counts as busy until it ends. A failure that is
    // no authentication error reaches the uncaught-error hook.
    void startAttempt(std::function<Task<>()> attempt);
    virtual void errorTextShown() {}

    AliveToken _alive;

private:
    Task<> _runAttempt(std::function<Task<>()> attempt);

    CloudAuth* _auth = nullptr;
    QString _email;
    QString _password;
    QString _emailError;
    QString _passwordError;
    QString _errorText;
    int _attempts = 0;
};

} // namespace lumro
