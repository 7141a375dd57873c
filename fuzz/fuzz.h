// What the fuzz targets share: a check that stops the run on a broken
// promise, and a folder of the process's own for database files.
#ifndef COMENUM_FUZZ_H
#define COMENUM_FUZZ_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "temp_dir.h"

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
    static const TempDir folder(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
    if (folder.path().empty()) {
        std::abort();
    }
    return folder.path();
}

#endif
