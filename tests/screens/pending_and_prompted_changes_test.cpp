// The pending-change overlay, the prompted-changes offer and the preferences dialog on
// screen: the chips, button and hint each proposal shows, what a tap on a chip, the button
// and the veil sends, the offer's switches and close button, and the dialog's stores. With
// LUMRO_SHOTS_DIR set, each state is saved as a picture.
#include <QQuickItem>
#include <QTest>

#include "app/models/pending_change.h"
#include "app/platform/event_loop.h"
#include "app/services/prompted_changes_service.h"
#include "tests/support/home_page_world.h"
#include "tests/support/run_task.h"
#include "tests/support/screen_harness.h"

namespace lumro {
namespace {

using test::findNamed;
using test::shown;

// Looks for an equal message anywhere in what the fake sender recorded, so a match says nothing
// about order or about how often it was sent.
bool sent(const test::FakeTaskMessageSender& sender, const Value& wanted)
{
    return std::find(sender.sent.begin(), sender.sent.end(), wanted) != sender.sent.end();
}

// Builds the message expected when chips are applied: applied({"mood"}) gives
// {"applyPendingChangeSelection": ["mood"]}.
Value applied(std::initializer_list<const char*> types)
{
    Value list = Value::array();
    for (const char* t : types) {
        list.push_back(t);
    }
    return Value::object({{"applyPendingChangeSelection", list}});
}

const Value kDismissed = Value::object({{"dismissPendingChange", true}});

// The preferences dialog as the side drawer opens it.
const QByteArray kPreferences = R"(
import QtQuick
import Lumro.App

Item {
    PreferencesOverlay {
        objectName: "dialog"
    }
}
)";

} // namespace

// Qt Test calls init() and cleanup() around every test function and every data row, so no proposal
// or stored preference carries over. The harness is a local of the test function: it is destroyed
// when the function returns, also after a failed check, and so before cleanup() drops the world
// behind the page.
class PendingAndPromptedChangesTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::HomePageWorld> _world;

    // Gives the home page once its scaffold is on screen, or null when the route does not load or
    // the wait runs out. Callers check the result before they use it.
    QQuickItem* showHome(test::ScreenHarness& harness)
    {
        _world->state->handleTaskData(Value::parse(R"({"ready": true})"));
        QQuickItem* page = harness.showRoute(QStringLiteral("/home"));
        // The scaffold is looked up again on each poll, so it may be created after the route is
        // shown.
        if (!page || !QTest::qWaitFor([page] { return shown(findNamed(page, QStringLiteral("home-scaffold"))); })) {
            return nullptr;
        }
        return page;
    }

    // A nullopt leaves that kind out of the proposal. The number of values given decides what the
    // overlay does: with one, a tap on the chip applies it; with two, the chips toggle and a
    // button applies those left on.
    void propose(std::optional<QString> mood, std::optional<QString> location, std::optional<QString> scene = {})
    {
        // Setting the notifier directly puts the proposal on screen without going through
        // handleTaskData().
        _world->state->pendingChangeNotifier.set(std::make_shared<const PendingChange>(std::move(mood), std::move(location),
            std::move(scene)));
    }

