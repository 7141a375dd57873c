// What the POSIX files of the stand-in's file layer share.
#ifndef COMDB_POSIX_H
#define COMDB_POSIX_H

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <sys/stat.h>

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

// Makes `call`, a system call that answers -1 when it fails, again while a
// signal interrupts it (EINTR), until `deadline_ms`: past it, the call fails
// as a wait that ran out (Reason::kLockTimeout).
template <typename Call>
auto made_again_if_interrupted(std::uint64_t deadline_ms, Call call) -> decltype(call())
{
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
        if (now_ms() >= deadline_ms) {
            set_error(Reason::kLockTimeout);
            return result;
        }
    }
}

// Takes the process lock if nobody holds it; false at once if somebody does.
bool try_lock_process();

// Before the stand-in opens any file: open() takes the lowest free number,
// and a file of the stand-in's on a standard stream's number would take in
// whatever the program writes to that stream. So each of the standard
// streams' numbers (0 to 2) that is free, as one poll() of the three tells,
// is first filled with a descriptor on /dev/null (or, without it, on /) that
// can be neither read nor written (O_PATH): a read or write on the stream
// still fails (EBADF) as on a closed one. It stays, across exec too, so that
// a program started from here finds the number taken, as the C library's
// start-up leaves a privileged program's. False, with the reason, when no
// descriptor is to be had.
bool standard_streams_filled();

// Moves a new descriptor above the standard streams' (and closes the old
// one); a negative one is given back as it is. Only a program that closes a
// standard stream while a file is being opened leaves one there.
int above_stdio(int fd);

// Opens a file of the stand-in's through `open_call(call)`, a call that
// answers a new descriptor or -1: fills the standard streams first, moves
// the descriptor above them, and puts it on the record of the stand-in's
// descriptors, with the file it names (left in `st`, when given), before any
// fork can see it, so that a child forked at any moment lets go of it. A
// fork waits for the call under way; an open that would start while a fork
// waits goes after it, until `deadline_ms`. -1, with the reason, when the
// call fails, the deadline came first (Reason::kLockTimeout), or no
// descriptor or memory is to be had; the call's own EINTR is left for the
// caller to make it again.
int opened(std::uint64_t deadline_ms, int (*open_call)(void *), void *call, struct stat *st);

template <typename Open>
int opened(std::uint64_t deadline_ms, Open open_call, struct stat *st = nullptr)
{
    const auto call = [](void *open) { return (*static_cast<Open *>(open))(); };
    return opened(deadline_ms, call, &open_call, st);
}

// Closes a descriptor that opened() gave, marking its open file first, so
// that a child forked while the close is under way can tell the number
// still names it; takes it off the record once close() has returned. Keeps
// errno as it was.
void close_kept(int fd);

// Under the process lock, in a thread that forks: before the fork, waits for
// the open() calls under way; after it, in the parent, lets the opens that
// waited go on; in the child, lets go of every descriptor on the record that
// is still the stand-in's, and starts the record anew.
void before_fork_of_descriptors();
void after_fork_of_descriptors();
void descriptors_in_forked_child();

}  // namespace comdb_os

#endif
