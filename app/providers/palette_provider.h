// The main screen's tint: the target colour taken from the background picture and the colour
// to show now, which fades to each new target in 60 steps over one second. Readers show the
// displayed colour, else the target. Listeners hear of every new target and of every step.
#pragma once

#include <optional>

#include "app/platform/change_notifier.h"
#include "app/platform/clock.h"
#include "app/platform/dominant_colors.h"

namespace lumro {

// The colour at t (0..1) of the way from `from` to `to`, channel by channel; towards none
// means towards `from` made fully transparent. From none: `to` as it is.
[[nodiscard]] std::optional<Argb> lerpArgb(std::optional<Argb> from, std::optional<Argb> to, double t);

class PaletteProvider : public ChangeNotifier {
public:
    static constexpr int kFadeTicks = 60;
    static constexpr Micros kFadeDuration{1000000};

    explicit PaletteProvider(Clock& clock = Clock::system());
    ~PaletteProvider() override;

    [[nodiscard]] std::optional<Argb> palette() const { return _palette; }
    [[nodiscard]] std::optional<Argb> displayedColor() const { return _displayed; }
    // What the screens show: the displayed colour, else the target.
    [[nodiscard]] std::optional<Argb> shownColor() const { return _displayed ? _displayed : _palette; }
    [[nodiscard]] bool isFading() const { return _fade.isActive(); }

    // A new target: fades from the colour shown (else the old target, else color itself) to
    // color. The same target again changes nothing.
    void setPalette(std::optional<Argb> color);

    // Cancels the running fade.
    void dispose() override;

private:
    void scheduleTick();
    void tick();

    Clock& _clock;
    std::optional<Argb> _palette;
    std::optional<Argb> _displayed;
    std::optional<Argb> _fadeFrom;
    Micros _fadeStart{0};
    int _tick = 0;
    TimerHandle _fade;
};

} // namespace lumro