private Q_SLOTS:
    void init() { _world = std::make_unique<test::HomePageWorld>(); }

    void cleanup() { _world.reset(); }

    // A single proposal has no button, so the chip's tap is the whole decision: it flashes first,
    // then one message goes out and the layer closes.
    void oneProposalAppliesOnATapAfterItsFlash()
    {
        test::ScreenHarness harness;
        QQuickItem* page = showHome(harness);
        QVERIFY(page);
        propose(QStringLiteral("Fighting"), std::nullopt);
        QQuickItem* layer = findNamed(page, QStringLiteral("pending-change-layer"));
        QTRY_VERIFY(shown(layer));
        QVERIFY(harness.findText(QStringLiteral("Mood"), layer));
        QVERIFY(harness.findText(QStringLiteral("Fighting"), layer));
        QVERIFY(!shown(findNamed(layer, QStringLiteral("pending-change-action"))));
        QTRY_VERIFY(shown(findNamed(layer, QStringLiteral("pending-change-hint"))));
        QVERIFY(harness.findText(QStringLiteral("Tap to apply immediately \u2022 Tap outside to dismiss"), layer));
        // Lets the overlay settle for the picture; the checks that follow do not rest on this
        // wait.
        QTest::qWait(300);
        harness.saveShot(QStringLiteral("pending-one"));

        QQuickItem* chip = findNamed(layer, QStringLiteral("pending-chip-mood"));
        QVERIFY(chip);
        harness.click(chip);
        // The flash has to reach full opacity and stay there long enough for a poll to see it,
        // which also proves that the tap was taken before the second one is made.
        QTRY_COMPARE(findNamed(chip, QStringLiteral("pending-chip-flash"))->opacity(), 1.0);
        harness.saveShot(QStringLiteral("pending-one-flash"));
        // A second tap on the chip that is already flashing must not apply the proposal again.
        harness.click(chip);
        QTRY_VERIFY(sent(_world->sender, applied({"mood"})));
        // sent() would also pass with two equal messages, so the count is what proves that the
        // double tap sent one.
        QCOMPARE(std::count(_world->sender.sent.begin(), _world->sender.sent.end(), applied({"mood"})), 1);
        QTRY_VERIFY(!shown(layer));
        QVERIFY(shown(findNamed(page, QStringLiteral("listening-button"))));
    }

    // Both chips start on. Mood goes off, then location goes off and the button turns from "Apply"
    // to "Close"; location comes back on, the button says "Apply" again, and its tap sends
    // ["location"] without the mood.
    void severalProposalsToggleAndTheButtonFollows()
    {
        test::ScreenHarness harness;
        QQuickItem* page = showHome(harness);
        QVERIFY(page);
        propose(QStringLiteral("Fighting"), QStringLiteral("Cave"));
        QQuickItem* layer = findNamed(page, QStringLiteral("pending-change-layer"));
        QTRY_VERIFY(shown(layer));
        // The same item is kept for the whole test, because the button changes its text and is not
        // replaced by another.
        QQuickItem* action = findNamed(layer, QStringLiteral("pending-change-action"));
        QVERIFY(shown(action));
        QVERIFY(harness.findText(QStringLiteral("Apply"), action));
        QTRY_VERIFY(harness.findText(
            QStringLiteral("Toggle off suggestions to skip them \u2022 Apply or Close exits this prompt"), layer));
        QTest::qWait(300);
        harness.saveShot(QStringLiteral("pending-several"));

        harness.click(findNamed(layer, QStringLiteral("pending-chip-mood")));
        // Short on purpose, so that the picture falls within the mood chip's flash; the longer
        // wait further down is the one that outlasts it.
        QTest::qWait(100);
        harness.saveShot(QStringLiteral("pending-several-flash-off"));
        harness.click(findNamed(layer, QStringLiteral("pending-chip-location")));
        QTRY_VERIFY(harness.findText(QStringLiteral("Close"), action));
        QTest::qWait(500); // past the flashes
        harness.saveShot(QStringLiteral("pending-several-none"));
        // Turning the last chip off changes the button's text and must not dismiss by itself. The
        // check comes after the long wait, so a send delayed by the flash would show up here.
        QVERIFY(!sent(_world->sender, kDismissed));

        harness.click(findNamed(layer, QStringLiteral("pending-chip-location")));
        QTRY_VERIFY(harness.findText(QStringLiteral("Apply"), action));
        harness.click(action);
        QTRY_VERIFY(sent(_world->sender, applied({"location"})));
        QTRY_VERIFY(!shown(layer));
    }

    // Qt Test runs the function of the same name without "_data" once for each row, with a new
    // world each time.
    void aTapOutsideTheChipsDismisses_data()
    {
        QTest::addColumn<bool>("onContent");
        QTest::newRow("on the veil") << false;
        QTest::newRow("inside the content, beside the chips") << true;
    }

    // The two rows expect opposite results: a tap on the veil dismisses the proposal, while a tap
    // inside the content that misses the chips leaves it standing.
    void aTapOutsideTheChipsDismisses()
    {
        QFETCH(bool, onContent);
        test::ScreenHarness harness;
        QQuickItem* page = showHome(harness);
        QVERIFY(page);
        propose(std::nullopt, std::nullopt, QStringLiteral("Crypt Delve"));
        QQuickItem* layer = findNamed(page, QStringLiteral("pending-change-layer"));
        QTRY_VERIFY(shown(layer));
        harness.waitForFrame(); // laid out
        if (onContent) {
            // The caption's row above the chip belongs to the content.
            QQuickItem* content = findNamed(layer, QStringLiteral("pending-change-content"));
            // One pixel in from the content's top left corner is still inside it but clear of the
            // chip. The click is sent to the window, so the point is first mapped from the item to
            // the scene.
            const QPointF corner = content->mapToScene(QPointF(1, 1));
            QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, corner.toPoint());
            // Nothing is expected to happen, so there is no state to wait for; the pause gives a
            // wrong dismissal time to be sent before the check.
            QTest::qWait(100);
            QVERIFY(!sent(_world->sender, kDismissed));
            QVERIFY(shown(layer));
            return;
        }
        // A fixed point near the window's top left corner, which has to stay outside the content
        // for this row to test the veil.
        QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, QPoint(60, 60));
        QTRY_VERIFY(sent(_world->sender, kDismissed));
        QTRY_VERIFY(!shown(layer));
    }

    // The offer holds its switches back until it is closed: a flipped switch is not in the store
    // before the close button is tapped, and after it all three settings read as the switches
    // stood.
    void theOfferStoresItsSwitchesWhenClosedAndNotItsDismissal()
    {
        test::ScreenHarness harness;
        QQuickItem* page = showHome(harness);
        QVERIFY(page);
        _world->state->showPromptedChangesModalNotifier.set(true);
        QQuickItem* layer = findNamed(page, QStringLiteral("prompted-changes-layer"));
        QTRY_VERIFY(shown(layer));
        QVERIFY(harness.findText(QStringLiteral("Oops! Did Lumro make a mistake?"), layer));
        QVERIFY(harness.findText(
            QStringLiteral("If it helps, we can check with you first before changing the mood, location or scene."), layer));
        QVERIFY(harness.findText(QStringLiteral("Turning these on will also help us improve the AI accuracy"), layer));
        // The rows use the same name, "switch", for their switches, so the row is found first and
        // the switch within it. The lookup is repeated on each call.
        const auto switchOf = [layer](const char* row) {
            return findNamed(findNamed(layer, QString::fromLatin1(row)), QStringLiteral("switch"));
        };
        // With nothing stored, scene starts on and the other two off. Waiting for the scene switch
        // first keeps the two checks for "off" from passing just because the offer had not filled
        // in its values yet.
        QTRY_VERIFY(switchOf("ask-before-scene")->property("checked").toBool());
        QVERIFY(!switchOf("ask-before-mood")->property("checked").toBool());
        QVERIFY(!switchOf("ask-before-location")->property("checked").toBool());
        QTest::qWait(200);
        harness.saveShot(QStringLiteral("prompted-changes"));

        harness.click(switchOf("ask-before-mood"));
        QTRY_VERIFY(switchOf("ask-before-mood")->property("checked").toBool());
        // An absent key, not a stored false, is what shows that the tap has written nothing yet.
        QVERIFY(!_world->preferences.store().getBool(PromptedChangesService::askBeforeMoodKey).has_value());
        // The veil takes taps and does nothing; Escape does nothing either.
        QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, QPoint(20, 20));
        QTest::keyClick(&harness.window(), Qt::Key_Escape);
        QTest::qWait(100);
        QVERIFY(shown(layer));

        harness.click(findNamed(layer, QStringLiteral("prompted-changes-close")));
        QTRY_VERIFY(!shown(layer));
        QVERIFY(!_world->state->showPromptedChangesModalNotifier.value());
        QCOMPARE(test::runTask(PromptedChangesService::getAskBeforeMood()), true);
        QCOMPARE(test::runTask(PromptedChangesService::getAskBeforeLocation()), false);
        QCOMPARE(test::runTask(PromptedChangesService::getAskBeforeScene()), true);
        // Closing the offer stores the three answers but leaves no mark that it was dismissed.
        QVERIFY(!_world->preferences.store().getBool(PromptedChangesService::modalDismissedKey).has_value());

        // Shown again: the offer reads what was stored.
        _world->state->showPromptedChangesModalNotifier.set(true);
        QTRY_VERIFY(shown(layer));
        QTRY_VERIFY(switchOf("ask-before-mood")->property("checked").toBool());
    }

    void thePreferencesDialogStoresEachSwitchAndClosesWithoutStoring_data()
    {
        QTest::addColumn<bool>("byEscape");
        QTest::newRow("by its close button") << false;
        QTest::newRow("by Escape") << true;
    }

    // Unlike the offer, this dialog stores a switch as soon as it is tapped, and closing it writes
    // nothing, whether by the button or by Escape.
    void thePreferencesDialogStoresEachSwitchAndClosesWithoutStoring()
    {
        QFETCH(bool, byEscape);
        test::ScreenHarness harness(QSize(1280, 720));
        QQuickItem* root = harness.showQml(kPreferences);
        QVERIFY(root);
        // Looked up as a plain QObject and driven by method and property names, so the test needs
        // no C++ type for the dialog.
        QObject* dialog = root->findChild<QObject*>(QStringLiteral("dialog"));
        QVERIFY(dialog);
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        // Escape must work before a click has given focus to something inside the dialog. This row
        // then opens it again for the common part.
        if (byEscape) {
            // Straight after opening, before anything in it was touched.
            QTest::keyClick(&harness.window(), Qt::Key_Escape);
            QTRY_VERIFY(!dialog->property("visible").toBool());
            QMetaObject::invokeMethod(dialog, "open");
            QTRY_VERIFY(dialog->property("opened").toBool());
        }
        // The dialog's parts are searched from the window's content item, not from the root of the
        // QML above.
        QQuickItem* content = harness.window().contentItem();
        QVERIFY(harness.findText(QStringLiteral("Preferences"), content));
        QVERIFY(harness.findText(QStringLiteral("Ask before changing the Location"), content));
        QQuickItem* location =
            findNamed(findNamed(content, QStringLiteral("preferences-location")), QStringLiteral("switch"));
        QVERIFY(location);
        QTRY_VERIFY(findNamed(findNamed(content, QStringLiteral("preferences-scene")), QStringLiteral("switch"))
                        ->property("checked")
                        .toBool());
        QTest::qWait(200); // the switches' knobs in place
        harness.saveShot(QStringLiteral("preferences"));

        harness.click(location);
        // Read back while the dialog is still open, which proves that the tap stored the value and
        // not the closing.
        QTRY_COMPARE(test::runTask(PromptedChangesService::getAskBeforeLocation()), true);
        QCOMPARE(test::runTask(PromptedChangesService::getAskBeforeMood()), false);
        QCOMPARE(test::runTask(PromptedChangesService::getAskBeforeScene()), true);

        // Removing the key behind the dialog's back makes a write on closing visible: if closing
        // stored the switches again, the key would be back.
        _world->preferences.store().remove(PromptedChangesService::askBeforeMoodKey);
        if (byEscape) {
            QTest::keyClick(&harness.window(), Qt::Key_Escape);
        } else {
            harness.click(findNamed(content, QStringLiteral("preferences-close")));
        }
        QTRY_VERIFY(!dialog->property("visible").toBool());
        // Runs what is still queued, so a late store could not slip past the check for an absent
        // key.
        drainEventLoop();
        QVERIFY(!_world->preferences.store().getBool(PromptedChangesService::askBeforeMoodKey).has_value());
    }
};

} // namespace lumro

// Supplies main(). The moc output is included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_MAIN(lumro::PendingAndPromptedChangesTest)
#include "pending_and_prompted_changes_test.moc"
