// comdb_probe open|claim|cycle|usage|delete|handles|reload|share: the port
// database operations as comenum.exe takes them from the system's
// MSPORTS.DLL, one by one, for the tests under Wine.
//   open   opens the database, prints "open S" with the status, followed by
//          " invalid handle" when the handle holds the invalid value, and
//          closes the database again when it opened.
//   claim  opens the database and prints "ready"; once a line comes on
//          standard input, claims numbers and keeps them until a claim
//          fails, printing "claimed N" for each and then "failed S E": the
//          failed claim's status and the thread's last error right after it.
//   cycle  the same, but claims one number and releases it, printing
//          "claimed N" and then "released S", each as soon as its call
//          returns.
//   usage  opens the database and prints "in use", followed by " N" for
//          each number in use, as a byte report shows them, or "usage S"
//          with the status of a failed report.
//   delete deletes the database file as another program would, and prints
//          "deleted 1", or "deleted 0 E" with the system's error code.
//   handles  opens the database 100 times, closing each handle it gets, and
//          claims and releases a number 100 times through one more, then
//          prints "grew N": how many more descriptors the process holds than
//          before. Wine keeps one for each handle to a file left open.
//   reload  loads the system's MSPORTS.DLL by itself, opens the database and
//          closes the handle, unloads the library and loads it again at
//          once, and opens the database anew. It prints "open S" for the
//          first open, "unloaded 1" when the library was gone in between
//          (0 when it stayed), "open S" for the second, "old S E" for a
//          close of the first handle through the library loaded anew, with
//          the thread's last error, then "claim S" and "close S" through
//          the new handle.
//   share [FILE...]  opens the database, and each FILE after it, and prints
//          "ready"; once a line comes on standard input, two threads share
//          each handle: the first claims at once, the second 200 ms later.
//          Once all are done it prints, for the K-th database from 1,
//          "first K S" and "second K S after T ms using C ms": the second's
//          status, how long its claim took and the processor time it used;
//          then "done".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

#include "comdb.h"

