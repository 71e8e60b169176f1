// The sign-up page's logic (route "/signup", reached by its name only): it only creates
// accounts; success replaces the route with "/home". Its social buttons and links do nothing.
#pragma once

#include <QtQml/qqmlregistration.h>

#include "app/pages/auth_form_state.h"

namespace lumro {

class SignupPageState : public AuthFormState {
    Q_OBJECT
    QML_ELEMENT

public:
    using AuthFormState::AuthFormState;

    // "Sign Up": validate, create the account, go to "/home".
    Q_INVOKABLE void submit();
    // "Log in": replaces this page's route with "/login".
    Q_INVOKABLE void goToLogin();

private:
    Task<> _signUpUser(QString email, QString password);
};

} // namespace lumro
