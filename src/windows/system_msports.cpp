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

// Where the loader can be told to search the system folder alone, the
// library is taken that way, so that the libraries it needs come from there
// too: Windows 8 and later, and 7 with its loader update, which is known by
// the AddDllDirectory it adds. Elsewhere it is taken by its full path, with
// its own imports looked for in its folder rather than beside the program.
HMODULE load_from_the_system_folder()
{
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel != nullptr && GetProcAddress(kernel, "AddDllDirectory") != nullptr) {
        return LoadLibraryExW(kLibrary + 1, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);  // the name alone
    }
    wchar_t path[MAX_PATH];
    const UINT folder = GetSystemDirectoryW(path, MAX_PATH);
    if (folder == 0 || folder + sizeof kLibrary / sizeof kLibrary[0] > MAX_PATH) {
        if (folder != 0) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
        }
        return nullptr;
    }
    for (UINT i = 0; i < sizeof kLibrary / sizeof kLibrary[0]; i++) {
        path[folder + i] = kLibrary[i];
    }
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// 0 once the operations are loaded, or the system's error code.
int32_t load()
{
    if (loaded) {
        return 0;
    }
    const HMODULE library = load_from_the_system_folder();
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
    if (status != 0 && handle != nullptr) {
        *handle = COMDB_INVALID_HANDLE;
    }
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
