#include "app/pages/signup_page_state.h"

#include <optional>

#include "app/pages/auth_validators.h"
#include "app/platform/cloud.h"
#include "app/router.h"
#include "app/services/analytics_service.h"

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

Task<> SignupPageState::_signUpUser(QString email, QString password)
{
    const AliveToken::Guard alive = _alive.guard();
    std::optional<ServiceException> failure;
    try {
        Task<CloudUser> created = auth().createUserWithEmailAndPassword(email, password);
        co_await std::move(created);
    } catch (const ServiceException& error) {
        failure = error;
    }
    if (failure) {
        if (alive) {
            showFailure(*failure);
        }
        co_return;
    }
    AnalyticsService analytics;
    Task<> logged = analytics.logSignUp();
    co_await std::move(logged);
    if (alive) {
        goHome();
    }
}

} // namespace lumro
