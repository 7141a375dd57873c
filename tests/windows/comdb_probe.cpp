// comdb_probe open|claim|cycle|delete|handles: the port database operations as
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
//   handles  opens the database 100 times, closing each handle it gets, and
//          claims and releases a number 100 times through one more, then
//          prints "grew N": how many more descriptors the process holds than
//          before. Wine keeps one for each handle to a file left open.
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

}  // namespace

int main(int argc, char **argv)
{
    const bool cycle = argc == 2 && std::strcmp(argv[1], "cycle") == 0;
    if (argc == 2 && std::strcmp(argv[1], "handles") == 0) {
        use_over_and_over();
        return 0;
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
        std::fprintf(stderr, "usage: comdb_probe open|claim|cycle|delete|handles\n");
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
