// URL launching: hands web and mail links to the desktop's opener (xdg-open), which starts
// the default browser; the answer says whether that worked.
#include "plugins/url_launcher_plugin.h"

#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include "common/method_channel.h"
#include "common/plugin_channels.h"
#include "engine/engine_client.h"

namespace lumro::plugins {
namespace {

// Only links a browser or mail program opens: other schemes (file:, custom handlers) could
// start arbitrary programs with the link's content.
bool isLaunchable(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto"));
}

class UrlLauncherPlugin {
public:
    explicit UrlLauncherPlugin(engine::PluginRegistrar registrar)
        : _registrar(std::move(registrar)), _channel(_registrar.messenger(), plugin_channels::kUrlLauncher)
    {
        // The method name is checked before the arguments, so an unknown method is answered with
        // notImplemented even when its arguments are malformed too.
        _channel.setMethodCallHandler([this](const codec::MethodCall& call, std::shared_ptr<channels::MethodResult> result) {
            // Stays empty when the arguments are no object, and a missing "url" is read as a null
            // Value. Both are meant to end in the bad_args answer below.
            const auto text =
                call.arguments.is_object() ? value::asString(call.arguments.value("url", Value())) : std::nullopt;
            if (call.method != "canLaunch" && call.method != "launch") {
                result->notImplemented();
                return;
            }
            if (!text) {
                result->error("bad_args", "url must be a text");
                return;
            }
            // In strict mode a malformed link gives an invalid QUrl, which isLaunchable refuses,
            // where the tolerant mode would try to repair it.
            const QUrl url(QString::fromStdString(*text), QUrl::StrictMode);
            const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
            // Shared by both methods: for canLaunch, true means that the scheme is accepted and
            // xdg-open was found, not that a browser will really open the link.
            if (!isLaunchable(url) || opener.isEmpty()) {
                result->success(false);
                return;
            }
            if (call.method == "canLaunch") {
                result->success(true);
                return;
            }
            launch(opener, url, result);
        });
    }

    ~UrlLauncherPlugin()
    {
        for (auto& p : _running) {
            // The pointer is null once a finished process has been deleted. For one still there,
            // the connections go first, so its signals no longer reach a result after the plugin's
            // end.
            if (p) {
                p->disconnect();
                p->deleteLater();
            }
        }
    }

private:
    // Returns at once; the answer comes when the process ends or fails to start. The two lambdas
    // share ownership of the result until then.
    void launch(const QString& opener, const QUrl& url, std::shared_ptr<channels::MethodResult> result)
    {
        auto* process = new QProcess();
        _running.push_back(process);
        QObject::connect(process, &QProcess::finished, process, [process, result](int code, QProcess::ExitStatus status) {
            result->success(status == QProcess::NormalExit && code == 0);
            process->deleteLater();
        });
        QObject::connect(process, &QProcess::errorOccurred, process, [process, result](QProcess::ProcessError error) {
            // A crash is reported here as well, but finished follows it and gives the answer.
            // Answering other errors here would answer the same call twice.
            if (error == QProcess::FailedToStart) {
                result->success(false);
                process->deleteLater();
            }
        });
        // The link is one argument of its own: no shell sees it.
        process->start(opener, {url.toString(QUrl::FullyEncoded)});
    }

    engine::PluginRegistrar _registrar;
    channels::MethodChannel _channel;
    // QPointer turns null by itself when a process is deleted, which is what lets the destructor
    // tell live entries from old ones.
    std::vector<QPointer<QProcess>> _running;
};

} // namespace
} // namespace lumro::plugins

void UrlLauncherPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::engine::PluginRegistrar r(registrar);
    r.addPlugin(std::make_unique<lumro::plugins::UrlLauncherPlugin>(r));
}
