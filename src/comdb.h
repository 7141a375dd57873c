/* The COM port database operations that comenum uses, as the platform library
 * MSPORTS.DLL exports them on Windows and the stand-in libmsports exports them
 * elsewhere, each with its contract. Kept valid C so that C programs can link
 * against the stand-in too. */
#ifndef COMENUM_COMDB_H
#define COMENUM_COMDB_H

#include <stdint.h>

#ifdef _WIN32
#define COMDB_CALL __stdcall
#else
#define COMDB_CALL
#endif

/* The stand-in marks its definitions for export; everyone else just imports. */
#ifndef COMDB_EXPORT
#define COMDB_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque, one machine word wide. */
typedef struct ComDbHandleTag *ComDbHandle;

/* What ComDBOpen leaves in the handle when it fails. */
#define COMDB_INVALID_HANDLE ((ComDbHandle)(intptr_t)-1)

/* Report types of ComDBGetCurrentPortUsage. */
enum {
    CDB_REPORT_BITS = 0,  /* bit i of byte i/8 stands for port number i + 1 */
    CDB_REPORT_BYTES = 1  /* byte i stands for port number i + 1 */
};

/* Each operation returns a status: 0 on success, otherwise one of the
 * platform's error codes listed with it, and no other. Port numbers are
 * 1-based: number n is COMn. On failure, the reason behind the status is left
 * where the platform leaves extended error information: the thread's last
 * error on Windows (GetLastError), errno elsewhere. Outputs that a failing
 * call does not mention are left untouched. */

/* Opens the port database.
 * @param[out] handle  On success, the open database. On failure, when handle
 *                     is not null, it holds COMDB_INVALID_HANDLE.
 * @return 0; or 5 (access denied) when it cannot be opened, for whatever
 *         reason: no rights, no database, a lock not had in time, or no place
 *         for the handle. */
COMDB_EXPORT int32_t COMDB_CALL ComDBOpen(ComDbHandle *handle);

/* Closes a handle that ComDBOpen gave this process.
 * @return 0; or 87 (invalid parameter) for a handle that is not open here. */
COMDB_EXPORT int32_t COMDB_CALL ComDBClose(ComDbHandle handle);

/* Reports the size of the database, or which port numbers are in use.
 * @param buffer          Null: only the size is reported, in ports_reported.
 *                        Otherwise receives the usage of the first port
 *                        numbers, as many as fit in buffer_size bytes.
 * @param report_type     CDB_REPORT_BYTES or CDB_REPORT_BITS.
 * @param[out] ports_reported
 *                        Without a buffer, the number of port numbers the
 *                        database holds. With a buffer: after a bit report,
 *                        the number of ports reported; after a byte report,
 *                        untouched. May be null when a buffer is given.
 * @return 0; 87 (invalid parameter) for a bad handle, another report type,
 *         or neither buffer nor ports_reported; 2250 (not connected) when the
 *         database cannot be reached: a lock not had in time, or the file
 *         unreadable, damaged, removed or replaced since the open. On failure
 *         neither output is written. */
COMDB_EXPORT int32_t COMDB_CALL ComDBGetCurrentPortUsage(ComDbHandle handle, uint8_t *buffer,
                                                         uint32_t buffer_size, uint32_t report_type,
                                                         uint32_t *ports_reported);

/* Claims the lowest free port number for the caller; the claim is on stable
 * storage when the call returns.
 * @param[out] port_number  On success, the number claimed; on failure untouched.
 * @return 0; 87 (invalid parameter) for a bad handle or a null port_number;
 *         1019 when no number is free; 1013 when the claim could not be
 *         written, and was undone; 2250 when the database cannot be reached. */
COMDB_EXPORT int32_t COMDB_CALL ComDBClaimNextFreePort(ComDbHandle handle, uint32_t *port_number);

/* Gives a claimed port number back. Releasing a free number succeeds and
 * changes nothing.
 * @return 0; 87 (invalid parameter) for a bad handle, number 0 or a number
 *         beyond the database; 1013 when the release could not be written,
 *         and was undone, so the number stays claimed; 2250 when the database
 *         cannot be reached. */
COMDB_EXPORT int32_t COMDB_CALL ComDBReleasePort(ComDbHandle handle, uint32_t port_number);

#ifdef __cplusplus
}
#endif

#endif
