#include <cstdio>

#include "common/app_entry.h"

extern "C" __attribute__((visibility("default"))) int lumro_app_main(int argc, const char* const* argv)
{
    std::printf("lumro app: started with %d argument(s)\n", argc);
    for (int i = 0; i < argc; ++i) {
        std::printf("  %s\n", argv[i]);
    }
    return 0;
}
