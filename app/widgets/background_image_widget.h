// The background picture's state (BackgroundImageWidget.qml shows it): the current picture
// of AppState through the app's picture cache, with the logo while it loads, the mountain
// picture when it fails and an error view when that fails too; and the screen tint taken
// from it.
//
// Each new picture schedules a colour extraction 220 ms later; a newer picture (or none)
// within that time replaces it, so a quick succession extracts once. A generation counter,
// raised for every scheduled extraction and when the picture goes, lets only the latest
// extraction set the tint; the picture whose colour was applied is not extracted again.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/clock.h"
#include "app/platform/dominant_colors.h"
#include "app/platform/observable.h"
#include "app/platform/subscription.h"

namespace lumro {

class PaletteProvider;
struct ShownImage;

using ShownImageSource = Observable<std::shared_ptr<const ShownImage>>;

// What a background picture reads and uses; each unset one takes the process's own.
struct BackgroundImageSources {
    // The picture to show; unset: AppState::instance().currentImageNotifier.
    ShownImageSource* image = nullptr;
    // Where the tint goes; unset: PaletteTint::instance()'s provider.
    PaletteProvider* palette = nullptr;
    // unset: the system clock.
    Clock* clock = nullptr;
    // The local file of a picture address; unset: ImageCache::instance().file.
    std::function<Task<QString>(QString address)> fetch;
    // The tint of a picture address, none when no colour fits; unset: picture_tint::ofAddress
    // on ImageCache::instance().
    std::function<Task<std::optional<Argb>>(QString address)> extract;

    // What a state made by QML uses (the page viewer shows its own pictures). Unset fields
    // keep taking the process's own.
    static void install(BackgroundImageSources sources);
    [[nodiscard]] static BackgroundImageSources installed();
};

class BackgroundImageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(View view READ view NOTIFY viewChanged)
    Q_PROPERTY(QUrl pictureUrl READ pictureUrl NOTIFY pictureUrlChanged)
    Q_PROPERTY(QUrl logoUrl READ logoUrl CONSTANT)
    Q_PROPERTY(QUrl fallbackUrl READ fallbackUrl CONSTANT)
    Q_PROPERTY(QString errorText READ errorText CONSTANT)

public:
    // Empty: no picture, nothing drawn. Loading: the logo on black. Picture: the picture
    // covering the area. Fallback: the mountain picture instead. Failed: the error view.
    enum class View { Empty, Loading, Picture, Fallback, Failed };
    Q_ENUM(View)

    static constexpr Millis kExtractionDelay{220};
    static inline const QString kLogoAsset = QStringLiteral("assets/logos/8_Logo_Reg_White_Transparent.png");
    static inline const QString kFallbackAsset = QStringLiteral("assets/images/MountainDay9.png");

    // Made by QML: the installed sources.
    explicit BackgroundImageState(QObject* parent = nullptr);
    explicit BackgroundImageState(BackgroundImageSources sources, QObject* parent = nullptr);
    ~BackgroundImageState() override;

    [[nodiscard]] View view() const { return _view; }
    // The picture's local file once the cache has it; empty before.
    [[nodiscard]] QUrl pictureUrl() const { return _pictureUrl; }
    [[nodiscard]] QUrl logoUrl() const;
    [[nodiscard]] QUrl fallbackUrl() const;
    [[nodiscard]] QString errorText() const { return QStringLiteral("Image failed to load"); }

    // The view's reports on the picture it draws from source; a report on a source no longer
    // shown is ignored.
    Q_INVOKABLE void pictureLoaded(const QUrl& source);
    Q_INVOKABLE void pictureFailed(const QUrl& source);
    Q_INVOKABLE void fallbackFailed();

    // The view left the tree: cancels the pending extraction and stops listening; a running
    // extraction finishes and drops its result.
    void dispose();

    [[nodiscard]] int generation() const { return _generation; }
    [[nodiscard]] const std::optional<QString>& appliedPath() const { return _appliedPath; }
    [[nodiscard]] const std::optional<QString>& scheduledPath() const { return _scheduledPath; }

Q_SIGNALS:
    void viewChanged();
    void pictureUrlChanged();

private:
    void imageChanged(const std::shared_ptr<const ShownImage>& image);
    void scheduleExtraction(const QString& path);
    void show(const QString& path);
    Task<> load(QString path, int serial);
    Task<> extract(QString path, int generation);
    void setView(View view);
    void setPictureUrl(const QUrl& url);

    BackgroundImageSources _sources;
    Clock& _clock;
    Subscription _listening;
    View _view = View::Empty;
    QUrl _pictureUrl;
    std::optional<QString> _shownPath;
    int _showSerial = 0;

    std::optional<QString> _appliedPath;
    std::optional<QString> _scheduledPath;
    TimerHandle _pending;
    int _generation = 0;
    bool _disposed = false;
    AliveToken _alive;
};

} // namespace lumro
