// The lock between processes on POSIX systems: one exclusive open file
// description lock on the whole file. A waiter waits in the kernel and holds
// nothing while it waits, so a waiter that is stopped, slow or killed holds
// nobody up. fcntl() cannot wait with a time limit, so a busy lock is waited
// for on a thread of its own, which only takes the lock and which the caller
// calls off at its deadline. Where no thread can be made, the caller tries
// the lock itself every few milliseconds until its deadline.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>

#include "os.h"
#include "posix.h"

namespace comdb_os {

namespace {

// What runs on a thread that may be called off is built without
// AddressSanitizer's stack checks: a cancelled thread's frames are torn down
// without the sanitizer's knowledge, and the marks they left on the stack
// would trip its own clean-up of the thread.
#define COMDB_CANCELLABLE __attribute__((no_sanitize("address")))

// Sets or clears the lock; 0, or the reason it is not had. The waiting kind
// is a point where its thread can be called off.
COMDB_CANCELLABLE int set_lock(int fd, short type, bool wait)
{
    struct flock whole_file {};
    whole_file.l_type = type;
    whole_file.l_whence = SEEK_SET;  // from the first byte, and l_len 0: to any length
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &whole_file) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

bool busy(int error)
{
    return error == EAGAIN || error == EACCES;
}

// How a wait ends besides with the lock or the reason it is not had.
constexpr int kDeadline = -1;
constexpr int kNoThread = -2;

// The waiter's thread: the descriptor comes in, and the reason the lock is
// not had, or 0, goes out, each as a pointer.
COMDB_CANCELLABLE void *wait_for_lock(void *fd)
{
    const int error = set_lock(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), F_WRLCK, true);
    return reinterpret_cast<void *>(std::intptr_t{error});
}

// Joins the thread if it ends by the deadline.
bool join_by(pthread_t thread, void **result, std::uint64_t deadline_ms)
{
#ifdef COMDB_THREAD_SANITIZER
    // The race detector follows this join, but not the one on the monotonic
    // clock: the deadline is taken over to the realtime clock for it.
    const std::uint64_t now = now_ms();
    timespec realtime{};
    ::clock_gettime(CLOCK_REALTIME, &realtime);
    const std::uint64_t left = deadline_ms > now ? deadline_ms - now : 0;
    const timespec deadline = as_timespec(static_cast<std::uint64_t>(realtime.tv_sec) * 1000 +
                                          static_cast<std::uint64_t>(realtime.tv_nsec) / 1000000 + left);
    return ::pthread_timedjoin_np(thread, result, &deadline) == 0;
#else
    const timespec deadline = as_timespec(deadline_ms);
    return ::pthread_clockjoin_np(thread, result, CLOCK_MONOTONIC, &deadline) == 0;
#endif
}

// Waits in the kernel, on a thread that starts with every signal blocked, so
// that none of the calling program's is ever handled there.
int wait_on_a_thread(int fd, std::uint64_t deadline_ms)
{
    sigset_t all;
    sigset_t old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t waiter{};
    const int made = ::pthread_create(&waiter, nullptr, wait_for_lock, reinterpret_cast<void *>(std::intptr_t{fd}));
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (made != 0) {
        return kNoThread;
    }
    void *waited = nullptr;
    if (join_by(waiter, &waited, deadline_ms)) {
        return static_cast<int>(reinterpret_cast<std::intptr_t>(waited));
    }
    ::pthread_cancel(waiter);
    ::pthread_join(waiter, nullptr);
    // A lock granted just as the wait was called off is let go.
    set_lock(fd, F_UNLCK, false);
    return kDeadline;
}

// Tries the lock on the caller's thread every few milliseconds.
int wait_by_trying(int fd, std::uint64_t deadline_ms)
{
    int error = 0;
    while (busy(error = set_lock(fd, F_WRLCK, false))) {
        if (!pause_until(deadline_ms)) {
            return kDeadline;
        }
    }
    return error;
}

}  // namespace

bool lock_file(File file, std::uint64_t deadline_ms)
{
    const int fd = fd_of(file);
    int error = set_lock(fd, F_WRLCK, false);
    if (busy(error)) {
        error = wait_on_a_thread(fd, deadline_ms);
        if (error == kNoThread) {
            error = wait_by_trying(fd, deadline_ms);
        }
    }
    if (error == kDeadline) {
        set_error(Reason::kLockTimeout);
    } else if (error != 0) {
        errno = error;
    }
    return error == 0;
}

void unlock_file(File file)
{
    const ErrorKept kept;
    set_lock(fd_of(file), F_UNLCK, false);
}

}  // namespace comdb_os
