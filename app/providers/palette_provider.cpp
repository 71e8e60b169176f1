/*
 * Moves a displayed colour towards its target on a chain of one-shot timers. setPalette restarts
 * the chain, and each tick mixes a colour and sets the next timer. Listeners are told last, so one
 * that picks a new target cancels a timer already set.
 */
#include "app/providers/palette_provider.h"

#include <cmath>

namespace lumro {

std::optional<Argb> lerpArgb(std::optional<Argb> from, std::optional<Argb> to, double t)
{
    if (!from) {
        return to;
    }
    // Only the alpha goes to zero, so the tint doesn't darken on its way out: halfway from
    // 0xff204060 to none is 0x80204060.
    const Argb end = to ? *to : (*from & 0x00ffffffU);
    const auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
    return argb(mix(redOf(*from), redOf(end)), mix(greenOf(*from), greenOf(end)), mix(blueOf(*from), blueOf(end)),
        mix(alphaOf(*from), alphaOf(end)));
}

PaletteProvider::PaletteProvider(Clock& clock) : _clock(clock) {}

PaletteProvider::~PaletteProvider()
{
    _fade.cancel();
}

void PaletteProvider::setPalette(std::optional<Argb> color)
{
    if (isDisposed() || color == _palette) {
        return;
    }
    _fade.cancel();
    _fadeFrom = _displayed ? _displayed : (_palette ? _palette : color);
    _palette = color;
    _tick = 0;
    _fadeStart = _clock.monotonicMicros();
    scheduleTick();
    notifyListeners();
}

// Clock timers count whole milliseconds, so each step is aimed at k/60 s after the fade's
// start (16 or 17 ms apart) and the last one lands on one second.
void PaletteProvider::scheduleTick()
{
    const Micros due = _fadeStart + kFadeDuration * (_tick + 1) / kFadeTicks;
    const Micros wait = due - _clock.monotonicMicros();
    // Rounded up so that no step is early: a wait of 16666 µs becomes 17 ms. An overdue step waits
    // 0.
    const Millis delay{wait.count() <= 0 ? 0 : (wait.count() + 999) / 1000};
    _fade = _clock.singleShot(delay, [this] { tick(); });
}

void PaletteProvider::tick()
{
    if (isDisposed()) {
        return;
    }
    ++_tick;
    if (_tick < kFadeTicks) {
        _displayed = lerpArgb(_fadeFrom, _palette, static_cast<double>(_tick) / kFadeTicks);
        scheduleTick();
    } else {
        // The target itself, so a fade to none ends with no colour instead of a transparent one.
        _displayed = _palette;
        _fade = {};
    }
    notifyListeners();
}

void PaletteProvider::dispose()
{
    _fade.cancel();
    ChangeNotifier::dispose();
}

} // namespace lumro
