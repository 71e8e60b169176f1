// What a page's start-up allocates and drops again (compiled QML, decoded pictures, parsed
// catalogues, the font set-up) stays with the C library's allocator as free heap, counted
// in the process's resident memory. This hands those free pages back to the system.
#pragma once

namespace lumro {

void releaseFreedMemory();

} // namespace lumro
