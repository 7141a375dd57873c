// What the POSIX files of the stand-in's file layer share.
#ifndef COMDB_POSIX_H
#define COMDB_POSIX_H

#include <cstdint>
#include <ctime>

#include "os.h"

// The sanitizer a build runs under, for the few places that must tell it
// what it cannot see for itself.
#if defined(__SANITIZE_ADDRESS__)
#define COMDB_ADDRESS_SANITIZER 1
#elif defined(__SANITIZE_THREAD__)
#define COMDB_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COMDB_ADDRESS_SANITIZER 1
#elif __has_feature(thread_sanitizer)
#define COMDB_THREAD_SANITIZER 1
#endif
#endif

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
