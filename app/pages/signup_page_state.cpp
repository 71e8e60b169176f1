#include "app/pages/signup_page_state.h"

#include "app/pages/auth_validators.h"
#include "app/router.h"

namespace lumro {

void SignupPageState::submit()
{
    if (!validate(&auth_validators::signupEmail, &auth_validators::signupPassword)) {
        return;
    }
    startAttempt([this, email = email(), password = password()] { return _signUpUser(email, password); });
}

void SignupPageState::goToLogin()
{
    if (Router* router = Router::instance()) {
        router->replace(QStringLiteral("/login"));
    }
}

// The page may be gone when the service answers ("Log in" was pressed meanwhile): the
// usage hook still runs, nothing of the page is touched.
Task<> SignupPageState::_signUpUser(QString email, QString password)
{
    const AliveToken::Guard alive = _alive.guard();
    const std::optional<ServiceException> failure =
        co_await failureOf(auth().createUserWithEmailAndPassword(email, password));
    if (!failure) {
        co_await succeeded(true, alive);
    } else if (alive) {
        showFailure(*failure);
    }
}

} // namespace lumro
