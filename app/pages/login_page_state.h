// The log-in page's logic (route "/login"). Its one button first creates an account with
// the typed e-mail and password and, when the service answers that the e-mail is in use,
// signs in with them instead; success replaces the route with "/home". It also offers the
// password-reset dialog and the site's terms, privacy and contact pages.
#pragma once

#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/pages/auth_form_state.h"

namespace lumro {

class LoginPageState : public AuthFormState {
    Q_OBJECT
    QML_ELEMENT
    // The reset dialog as it was opened: its text, and whether it offers "Reset password"
    // (an e-mail was typed) or only "OK".
    Q_PROPERTY(QString resetText READ resetText NOTIFY resetDialogOpened)
    Q_PROPERTY(bool resetOffered READ resetOffered NOTIFY resetDialogOpened)

public:
    // Asks for portrait orientation and the sticky immersive mode (no effect on the desktop).
    explicit LoginPageState(QObject* parent = nullptr);

    [[nodiscard]] QString resetText() const { return _resetText; }
    [[nodiscard]] bool resetOffered() const { return _resetOffered; }

    // "Begin your adventure": validate, create the account or sign in, go to "/home". A
    // second press while one waits starts a second attempt.
    Q_INVOKABLE void submit();
    // "Click here": notes whether the e-mail field is empty (without validating it) and
    // opens the reset dialog.
    Q_INVOKABLE void openResetDialog();
    // "Reset password": asks the service to mail a reset link to the e-mail field's text;
    // nothing reports the result.
    Q_INVOKABLE void sendPasswordReset();
    Q_INVOKABLE void openTerms();
    Q_INVOKABLE void openPrivacyPolicy();
    Q_INVOKABLE void openContact();

    // The texts of the reset dialog.
    [[nodiscard]] static QString resetTextFor(const QString& email);

Q_SIGNALS:
    void resetDialogOpened();

protected:
    void errorTextShown() override;

private:
    Task<> _loginOrSignupUser(QString email, QString password);

    QString _resetText;
    bool _resetOffered = false;
};

} // namespace lumro
