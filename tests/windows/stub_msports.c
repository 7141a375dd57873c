/* A port library for the tests of where comenum.exe takes its operations
 * from: an empty database whose claims give number 1 all the same. Built once
 * without each of the five operations (LACKS_ComDBOpen and so on), so that a
 * program that took the other four would come to the missing one and call a
 * null address; and once needing a library of its own (NEEDS_COMPANION),
 * companion.dll, which the system's loader looks for beside it. */
#include "comdb.h"

#ifdef NEEDS_COMPANION
__declspec(dllimport) int32_t companion_status(void);
#define STATUS(failed) ((failed) ? 1 : companion_status())
#else
#define STATUS(failed) ((failed) ? 1 : 0)
#endif

#ifndef LACKS_ComDBOpen
int32_t COMDB_CALL ComDBOpen(ComDbHandle *handle)
{
    *handle = (ComDbHandle)(intptr_t)1;
    return STATUS(0);
}
#endif

#ifndef LACKS_ComDBClose
int32_t COMDB_CALL ComDBClose(ComDbHandle handle)
{
    return STATUS(handle == 0);
}
#endif

#ifndef LACKS_ComDBGetCurrentPortUsage
int32_t COMDB_CALL ComDBGetCurrentPortUsage(ComDbHandle handle, uint8_t *buffer, uint32_t buffer_size,
                                            uint32_t report_type, uint32_t *ports_reported)
{
    if (buffer == 0 && ports_reported != 0) {
        *ports_reported = 0;
    }
    return STATUS(handle == 0 || buffer_size > 0 || report_type > 1);
}
#endif

#ifndef LACKS_ComDBClaimNextFreePort
int32_t COMDB_CALL ComDBClaimNextFreePort(ComDbHandle handle, uint32_t *port_number)
{
    *port_number = 1;
    return STATUS(handle == 0);
}
#endif

#ifndef LACKS_ComDBReleasePort
int32_t COMDB_CALL ComDBReleasePort(ComDbHandle handle, uint32_t port_number)
{
    return STATUS(handle == 0 || port_number != 1);
}
#endif
