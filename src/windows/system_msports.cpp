// The five port database operations, taken at the first call from the
// MSPORTS.DLL of the system folder and from nowhere else. A load-time import
// would be looked for beside the program first, and the program is run as
// Administrator from folders that any program of the user can write to (a
// downloaded zip unpacked in Downloads): a library planted there must never
// run. When the system's library or one of its operations cannot be had, every
// operation returns the system's error code instead, so the run reports a
// failed open with it and goes on as for any other.
#include <cstdint>

#include <windows.h>

#include "comdb.h"

namespace {

using Open = int32_t(COMDB_CALL *)(ComDbHandle *);
using Close = int32_t(COMDB_CALL *)(ComDbHandle);
using Usage = int32_t(COMDB_CALL *)(ComDbHandle, uint8_t *, uint32_t, uint32_t, uint32_t *);
using Claim = int32_t(COMDB_CALL *)(ComDbHandle, uint32_t *);
using Release = int32_t(COMDB_CALL *)(ComDbHandle, uint32_t);

struct Operations {
    Open open;
    Close close;
    Usage usage;
    Claim claim;
    Release release;
};

Operations operations;
bool loaded = false;

constexpr wchar_t kLibrary[] = L"\\MSPORTS.DLL";

template <typename Function>
bool take(HMODULE library, const char *name, Function *function)
{
    // Through a plain function type: the address is of an unknown type until cast.
    *function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
    return *function != nullptr;
}

// 0 once the operations are loaded, or the system's error code.
int32_t load()
{
    if (loaded) {
        return 0;
    }
    wchar_t path[MAX_PATH];
    const UINT folder = GetSystemDirectoryW(path, MAX_PATH);
    if (folder == 0 || folder + sizeof kLibrary / sizeof kLibrary[0] > MAX_PATH) {
        return folder == 0 ? static_cast<int32_t>(GetLastError()) : ERROR_FILENAME_EXCED_RANGE;
    }
    for (UINT i = 0; i < sizeof kLibrary / sizeof kLibrary[0]; i++) {
        path[folder + i] = kLibrary[i];
    }
    // By its full path, and with its own imports looked for in its folder
    // rather than beside the program. Both work on every Windows from 7 on.
    const HMODULE library = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr ||
        !(take(library, "ComDBOpen", &operations.open) && take(library, "ComDBClose", &operations.close) &&
          take(library, "ComDBGetCurrentPortUsage", &operations.usage) &&
          take(library, "ComDBClaimNextFreePort", &operations.claim) &&
          take(library, "ComDBReleasePort", &operations.release))) {
        const DWORD error = GetLastError();
        return static_cast<int32_t>(error != 0 ? error : ERROR_PROC_NOT_FOUND);  // never 0: that is success
    }
    loaded = true;
    return 0;
}

}  // namespace

extern "C" {

int32_t COMDB_CALL ComDBOpen(ComDbHandle *handle)
{
    const int32_t status = load();
    return status != 0 ? status : operations.open(handle);
}

int32_t COMDB_CALL ComDBClose(ComDbHandle handle)
{
    const int32_t status = load();
    return status != 0 ? status : operations.close(handle);
}

int32_t COMDB_CALL ComDBGetCurrentPortUsage(ComDbHandle handle, uint8_t *buffer, uint32_t buffer_size,
                                            uint32_t report_type, uint32_t *ports_reported)
{
    const int32_t status = load();
    return status != 0 ? status : operations.usage(handle, buffer, buffer_size, report_type, ports_reported);
}

int32_t COMDB_CALL ComDBClaimNextFreePort(ComDbHandle handle, uint32_t *port_number)
{
    const int32_t status = load();
    return status != 0 ? status : operations.claim(handle, port_number);
}

int32_t COMDB_CALL ComDBReleasePort(ComDbHandle handle, uint32_t port_number)
{
    const int32_t status = load();
    return status != 0 ? status : operations.release(handle, port_number);
}

}  // extern "C"
