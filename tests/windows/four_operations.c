/* A port library that exports four of the five port database operations:
 * ComDBReleasePort is missing. Each of the four succeeds, with an empty
 * database that claims number 1 all the same, so a program that took them
 * without the fifth would come to the release and call a null address. */
#include "comdb.h"

int32_t COMDB_CALL ComDBOpen(ComDbHandle *handle)
{
    *handle = (ComDbHandle)(intptr_t)1;
    return 0;
}

int32_t COMDB_CALL ComDBClose(ComDbHandle handle)
{
    return handle == 0;
}

int32_t COMDB_CALL ComDBGetCurrentPortUsage(ComDbHandle handle, uint8_t *buffer, uint32_t buffer_size,
                                            uint32_t report_type, uint32_t *ports_reported)
{
    if (buffer == 0 && ports_reported != 0) {
        *ports_reported = 0;
    }
    return handle == 0 || buffer_size > 0 || report_type > 1;
}

int32_t COMDB_CALL ComDBClaimNextFreePort(ComDbHandle handle, uint32_t *port_number)
{
    *port_number = 1;
    return handle == 0;
}
