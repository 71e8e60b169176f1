// lumro-backend: the local stand-in for the hosted services.
//   lumro-backend [--address A] [--port P] [--data-dir D] [--tls-cert C --tls-key K | --tls-self-signed]
//   lumro-backend import <folder> [--data-dir D]
//   lumro-backend set-prompts <folder> [--version V] [--data-dir D]
#include <algorithm>
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/resource.h>
#include <sys/stat.h>

#include "backend/backend.h"
#include "backend/backend_server.h"
#include "backend/document_store.h"
#include "backend/importer.h"
#include "backend/llm_functions.h"
#include "backend/storage_folder.h"
#include "backend/tls_identity.h"

using namespace lumro::backend;

// The order of the stages decides what each run checks. The process limits and the environment
// come first, then the options, then the backend over its data folder. The import and set-prompts
// commands finish there, so address, port and TLS options are checked only when serving. The
// status is 2 for a command line that cannot be used, 1 when the server does not start or an
// exception arrives, and 0 for a finished command. When serving, it is whatever the event loop
// returns.
int main(int argc, char** argv)
{
    // Accounts, tokens and stored files: whatever this makes is its owner's only, whatever
    // the mode of the folder it goes into.
    ::umask(077);
    // Each connection is an open file: room for the listener connections and the requests
    // beside them, as far as the system allows.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // The new soft limit is the smaller of the hard limit and 16384: a hard limit of 4096
        // gives 4096, one of 1048576 gives 16384. The result of the call is not checked, so a
        // refusal leaves the old limit and startup goes on.
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Qt's own event loop rather than GLib's: GLib's costs grow with every socket's notifier
    // turned on and off, which a listener fan-out does for each (bench/backend_room_fanout_bench).
    qputenv("QT_NO_GLIB", "1");
    // The application object sets up the main thread's event dispatcher, so the variable above has
    // to be in the environment before this line.
    QCoreApplication app(argc, argv);
    // The standard data location contains the application name, so this has to precede the default
    // of --data-dir below. Set later, the default would be another folder.
    QCoreApplication::setApplicationName(QStringLiteral("lumro-backend"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Local authentication, documents with live listeners and file storage for lumro.\n\n"
                       "Commands:\n  (none)           serve\n  import <folder>  load demo or test data, then exit\n"
                       "  set-prompts <folder>  store the language-model prompts <key>.txt found in the folder\n"
                       "                   (location_prompt, mood_prompt, scene_prompt, wrong_scene_evaluation_prompt)\n"
                       "                   and the --version given, then exit\n\n")
        + QString::fromUtf8(importFormatHelp));
    parser.addHelpOption();
    const QCommandLineOption address(QStringLiteral("address"), QStringLiteral("Address to listen on."),
        QStringLiteral("address"), QStringLiteral(LUMRO_BACKEND_DEFAULT_HOST));
    // The port stays text until serving starts. Both defaults are build macros that must expand to
    // string literals, as QStringLiteral takes nothing else.
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port to listen on (0: any free port)."),
        QStringLiteral("port"), QStringLiteral(LUMRO_BACKEND_DEFAULT_PORT));
    const QCommandLineOption dataDir(QStringLiteral("data-dir"),
        QStringLiteral("Folder of the database, stored files and signing secret."), QStringLiteral("folder"),
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    const QCommandLineOption modelUrl(QStringLiteral("model-url"),
        QStringLiteral("Generate-content address of a hosted language model for /proxy_gemini (default: the built-in "
                       "offline responder)."),
        QStringLiteral("url"));
    const QCommandLineOption modelKeyFile(QStringLiteral("model-key-file"),
        QStringLiteral("File holding the hosted language model's key (kept out of the command line and the log)."),
        QStringLiteral("file"));
    const QCommandLineOption tlsCert(QStringLiteral("tls-cert"),
        QStringLiteral("Serve HTTPS and WSS with this PEM certificate (the server's own first, then its chain)."),
        QStringLiteral("file"));
    const QCommandLineOption tlsKey(QStringLiteral("tls-key"),
        QStringLiteral("The certificate's PEM private key, readable by its owner only (with --tls-cert)."),
        QStringLiteral("file"));
    const QCommandLineOption tlsSelfSigned(QStringLiteral("tls-self-signed"),
        QStringLiteral("Serve HTTPS and WSS with the data folder's self-signed certificate for --address (tls/), made "
                       "with the openssl command on first use."));
    const QCommandLineOption promptVersion(QStringLiteral("version"),
        QStringLiteral("Version of the prompts (set-prompts)."), QStringLiteral("version"));
    parser.addOptions({address, port, dataDir, modelUrl, modelKeyFile, tlsCert, tlsKey, tlsSelfSigned, promptVersion});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("import <folder> | set-prompts <folder>"),
        QStringLiteral("[import <folder> | set-prompts <folder>]"));
    // On --help or an unknown option this ends the process itself, before the data folder is used.
    parser.process(app);

    const QString folder = parser.value(dataDir);
    const QStringList positional = parser.positionalArguments();
    try {
        BackendConfig config = BackendConfig::inFolder(folder);
        if (parser.isSet(modelUrl)) {
            QFile keyFile(parser.value(modelKeyFile));
            // The option is tested first, so no file with an empty name is opened. A key file
            // given without --model-url is ignored.
            if (!parser.isSet(modelKeyFile) || !keyFile.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "lumro-backend: --model-url needs a readable --model-key-file\n");
                return 2;
            }
            // Trimming drops the line break that editors put at the end of a file, which would
            // otherwise become part of the key.
            config.hostedModel = HostedModel{parser.value(modelUrl), QString::fromUtf8(keyFile.readAll()).trimmed()};
        }
        // The configuration is moved away here; later code reads it through backend.config().
        Backend backend(std::move(config));
        if (!positional.isEmpty()) {
            if (positional.size() == 2 && positional[0] == QLatin1String("set-prompts")) {
                const lumro::Value prompts = readLlmPromptFolder(positional[1]);
                if (prompts.empty()) {
                    std::fprintf(stderr, "lumro-backend: no prompt files (<key>.txt) in %s\n", qPrintable(positional[1]));
                    return 2;
                }
                std::optional<std::string> version;
                // Without --version the optional stays empty, and storing then removes the version
                // kept from an earlier run.
                if (parser.isSet(promptVersion)) {
                    version = parser.value(promptVersion).toStdString();
                }
                storeLlmPrompts(backend.documents(), prompts, version);
                // The temporary string behind c_str() lives until the whole printf call ends, so
                // the pointer stays valid while it prints.
                std::printf("Stored %zu prompts%s in %s\n", prompts.size(),
                    version ? (" (version " + *version + ")").c_str() : "", qPrintable(folder));
                return 0;
            }
            // Anything but a command with exactly one folder ends here, including set-prompts
            // without its folder.
            if (positional.size() != 2 || positional[0] != QLatin1String("import")) {
                std::fprintf(stderr,
                    "Usage: lumro-backend import <folder> [--data-dir D]\n"
                    "       lumro-backend set-prompts <folder> [--version V] [--data-dir D]\n");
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
        // The range is checked before the cast to 16 bits: 65536 would wrap to 0, which asks for
        // any free port. QHostAddress parses numeric addresses and looks up no names, so a host
        // name gives a null host.
        if (!portOk || portNumber > 65535 || host.isNull()) {
            std::fprintf(stderr, "lumro-backend: invalid address or port\n");
            return 2;
        }
        std::optional<TlsIdentity> tls;
        if (parser.isSet(tlsSelfSigned) && (parser.isSet(tlsCert) || parser.isSet(tlsKey))) {
            std::fprintf(stderr, "lumro-backend: --tls-self-signed and --tls-cert/--tls-key exclude each other\n");
            return 2;
        }
        // The two differ only when exactly one is given; both or neither pass. Below, testing the
        // certificate option alone is therefore enough.
        if (parser.isSet(tlsCert) != parser.isSet(tlsKey)) {
            std::fprintf(stderr, "lumro-backend: --tls-cert and --tls-key go together\n");
            return 2;
        }
        if (parser.isSet(tlsSelfSigned)) {
            tls = TlsIdentity::selfSigned(folder, host);
        } else if (parser.isSet(tlsCert)) {
            tls = TlsIdentity::fromFiles(parser.value(tlsCert), parser.value(tlsKey));
        }
        BackendServer server(backend);
        if (tls) {
            server.useTls(tls->serverConfiguration());
        }
        // With port 0 the system picks one, so the returned port, not the requested one, goes into
        // the address below. A result of 0 means the server did not start.
        const quint16 bound = server.start(host, static_cast<quint16>(portNumber));
        if (bound == 0) {
            return 1;
        }
        const QString base =
            QStringLiteral("%1://%2:%3")
                .arg(tls ? QStringLiteral("https") : QStringLiteral("http"))
                .arg(host.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + host.toString() + QLatin1Char(']')
                                                                      : host.toString())
                .arg(bound);
        // This can only follow start(), since the real port is unknown before it.
        backend.setPublicAddress(base.toStdString());
        std::printf("lumro-backend listening on %s (data in %s; language model: %s)\n", qPrintable(base), qPrintable(folder),
            backend.config().hostedModel ? "hosted" : "offline responder");
        if (tls) {
            std::printf("lumro-backend certificate SHA-256 fingerprint %s\n",
                qPrintable(sha256Fingerprint(tls->certificates.front())));
        }
        // Output to a pipe or file is buffered in blocks, so without the flush a program waiting
        // for the listening line could wait as long as the event loop runs.
        std::fflush(stdout);
        return QCoreApplication::exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumro-backend: %s\n", e.what());
        return 1;
    }
}
