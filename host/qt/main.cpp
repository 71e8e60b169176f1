// lumro on Linux: the host shell over the Qt window system. SIGTERM, SIGINT and SIGHUP (the
// terminal it was started from went away) close the main window as the user would, so the
// program ends the normal way (exit code 0). When its X server goes away it ends at once with
// exit code 1.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QSocketNotifier>

#include "engine/engine_client.h"
#include "host/host_utils.h"
#include "host/qt/qt_window_system.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

QtMessageHandler gQtMessages = nullptr;

// Qt finds the X connection broken on the GUI thread (its event dispatch) or on the render
// thread (Xlib's I/O error handler), warns, and calls exit(1) there, while the other threads
// still draw, play and decode with what exit() destroys: a crash, or a wait for a thread that
// never ends. At that warning the process ends at once instead, with the same code and its
// output written.
void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    gQtMessages(type, context, text);
    if (type == QtWarningMsg && text.startsWith(QLatin1String("The X11 connection broke"))) {
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    gQtMessages = qInstallMessageHandler(onQtMessage);
    lumro::host::QtWindowSystem system;

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, gSignalPipe) == 0) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGHUP, &action, nullptr);
    }
    QSocketNotifier notifier(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [&system] {
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(gSignalPipe[0], &byte, 1);
        system.closeAllWindows();
    });

    return lumro::host::RunHost(system, lumro::engine::EngineLibrary::native());
}
