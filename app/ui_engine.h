// Prepares a QML engine for the app's screens; the program, the screen tests and the screen
// viewer share it, so every screen is seen as the program shows it.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

class QQmlEngine;

namespace lumro::ui {

// The resource folder that holds the QML modules Lumro.App and Lumro.Theme.
inline constexpr const char* kImportPath = "qrc:/lumro";

// The root view (Main.qml).
[[nodiscard]] QUrl mainUrl();

// Loads the shipped fonts from the asset folder's "assets/fonts"; returns the families.
QStringList loadFonts(const QString& assetFolder);

// Selects the theme's Qt Quick Controls style (before any screen imports the controls; once
// per process), makes "Inter" 14 the default font and a dark palette the default colours of
// any control the style leaves to its fallback, puts the app's modules on the engine's
// import path and adds the image provider of white-drawn pictures ("image://white/...").
void prepareEngine(QQmlEngine& engine);

} // namespace lumro::ui
