/* The library that the port library built with NEEDS_COMPANION imports. */
#include <stdint.h>

__declspec(dllexport) int32_t companion_status(void)
{
    return 0;
}
