// What the POSIX files of the stand-in's file layer share.
#ifndef COMDB_POSIX_H
#define COMDB_POSIX_H

#include <cstdint>
#include <ctime>

#include "os.h"

namespace comdb_os {

inline int fd_of(File file)
{
    return static_cast<int>(file.native);
}

// A deadline on the monotonic clock, as the timed waits of pthreads take it.
inline timespec as_timespec(std::uint64_t ms)
{
    return {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
}

// Moves a new descriptor above the standard streams' (and closes the old
// one); a negative one is given back as it is.
int above_stdio(int fd);

}  // namespace comdb_os

#endif
