// The zstd, URL-launching and permission plugins through real channels.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/platform/channel_clients.h"
#include "common/plugin_channels.h"
#include "plugins/permission_plugin.h"
#include "plugins/url_launcher_plugin.h"
#include "plugins/zstd_plugin.h"
#include "tests/support/plugin_channels.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"
#include "tests/support/zstd_frames.h"

using namespace lumro;

namespace {

// About 139 kB of lines that differ only in their number, so the text compresses well but no two
// lines are the same.
QByteArray sampleText()
{
    QByteArray text;
    for (int i = 0; i < 5000; ++i) {
        text += "line " + QByteArray::number(i) + " of the model file\n";
    }
    return text;
}

// Turns the outcome into one string to compare. A ServiceException gives its bare code, another
// Exception gets the prefix "other: " so that it can't pass for a code, and a normal return gives
// "no error".
std::string errorCodeOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const ServiceException& e) {
        return e.code();
    } catch (const Exception& e) {
        return std::string("other: ") + e.what();
    }
    return "no error";
}

} // namespace

TEST(ZstdPlugin, RoundTripsFramesWithAndWithoutARecordedSize)
{
    test::PluginChannels channels(ZstdPluginRegisterWithRegistrar, kZstdPluginName);
    ChannelZstdClient zstd(borrowedMessenger(channels.app()));
    const QByteArray text = sampleText();

    const QByteArray sized = test::zstdFrame(text);
    EXPECT_EQ(test::runTask(zstd.getDecompressedSize(sized)), text.size());
    EXPECT_EQ(test::runTask(zstd.decompress(sized)), text);

    const QByteArray streamed = test::zstdStreamedFrame(text);
    // A frame that doesn't record its size is valid, so the answer is an empty optional and not an
    // error.
    EXPECT_EQ(test::runTask(zstd.getDecompressedSize(streamed)), std::nullopt);
    EXPECT_EQ(test::runTask(zstd.decompress(streamed)), text);

    // Empty content must come back as an empty result, not as a failure.
    EXPECT_EQ(test::runTask(zstd.decompress(test::zstdFrame({}))), QByteArray());
}

// A large frame is decompressed away from the loop: a call made after it is answered first,
// and the content arrives whole.
TEST(ZstdPlugin, LargeFramesDoNotHoldUpTheLoop)
{
    test::PluginChannels channels(ZstdPluginRegisterWithRegistrar, kZstdPluginName);
    ChannelZstdClient zstd(borrowedMessenger(channels.app()));
    QByteArray large;
    while (large.size() < 32 * 1024 * 1024) {
        large += sampleText();
    }
    const QByteArray small = test::zstdFrame(QByteArrayLiteral("small"));
    for (const QByteArray& frame : {test::zstdFrame(large), test::zstdStreamedFrame(large)}) {
        QStringList answered;
        std::optional<QByteArray> content;
        // The lambda captures nothing and takes all it needs as parameters. The closure is gone
        // after this statement while the coroutine may still be suspended, so captures would
        // dangle. The references point to locals that outlive the wait.
        auto first = [](ChannelZstdClient& z, QByteArray f, QStringList& order, std::optional<QByteArray>& out) -> Task<> {
            out = co_await z.decompress(std::move(f));
            order << QStringLiteral("large");
        }(zstd, frame, answered, content);
        auto second = [](ChannelZstdClient& z, QByteArray f, QStringList& order) -> Task<> {
            co_await z.getDecompressedSize(std::move(f));
            order << QStringLiteral("size");
        }(zstd, small, answered);
        ASSERT_TRUE(test::waitUntil([&] { return answered.size() == 2; }, 60000));
        // The size request was made second and must be answered first. The reverse order would
        // mean the large frame held up the loop.
        EXPECT_EQ(answered, (QStringList{"size", "large"}));
        ASSERT_TRUE(content);
        // Compared inside EXPECT_TRUE, so a mismatch doesn't print two buffers of 32 MiB.
        EXPECT_TRUE(*content == large);
    }
    // Large and corrupt: the error comes back the same way.
    QByteArray corrupt = test::zstdFrame(large);
    // Cuts only the tail. The frame's header stays whole, so the damage shows only once the
    // content is decompressed.
    corrupt.truncate(corrupt.size() - 100);
    EXPECT_EQ(errorCodeOf([&] { test::runTask(zstd.decompress(corrupt)); }), "zstd_error");
}

