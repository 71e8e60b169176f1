// The pending-change overlay's logic (PendingChangeOverlay.qml lays it out): one chip per
// proposed kind of the app state's pending change, the selection when several are proposed,
// the short flashes of a tap, the delayed apply of a single proposal, the 20 s dismissal,
// the hint line, and the light segment running along the border.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/models/pending_change.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/clock.h"
#include "app/platform/subscription.h"
#include "app/row_list_model.h"

namespace lumro {

class AppState;

// A chip's flash after a tap: green with a check, red with a cross.
enum class ToggleFlashState { on, off };

// One stroke of the border's light segment: a polyline (two points, three where it turns a
// corner) drawn at one opacity.
struct BorderStroke {
    std::vector<QPointF> points;
    double opacity = 0;
};

namespace pending_border {
inline constexpr double kInset = 30;
inline constexpr double kSegmentLength = 700;
inline constexpr double kPeakOpacity = 0.17;
inline constexpr int kPeriodMs = 5000;

// The point at distance along the rectangle's outline, clockwise from its top-left corner,
// wrapping after one turn.
[[nodiscard]] QPointF pointAlong(const QSizeF& rect, double distance);
// Opacity at a fraction (0 to 1) of the segment's length: up to the peak over the first 40%,
// the peak to 60%, down to 0 at the end.
[[nodiscard]] double opacityAt(double fraction);
// The segment for an overlay of size at phase progress (0 to below 1), in strokes of about
// step pixels; none when the inset rectangle is empty.
[[nodiscard]] std::vector<BorderStroke> segment(const QSizeF& overlay, double progress, double step = 10);
} // namespace pending_border

class PendingChangeOverlayModel : public RowListModel<PendingChangeItem> {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
    Q_PROPERTY(bool several READ several NOTIFY itemsChanged)
    Q_PROPERTY(bool showHint READ showHint NOTIFY showHintChanged)
    Q_PROPERTY(QString hintText READ hintText NOTIFY itemsChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY selectionChanged)

public:
    enum Role {
        TypeRole = Qt::UserRole + 1,
        CaptionRole,
        ValueRole,
        SelectedRole,
        FlashRole, // "on", "off" or "" (no flash)
    };

    static constexpr Millis kAutoDismiss{20000};
    static constexpr Millis kApplyDelay{700};
    static constexpr Millis kFlashDuration{360};
    static inline const QString kSeveralHint =
        QStringLiteral("Toggle off suggestions to skip them \u2022 Apply or Close exits this prompt");
    static inline const QString kSingleHint = QStringLiteral("Tap to apply immediately \u2022 Tap outside to dismiss");

    // Made by QML: the process-wide app state and the system clock.
    explicit PendingChangeOverlayModel(QObject* parent = nullptr);
    PendingChangeOverlayModel(AppState& state, Clock& clock, QObject* parent = nullptr);
    ~PendingChangeOverlayModel() override;

    // A pending change that is not empty is held.
    [[nodiscard]] bool shown() const { return _change != nullptr; }
    [[nodiscard]] bool several() const { return rows().size() > 1; }
    // None until the counter answered.
    [[nodiscard]] bool showHint() const { return _showHint.value_or(false); }
    [[nodiscard]] QString hintText() const { return several() ? kSeveralHint : kSingleHint; }
    [[nodiscard]] bool hasSelection() const { return !_selectedTypes.isEmpty(); }
    // The action button of several items: "Apply" while any is selected, else "Close".
    [[nodiscard]] QString actionLabel() const;
    // In the order they were selected.
    [[nodiscard]] QStringList selectedTypes() const { return _selectedTypes; }
    [[nodiscard]] std::optional<ToggleFlashState> flashOf(const QString& type) const;
    [[nodiscard]] const std::vector<PendingChangeItem>& items() const { return rows(); }

    // A tap on the chip of type.
    Q_INVOKABLE void toggleType(const QString& type);
    // The action button: applies the selection, or dismisses when it is empty.
    Q_INVOKABLE void pressAction();
    // A tap outside the chips and the button.
    Q_INVOKABLE void tapOutside();
    // The border's strokes for QML's canvas: [{opacity, points: [x0, y0, x1, y1, ...]}].
    Q_INVOKABLE static QVariantList borderStrokes(qreal width, qreal height, qreal progress);

    // Cancels every timer and stops following the app state.
    void dispose();

Q_SIGNALS:
    void shownChanged();
    void itemsChanged();
    void showHintChanged();
    void selectionChanged();

private:
    void _onChange(const std::shared_ptr<const PendingChange>& change);
    void _show(std::shared_ptr<const PendingChange> change);
    void _hide();
    void _syncItems();
    void _cancelFlashTimers();
    void _setFlash(const QString& type, std::optional<ToggleFlashState> flash);
    void _rowChanged(const QString& type);
    void _startAutoDismiss();
    Task<> _askForHint(int showing);

    AppState& _state;
    Clock& _clock;
    Subscription _subscription;
    std::shared_ptr<const PendingChange> _change;
    QStringList _selectedTypes;
    std::map<QString, ToggleFlashState> _flashStates;
    std::map<QString, TimerHandle> _flashTimers;
    TimerHandle _autoDismissTimer;
    std::optional<bool> _showHint;
    int _showing = 0; // counts the showings, so a late hint answer finds its own
    bool _disposed = false;
    AliveToken _alive;
};

} // namespace lumro
