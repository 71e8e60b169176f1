// The one place for art this branch uses before the app's pictures and icon names land:
// the listening button's pictures by asset key (empty when the asset folder lacks them, so
// the button draws a stand-in) and the transport glyphs by code point of the shipped icon
// font (the icon table has no entries for them yet).
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace lumro {

class StandInArt : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The picture's file in the engine's asset folder ("assets/images/AILogoOff_3.png");
    // empty when it is not there.
    Q_INVOKABLE QUrl picture(const QString& key) const;
    Q_INVOKABLE bool hasPicture(const QString& key) const { return !picture(key).isEmpty(); }
    // "previous", "next", "play", "pause": the glyph's text in the solid style; empty for
    // any other name.
    Q_INVOKABLE QString transportGlyph(const QString& name) const;
    Q_INVOKABLE QString transportFamily() const;
    Q_INVOKABLE int transportWeight() const;
};

} // namespace lumro
