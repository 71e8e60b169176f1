// The key-value preferences store, over QSettings (INI file in the user's configuration
// folder). One process-wide instance; tests make their own on a temporary file.
#pragma once

#include <optional>

#include <QSettings>
#include <QString>

namespace lumro {

class Preferences {
public:
    // The store at path (an INI file).
    explicit Preferences(const QString& filePath);

    // The process-wide store, "<config>/lumro/preferences.ini" unless setInstance() replaced it.
    static Preferences& instance();
    // Replaces the process-wide store (tests; the app at start). The caller keeps ownership.
    static void setInstance(Preferences* preferences);

    [[nodiscard]] std::optional<QString> getString(const QString& key) const;
    [[nodiscard]] std::optional<bool> getBool(const QString& key) const;
    [[nodiscard]] std::optional<qint64> getInt(const QString& key) const;
    [[nodiscard]] std::optional<double> getDouble(const QString& key) const;
    [[nodiscard]] bool containsKey(const QString& key) const;

    void setString(const QString& key, const QString& value);
    void setBool(const QString& key, bool value);
    void setInt(const QString& key, qint64 value);
    void setDouble(const QString& key, double value);
    void remove(const QString& key);

    // Re-reads the file so that writes of another instance (or process) become visible.
    void reload();
    // What went wrong with the file since the store was made: "cannot write <file>" or
    // "cannot read <file>"; nullopt while every access worked. It stays once set.
    [[nodiscard]] std::optional<QString> failure() const;
    [[nodiscard]] QString filePath() const { return _settings.fileName(); }

private:
    // Values keep their type through the file: each is stored with a one-letter type tag.
    void write(const QString& key, QChar tag, const QString& text);
    [[nodiscard]] std::optional<QString> read(const QString& key, QChar tag) const;

    mutable QSettings _settings;
};

} // namespace lumro
