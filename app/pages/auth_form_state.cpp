/*
 * Holds what an authentication form needs: the typed texts, the rule messages, the last service
 * error and a count of running attempts. A derived page calls validate(), then hands its coroutine
 * to startAttempt(), which counts it for as long as it runs. Inside that coroutine failureOf()
 * turns a service error into a value, and showFailure() or succeeded() finishes the attempt.
 * Guards taken from _alive tell a resumed coroutine whether the page still exists.
 */
#include "app/pages/auth_form_state.h"

#include "app/router.h"
#include "app/services/analytics_service.h"

namespace lumro {

AuthFormState::AuthFormState(QObject* parent) : QObject(parent) {}

AuthFormState::~AuthFormState()
{
    _alive.end();
}

void AuthFormState::setEmail(const QString& email)
{
    if (email == _email) {
        return;
    }
    _email = email;
    Q_EMIT emailChanged();
}

void AuthFormState::setPassword(const QString& password)
{
    if (password == _password) {
        return;
    }
    _password = password;
    Q_EMIT passwordChanged();
}

bool AuthFormState::validate(Rule emailRule, Rule passwordRule)
{
    // Both rules run before anything is compared, so one press refreshes both messages even when
    // the e-mail already fails.
    const QString emailError = emailRule(_email);
    const QString passwordError = passwordRule(_password);
    if (emailError != _emailError) {
        _emailError = emailError;
        Q_EMIT emailErrorChanged();
    }
    if (passwordError != _passwordError) {
        _passwordError = passwordError;
        Q_EMIT passwordErrorChanged();
    }
    return emailError.isEmpty() && passwordError.isEmpty();
}

void AuthFormState::showFailure(const ServiceException& failure)
{
    const QString text = QString::fromStdString(failure.serviceMessage());
    // The same message twice in a row emits nothing and does not call errorTextShown() again.
    if (text != _errorText) {
        _errorText = text;
        Q_EMIT errorTextChanged();
        errorTextShown();
    }
}

CloudAuth& AuthFormState::auth() const
{
    return _auth ? *_auth : cloud::auth();
}

Task<std::optional<ServiceException>> AuthFormState::failureOf(Task<CloudUser> call)
{
    try {
        co_await std::move(call);
    } catch (const ServiceException& failure) {
        co_return failure;
    }
    co_return std::nullopt;
}

Task<> AuthFormState::succeeded(bool created, AliveToken::Guard page)
{
    AnalyticsService analytics;
    Task<> logged = created ? analytics.logSignUp() : analytics.logLogin();
    co_await std::move(logged);
    if (!page) {
        co_return;
    }
    // A second attempt that succeeds while the home page is already up (two presses) must
    // not build it again: that would restart the engine.
    Router* router = Router::instance();
    if (router && router->currentRoute() != QLatin1String("/home")) {
        router->replace(QStringLiteral("/home"));
    }
}

void AuthFormState::startAttempt(std::function<Task<>()> attempt)
{
    startDetached(_runAttempt(std::move(attempt)));
}

Task<> AuthFormState::_runAttempt(std::function<Task<>()> attempt)
{
    const AliveToken::Guard alive = _alive.guard();
    // Only the edges are signalled: with two overlapping attempts the count goes 0, 1, 2, 1, 0,
    // and busyChanged is emitted at the first 1 and the last 0.
    if (++_attempts == 1) {
        Q_EMIT busyChanged();
    }
    // Counts the attempt down however it ends, unless the page went first.
    struct Done {
        AuthFormState* self;
        AliveToken::Guard alive;
        ~Done()
        {
            if (alive && --self->_attempts == 0) {
                Q_EMIT self->busyChanged();
            }
        }
    } done{this, alive};
    // Built after done, so an exception thrown while making the task still counts the attempt
    // down.
    Task<> running = attempt();
    co_await std::move(running);
}

} // namespace lumro
