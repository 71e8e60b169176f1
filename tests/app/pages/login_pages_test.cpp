// The log-in and sign-up pages on screen, over a stand-in authentication service whose
// calls a test can hold: the page's states (idle, busy while the service is asked, the
// service's error text in red), validation only when the button is pressed, the one button
// that creates an account or signs in, the reset dialog's two forms, the sign-up page's own
// rules and its way back to "/login". Nothing typed ever reaches a log line or the console.
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include "app/pages/login_page_state.h"
#include "app/pages/signup_page_state.h"
#include "app/platform/assets.h"
#include "app/platform/cloud.h"
#include "app/router.h"
#include "app/services/analytics_service.h"
#include "tests/support/call_gate.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/log_capture.h"
#include "tests/support/screen_harness.h"

namespace lumro {
namespace {

// The colour that the red error line is compared with.
const QColor kErrorRed(0xf4, 0x43, 0x36);

// The fake authentication, with calls that wait while the test holds them.
class GatedAuth final : public CloudAuth {
public:
    // Keeps the accounts, the signed-in user and the reset mails; the wrapper only adds waiting,
    // failures and a record of the calls.
    test::FakeCloudAuth fake;
    test::CallGate gate;
    // Names the create, sign-in and reset calls in the order they arrive. An entry is made before
    // the gate, so a call that is being held is already listed.
    QStringList calls;
    // The next creation fails with this service failure.
    std::optional<ServiceException> createFailure;

    [[nodiscard]] std::optional<CloudUser> currentUser() const override { return fake.currentUser(); }
    [[nodiscard]] Subscription authStateChanges(std::function<void(const std::optional<CloudUser>&)> l) override
    {
        return fake.authStateChanges(std::move(l));
    }
    // A coroutine that may be suspended at the gate for a long time. The e-mail and password are
    // taken by value, so they outlive the caller's own strings.
    Task<CloudUser> createUserWithEmailAndPassword(QString email, QString password) override
    {
        calls << QStringLiteral("create");
        co_await gate.pass(QStringLiteral("create"));
        // Read after the gate, so a test can still set the failure while the call is held. The
        // exchange empties the field, which limits the failure to a single call.
        if (std::optional<ServiceException> failure = std::exchange(createFailure, std::nullopt)) {
            throw *failure;
        }
        Task<CloudUser> created = fake.createUserWithEmailAndPassword(email, password);
        co_return co_await std::move(created);
    }
    Task<CloudUser> signInWithEmailAndPassword(QString email, QString password) override
    {
        calls << QStringLiteral("signIn");
        // Has its own key at the gate, so a test can let the creation through and hold only the
        // sign-in that follows.
        co_await gate.pass(QStringLiteral("signIn"));
        Task<CloudUser> signedIn = fake.signInWithEmailAndPassword(email, password);
        co_return co_await std::move(signedIn);
    }
    Task<> sendPasswordResetEmail(QString email) override
    {
        // Recorded but not gated: the call goes straight to the fake, so a reset cannot be held by
        // a test.
        calls << QStringLiteral("reset");
        return fake.sendPasswordResetEmail(email);
    }
    Task<> signOut() override { return fake.signOut(); }
    Task<QString> getIdToken(bool forceRefresh) override { return fake.getIdToken(forceRefresh); }
};

// Consumes the welcome-popup flag; true when an account creation had armed it.
bool takeWelcomeFlag()
{
    // The detached task writes to this local through the lambda, so it has to be finished by the
    // time processEvents() returns. Asking for the popup uses up the flag, which means that a
    // second call in a row gives false.
    bool shown = false;
    auto show = [&shown]() -> Task<> {
        shown = true;
        co_return;
    };
    startDetached(AnalyticsService::showWelcomePopupIfNeeded(show));
    QCoreApplication::processEvents();
    return shown;
}

} // namespace

// init() builds the log capture, the authentication, the router and the harness for every test,
// and cleanup() takes them down again. Tests begin with show(), work on the page through its
// object names and visible labels, and read the outcome from the router, the recorded calls and
// the log.
class LoginPagesTest : public QObject {
    Q_OBJECT

private:
    // Owned by the fixture: created in init() and deleted in cleanup(), after everything that uses
    // it. The router and the cloud registration only borrow it.
    GatedAuth* _auth = nullptr;
    std::unique_ptr<Router> _router;
    std::unique_ptr<test::LogCapture> _log;
    std::unique_ptr<test::ScreenHarness> _harness;
    // Becomes null by itself when the page is destroyed, which is how tests notice that a page has
    // gone.
    QPointer<QQuickItem> _page;

