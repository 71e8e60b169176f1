/*
 * Stores typed values in an INI file as text with a one-letter type tag in front. Setters go
 * through write(), which syncs to disk at once, and getters through read(), which yields a value
 * only when the tag fits. Setters return nothing, so failure() is where a caller learns of a
 * storage error.
 */
#include "app/platform/preferences.h"

#include <QDir>
#include <QStandardPaths>

namespace lumro {
namespace {
Preferences* g_preferences = nullptr;

// QSettings treats '/' and '\' in keys as groups; keep keys flat and literal.
QString storageKey(const QString& key)
{
    // "ui/theme" becomes "ui%2Ftheme". A literal '%' is encoded too, so different keys can't
    // collide.
    return QString::fromLatin1(key.toUtf8().toPercentEncoding());
}
} // namespace

Preferences::Preferences(const QString& filePath) : _settings(filePath, QSettings::IniFormat) {}

Preferences& Preferences::instance()
{
    if (!g_preferences) {
        // Built only when no store was set; setInstance(nullptr) makes the next call return to it.
        static Preferences defaultStore(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + QStringLiteral("/lumro/preferences.ini"));
        g_preferences = &defaultStore;
    }
    return *g_preferences;
}

void Preferences::setInstance(Preferences* preferences)
{
    g_preferences = preferences;
}

void Preferences::write(const QString& key, QChar tag, const QString& text)
{
    // setInt() with 42 stores "i42". A key has one entry, so writing another type replaces the old
    // value.
    _settings.setValue(storageKey(key), QString(tag) + text);
    _settings.sync();
}

std::optional<QString> Preferences::read(const QString& key, QChar tag) const
{
    const QVariant v = _settings.value(storageKey(key));
    if (!v.isValid()) {
        return std::nullopt;
    }
    const QString s = v.toString();
    if (s.isEmpty() || s.front() != tag) {
        return std::nullopt; // stored under another type
    }
    // An empty string is stored as the bare tag "s" and comes back as empty text, not as nullopt.
    return s.mid(1);
}

std::optional<QString> Preferences::getString(const QString& key) const
{
    return read(key, u's');
}

std::optional<bool> Preferences::getBool(const QString& key) const
{
    const auto s = read(key, u'b');
    if (!s) {
        return std::nullopt;
    }
    // Tagged text other than exactly "true" reads as false.
    return *s == QLatin1String("true");
}

std::optional<qint64> Preferences::getInt(const QString& key) const
{
    const auto s = read(key, u'i');
    bool ok = false;
    // ok stays false for a missing key or another type, and text such as "12x" fails to parse, so
    // these cases all end as nullopt.
    const qint64 v = s ? s->toLongLong(&ok) : 0;
    return ok ? std::optional<qint64>(v) : std::nullopt;
}

std::optional<double> Preferences::getDouble(const QString& key) const
{
    const auto s = read(key, u'd');
    bool ok = false;
    const double v = s ? s->toDouble(&ok) : 0;
    return ok ? std::optional<double>(v) : std::nullopt;
}

bool Preferences::containsKey(const QString& key) const
{
    // Ignores the tag, so a getter for another type can still return nullopt.
    return _settings.contains(storageKey(key));
}

void Preferences::setString(const QString& key, const QString& value)
{
    write(key, u's', value);
}
void Preferences::setBool(const QString& key, bool value)
{
    write(key, u'b', value ? QStringLiteral("true") : QStringLiteral("false"));
}
void Preferences::setInt(const QString& key, qint64 value)
{
    write(key, u'i', QString::number(value));
}
void Preferences::setDouble(const QString& key, double value)
{
    // 17 significant digits are enough for a double to read back as exactly the same value.
    write(key, u'd', QString::number(value, 'g', 17));
}

void Preferences::remove(const QString& key)
{
    _settings.remove(storageKey(key));
    _settings.sync();
}

void Preferences::reload()
{
    // Besides picking up outside changes to the file, this writes out pending ones.
    _settings.sync();
}

std::optional<QString> Preferences::failure() const
{
    switch (_settings.status()) {
    case QSettings::NoError:
        return std::nullopt;
    case QSettings::AccessError:
        return QStringLiteral("cannot write ") + _settings.fileName();
    case QSettings::FormatError:
        break;
    }
    return QStringLiteral("cannot read ") + _settings.fileName();
}

} // namespace lumro
