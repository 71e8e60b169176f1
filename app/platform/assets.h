// The app's asset store, read by asset key ("assets/prompts/mood_prompt.txt"). Assets are
// looked up among the Qt resources built into the app (":/" + key), then in the engine's
// asset folder next to the program ("<program dir>/data/" + key).
#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QIODevice>
#include <QString>

namespace lumro {

// The asset's bytes; fails with Exception("Unable to load asset: <key>") when it is missing.
[[nodiscard]] QByteArray loadAsset(const QString& key);
// The asset as UTF-8 text.
[[nodiscard]] QString loadAssetText(const QString& key);
// The asset opened for reading, for streaming large ones; nullptr when it is missing. May be
// called on any thread; the device belongs to the caller's thread.
[[nodiscard]] std::unique_ptr<QIODevice> openAsset(const QString& key);

// Reads an asset as text; tests hand their own to the services that read assets.
using AssetTextReader = std::function<QString(const QString& key)>;

} // namespace lumro
