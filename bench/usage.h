// The usage of every port number of the database at COMDB_FILE, as the
// benchmarks read it once their processes are done.
#ifndef COMENUM_BENCH_USAGE_H
#define COMENUM_BENCH_USAGE_H

#include <cstdint>
#include <vector>

#include "comdb.h"

// False when the database cannot be read.
inline bool read_usage(std::vector<std::uint8_t> *usage)
{
    ComDbHandle handle = nullptr;
    if (ComDBOpen(&handle) != 0) {
        return false;
    }
    std::uint32_t ports = 0;
    bool read = ComDBGetCurrentPortUsage(handle, nullptr, 0, CDB_REPORT_BYTES, &ports) == 0;
    if (read) {
        usage->assign(ports, 0);
        read = ComDBGetCurrentPortUsage(handle, usage->data(), ports, CDB_REPORT_BYTES, nullptr) == 0;
    }
    ComDBClose(handle);
    return read;
}

#endif
