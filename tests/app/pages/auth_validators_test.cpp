// The log-in and sign-up field rules: both e-mail patterns compile and accept and refuse
// what they mean to (the sign-up pattern as its ECMAScript form reads), whole values only;
// the password length limit; the empty-value messages of each page.
#include <QTest>

#include "app/pages/auth_validators.h"

namespace lumro {

namespace v = auth_validators;

// Each check with a "_data" partner runs once per row of that table, and the row's name appears in
// a failure report.
class AuthValidatorsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void bothPatternsCompile()
    {
        // An invalid QRegularExpression matches nothing, so the rows that expect a refusal would
        // still pass with a broken pattern. This check rules that out and prints the compile
        // error.
        QVERIFY2(v::loginEmailPattern().isValid(), qPrintable(v::loginEmailPattern().errorString()));
        QVERIFY2(v::signupEmailPattern().isValid(), qPrintable(v::signupEmailPattern().errorString()));
    }

    void emailPatterns_data()
    {
        // The two flags say whether each page accepts the address. They are separate because the
        // pages disagree on some rows, such as a plus sign or an underscore in the domain.
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("login");
        QTest::addColumn<bool>("signup");
        QTest::newRow("one-letter parts, two-letter top level") << "a@b.cd" << true << true;
        // This row and the next three mark the limits of the top level: two and four letters pass
        // on both pages, one and five do not.
        QTest::newRow("one-letter top level") << "a@b.c" << false << false;
        QTest::newRow("four-letter top level") << "a@b.abcd" << true << true;
        QTest::newRow("five-letter top level") << "a@b.abcde" << false << false;
        QTest::newRow("six-letter top level") << "a@b.abcdef" << false << false;
        QTest::newRow("plus in the local part") << "ann+dm@example.com" << true << false;
        QTest::newRow("percent in the local part") << "ann%dm@example.com" << true << false;
        QTest::newRow("dot and dash in the local part") << "ann.lee-b@example.com" << true << true;
        QTest::newRow("underscore in the local part") << "ann_lee@example.com" << true << true;
        QTest::newRow("subdomains") << "ann@mail.example.co.uk" << true << true;
        QTest::newRow("dash in the domain") << "ann@my-host.org" << true << true;
        // Only the sign-up rule lets a digit into the top level, and the next row shows the same
        // for an underscore in the domain.
        QTest::newRow("digits in the top level") << "ann@example.c0m" << false << true;
        QTest::newRow("underscore in the domain") << "ann@my_host.org" << false << true;
        QTest::newRow("no at sign") << "ann.example.com" << false << false;
        QTest::newRow("two at signs") << "ann@lee@example.com" << false << false;
        QTest::newRow("no domain dot") << "ann@localhost" << false << false;
        QTest::newRow("empty local part") << "@example.com" << false << false;
        QTest::newRow("upper case") << "Ann@Example.COM" << true << true;
        QTest::newRow("leading blank") << " ann@example.com" << false << false;
        QTest::newRow("trailing blank") << "ann@example.com " << false << false;
        // A "$" anchor would accept a final line break; the whole value must match.
        QTest::newRow("trailing line break") << "ann@example.com\n" << false << false;
        // Here the second line alone would be a good address, so a pattern that matched line by
        // line would accept it.
        QTest::newRow("text before a line break") << "x\nann@example.com" << false << false;
        // \w is ASCII in the pattern's own dialect.
        QTest::newRow("accented letter") << QStringLiteral("ren\u00e9@example.com") << false << false;
    }

    void emailPatterns()
    {
        QFETCH(QString, email);
        QFETCH(bool, login);
        QFETCH(bool, signup);
        // A validator answers with an empty string when the value is fine and with the message to
        // show otherwise, so isEmpty() means accepted.
        QCOMPARE(v::loginEmail(email).isEmpty(), login);
        QCOMPARE(v::signupEmail(email).isEmpty(), signup);
        // The rows refused here are not empty, so the message has to be the one for a malformed
        // address and not the one for a missing address.
        if (!login) {
            QCOMPARE(v::loginEmail(email), QStringLiteral("Enter a valid email"));
        }
        if (!signup) {
            QCOMPARE(v::signupEmail(email), QStringLiteral("Please enter a valid email"));
        }
    }

    void messages_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("loginEmail");
        QTest::addColumn<QString>("signupEmail");
        QTest::addColumn<QString>("loginPassword");
        QTest::addColumn<QString>("signupPassword");
        const QString shortPassword = QStringLiteral("Password must be at least 6 characters");
        // An empty value gets its own message, ahead of the pattern and the length limit, and the
        // wording differs between the two pages.
        QTest::newRow("empty") << ""
                               << "Please enter an email"
                               << "Please enter your email"
                               << "Please enter a password"
                               << "Please enter your password";
        // Five and six characters sit on both sides of the password limit: "abcde" is refused and
        // "abcdef" passes. Neither is an e-mail address, so those columns stay the same.
        QTest::newRow("five characters") << "abcde"
                                         << "Enter a valid email"
                                         << "Please enter a valid email" << shortPassword << shortPassword;
        QTest::newRow("six characters") << "abcdef"
                                        << "Enter a valid email"
                                        << "Please enter a valid email"
                                        << ""
                                        << "";
        // Blanks count as characters and are not trimmed: five are too short, not empty, and six
        // make an acceptable password.
        QTest::newRow("five blanks") << "     "
                                     << "Enter a valid email"
                                     << "Please enter a valid email" << shortPassword << shortPassword;
        QTest::newRow("six blanks") << "      "
                                    << "Enter a valid email"
                                    << "Please enter a valid email"
                                    << ""
                                    << "";
    }

    void messages()
    {
        QFETCH(QString, value);
        QFETCH(QString, loginEmail);
        QFETCH(QString, signupEmail);
        QFETCH(QString, loginPassword);
        QFETCH(QString, signupPassword);
        // The same value goes through all four validators, so one row shows where the pages'
        // answers differ.
        QCOMPARE(v::loginEmail(value), loginEmail);
        QCOMPARE(v::signupEmail(value), signupEmail);
        QCOMPARE(v::loginPassword(value), loginPassword);
        QCOMPARE(v::signupPassword(value), signupPassword);
    }
};

} // namespace lumro

QTEST_GUILESS_MAIN(lumro::AuthValidatorsTest)
#include "auth_validators_test.moc"
