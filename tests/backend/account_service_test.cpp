/*
 * Exercises the account service and its token signer against an in-memory database and a clock the
 * tests move by hand. Sign-up or sign-in yields a session with an ID token and a refresh token,
 * and later calls check, renew or revoke these. A password reset links the two halves, as it
 * changes the password and ends the earlier tokens and codes. Failed sign-ins build up a delay
 * that is handed out through tickets, so several tests depend on when a ticket is dropped and when
 * the clock moves. Refusals are compared by their error text.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "backend/account_service.h"
#include "backend/sqlite_db.h"

using namespace lumro;
using namespace lumro::backend;

namespace {

// Gives each test its own database and service, so accounts, failures and codes never carry over
// from one test to the next.
struct Accounts : ::testing::Test {
    // Milliseconds, read by the service through the lambda below. Adding to it moves token expiry
    // and sign-in delays without real waiting.
    std::int64_t nowMs = 1'700'000'000'000;
    Database db{":memory:"};
    // Takes `db` by name and reads `nowMs` through `this`, so both are declared above it. The last
    // argument is the audience that the forged token below copies into its "aud" claim.
    AccountService accounts{db, TokenSigner(), [this] { return nowMs; }, PasswordCost::minimal(), "lumro-local"};

    // Catches `AuthError` alone, so another kind of exception fails the test instead of passing
    // for a refusal. A call that goes through returns "no error", which matches none of the
    // expected codes.
    std::string errorOf(const std::function<void()>& fn)
    {
        try {
            fn();
        } catch (const AuthError& e) {
            return e.what();
        }
        return "no error";
    }
};

} // namespace

TEST_F(Accounts, SignUpAndSignInRefuseWithTheProtocolCodes)
{
    const Session s = accounts.signUp("Ann@Example.com", "secret1");
    // The address is put into lower case at sign-up and matched that way at sign-in, so different
    // spellings of it reach one account.
    EXPECT_EQ(s.account.email, "ann@example.com");
    EXPECT_EQ(accounts.verifyIdToken(s.idToken).uid, s.account.uid);
    EXPECT_EQ(accounts.signIn("ann@example.COM", "secret1").account.uid, s.account.uid);

    struct Case {
        std::function<void()> call;
        const char* error;
    };
    // "five5" has five characters, one short of the minimum. A wrong password and an unknown
    // address give the same code, so the answer does not tell whether an account exists.
    const Case cases[] = {
        {[&] { accounts.signUp("ann@example.com", "another1"); }, "EMAIL_EXISTS"},
        {[&] { accounts.signUp("bob@example.com", "five5"); }, "WEAK_PASSWORD : Password should be at least 6 characters"},
        {[&] { accounts.signUp("not-an-address", "secret1"); }, "INVALID_EMAIL"},
        {[&] { accounts.signUp("", "secret1"); }, "MISSING_EMAIL"},
        {[&] { accounts.signUp("bob@example.com", ""); }, "MISSING_PASSWORD"},
        {[&] { accounts.signIn("ann@example.com", "wrong-1"); }, "INVALID_LOGIN_CREDENTIALS"},
        {[&] { accounts.signIn("nobody@example.com", "secret1"); }, "INVALID_LOGIN_CREDENTIALS"},
        {[&] { accounts.refresh("made-up"); }, "INVALID_REFRESH_TOKEN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(c.call), c.error);
    }
}

TEST_F(Accounts, IdTokensExpireAfterAnHourAndForgedOnesAreRefused)
{
    const Session s = accounts.signUp("ann@example.com", "secret1");
    const TokenSigner other;
    // The claims are those of a believable token: the right user and audience, issued now and
    // valid for 3600 seconds. Only the signature, made by another signer, can give it away.
    const std::string forged = other.sign(Value{{"user_id", s.account.uid}, {"aud", "lumro-local"}, {"iat", nowMs / 1000},
        {"exp", nowMs / 1000 + 3600}, {"gen", 0}});
    EXPECT_EQ(errorOf([&] { (void)accounts.verifyIdToken(forged); }), "INVALID_ID_TOKEN");
    // The same claims with the payload swapped into a genuine token.
    const auto dot = s.idToken.find('.');
    // Joins the genuine header, the forged payload with its leading dot, and the genuine signature
    // from the last dot on. The signature no longer fits the payload.
    const std::string spliced = s.idToken.substr(0, dot)
        + forged.substr(forged.find('.'), forged.rfind('.') - forged.find('.')) + s.idToken.substr(s.idToken.rfind('.'));
    EXPECT_EQ(errorOf([&] { (void)accounts.verifyIdToken(spliced); }), "INVALID_ID_TOKEN");
    EXPECT_EQ(errorOf([&] { (void)accounts.verifyIdToken("not.a.token"); }), "INVALID_ID_TOKEN");

    // 3599 seconds in, the token still holds. One second later the age is exactly 3600 and it is
    // refused, so the moment of expiry already counts as expired.
    nowMs += 3599 * 1000;
    EXPECT_NO_THROW((void)accounts.verifyIdToken(s.idToken));
    nowMs += 1000;
    EXPECT_EQ(errorOf([&] { (void)accounts.verifyIdToken(s.idToken); }), "TOKEN_EXPIRED");
    // The refresh token outlives the ID token and still yields a new one for the same user.
    const Session refreshed = accounts.refresh(s.refreshToken);
    EXPECT_EQ(accounts.verifyIdToken(refreshed.idToken).uid, s.account.uid);
}

TEST_F(Accounts, PasswordResetRevokesEveryEarlierToken)
{
    const Session s = accounts.signUp("ann@example.com", "secret1");
    // An unknown address gives an empty result and no error.
    EXPECT_FALSE(accounts.createPasswordResetCode("nobody@example.com"));
    const auto code = accounts.createPasswordResetCode("ann@example.com");
    ASSERT_TRUE(code);
    // A password that is too short does not use up the code: the next line succeeds with the same
    // one.
    EXPECT_EQ(errorOf([&] { accounts.resetPassword(*code, std::string("short")); }),
        "WEAK_PASSWORD : Password should be at least 6 characters");
    EXPECT_EQ(accounts.resetPassword(*code, std::string("newsecret")), "ann@example.com");

    EXPECT_EQ(errorOf([&] { accounts.refresh(s.refreshToken); }), "INVALID_REFRESH_TOKEN");
    // The clock has not moved, so this is not a matter of age. An ID token revoked by the reset is
    // reported with the same code as one that ran out.
    EXPECT_EQ(errorOf([&] { (void)accounts.verifyIdToken(s.idToken); }), "TOKEN_EXPIRED");
    EXPECT_EQ(errorOf([&] { accounts.signIn("ann@example.com", "secret1"); }), "INVALID_LOGIN_CREDENTIALS");
    const Session again = accounts.signIn("ann@example.com", "newsecret");
    EXPECT_NO_THROW((void)accounts.verifyIdToken(again.idToken));
    // The code worked once and is spent. The new password is long enough, so the refusal can only
    // be about the code.
    EXPECT_EQ(errorOf([&] { accounts.resetPassword(*code, std::string("third-one")); }), "INVALID_OOB_CODE");
}

TEST_F(Accounts, RepeatedFailedSignInsAreSlowedDown)
{
    accounts.signUp("ann@example.com", "secret1");
    std::vector<std::int64_t> delays;
    for (int i = 0; i < 9; ++i) {
        // The ticket lives for one round and is dropped before the next attempt is admitted, so
        // these attempts never pile up against the limit on concurrent ones.
        const SignInTicket ticket = accounts.admitSignInAttempt("ann@example.com");
        delays.push_back(ticket.waitMs());
        nowMs += ticket.waitMs();
        EXPECT_THROW(accounts.signIn("ann@example.com", "wrong-1"), AuthError);
    }
    // Three failures cost nothing. From the fourth attempt on the wait starts at 1000 ms and
    // doubles. After 16000 the next step would be 32000, which is cut to 30000.
    EXPECT_EQ(delays, (std::vector<std::int64_t>{0, 0, 0, 1000, 2000, 4000, 8000, 16000, 30000}));
    EXPECT_EQ(accounts.signInDelayMs("other@example.com"), 0);

    // Attempts sent together share one wait, a few at a time; failing together they make one step.
    std::vector<SignInTicket> together;
    for (int i = 0; i < AccountService::maxConcurrentSignIns; ++i) {
        // Switches between two spellings to show that upper and lower case count as one address,
        // both for the wait and for the limit.
        together.push_back(accounts.admitSignInAttempt(i % 2 ? "ANN@example.com" : "ann@example.com"));
        EXPECT_EQ(together.back().waitMs(), 30000);
    }
    EXPECT_EQ(errorOf([&] { (void)accounts.admitSignInAttempt("ann@example.com"); }), "TOO_MANY_ATTEMPTS_TRY_LATER");
    nowMs += 30000;
    for (std::size_t i = 0; i < together.size(); ++i) {
        EXPECT_THROW(accounts.signIn("ann@example.com", "wrong-1"), AuthError);
    }
    // Drops the held tickets. The next admission then gets in, where one more had been refused
    // while they were all held.
    together.clear();
    EXPECT_EQ(accounts.admitSignInAttempt("ann@example.com").waitMs(), 30000);
    nowMs += 30000;
    accounts.signIn("ann@example.com", "secret1");
    // A successful sign-in wipes the count, so the delay falls from 30000 to 0 at once and not
    // step by step.
    EXPECT_EQ(accounts.signInDelayMs("ann@example.com"), 0);
    EXPECT_EQ(accounts.admitSignInAttempt("ann@example.com").waitMs(), 0);

    // The slow-down forgets an address a quarter of an hour after its last failure.
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(accounts.signIn("ann@example.com", "wrong-1"), AuthError);
    }
    EXPECT_EQ(accounts.signInDelayMs("ann@example.com"), 1000);
    // Fifteen minutes are 900000 ms, and the extra one puts the clock just past the limit.
    nowMs += 15 * 60 * 1000 + 1;
    EXPECT_EQ(accounts.signInDelayMs("ann@example.com"), 0);
}

TEST_F(Accounts, FailuresFromOneAddressNeverHoldBackAnother)
{
    accounts.signUp("ann@example.com", "secret1");
    for (int i = 0; i < 6; ++i) {
        // The third argument is where the attempt comes from. Failures are counted for the pair of
        // account and origin, not for the account alone.
        EXPECT_THROW(accounts.signIn("ann@example.com", "wrong-1", "127.0.0.2"), AuthError);
    }
    EXPECT_GT(accounts.signInDelayMs("ann@example.com", "127.0.0.2"), 0);
    std::vector<SignInTicket> flood;
    for (int i = 0; i < AccountService::maxConcurrentSignIns; ++i) {
        // The tickets are kept in `flood`, so the limit for this origin stays used up while the
        // owner signs in below.
        flood.push_back(accounts.admitSignInAttempt("ann@example.com", "127.0.0.2"));
    }
    EXPECT_EQ(errorOf([&] { (void)accounts.admitSignInAttempt("ann@example.com", "127.0.0.2"); }),
        "TOO_MANY_ATTEMPTS_TRY_LATER");

    const SignInTicket owner = accounts.admitSignInAttempt("ann@example.com", "127.0.0.1");
    EXPECT_EQ(owner.waitMs(), 0) << "the owner's address has not failed";
    EXPECT_EQ(accounts.signIn("ann@example.com", "secret1", "127.0.0.1").account.email, "ann@example.com");
    EXPECT_GT(accounts.signInDelayMs("ann@example.com", "127.0.0.2"), 0) << "the owner's success frees no one else";
}

TEST_F(Accounts, AResetEndsEveryCodeOfTheAccountAndTellsWhoseTokensWereRevoked)
{
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    const Session bob = accounts.signUp("bob@example.com", "secret1");
    std::vector<std::string> revoked;
    // The returned number is needed later to remove the observer.
    const int observer = accounts.addRevocationObserver([&](const std::string& uid) { revoked.push_back(uid); });
    const auto first = accounts.createPasswordResetCode("ann@example.com");
    const auto second = accounts.createPasswordResetCode("ann@example.com");
    const auto bobs = accounts.createPasswordResetCode("bob@example.com");
    ASSERT_TRUE(first && second && bobs);
    EXPECT_EQ(accounts.resetPassword(*second, std::string("changed-1")), "ann@example.com");
    // The first code was never used. Spending the second one ended it as well.
    EXPECT_EQ(errorOf([&] { accounts.resetPassword(*first, std::string("changed-2")); }), "INVALID_OOB_CODE");
    EXPECT_EQ(accounts.checkResetCode(*bobs), "bob@example.com") << "another account's code is untouched";
    // The reset reports the account once, even though two of its codes ended.
    EXPECT_EQ(revoked, std::vector<std::string>{ann.account.uid});
    accounts.revokeTokens(bob.account.uid);
    EXPECT_EQ(revoked, (std::vector<std::string>{ann.account.uid, bob.account.uid}));
    accounts.removeRevocationObserver(observer);
    // Once the observer is removed, a further revocation leaves the list at two entries.
    accounts.revokeTokens(bob.account.uid);
    EXPECT_EQ(revoked.size(), 2u);
}

TEST_F(Accounts, APasswordChangedWhileASignInIsCheckedRefusesTheOldOne)
{
    accounts.signUp("ann@example.com", "secret1");
    // A sign-in is split in two so that the password can be checked in between. `check` keeps the
    // hash as it was before the reset that follows.
    const SignInCheck check = accounts.prepareSignIn("ann@example.com", "secret1");
    const auto code = accounts.createPasswordResetCode("ann@example.com");
    accounts.resetPassword(*code, std::string("changed-1"));
    // The old password is compared with the old hash, so the comparison itself does not stand in
    // the way. `completeSignIn` has to notice that the account changed in the meantime.
    EXPECT_EQ(errorOf([&] { accounts.completeSignIn(check, PasswordHasher::matchesNow(check.hash, "secret1")); }),
        "INVALID_LOGIN_CREDENTIALS");
    const SignInCheck unknown = accounts.prepareSignIn("nobody@example.com", "secret1");
    EXPECT_FALSE(unknown.hash.empty()) << "an unknown address is checked against a hash too";
    // Even a claimed match is refused here, since there is no account behind the address.
    EXPECT_EQ(errorOf([&] { accounts.completeSignIn(unknown, true); }), "INVALID_LOGIN_CREDENTIALS");
}

TEST_F(Accounts, UserDocumentIdIsAssignedOnceAndOwned)
{
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    const Session bob = accounts.signUp("bob@example.com", "secret1");
    const std::string id = accounts.userDocId(ann.account.uid);
    EXPECT_EQ(id.size(), 20u);
    // The second call returns the stored id and does not make a new one.
    EXPECT_EQ(accounts.userDocId(ann.account.uid), id);
    const Caller annCaller = accounts.verifyIdToken(ann.idToken);
    const Caller bobCaller = accounts.verifyIdToken(bob.idToken);
    EXPECT_TRUE(accounts.ownsUserDocument(annCaller, id));
    // An account owns the document under its assigned id and also the one named by its plain uid.
    // Bob is refused for both.
    EXPECT_TRUE(accounts.ownsUserDocument(annCaller, ann.account.uid));
    EXPECT_FALSE(accounts.ownsUserDocument(bobCaller, id));
    EXPECT_FALSE(accounts.ownsUserDocument(bobCaller, ann.account.uid));
}

TEST(SigningSecret, IsMadeOwnerOnlyAndRefusedWhenOthersMayReadIt)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("signing.key").toStdString();
    // The first call creates the key file and the second, below, reads it. That `second` accepts
    // what `first` signed shows they share one key.
    const TokenSigner first = TokenSigner::fromFile(path);
    const auto perms = QFile::permissions(QString::fromStdString(path));
    // Qt reports the rights of the current user next to those of the owner. The user bits are
    // masked out so that only owner, group and others are compared.
    EXPECT_EQ(perms & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const TokenSigner second = TokenSigner::fromFile(path);
    EXPECT_TRUE(second.verify(first.sign(Value{{"a", 1}})));

    // The key itself stays the same. The read right for others is enough to make loading throw.
    QFile::setPermissions(QString::fromStdString(path), perms | QFileDevice::ReadOther);
    EXPECT_THROW(TokenSigner::fromFile(path), std::runtime_error);
}
