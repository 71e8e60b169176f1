// lumro-backend: the local stand-in for the hosted services.
//   lumro-backend [--address A] [--port P] [--data-dir D]
//   lumro-backend import <folder> [--data-dir D]
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include "backend/backend.h"
#include "backend/backend_server.h"
#include "backend/importer.h"
#include "backend/document_store.h"
#include "backend/storage_folder.h"

using namespace lumro::backend;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lumro-backend"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Local authentication, documents with live listeners and file storage for lumro.\n\n"
                       "Commands:\n  (none)           serve\n  import <folder>  load demo or test data, then exit\n\n")
        + QString::fromUtf8(importFormatHelp));
    parser.addHelpOption();
    const QCommandLineOption address(QStringLiteral("address"), QStringLiteral("Address to listen on."),
                                     QStringLiteral("address"), QStringLiteral(LUMRO_BACKEND_DEFAULT_HOST));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port to listen on (0: any free port)."),
                                  QStringLiteral("port"), QStringLiteral(LUMRO_BACKEND_DEFAULT_PORT));
    const QCommandLineOption dataDir(
        QStringLiteral("data-dir"), QStringLiteral("Folder of the database, stored files and signing secret."),
        QStringLiteral("folder"), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    parser.addOptions({address, port, dataDir});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("import <folder>"), QStringLiteral("[import <folder>]"));
    parser.process(app);

    const QString folder = parser.value(dataDir);
    const QStringList positional = parser.positionalArguments();
    try {
        Backend backend(BackendConfig::inFolder(folder));
        if (!positional.isEmpty()) {
            if (positional.size() != 2 || positional[0] != QLatin1String("import")) {
                std::fprintf(stderr, "Usage: lumro-backend import <folder> [--data-dir D]\n");
                return 2;
            }
            const auto summary = importFolder(positional[1], backend.documents(), backend.storage());
            std::printf("Imported %d documents in %d collections and %d stored files into %s\n", summary.documents,
                        summary.collections, summary.files, qPrintable(folder));
            return 0;
        }
        bool portOk = false;
        const uint portNumber = parser.value(port).toUInt(&portOk);
        const QHostAddress host(parser.value(address));
        if (!portOk || portNumber > 65535 || host.isNull()) {
            std::fprintf(stderr, "lumro-backend: invalid address or port\n");
            return 2;
        }
        BackendServer server(backend);
        const quint16 bound = server.start(host, static_cast<quint16>(portNumber));
        if (bound == 0) {
            return 1;
        }
        const QString base = QStringLiteral("http://%1:%2")
                                 .arg(host.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + host.toString() + QLatin1Char(']')
                                                                                       : host.toString())
                                 .arg(bound);
        backend.setPublicAddress(base.toStdString());
        std::printf("lumro-backend listening on %s (data in %s)\n", qPrintable(base), qPrintable(folder));
        std::fflush(stdout);
        return QCoreApplication::exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumro-backend: %s\n", e.what());
        return 1;
    }
}