    // The page of route, which goes as the program's stack lets a replaced page go.
    void show(const QString& route)
    {
        _page = _harness->showRoute(route);
        QVERIFY(_page);
        _router->start();
        _router->replace(route);
        // Connected only after the replace() above, as that call would otherwise schedule the new
        // page itself for deletion. From here on, the next replacement removes the page, but only
        // when control is back in the event loop.
        connect(_router.get(), &Router::replaced, _page, &QObject::deleteLater);
    }
    QQuickItem* field(const char* name) { return _page->findChild<QQuickItem*>(QString::fromLatin1(name)); }
    void type(const char* name, const QString& text)
    {
        QQuickItem* item = field(name);
        QVERIFY(item);
        // Key events go to the window, which passes them to the item that has the focus.
        item->forceActiveFocus();
        for (const QChar c : text) {
            // The character travels as the event's text, so no key code has to be found for signs
            // such as "@".
            QTest::sendKeyEvent(QTest::Click, &_harness->window(), Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
        // Compares the field's whole content, so the field has to be empty beforehand. Typing into
        // one that already holds text would fail here.
        QCOMPARE(item->property("text").toString(), text);
    }
    void press(const QString& label)
    {
        // Finds the button or link by the text it shows, so a hidden or renamed label fails with
        // that label in the message.
        QQuickItem* item = _harness->findText(label);
        QVERIFY2(item, qPrintable(label));
        _harness->click(item);
    }
    [[nodiscard]] QString shownError() const
    {
        auto* item = _page->findChild<QQuickItem*>(QStringLiteral("errorText"));
        // A hidden line counts as no error, even if it still holds an old text.
        return item && item->isVisible() ? item->property("text").toString() : QString();
    }
    [[nodiscard]] bool busyShown() const
    {
        auto* item = _page->findChild<QQuickItem*>(QStringLiteral("busyIndicator"));
        return item && item->isVisible();
    }
    [[nodiscard]] QString fieldError(const char* name)
    {
        QQuickItem* item = field(name);
        // The tests often expect an empty error, so a field that does not exist has to answer with
        // something else.
        return item ? item->property("errorText").toString() : QStringLiteral("<missing>");
    }

private Q_SLOTS:
    void init()
    {
        // Comes first and at a fine level, so that the check in cleanup() also covers detailed
        // lines and those written during the set-up.
        _log = std::make_unique<test::LogCapture>(LogLevel::Fine);
        _auth = new GatedAuth;
        // The pages find the authentication through this registration, so it has to be in place
        // before a page is shown.
        cloud::install(_auth, nullptr, nullptr);
        _router = std::make_unique<Router>(_auth);
        Router::setInstance(_router.get());
        _harness = std::make_unique<test::ScreenHarness>(QSize(800, 900));
        // The flag lives outside this fixture. Using it up here keeps an account created in an
        // earlier test from showing as a welcome in this one.
        takeWelcomeFlag();
    }

    void cleanup()
    {
        // The page goes first, then the router, and the authentication last, because each uses the
        // ones after it.
        _harness.reset();
        Router::setInstance(nullptr);
        _router.reset();
        cloud::install(nullptr, nullptr, nullptr);
        delete _auth;
        // Nothing typed on the pages reached a log line or the console.
        for (const QString& line : _log->records + _log->lines) {
            // These are the address and the passwords the tests type most. A test that types
            // another password is not covered until that text is added here.
            QVERIFY2(!line.contains(QLatin1String("ann@example.com")) && !line.contains(QLatin1String("mellon"))
                    && !line.contains(QLatin1String("wrongpass")),
                qPrintable(line));
        }
        // Released last, so that lines written while the page and router went down are part of the
        // check above.
        _log.reset();
    }

    void theLoginPageShowsItsTexts()
    {
        show(QStringLiteral("/login"));
        for (const char* text : {"Email", "Password", "Forgot password? ", "Click here", "Begin your adventure",
                 "Questions? ", "Contact Support", "adventurer@example.com"}) {
            // One of the texts may be the e-mail field's placeholder, which is a property of the
            // field, so both places are accepted.
            QVERIFY2(_harness->findText(QString::fromUtf8(text))
                    || field("emailField")->property("placeholderText") == QString::fromUtf8(text),
                text);
        }
        // Compared separately because the text holds quotation marks and a character outside the
        // basic plane, written as an escape.
        QCOMPARE(field("passwordField")->property("placeholderText").toString(),
            QStringLiteral("\"Speak, friend, and enter.\" \U0001F9D9"));
        QCOMPARE(field("passwordField")->property("echoMode").toInt(), 2); // TextInput.Password
        QVERIFY(_log->lines.contains(QStringLiteral("The build is happening!")));
        QCOMPARE(shownError(), QString());
        QVERIFY(!busyShown());
        _harness->saveShot(QStringLiteral("login-idle"));
    }

    void theShippedLogoShows()
    {
        show(QStringLiteral("/login"));
        QQuickItem* logo = _page->findChild<QQuickItem*>(QStringLiteral("logoPicture"));
        QVERIFY(logo);
        // The picture may load in the background, so its status is waited for before the size is
        // read.
        QTRY_COMPARE(logo->property("status").toInt(), 1); // Image.Ready
        QCOMPARE(logo->height(), 80.0);
        QVERIFY(logo->width() > 0);
    }

    void theLogoIsTheAssetPictureInWhite()
    {
        // A dark stand-in picture: the page draws it white.
        QTemporaryDir folder;
        QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("assets/images")));
        QFile svg(folder.filePath(QStringLiteral("assets/images/8_Logo_Reg_White_Transparent.svg")));
        QVERIFY(svg.open(QIODevice::WriteOnly));
        // The dark rectangle spans 10 to 150 across and 10 to 70 down in a 160 by 80 picture. The
        // middle, at 80 and 40, is well inside it, so a white pixel there can only come from
        // recolouring.
        svg.write("<svg xmlns='http://www.w3.org/2000/svg' width='160' height='80'>"
                  "<rect x='10' y='10' width='140' height='60' fill='#203040'/></svg>");
        svg.close();
        // The assets folder is a setting shared by the whole process, so the shipped one is
        // remembered and put back at the end. The change has to come before show(), as the page
        // loads its logo from there.
        const QString shipped = assets::folder();
        assets::setFolder(folder.path());
        show(QStringLiteral("/login"));
        QQuickItem* logo = _page->findChild<QQuickItem*>(QStringLiteral("logoPicture"));
        QVERIFY(logo);
        QTRY_COMPARE(logo->property("status").toInt(), 1); // Image.Ready
        QVERIFY(logo->isVisible());
        QCOMPARE(logo->height(), 80.0);
        _harness->waitForFrame();
        _harness->saveShot(QStringLiteral("login-logo"));
        // Turns the middle of the logo from its own coordinates into those of the scene, which are
        // used as the pixel position in the grabbed window.
        const QPointF middle = logo->mapToScene(QPointF(logo->width() / 2, logo->height() / 2));
        QCOMPARE(_harness->grab().pixelColor(middle.toPoint()), QColor(Qt::white));
        assets::setFolder(shipped);
    }

