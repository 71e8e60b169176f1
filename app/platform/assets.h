// The app's asset store, read by asset key ("assets/prompts/mood_prompt.txt"). Assets are
// looked up among the Qt resources built into the app (":/" + key), then in the engine's
// asset folder (the folder the host hands to the entry point, "<folder>/" + key).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QIODevice>
#include <QString>

namespace lumro {

// The asset's bytes; fails with Exception("Unable to load asset: <key>") when it is missing.
[[nodiscard]] QByteArray loadAsset(const QString& key);
// The asset's bytes, or nullopt when the app has no such asset.
[[nodiscard]] std::optional<QByteArray> findAsset(const QString& key);
// The asset as UTF-8 text.
[[nodiscard]] QString loadAssetText(const QString& key);
// The asset opened for reading, for streaming large ones; nullptr when it is missing. May be
// called on any thread; the device belongs to the caller's thread.
[[nodiscard]] std::unique_ptr<QIODevice> openAsset(const QString& key);

// Reads an asset as text; tests hand their own to the services that read assets.
using AssetTextReader = std::function<QString(const QString& key)>;

namespace assets {
// The engine's asset folder (absolute); empty: only the built-in resources are read.
void setFolder(const QString& folder);
[[nodiscard]] QString folder();
// Where a key's file lies in the asset folder; empty without a folder or for a key that
// would leave it.
[[nodiscard]] QString pathFor(const QString& key);
} // namespace assets

} // namespace lumro
