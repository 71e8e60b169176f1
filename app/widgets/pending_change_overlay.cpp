/*
 * Turns the app state's pending change into chip rows with selection and flash state, and passes
 * the user's answer back to the app state. Notifications arrive in _onChange, which shows,
 * replaces or hides the proposal. Taps and timers never hide the overlay themselves: they call
 * AppState, and the rows go when the notifier delivers a null or empty change. Timer callbacks and
 * the hint coroutine check an alive guard before they touch the model. The pending_border
 * functions are plain geometry and share no state with it.
 */
#include "app/widgets/pending_change_overlay.h"

#include <algorithm>
#include <cmath>

#include "app/app_state.h"
#include "app/services/prompted_changes_service.h"

namespace lumro {
namespace pending_border {

// Walks the sides in turn, taking off each side's length. On a 100 by 50 rectangle, distance 170
// leaves 70 after the top and 20 after the right side, which gives (80, 50) on the bottom.
QPointF pointAlong(const QSizeF& rect, double distance)
{
    const double w = rect.width();
    const double h = rect.height();
    const double perimeter = 2 * (w + h);
    if (perimeter <= 0) {
        return {};
    }
    // fmod keeps the sign of its first argument, so on a perimeter of 300 a distance of -30 stays
    // -30 and is then moved to 270.
    double d = std::fmod(distance, perimeter);
    if (d < 0) {
        d += perimeter;
    }
    if (d < w) {
        return {d, 0};
    }
    d -= w;
    if (d < h) {
        return {w, d};
    }
    d -= h;
    if (d < w) {
        return {w - d, h};
    }
    d -= w;
    return {0, h - d};
}

// Fractions outside 0 to 1 are clamped, so they give 0. At 0.2 and at 0.8 the result is half the
// peak, 0.085.
double opacityAt(double fraction)
{
    const double f = std::clamp(fraction, 0.0, 1.0);
    if (f < 0.4) {
        return kPeakOpacity * f / 0.4;
    }
    if (f <= 0.6) {
        return kPeakOpacity;
    }
    return kPeakOpacity * (1.0 - f) / 0.4;
}

std::vector<BorderStroke> segment(const QSizeF& overlay, double progress, double step)
{
    const QSizeF rect(overlay.width() - 2 * kInset, overlay.height() - 2 * kInset);
    if (rect.width() <= 0 || rect.height() <= 0 || step <= 0) {
        return {};
    }
    const double perimeter = 2 * (rect.width() + rect.height());
    // A segment longer than the outline would overlap itself, so one full turn is the limit.
    const double length = std::min(kSegmentLength, perimeter);
    // Negative progress counts as 0, and 1 wraps back to the start.
    const double start = std::fmod(std::max(progress, 0.0), 1.0) * perimeter;
    // Corners as distances from the outline's start, over two turns for the wrap.
    std::vector<double> corners;
    // The start lies below one perimeter and the length is at most one, so the segment ends before
    // two full turns.
    for (int turn = 0; turn < 2; ++turn) {
        const double base = turn * perimeter;
        for (double c : {0.0, rect.width(), rect.width() + rect.height(), 2 * rect.width() + rect.height()}) {
            corners.push_back(base + c);
        }
    }
    const auto at = [&](double d) { return pointAlong(rect, d) + QPointF(kInset, kInset); };
    // Rounded up, so no stroke is longer than step: a length of 700 at step 10 gives 70 strokes.
    const int pieces = std::max(1, static_cast<int>(std::ceil(length / step)));
    std::vector<BorderStroke> strokes;
    strokes.reserve(static_cast<std::size_t>(pieces));
    for (int i = 0; i < pieces; ++i) {
        const double from = start + length * i / pieces;
        const double to = start + length * (i + 1) / pieces;
        BorderStroke stroke;
        // Sampled at the middle of the stroke, so a segment of a single stroke gets the peak
        // rather than 0.
        stroke.opacity = opacityAt((i + 0.5) / pieces);
        stroke.points.push_back(at(from));
        for (double c : corners) {
            // Strict on both sides: a corner that falls on an end of the stroke is already added
            // there and would otherwise appear twice.
            if (c > from && c < to) {
                stroke.points.push_back(at(c));
            }
        }
        stroke.points.push_back(at(to));
        strokes.push_back(std::move(stroke));
    }
    return strokes;
}

} // namespace pending_border

namespace {

QString captionOf(const QString& type)
{
    if (type == QLatin1String("mood")) {
        return QStringLiteral("Mood");
    }
    if (type == QLatin1String("location")) {
        return QStringLiteral("Location");
    }
    return QStringLiteral("Scene");
}

// "on", "off", or "" without a flash.
QString flashName(std::optional<ToggleFlashState> flash)
{
    if (!flash) {
        return QString();
    }
    return *flash == ToggleFlashState::on ? QStringLiteral("on") : QStringLiteral("off");
}

} // namespace

PendingChangeOverlayModel::PendingChangeOverlayModel(QObject* parent)
    : PendingChangeOverlayModel(AppState::instance(), Clock::system(), parent)
{
}

// The selected and flash roles are computed from _selectedTypes and _flashStates, not from the
// item, so a change to either has to be announced with _rowChanged or a reset of the rows.
PendingChangeOverlayModel::PendingChangeOverlayModel(AppState& state, Clock& clock, QObject* parent)
    : RowListModel({{TypeRole, "type", &PendingChangeItem::type},
                       {CaptionRole, "caption", [](const PendingChangeItem& item) { return captionOf(item.type); }},
                       {ValueRole, "value", &PendingChangeItem::value},
                       {SelectedRole, "selected",
                           [this](const PendingChangeItem& item) { return _selectedTypes.contains(item.type); }},
                       {FlashRole, "flash",
                           [this](const PendingChangeItem& item) { return flashName(flashOf(item.type)); }}},
        parent),
      _state(state), _clock(clock)
{
    _subscription = _state.pendingChangeNotifier.listen([this](const std::shared_ptr<const PendingChange>& change) {
        _onChange(change);
    });
    // Takes up a change that was already pending when the model was made.
    _onChange(_state.pendingChangeNotifier.value());
}

PendingChangeOverlayModel::~PendingChangeOverlayModel()
{
    dispose();
}

// May run more than once: the destructor calls it again after an explicit call.
void PendingChangeOverlayModel::dispose()
{
    if (_disposed) {
        return;
    }
    _disposed = true;
    // The hint coroutine has no handle to cancel, so its guard is what stops it.
    _alive.end();
    _subscription = Subscription();
    _autoDismissTimer.cancel();
    _cancelFlashTimers();
}

QString PendingChangeOverlayModel::actionLabel() const
{
    return hasSelection() ? QStringLiteral("Apply") : QStringLiteral("Close");
}

std::optional<ToggleFlashState> PendingChangeOverlayModel::flashOf(const QString& type) const
{
    const auto it = _flashStates.find(type);
    if (it == _flashStates.end()) {
        return std::nullopt;
    }
    return it->second;
}

void PendingChangeOverlayModel::_onChange(const std::shared_ptr<const PendingChange>& change)
{
    if (_disposed) {
        return;
    }
    if (!change || change->isEmpty()) {
        _hide();
    } else if (!_change) {
        _show(change);
    } else if (change->displayLabel() != _change->displayLabel()) {
        // A new proposal within the same showing: the hint is not asked again.
        _change = change;
        _startAutoDismiss();
        // A replacement does not raise _showing, so a running apply timer would still pass its
        // check and apply the new proposal for a tap on the old one.
        _cancelFlashTimers();
        _flashStates.clear();
        _syncItems();
    } else {
        // With the same label only the held object is swapped; selection, flashes and the
        // dismissal countdown carry on.
        _change = change;
    }
}

void PendingChangeOverlayModel::_show(std::shared_ptr<const PendingChange> change)
{
    _change = std::move(change);
    // Raised before the hint is asked for, so an answer meant for an earlier showing no longer
    // matches.
    ++_showing;
    _showHint.reset();
    _flashStates.clear();
    _syncItems();
    Q_EMIT showHintChanged();
    startDetached(_askForHint(_showing));
    _startAutoDismiss();
    Q_EMIT shownChanged();
}

void PendingChangeOverlayModel::_hide()
{
    if (!_change) {
        return;
    }
    // Reset first, because _syncItems builds the rows from _change and listeners to the signals
    // below read shown().
    _change.reset();
    _autoDismissTimer.cancel();
    _cancelFlashTimers();
    _flashStates.clear();
    _showHint.reset();
    _syncItems();
    Q_EMIT showHintChanged();
    Q_EMIT shownChanged();
}

void PendingChangeOverlayModel::_syncItems()
{
    std::vector<PendingChangeItem> items = _change ? _change->items() : std::vector<PendingChangeItem>{};
    _selectedTypes.clear();
    // Several proposals start out all selected. A single one has no selection, since a tap on its
    // chip applies it directly.
    if (items.size() > 1) {
        for (const PendingChangeItem& item : items) {
            _selectedTypes.push_back(item.type);
        }
    }
    resetRows(std::move(items));
    Q_EMIT itemsChanged();
    Q_EMIT selectionChanged();
}

void PendingChangeOverlayModel::_cancelFlashTimers()
{
    for (auto& [type, timer] : _flashTimers) {
        timer.cancel();
    }
    _flashTimers.clear();
}

void PendingChangeOverlayModel::_setFlash(const QString& type, std::optional<ToggleFlashState> flash)
{
    if (flash) {
        _flashStates[type] = *flash;
    } else {
        _flashStates.erase(type);
    }
    _rowChanged(type);
}

// Announces the selected and flash roles together, so toggleType changes the selection before it
// calls _setFlash.
void PendingChangeOverlayModel::_rowChanged(const QString& type)
{
    for (std::size_t i = 0; i < rows().size(); ++i) {
        if (rows()[i].type == type) {
            rowChanged(static_cast<int>(i), {SelectedRole, FlashRole});
        }
    }
}

// Restarts the full 20 s, for a new showing as well as for a replaced proposal.
void PendingChangeOverlayModel::_startAutoDismiss()
{
    _autoDismissTimer.cancel();
    const AliveToken::Guard guard = _alive.guard();
    _autoDismissTimer = _clock.singleShot(kAutoDismiss, [this, guard] {
        if (guard && shown()) {
            _state.dismissPendingChange();
        }
    });
}

Task<> PendingChangeOverlayModel::_askForHint(int showing)
{
    const AliveToken::Guard guard = _alive.guard();
    const bool hint = co_await PromptedChangesService::incrementPendingChangeOverlayViewAndShouldShowHint();
    // The guard is tested first, since the other two conditions read members of a model that may
    // be gone.
    if (!guard || showing != _showing || !shown()) {
        co_return;
    }
    _showHint = hint;
    Q_EMIT showHintChanged();
}

// With one row a tap flashes the chip and applies it after 700 ms. With several it only flips the
// selection; pressAction applies it later.
void PendingChangeOverlayModel::toggleType(const QString& type)
{
    const bool proposed = std::any_of(rows().begin(), rows().end(), [&](const auto& i) { return i.type == type; });
    if (!shown() || !proposed) {
        return;
    }
    const AliveToken::Guard guard = _alive.guard();
    const int showing = _showing;
    if (rows().size() == 1) {
        // The apply timer stays registered, so later taps do nothing until the proposal changes.
        if (_flashTimers.count(type) > 0) {
            return;
        }
        _setFlash(type, ToggleFlashState::on);
        _flashTimers[type] = _clock.singleShot(kApplyDelay, [this, guard, showing, type] {
            if (guard && shown() && showing == _showing) {
                _state.applyPendingChangeItem(type);
            }
        });
        return;
    }
    const bool select = !_selectedTypes.contains(type);
    if (select) {
        _selectedTypes.push_back(type);
    } else {
        // Selecting a type again appends it at the end: mood, location, scene becomes location,
        // scene, mood after mood is switched off and on.
        _selectedTypes.removeAll(type);
    }
    if (const auto running = _flashTimers.find(type); running != _flashTimers.end()) {
        // Without this, a second tap at 200 ms would lose its flash at 360 ms, when the first
        // timer ends, instead of at 560 ms.
        running->second.cancel();
    }
    _setFlash(type, select ? ToggleFlashState::on : ToggleFlashState::off);
    Q_EMIT selectionChanged();
    _flashTimers[type] = _clock.singleShot(kFlashDuration, [this, guard, type] {
        if (guard && shown()) {
            _setFlash(type, std::nullopt);
        }
    });
}

// Has no effect for a single proposal, which is applied by its chip.
void PendingChangeOverlayModel::pressAction()
{
    if (!shown() || !several()) {
        return;
    }
    if (hasSelection()) {
        _state.applyPendingChangeSelection(_selectedTypes);
    } else {
        _state.dismissPendingChange();
    }
}

void PendingChangeOverlayModel::tapOutside()
{
    if (shown()) {
        _state.dismissPendingChange();
    }
}

QVariantList PendingChangeOverlayModel::borderStrokes(qreal width, qreal height, qreal progress)
{
    QVariantList out;
    for (const BorderStroke& stroke : pending_border::segment(QSizeF(width, height), progress)) {
        QVariantList points;
        for (const QPointF& p : stroke.points) {
            points << p.x() << p.y();
        }
        out.push_back(QVariantMap{{QStringLiteral("opacity"), stroke.opacity}, {QStringLiteral("points"), points}});
    }
    return out;
}

} // namespace lumro