    void validationRunsOnlyWhenTheButtonIsPressed_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("emailError");
        QTest::addColumn<QString>("passwordError");
        QTest::newRow("both empty") << ""
                                    << ""
                                    << "Please enter an email"
                                    << "Please enter a password";
        // "ann@example" has no dot in the domain. Both fields are wrong here and both messages are
        // expected, so the first error must not end the validation.
        QTest::newRow("bad e-mail, five characters") << "ann@example"
                                                     << "mello"
                                                     << "Enter a valid email"
                                                     << "Password must be at least 6 characters";
        // "mellon" has exactly six characters, the smallest number allowed, so only the e-mail is
        // reported.
        QTest::newRow("six characters") << "ann@example"
                                        << "mellon"
                                        << "Enter a valid email"
                                        << "";
    }

    void validationRunsOnlyWhenTheButtonIsPressed()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, emailError);
        QFETCH(QString, passwordError);
        show(QStringLiteral("/login"));
        if (!email.isEmpty()) {
            type("emailField", email);
        }
        if (!password.isEmpty()) {
            type("passwordField", password);
        }
        QCOMPARE(fieldError("emailField"), QString()); // nothing while typing
        press(QStringLiteral("Begin your adventure"));
        // The e-mail's message is waited for. The password's is then read at once, because one
        // press validates both fields.
        QTRY_COMPARE(fieldError("emailField"), emailError);
        QCOMPARE(fieldError("passwordField"), passwordError);
        QVERIFY(_auth->calls.isEmpty()); // a rejected form asks nobody
        _harness->saveShot(QStringLiteral("login-invalid"));
    }

    void aNewAccountIsCreatedAndGoesHome()
    {
        show(QStringLiteral("/login"));
        type("emailField", QStringLiteral("ann@example.com"));
        type("passwordField", QStringLiteral("mellon"));
        // Held before the press, so that the busy state lasts until the test has looked at it.
        _auth->gate.hold(QStringLiteral("create"));
        press(QStringLiteral("Begin your adventure"));
        QTRY_VERIFY(busyShown());
        QCOMPARE(_router->currentRoute(), QStringLiteral("/login"));
        QTest::qWait(400); // the indicator fades in
        _harness->saveShot(QStringLiteral("login-busy"));
        _auth->gate.release(QStringLiteral("create"));
        QTRY_COMPARE(_router->currentRoute(), QStringLiteral("/home"));
        // The page tries to create an account first, and when that succeeds there is no sign-in
        // after it.
        QCOMPARE(_auth->calls, QStringList{QStringLiteral("create")});
        QVERIFY(_auth->fake.currentUser());
        QVERIFY(_log->lines.contains(QStringLiteral("We did a signup custom!!")));
        QVERIFY(takeWelcomeFlag());
    }

    void anExistingAccountSignsInWithoutTheWelcome()
    {
        // The account exists already, so the attempt to create it fails as in use and the page
        // goes on to sign in. That explains the two calls below. No account was created, so the
        // welcome must not be armed.
        _auth->fake.passwords[QStringLiteral("ann@example.com")] = QStringLiteral("mellon");
        show(QStringLiteral("/login"));
        type("emailField", QStringLiteral("ann@example.com"));
        type("passwordField", QStringLiteral("mellon"));
        press(QStringLiteral("Begin your adventure"));
        QTRY_COMPARE(_router->currentRoute(), QStringLiteral("/home"));
        QCOMPARE(_auth->calls, (QStringList{QStringLiteral("create"), QStringLiteral("signIn")}));
        QVERIFY(!takeWelcomeFlag());
    }

    void aWrongPasswordShowsTheServiceMessageInRed()
    {
        _auth->fake.passwords[QStringLiteral("ann@example.com")] = QStringLiteral("mellon");
        show(QStringLiteral("/login"));
        type("emailField", QStringLiteral("ann@example.com"));
        type("passwordField", QStringLiteral("wrongpass"));
        // Only the sign-in is held. The creation fails before it, so the indicator seen next
        // belongs to the second call of the same attempt.
        _auth->gate.hold(QStringLiteral("signIn"));
        press(QStringLiteral("Begin your adventure"));
        QTRY_VERIFY(busyShown());
        _auth->gate.release(QStringLiteral("signIn"));
        // The message shown is that of the failed sign-in and not the "already in use" answer that
        // came before it.
        QTRY_COMPARE(shownError(), QStringLiteral("The supplied auth credential is incorrect."));
        QVERIFY(!busyShown());
        QCOMPARE(_router->currentRoute(), QStringLiteral("/login"));
        // The fields keep their texts; the red line uses the error colour.
        QCOMPARE(field("emailField")->property("text").toString(), QStringLiteral("ann@example.com"));
        QCOMPARE(field("passwordField")->property("text").toString(), QStringLiteral("wrongpass"));
        // The page stays up after a failure, so this pointer can still be used at the end of the
        // test.
        auto* error = _page->findChild<QQuickItem*>(QStringLiteral("errorText"));
        QCOMPARE(error->property("color").value<QColor>(), kErrorRed);
        _harness->saveShot(QStringLiteral("login-error"));

        // Another failure replaces the text; one without a message clears the red line.
        _auth->createFailure = ServiceException("network-request-failed", "A network error has occurred.");
        press(QStringLiteral("Begin your adventure"));
        QTRY_COMPARE(shownError(), QStringLiteral("A network error has occurred."));
        _auth->createFailure = ServiceException("internal-error", "");
        press(QStringLiteral("Begin your adventure"));
        QTRY_COMPARE(shownError(), QString());
        // shownError() is also empty for a visible line without text, so the visibility is checked
        // separately.
        QVERIFY(!error->isVisible());
    }

    void aFailureThatIsNoAuthenticationErrorIsUncaught()
    {
        show(QStringLiteral("/login"));
        type("emailField", QStringLiteral("ann@example.com"));
        type("passwordField", QStringLiteral("mellon"));
        // Makes the gate throw an ordinary exception instead of a ServiceException. The page does
        // not turn it into a red line but lets it through to the log, and still has to leave the
        // busy state.
        _auth->gate.failNext(QStringLiteral("create"), QStringLiteral("the channel broke"));
        press(QStringLiteral("Begin your adventure"));
        QTRY_VERIFY(!_log->lines.filter(QStringLiteral("Uncaught error: Exception: the channel broke")).isEmpty());
        QTRY_VERIFY(!busyShown());
        QCOMPARE(shownError(), QString());
        QCOMPARE(_router->currentRoute(), QStringLiteral("/login"));
    }

    void aLaterAttemptFindsThePageGoneAndStops()
    {
        show(QStringLiteral("/login"));
        type("emailField", QStringLiteral("ann@example.com"));
        type("passwordField", QStringLiteral("mellon"));
        // Both steps are held: the first hold collects two creations, the second keeps the later
        // attempt waiting until the page is gone.
        _auth->gate.hold(QStringLiteral("create"));
        _auth->gate.hold(QStringLiteral("signIn"));
        press(QStringLiteral("Begin your adventure"));
        press(QStringLiteral("Begin your adventure")); // stays enabled while the first waits
        // Both attempts have to be at the gate before it opens, or the second press could come too
        // late to overlap with the first.
        QTRY_COMPARE(_auth->calls.size(), 2);
        _auth->gate.release(QStringLiteral("create"));
        // The first creates the account and goes home, which destroys the page; the second
        // finds the e-mail in use and signs in, answering after the page went.
        QTRY_COMPARE(_router->currentRoute(), QStringLiteral("/home"));
        QTRY_VERIFY(!_page);
        // The third call is the second attempt's sign-in, now waiting at the gate without a page.
        QTRY_COMPARE(_auth->calls.size(), 3);
        // Cleared so that the search for uncaught errors below covers only what happens after the
        // late answer.
        _log->lines.clear();
        _auth->gate.release(QStringLiteral("signIn"));
        QTRY_VERIFY(_auth->fake.currentUser());
        QCoreApplication::processEvents();
        // A late answer must not navigate: the stack still holds the single entry made by the
        // first attempt.
        QCOMPARE(_router->routes(), QStringList{QStringLiteral("/home")});
        QVERIFY(_log->lines.filter(QStringLiteral("Uncaught error")).isEmpty());
        QVERIFY(takeWelcomeFlag()); // armed by the first attempt's account
    }

    void aSignUpAnsweringAfterTheLogInLinkStillArmsTheWelcome()
    {
        show(QStringLiteral("/signup"));
        type("emailField", QStringLiteral("ann@example.com"));
        type("passwordField", QStringLiteral("mellon"));
        _auth->gate.hold(QStringLiteral("create"));
        press(QStringLiteral("Sign Up"));
        QTRY_COMPARE(_auth->calls.size(), 1);
        // The link works while the creation is still waiting, and following it destroys the
        // sign-up page.
        press(QStringLiteral("Log in"));
        QTRY_VERIFY(!_page);
        _auth->gate.release(QStringLiteral("create"));
        QTRY_VERIFY(_log->lines.contains(QStringLiteral("We did a signup custom!!")));
        QCoreApplication::processEvents();
        // The account is created after the page has gone, so there is no move to "/home". The
        // welcome is armed nevertheless, because that belongs to the account and not to the page.
        QCOMPARE(_router->routes(), QStringList{QStringLiteral("/login")});
        QVERIFY(takeWelcomeFlag());
    }

    void theResetDialog_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("offered");
        // Without an address the dialog only informs and has a single OK button. The other form
        // quotes whatever was typed and offers to send the mail.
        QTest::newRow("empty field") << ""
                                     << "Please provide a valid email first." << false;
        QTest::newRow("any text, not validated")
            << "not an address"
            << QStringLiteral("If not an address is associated with an account, you\u2019ll receive an email with reset "
                              "instructions shortly. Please also check your spam or junk folder.")
            << true;
    }

    void theResetDialog()
    {
        QFETCH(QString, email);
        QFETCH(QString, text);
        QFETCH(bool, offered);
        show(QStringLiteral("/login"));
        if (!email.isEmpty()) {
            type("emailField", email);
        }
        press(QStringLiteral("Click here"));
        QTRY_VERIFY(_harness->findText(QStringLiteral("Reset Password")));
        QVERIFY(_harness->findText(text));
        // The title is "Reset Password" and the button "Reset password". They differ in one
        // capital letter, so this check relies on findText() respecting case; otherwise the title
        // would pass for the button in the empty form.
        QCOMPARE(bool(_harness->findText(QStringLiteral("Reset password"))), offered);
        QCOMPARE(bool(_harness->findText(QStringLiteral("Cancel"))), offered);
        QCOMPARE(bool(_harness->findText(QStringLiteral("OK"))), !offered);
        _harness->waitForFrame();
        _harness->saveShot(offered ? QStringLiteral("login-reset") : QStringLiteral("login-reset-empty"));
        press(offered ? QStringLiteral("Reset password") : QStringLiteral("OK"));
        QTRY_VERIFY(!_harness->findText(QStringLiteral("Reset Password")));
        // One mail is expected for exactly the typed text, as in "not an address", and none after
        // OK.
        QTRY_COMPARE(_auth->fake.resetMails, offered ? QStringList{email} : QStringList{});
        QCOMPARE(fieldError("emailField"), QString()); // the field was not validated
    }

    void cancelSendsNoResetMail()
    {
        show(QStringLiteral("/login"));
        type("emailField", QStringLiteral("ann@example.com"));
        press(QStringLiteral("Click here"));
        QTRY_VERIFY(_harness->findText(QStringLiteral("Cancel")));
        _harness->waitForFrame(); // laid out
        press(QStringLiteral("Cancel"));
        QTRY_VERIFY(!_harness->findText(QStringLiteral("Reset Password")));
        // Gives a mail that was queued by mistake the chance to be recorded before the list is
        // checked.
        QCoreApplication::processEvents();
        QVERIFY(_auth->fake.resetMails.isEmpty());
    }

    void theSignupPageHasItsOwnRules_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("emailError");
        QTest::addColumn<QString>("passwordError");
        QTest::newRow("both empty") << ""
                                    << ""
                                    << "Please enter your email"
                                    << "Please enter your password";
        // The log-in page's rule accepts this address with its plus sign, so the row shows that
        // sign-up uses its own, stricter one.
        QTest::newRow("plus sign, five characters") << "ann+dm@example.com"
                                                    << "mello"
                                                    << "Please enter a valid email"
                                                    << "Password must be at least 6 characters";
    }

    void theSignupPageHasItsOwnRules()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, emailError);
        QFETCH(QString, passwordError);
        show(QStringLiteral("/signup"));
        if (!email.isEmpty()) {
            type("emailField", email);
        }
        if (!password.isEmpty()) {
            type("passwordField", password);
        }
        press(QStringLiteral("Sign Up"));
        QTRY_COMPARE(fieldError("emailField"), emailError);
        QCOMPARE(fieldError("passwordField"), passwordError);
        // A form that fails its validation must not reach the service, here as on the log-in page.
        QVERIFY(_auth->calls.isEmpty());
    }

    void theSignupPageCreatesOnly()
    {
        show(QStringLiteral("/signup"));
        for (const char* text : {"Choose wisely, for only the worthy may pass! 🔐✨", "Sign Up", "lest ye prefer",
                 "Continue with Facebook", "Continue with Google", "Have an account? ", "Log in"}) {
            QVERIFY2(_harness->findText(QString::fromUtf8(text)), text);
        }
        _harness->saveShot(QStringLiteral("signup-idle"));
        // Adding the account after the page is shown is early enough, since the fake looks it up
        // only when the creation is asked for.
        _auth->fake.passwords[QStringLiteral("ann@example.com")] = QStringLiteral("mellon");
        type("emailField", QStringLiteral("ann@example.com"));
        type("passwordField", QStringLiteral("mellon"));
        press(QStringLiteral("Sign Up"));
        // An existing e-mail is no sign-in here: the service's message shows.
        QTRY_COMPARE(shownError(), QStringLiteral("The email address is already in use by another account."));
        // A single call shows that the page did not fall back to signing in, although the password
        // would have been right.
        QCOMPARE(_auth->calls, QStringList{QStringLiteral("create")});
        _harness->saveShot(QStringLiteral("signup-error"));

        // Set directly, because type() would add to the address that is still in the field. The
        // password stays from before, so the second press has a complete form, and this time the
        // address is new.
        field("emailField")->setProperty("text", QStringLiteral("bea@example.com"));
        press(QStringLiteral("Sign Up"));
        QTRY_COMPARE(_router->currentRoute(), QStringLiteral("/home"));
        QVERIFY(takeWelcomeFlag());
    }

    void theSignupPageLeadsBackToLogIn()
    {
        show(QStringLiteral("/signup"));
        press(QStringLiteral("Log in"));
        QTRY_COMPARE(_router->currentRoute(), QStringLiteral("/login"));
        // The log-in page takes the place of the sign-up page instead of lying on top of it, so
        // the stack has one entry.
        QCOMPARE(_router->routes(), QStringList{QStringLiteral("/login")});
    }
};

} // namespace lumro

// The pages are drawn in a window and need a GUI application, which this main provides.
QTEST_MAIN(lumro::LoginPagesTest)
#include "login_pages_test.moc"