TEST(ZstdPlugin, RejectsCorruptTruncatedAndForeignInputWithAnErrorReply)
{
    test::PluginChannels channels(ZstdPluginRegisterWithRegistrar, kZstdPluginName);
    ChannelZstdClient zstd(borrowedMessenger(channels.app()));
    const QByteArray good = test::zstdFrame(sampleText());
    QByteArray corrupt = good;
    // Changes 16 bytes in the middle and leaves the header alone. XOR with a non-zero value is
    // sure to change each byte.
    for (qsizetype i = corrupt.size() / 2; i < corrupt.size() / 2 + 16; ++i) {
        corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
    }
    const QByteArray truncated = good.left(good.size() - 10);
    const QByteArray streamedTruncated = test::zstdStreamedFrame(sampleText()).left(40);
    const QByteArray foreign("definitely not zstd");

    const struct {
        const char* what;
        QByteArray input;
    } cases[] = {{"corrupt", corrupt}, {"truncated", truncated}, {"streamed and truncated", streamedTruncated},
        {"foreign", foreign}};
    for (const auto& c : cases) {
        EXPECT_EQ(errorCodeOf([&] { test::runTask(zstd.decompress(c.input)); }), "zstd_error") << c.what;
    }
    EXPECT_EQ(errorCodeOf([&] { test::runTask(zstd.getDecompressedSize(foreign)); }), "zstd_error");
    // Malformed calls are answered, not crashed on.
    EXPECT_EQ(errorCodeOf([&] {
        // Sends text where bytes belong. The typed client accepts only a byte array, so the call
        // is made directly on the channel.
        test::runTask(callMethod(&channels.app(), plugin_channels::kZstd, "decompress", Value::object({{"data", "text"}})));
    }),
        "bad_args");
}

TEST(UrlLauncherPlugin, ReportsWhetherTheDesktopOpenerTookTheLink)
{
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QByteArray savedPath = qgetenv("PATH");
    // PATH now holds just this empty directory, so the desktop's own opener can't be found and no
    // browser starts during the test.
    qputenv("PATH", bin.path().toUtf8());
    test::PluginChannels channels(UrlLauncherPluginRegisterWithRegistrar, kUrlLauncherPluginName);
    ChannelUrlLauncher launcher(borrowedMessenger(channels.app()));

    // No opener (no browser set up): a clean "no".
    EXPECT_FALSE(test::runTask(launcher.canLaunch(QStringLiteral("https://example.org/roadmap"))));
    EXPECT_FALSE(test::runTask(launcher.launch(QStringLiteral("https://example.org/roadmap"))));

    // An opener that finds no browser (exit code 3), then one that opens the link.
    const QString opener = bin.filePath(QStringLiteral("xdg-open"));
    const QString seen = bin.filePath(QStringLiteral("seen"));
    auto writeOpener = [&](int code) {
        QFile f(opener);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The script writes its argument count and first argument to a file, then exits with the
        // given code. This shows exactly what the launcher passed on.
        f.write(QStringLiteral("#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '%1'\nexit %2\n").arg(seen).arg(code).toUtf8());
        f.close();
        // Without the execute permission the script couldn't be started as a program.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    writeOpener(3);
    // canLaunch asks only whether an opener exists, so it stays true although this one fails.
    // launch goes by the exit code.
    EXPECT_TRUE(test::runTask(launcher.canLaunch(QStringLiteral("https://example.org/roadmap"))));
    EXPECT_FALSE(test::runTask(launcher.launch(QStringLiteral("https://example.org/roadmap"))));
    writeOpener(0);
    // The link holds characters that a shell would act on. They must reach the opener unchanged.
    EXPECT_TRUE(test::runTask(launcher.launch(QStringLiteral("https://example.org/a?b=1&c=2;$(x)"))));
    QFile f(seen);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("1|https://example.org/a?b=1&c=2;$(x)")); // one argument, no shell

    // Links that would start other programs are refused without asking the opener.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "not a url", ""}) {
        EXPECT_FALSE(test::runTask(launcher.launch(QString::fromUtf8(url)))) << url;
    }
    // The environment belongs to the whole process, so later tests would otherwise run with the
    // temporary PATH.
    qputenv("PATH", savedPath);
}

TEST(PermissionPlugin, GrantsEverythingOnTheDesktop)
{
    test::PluginChannels channels(PermissionPluginRegisterWithRegistrar, kPermissionPluginName);
    EXPECT_EQ(test::runTask(callMethod(&channels.app(), plugin_channels::kPermissions, "requestPermission",
                  Value::object({{"permission", 7}}))),
        1);
    // A method without a handler arrives as a general Exception and not as a ServiceException,
    // hence the "other: " prefix.
    EXPECT_EQ(errorCodeOf([&] {
        test::runTask(callMethod(&channels.app(), plugin_channels::kPermissions, "openAppSettings"));
    }),
        "other: Exception: No implementation found for method openAppSettings on channel lumro/permissions");
}
