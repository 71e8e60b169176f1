// The calling thread's stack as text, one frame a line, for reports of uncaught failures.
#pragma once

#include <QString>

namespace lumro {

// Frames from the caller of this function outwards ("#0 <function> (<module>+<offset>)");
// skip drops that many further frames nearest to the caller.
[[nodiscard]] QString currentStackTrace(int skip = 0);

} // namespace lumro
