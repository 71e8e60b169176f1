/*
 * Follows the current-image observable and runs two separate asynchronous chains from it: one
 * fetches the file to display, the other takes a colour for the palette after a delay. Each has
 * its own counter, _showSerial and _generation, and a coroutine compares the number it started
 * with after its co_await, so an overtaken result is dropped. A finished fetch only publishes a
 * URL; the view answers through pictureLoaded or pictureFailed, which moves the state on from
 * Loading.
 */
#include "app/widgets/background_image_widget.h"

#include "app/app_state.h"
#include "app/platform/exception.h"
#include "app/platform/image_cache.h"
#include "app/platform/logging.h"
#include "app/providers/palette_provider.h"
#include "app/theme/asset_urls.h"
#include "app/widgets/palette_tint.h"
#include "app/widgets/picture_tint.h"

namespace lumro {
namespace {

const Logger backgroundLogger(QStringLiteral("BackgroundImageWidget"));

BackgroundImageSources& installedSources()
{
    static BackgroundImageSources sources;
    return sources;
}

// The unset sources filled with the process's own.
BackgroundImageSources completed(BackgroundImageSources s)
{
    const BackgroundImageSources& installed = installedSources();
    // Each field is filled on its own: the caller's value wins, then the installed one, then the
    // process default.
    if (!s.image) {
        s.image = installed.image ? installed.image : &AppState::instance().currentImageNotifier;
    }
    if (!s.palette) {
        s.palette = installed.palette;
    }
    // The palette is the one source that can still be null afterwards, when no PaletteTint exists;
    // scheduleExtraction then returns at once.
    if (!s.palette && PaletteTint::instance()) {
        s.palette = &PaletteTint::instance()->provider();
    }
    if (!s.clock) {
        s.clock = installed.clock ? installed.clock : &Clock::system();
    }
    if (!s.fetch) {
        s.fetch = installed.fetch ? installed.fetch : [](QString address) { return ImageCache::instance().file(address); };
    }
    if (!s.extract) {
        s.extract = installed.extract ? installed.extract : [](QString address) {
            return picture_tint::ofAddress(std::move(address), ImageCache::instance());
        };
    }
    return s;
}

} // namespace

void BackgroundImageSources::install(BackgroundImageSources sources)
{
    installedSources() = std::move(sources);
}

BackgroundImageSources BackgroundImageSources::installed()
{
    return installedSources();
}

BackgroundImageState::BackgroundImageState(QObject* parent) : BackgroundImageState(BackgroundImageSources{}, parent) {}

// _sources is declared before _clock, so the clock pointer is already filled in when the reference
// binds to it.
BackgroundImageState::BackgroundImageState(BackgroundImageSources sources, QObject* parent)
    : QObject(parent), _sources(completed(std::move(sources))), _clock(*_sources.clock)
{
    if (!_sources.palette) {
        backgroundLogger.warning(QStringLiteral("No palette provider: the picture's colour is not taken"));
    }
    _listening = _sources.image->listen([this](const std::shared_ptr<const ShownImage>& image) { imageChanged(image); });
    // Handles the picture that is already current at construction.
    imageChanged(_sources.image->value());
}

BackgroundImageState::~BackgroundImageState()
{
    dispose();
}

void BackgroundImageState::dispose()
{
    // The destructor calls this again after an explicit call, so a second run must do nothing.
    // Ending _alive turns the guards held by suspended coroutines false.
    if (_disposed) {
        return;
    }
    _disposed = true;
    _pending.cancel();
    _listening.cancel();
    _alive.end();
}

QUrl BackgroundImageState::logoUrl() const
{
    return assetUrl(kLogoAsset);
}

QUrl BackgroundImageState::fallbackUrl() const
{
    return assetUrl(kFallbackAsset);
}

void BackgroundImageState::imageChanged(const std::shared_ptr<const ShownImage>& image)
{
    if (_disposed) {
        return;
    }
    if (!image) {
        // Both counters move on, so a fetch or extraction already running finds its number stale.
        // With the paths cleared as well, the same picture coming back is loaded and extracted
        // afresh.
        ++_generation;
        _pending.cancel();
        _appliedPath.reset();
        _scheduledPath.reset();
        _shownPath.reset();
        ++_showSerial;
        setPictureUrl({});
        setView(View::Empty);
        return;
    }
    scheduleExtraction(image->path);
    show(image->path);
}

void BackgroundImageState::scheduleExtraction(const QString& path)
{
    // A path whose extraction failed is neither applied nor waiting on a timer, so its next report
    // schedules another attempt.
    if (_disposed || !_sources.palette || _appliedPath == path || (_scheduledPath == path && _pending.isActive())) {
        return;
    }
    _scheduledPath = path;
    // With nothing applied yet, A scheduled at 0 ms gets generation 1 and B at 100 ms gets
    // generation 2; A's timer is cancelled and only B is extracted, at 320 ms.
    const int generation = ++_generation;
    _pending.cancel();
    _pending = _clock.singleShot(kExtractionDelay, [this, path, generation] {
        if (!_disposed && generation == _generation) {
            startDetached(extract(path, generation));
        }
    });
}

// path is taken by value so that the coroutine frame owns it across the co_await; a reference into
// the timer's callback could dangle.
Task<> BackgroundImageState::extract(QString path, int generation)
{
    const AliveToken::Guard alive = _alive.guard();
    std::optional<Argb> color;
    try {
        color = co_await _sources.extract(path);
    } catch (...) {
        // The tint stays; the path is not marked applied, so the next rebuild tries again.
        backgroundLogger.fine(QStringLiteral("No colour from %1: %2").arg(path, describeException(std::current_exception())));
        co_return;
    }
    // The guard is tested first because _generation must not be read once the object is gone.
    if (!alive || generation != _generation) {
        co_return;
    }
    _sources.palette->setPalette(color);
    // A result without a colour counts as applied too, so such a picture is not extracted again on
    // a repeated report.
    _appliedPath = path;
}

void BackgroundImageState::show(const QString& path)
{
    if (_shownPath == path) {
        return;
    }
    // Set before the fetch and kept when it fails, so a repeat of the same path does not fetch
    // again until another path, or no picture, comes between.
    _shownPath = path;
    const int serial = ++_showSerial;
    setPictureUrl({});
    setView(View::Loading);
    startDetached(load(path, serial));
}

Task<> BackgroundImageState::load(QString path, int serial)
{
    const AliveToken::Guard alive = _alive.guard();
    QString file;
    try {
        file = co_await _sources.fetch(path);
    } catch (...) {
        // With no fallback picture to draw, the state goes straight to Failed.
        if (alive && serial == _showSerial) {
            backgroundLogger.info(QStringLiteral("Image failed to load: %1").arg(describeException(std::current_exception())));
            setView(fallbackUrl().isEmpty() ? View::Failed : View::Fallback);
        }
        co_return;
    }
    if (alive && serial == _showSerial) {
        setPictureUrl(QUrl::fromLocalFile(file));
    }
}

void BackgroundImageState::pictureLoaded(const QUrl& source)
{
    if (!source.isEmpty() && source == _pictureUrl && _view == View::Loading) {
        setView(View::Picture);
    }
}

void BackgroundImageState::pictureFailed(const QUrl& source)
{
    // Picture is accepted besides Loading, so a failure reported after the picture was shown still
    // brings up the fallback.
    if (!source.isEmpty() && source == _pictureUrl && (_view == View::Loading || _view == View::Picture)) {
        backgroundLogger.info(QStringLiteral("Image failed to load: %1").arg(source.toString()));
        setView(fallbackUrl().isEmpty() ? View::Failed : View::Fallback);
    }
}

void BackgroundImageState::fallbackFailed()
{
    if (_view == View::Fallback) {
        setView(View::Failed);
    }
}

void BackgroundImageState::setView(View view)
{
    if (_view != view) {
        _view = view;
        Q_EMIT viewChanged();
    }
}

void BackgroundImageState::setPictureUrl(const QUrl& url)
{
    if (_pictureUrl != url) {
        _pictureUrl = url;
        Q_EMIT pictureUrlChanged();
    }
}

} // namespace lumro