namespace {

// The process's descriptors, as Wine shows its own through drive Z:.
int descriptors()
{
    WIN32_FIND_DATAA entry;
    const HANDLE found = FindFirstFileA("Z:\\proc\\self\\fd\\*", &entry);
    int count = 0;
    if (found != INVALID_HANDLE_VALUE) {
        do {
            count++;
        } while (FindNextFileA(found, &entry));
        FindClose(found);
    }
    return count;
}

void use_over_and_over()
{
    const int before = descriptors();
    ComDbHandle handle = nullptr;
    for (int round = 0; round < 100; round++) {
        if (ComDBOpen(&handle) == 0) {
            ComDBClose(handle);
        }
    }
    if (ComDBOpen(&handle) == 0) {
        for (int round = 0; round < 100; round++) {
            uint32_t number = 0;
            if (ComDBClaimNextFreePort(handle, &number) == 0) {
                ComDBReleasePort(handle, number);
            }
        }
        ComDBClose(handle);
    }
    std::printf("grew %d\n", descriptors() - before);
}

// One thread's claim through a shared handle.
struct Claim {
    ComDbHandle handle;
    DWORD delay_ms;  // before it claims
    int32_t status;
    ULONGLONG took_ms;
    ULONGLONG cpu_ms;
};

DWORD WINAPI claim(void *argument)
{
    auto *c = static_cast<Claim *>(argument);
    Sleep(c->delay_ms);
    const ULONGLONG start = GetTickCount64();
    uint32_t number = 0;
    c->status = ComDBClaimNextFreePort(c->handle, &number);
    c->took_ms = GetTickCount64() - start;
    FILETIME created{};
    FILETIME ended{};
    FILETIME kernel{};
    FILETIME user{};
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    c->cpu_ms = ((ULONGLONG{kernel.dwHighDateTime} << 32 | kernel.dwLowDateTime) +
                 (ULONGLONG{user.dwHighDateTime} << 32 | user.dwLowDateTime)) /
                10000;
    return 0;
}

int share(int files, char **paths)
{
    constexpr int kMaxFiles = 4;
    if (files > kMaxFiles) {
        return 2;
    }
    Claim claims[2 * kMaxFiles] = {};
    for (int k = 0; k < files; k++) {
        if (k > 0 && _putenv_s("COMDB_FILE", paths[k - 1]) != 0) {
            return 1;
        }
        ComDbHandle handle = nullptr;
        const int32_t opened = ComDBOpen(&handle);
        if (opened != 0) {
            std::printf("open %ld\n", static_cast<long>(opened));
            return 0;
        }
        claims[2 * k] = Claim{handle, 0, -1, 0, 0};
        claims[2 * k + 1] = Claim{handle, 200, -1, 0, 0};
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (int c = std::fgetc(stdin); c != EOF && c != '\n';) {
        c = std::fgetc(stdin);
    }
    HANDLE threads[2 * kMaxFiles] = {};
    for (int i = 0; i < 2 * files; i++) {
        threads[i] = CreateThread(nullptr, 0, claim, &claims[i], 0, nullptr);
    }
    WaitForMultipleObjects(static_cast<DWORD>(2 * files), threads, TRUE, INFINITE);
    for (int k = 0; k < files; k++) {
        const Claim &second = claims[2 * k + 1];
        std::printf("first %d %ld\n", k + 1, static_cast<long>(claims[2 * k].status));
        std::printf("second %d %ld after %llu ms using %llu ms\n", k + 1, static_cast<long>(second.status),
                    second.took_ms, second.cpu_ms);
        ComDBClose(claims[2 * k].handle);
    }
    std::printf("done\n");
    return 0;
}

// The system's library, loaded here and let go again: the operations the
// other modes call, from system_msports.cpp, keep it loaded for good.
using Open = int32_t(COMDB_CALL *)(ComDbHandle *);
using Close = int32_t(COMDB_CALL *)(ComDbHandle);
using ClaimNext = int32_t(COMDB_CALL *)(ComDbHandle, uint32_t *);

template <typename Function>
Function operation(HMODULE library, const char *name)
{
    // Through a plain function type: the address is of an unknown type until cast.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

int reload()
{
    ComDbHandle old = nullptr;
    for (int round = 0; round < 2; round++) {
        const bool again = round == 1;
        const HMODULE library = LoadLibraryExW(L"MSPORTS.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        const auto open = operation<Open>(library, "ComDBOpen");
        const auto close = operation<Close>(library, "ComDBClose");
        const auto claim = operation<ClaimNext>(library, "ComDBClaimNextFreePort");
        if (library == nullptr || open == nullptr || close == nullptr || claim == nullptr) {
            std::printf("load %lu\n", GetLastError());
            return 1;
        }
        if (!again) {
            std::printf("open %ld\n", static_cast<long>(open(&old)));
            close(old);
        } else {
            ComDbHandle fresh = nullptr;
            std::printf("open %ld\n", static_cast<long>(open(&fresh)));
            SetLastError(0);
            const int32_t status = close(old);
            std::printf("old %ld %lu\n", static_cast<long>(status), GetLastError());
            uint32_t number = 0;
            std::printf("claim %ld\n", static_cast<long>(claim(fresh, &number)));
            std::printf("close %ld\n", static_cast<long>(close(fresh)));
        }
        FreeLibrary(library);
        if (!again) {
            std::printf("unloaded %d\n", GetModuleHandleW(L"MSPORTS.DLL") == nullptr ? 1 : 0);
        }
    }
    return 0;
}

// The numbers in use, from a byte report as large as the database.
int usage()
{
    ComDbHandle handle = nullptr;
    const int32_t opened = ComDBOpen(&handle);
    if (opened != 0) {
        std::printf("open %ld\n", static_cast<long>(opened));
        return 0;
    }
    uint32_t ports = 0;
    int32_t status = ComDBGetCurrentPortUsage(handle, nullptr, 0, CDB_REPORT_BYTES, &ports);
    uint8_t *bytes = status == 0 ? static_cast<uint8_t *>(std::calloc(ports + 1, 1)) : nullptr;
    if (status == 0 && bytes == nullptr) {
        status = -1;
    }
    if (status == 0) {
        status = ComDBGetCurrentPortUsage(handle, bytes, ports, CDB_REPORT_BYTES, nullptr);
    }
    if (status != 0) {
        std::printf("usage %ld\n", static_cast<long>(status));
    } else {
        std::printf("in use");
        for (uint32_t i = 0; i < ports; i++) {
            if (bytes[i] != 0) {
                std::printf(" %lu", static_cast<unsigned long>(i + 1));
            }
        }
        std::printf("\n");
    }
    std::free(bytes);
    ComDBClose(handle);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "share") == 0) {
        return share(argc - 1, argv + 2);
    }
    const bool cycle = argc == 2 && std::strcmp(argv[1], "cycle") == 0;
    if (argc == 2 && std::strcmp(argv[1], "handles") == 0) {
        use_over_and_over();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "reload") == 0) {
        return reload();
    }
    if (argc == 2 && std::strcmp(argv[1], "usage") == 0) {
        return usage();
    }
    if (argc == 2 && std::strcmp(argv[1], "delete") == 0) {
        if (DeleteFileA(std::getenv("COMDB_FILE"))) {
            std::printf("deleted 1\n");
        } else {
            std::printf("deleted 0 %lu\n", GetLastError());
        }
        return 0;
    }
    if (argc != 2 || (std::strcmp(argv[1], "open") != 0 && std::strcmp(argv[1], "claim") != 0 && !cycle)) {
        std::fprintf(stderr, "usage: comdb_probe open|claim|cycle|usage|delete|handles|reload|share [FILE...]\n");
        return 2;
    }
    ComDbHandle handle = nullptr;
    const int32_t opened = ComDBOpen(&handle);
    if (opened != 0 || std::strcmp(argv[1], "open") == 0) {
        std::printf("open %ld%s\n", static_cast<long>(opened), handle == COMDB_INVALID_HANDLE ? " invalid handle" : "");
        if (opened == 0) {
            ComDBClose(handle);
        }
        return 0;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (int c = std::fgetc(stdin); c != EOF && c != '\n';) {
        c = std::fgetc(stdin);
    }
    for (;;) {
        uint32_t number = 0;
        const int32_t status = ComDBClaimNextFreePort(handle, &number);
        if (status != 0) {
            const DWORD error = GetLastError();
            std::printf("failed %ld %lu\n", static_cast<long>(status), error);
            break;
        }
        std::printf("claimed %lu\n", static_cast<unsigned long>(number));
        if (cycle) {
            std::fflush(stdout);
            std::printf("released %ld\n", static_cast<long>(ComDBReleasePort(handle, number)));
            break;
        }
    }
    ComDBClose(handle);
    return 0;
}
