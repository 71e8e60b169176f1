// Loads the app library from the folder "data" beside the executable and runs its entry point.
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QLibrary>

#include "common/app_entry.h"

// The QCoreApplication must exist first, because applicationDirPath and arguments depend on it.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QLibrary library(QCoreApplication::applicationDirPath() + QStringLiteral("/data/app.so"));
    if (!library.load()) {
        std::fprintf(stderr, "lumro: cannot load the app library: %s\n", qPrintable(library.errorString()));
        return 1;
    }
    auto entry = reinterpret_cast<LumroAppEntry>(library.resolve(LUMRO_APP_ENTRY_SYMBOL));
    if (!entry) {
        std::fprintf(stderr, "lumro: the app library has no entry point\n");
        return 1;
    }
    // args owns the UTF-8 bytes that argp points into, so it must live until entry returns. The
    // program path is dropped: "lumro a b" hands over a count of 2.
    std::vector<QByteArray> args;
    for (const QString& a : QCoreApplication::arguments().mid(1)) {
        args.push_back(a.toUtf8());
    }
    std::vector<const char*> argp;
    for (const auto& a : args) {
        argp.push_back(a.constData());
    }
    // The exit code is 1 for whatever non-zero result the entry point gives.
    return entry(static_cast<int>(argp.size()), argp.data()) == 0 ? 0 : 1;
}
