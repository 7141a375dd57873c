// comdb_probe open|claim|cycle|delete: the port database operations as
// comenum.exe takes them from the system's MSPORTS.DLL, one by one, for the
// tests under Wine.
//   open   opens the database, prints "open S" with the status, followed by
//          " invalid handle" when the handle holds the invalid value, and
//          closes the database again when it opened.
//   claim  opens the database and prints "ready"; once a line comes on
//          standard input, claims numbers and keeps them until a claim
//          fails, printing "claimed N" for each and then "failed S".
//   cycle  the same, but claims one number and releases it, printing
//          "claimed N" and then "released S", each as soon as its call
//          returns.
//   delete deletes the database file as another program would, and prints
//          "deleted 1", or "deleted 0 E" with the system's error code.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

#include "comdb.h"

int main(int argc, char **argv)
{
    const bool cycle = argc == 2 && std::strcmp(argv[1], "cycle") == 0;
    if (argc == 2 && std::strcmp(argv[1], "delete") == 0) {
        if (DeleteFileA(std::getenv("COMDB_FILE"))) {
            std::printf("deleted 1\n");
        } else {
            std::printf("deleted 0 %lu\n", GetLastError());
        }
        return 0;
    }
    if (argc != 2 || (std::strcmp(argv[1], "open") != 0 && std::strcmp(argv[1], "claim") != 0 && !cycle)) {
        std::fprintf(stderr, "usage: comdb_probe open|claim|cycle|delete\n");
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
            std::printf("failed %ld\n", static_cast<long>(status));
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
