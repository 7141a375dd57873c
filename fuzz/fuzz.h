// What the fuzz targets share: a check that stops the run on a broken
// promise, and a folder of the process's own for database files.
#ifndef COMENUM_FUZZ_H
#define COMENUM_FUZZ_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <ftw.h>
#include <unistd.h>

// Stops the run, so that libFuzzer keeps the input, when a promise is broken.
#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

// A fresh folder, on memory-backed storage where there is one: there a flush
// to disk costs nothing, and the fuzzer runs thousands of inputs a second.
// Removed with everything in it when the process ends.
inline const std::string &scratch_folder()
{
    static const std::string folder = [] {
        std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/comenum-fuzz-XXXXXX" : "/tmp/comenum-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        std::atexit([] {
            nftw(folder.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
        });
        return pattern;
    }();
    return folder;
}

#endif
