/*
 * Collects return addresses with backtrace and turns each into a line of text through dladdr, with
 * the function name where one is known.
 */
#include "app/platform/stack_trace.h"

#include <cstdlib>
#include <memory>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <QFileInfo>
#include <QStringList>

namespace lumro {
namespace {

QString demangled(const char* name)
{
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as deleter. Names it cannot
    // demangle, such as those of C functions, are kept as they are.
    std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return QString::fromUtf8(status == 0 && plain ? plain.get() : name);
}

QString describeFrame(void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0) {
        return QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(address), 0, 16);
    }
    const QString module = info.dli_fname ? QFileInfo(QString::fromUtf8(info.dli_fname)).fileName() : QStringLiteral("?");
    // Counted from the module's load address, so it stays the same wherever the module is loaded.
    const quintptr offset = reinterpret_cast<quintptr>(address) - reinterpret_cast<quintptr>(info.dli_fbase);
    const QString where = QStringLiteral("(%1+0x%2)").arg(module).arg(offset, 0, 16);
    return info.dli_sname ? demangled(info.dli_sname) + QLatin1Char(' ') + where : where;
}

} // namespace

QString currentStackTrace(int skip)
{
    constexpr int kMaxFrames = 48;
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    QStringList lines;
    // Frame 0 is this function itself: with skip 2 the listing starts at frames[3], still numbered
    // #0.
    for (int i = 1 + skip; i < count; ++i) {
        lines.push_back(QStringLiteral("#%1 ").arg(lines.size()) + describeFrame(frames[i]));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace lumro
