#include "app/helpers/memory_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lumro {

void releaseFreedMemory()
{
#if defined(__GLIBC__)
    // Every arena, not only the top of the main heap: the render and loader threads
    // allocate in arenas of their own.
    malloc_trim(0);
#endif
}

} // namespace lumro
