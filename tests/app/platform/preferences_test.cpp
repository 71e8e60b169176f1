/*
 * Checks that settings kept in an INI file come back with their type, that one instance can pick
 * up what another wrote, and that trouble with the file is reported. A missing key, or a value of
 * another type, reads as nullopt. File errors are not thrown: the caller has to ask failure(),
 * which holds a text naming the file, or nullopt if all went well.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/platform/preferences.h"

using namespace lumro;

TEST(Preferences, RoundTripsEachTypeAndRemoves)
{
    QTemporaryDir dir;
    Preferences prefs(dir.filePath(QStringLiteral("p.ini")));
    prefs.setString(QStringLiteral("asr_language"), QStringLiteral("pt"));
    // An empty string is still a stored value: it must read back as present, unlike the missing
    // key below, which gives nullopt.
    prefs.setString(QStringLiteral("empty"), QString());
    prefs.setBool(QStringLiteral("ask_before_mood"), false);
    prefs.setInt(QStringLiteral("pending_change_overlay_view_count"), 3);
    prefs.setDouble(QStringLiteral("volume"), 0.45);
    // The separators in the key and the quotes and brackets in the value could be taken for syntax
    // by a settings file; both must come back unchanged.
    prefs.setString(QStringLiteral("a/b\\c"), QStringLiteral("{\"json\": [1]}"));

    EXPECT_EQ(prefs.getString(QStringLiteral("asr_language")), QStringLiteral("pt"));
    EXPECT_EQ(prefs.getString(QStringLiteral("empty")), QString());
    EXPECT_EQ(prefs.getBool(QStringLiteral("ask_before_mood")), false);
    EXPECT_EQ(prefs.getInt(QStringLiteral("pending_change_overlay_view_count")), 3);
    EXPECT_EQ(prefs.getDouble(QStringLiteral("volume")), 0.45);
    EXPECT_EQ(prefs.getString(QStringLiteral("a/b\\c")), QStringLiteral("{\"json\": [1]}"));
    EXPECT_EQ(prefs.getString(QStringLiteral("missing")), std::nullopt);
    EXPECT_EQ(prefs.getBool(QStringLiteral("asr_language")), std::nullopt) << "wrong type reads as absent";

    prefs.remove(QStringLiteral("asr_language"));
    EXPECT_FALSE(prefs.containsKey(QStringLiteral("asr_language")));
}

TEST(Preferences, ReloadSeesAnotherInstancesWrites)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.ini"));
    Preferences a(path);
    Preferences b(path);
    // Makes b read the file before a writes to it, so that the value found later must come from
    // reload() and not from a late first read.
    EXPECT_EQ(b.getString(QStringLiteral("k")), std::nullopt);
    a.setString(QStringLiteral("k"), QStringLiteral("v"));
    b.reload();
    EXPECT_EQ(b.getString(QStringLiteral("k")), QStringLiteral("v"));
}

TEST(Preferences, ReportsAFileItCannotWriteOrRead)
{
    QTemporaryDir dir;
    // An ordinary file stands where the path below needs a folder, so p.ini cannot be created
    // whatever rights the test runs with.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Preferences unwritable(dir.filePath(QStringLiteral("blocker/p.ini")));
    // Building the object on an impossible path reports nothing yet; the failure appears with the
    // first write.
    EXPECT_EQ(unwritable.failure(), std::nullopt);
    unwritable.setString(QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_EQ(unwritable.failure(), QStringLiteral("cannot write ") + dir.filePath(QStringLiteral("blocker/p.ini")));

    const QString garbled = dir.filePath(QStringLiteral("garbled.ini"));
    QFile file(garbled);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A section header without its closing bracket, then a line with bytes that are not valid
    // UTF-8.
    file.write("[a\n\xff\xfe=\x01\n");
    file.close();
    Preferences unreadable(garbled);
    (void)unreadable.getString(QStringLiteral("k"));
    EXPECT_EQ(unreadable.failure(), QStringLiteral("cannot read ") + garbled);

    // A failure belongs to its own instance: after two failing ones, a good file still reports
    // none.
    Preferences fine(dir.filePath(QStringLiteral("fine.ini")));
    fine.setString(QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_EQ(fine.failure(), std::nullopt);
}
