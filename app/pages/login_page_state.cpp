/*
 * Signs a user up or in with one button, on top of the shared form state. submit() copies the
 * typed texts into an attempt, and _loginOrSignupUser() tries to create the account first, falling
 * back to sign-in for one error code only. The reset dialog shows a snapshot taken when it opens,
 * and the link methods launch pages of the site without waiting.
 */
#include "app/pages/login_page_state.h"

#include "app/helpers/helper_functions.h"
#include "app/helpers/orientation_manager.h"
#include "app/helpers/outside_links.h"
#include "app/pages/auth_validators.h"
#include "app/platform/logging.h"

namespace lumro {
namespace {

void printBuild()
{
    printLine(QStringLiteral("The build is happening!"));
}

} // namespace

LoginPageState::LoginPageState(QObject* parent) : AuthFormState(parent)
{
    startDetached(OrientationManager::forcePortrait());
    startDetached(OrientationManager::enterImmersiveSticky());
    printBuild();
}

void LoginPageState::errorTextShown()
{
    printBuild(); // the page is built again with its new red line
}

void LoginPageState::submit()
{
    // Stops here with both field messages refreshed; the service is not called.
    if (!validate(&auth_validators::loginEmail, &auth_validators::loginPassword)) {
        return;
    }
    // The texts exactly as typed, not trimmed.
    startAttempt([this, email = email(), password = password()] { return _loginOrSignupUser(email, password); });
}

// After each wait the page may be gone (the router destroys it once an earlier attempt
// reached "/home"): from there on only the guard, the service and the texts are touched.
Task<> LoginPageState::_loginOrSignupUser(QString email, QString password)
{
    // Taken before the first wait, while the page still exists. The service reference below is
    // fetched early for the same reason: auth() reads a member.
    const AliveToken::Guard alive = _alive.guard();
    CloudAuth& service = auth();
    const std::optional<ServiceException> creation =
        co_await failureOf(service.createUserWithEmailAndPassword(email, password));
    if (!creation) {
        co_await succeeded(true, alive);
        co_return;
    }
    // Any other code ends the attempt, so sign-in is tried only when the service says the e-mail
    // is in use.
    if (creation->code() != "email-already-in-use") {
        if (alive) {
            showFailure(*creation);
        }
        co_return;
    }
    const std::optional<ServiceException> signIn = co_await failureOf(service.signInWithEmailAndPassword(email, password));
    if (signIn) {
        if (alive) {
            showFailure(*signIn);
        }
        co_return;
    }
    co_await succeeded(false, alive);
}

QString LoginPageState::resetTextFor(const QString& email)
{
    if (email.isEmpty()) {
        return QStringLiteral("Please provide a valid email first.");
    }
    return QStringLiteral("If ") + email
        + QStringLiteral(" is associated with an account, you\u2019ll receive an email with reset instructions shortly. "
                         "Please also check your spam or junk folder.");
}

void LoginPageState::openResetDialog()
{
    // Both values are set before the one signal that notifies both properties; later typing does
    // not alter the open dialog.
    _resetOffered = !email().isEmpty();
    _resetText = resetTextFor(email());
    Q_EMIT resetDialogOpened();
}

void LoginPageState::sendPasswordReset()
{
    // Uses the field's current text, not the one the dialog was opened with.
    startDetachedCall([this] { return auth().sendPasswordResetEmail(email()); });
}

void LoginPageState::openTerms()
{
    startDetached(launchURL(OutsideLinks::sitePage(QStringLiteral("/terms-of-service"))));
}

void LoginPageState::openPrivacyPolicy()
{
    startDetached(launchURL(OutsideLinks::sitePage(QStringLiteral("/privacy-policy"))));
}

void LoginPageState::openContact()
{
    startDetached(launchURL(OutsideLinks::sitePage(QStringLiteral("/contact"))));
}

} // namespace lumro
