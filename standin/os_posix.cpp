// The stand-in's file layer on POSIX systems: errors, clocks, the process
// lock and forks, and opening, reading and writing the file. The lock between
// processes is in file_lock_posix.cpp, new files in new_file_posix.cpp.
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os.h"
#include "posix.h"

#ifdef COMDB_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace comdb_os {

namespace {

pthread_mutex_t process_mutex = PTHREAD_MUTEX_INITIALIZER;

// The calling thread's cancellation as it was before it was held off.
struct Cancellation {
    int state;
    int type;
};

// A cancel of the asynchronous type is sent as a signal, which may land a
// moment after it was sent; and the C library acts on one that lands in any
// call that is a cancellation point, even with cancellation turned off. So
// the type is made deferred first, and then, if it was asynchronous, one
// such call with nothing to do lets a signal already under way land, while
// nothing is held: the library's own calls wait for it to land, and once it
// has, it is only a pending cancel.
Cancellation hold_off_cancels()
{
    Cancellation old{PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DEFERRED};
    ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old.type);
    if (old.type == PTHREAD_CANCEL_ASYNCHRONOUS) {
        const ErrorKept kept;
        (void)!::read(-1, nullptr, 0);
    }
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old.state);
    return old;
}

void allow_cancels(Cancellation old)
{
    const ErrorKept kept;
    ::pthread_setcancelstate(old.state, nullptr);
#ifdef COMDB_ADDRESS_SANITIZER
    if (old.type == PTHREAD_CANCEL_ASYNCHRONOUS) {
        // A pending cancel tears the thread down right here, past frames
        // whose marks on the stack the sanitizer would find at its end.
        __asan_handle_no_return();
    }
#endif
    ::pthread_setcanceltype(old.type, nullptr);
}

// What the child of a fork runs before fork() returns there, with the
// process lock held across fork(), so that the child finds the stand-in's
// lists whole. Set under that lock.
void (*forked_child_handler)() = nullptr;
pthread_once_t fork_handlers_registered = PTHREAD_ONCE_INIT;

// The forking thread's cancellation from before its fork. Set once the
// thread has the process lock for its fork, and read before it lets go: other
// threads that fork meanwhile wait for the lock before they set it.
Cancellation before_its_fork{PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DEFERRED};

void before_fork()
{
    const Cancellation old = hold_off_cancels();
    lock_process();
    before_fork_of_descriptors();
    before_its_fork = old;
}

// Gives the thread back its cancellation from before its fork as fork()
// returns, but for the asynchronous type: fork() is no call to make with that
// type, and a cancel that came during the fork would act inside it, in the C
// library's fork handlers, whose own lock would then be held for good and
// every later fork wait forever. The thread goes on with the deferred type,
// and the cancel acts at its next cancellation point.
void after_fork(Cancellation old)
{
    allow_cancels({old.state, PTHREAD_CANCEL_DEFERRED});
}

// The thread's own cancellation is read before the process lock is let go:
// from then on, another thread's fork may set it.
void in_forked_parent()
{
    after_fork_of_descriptors();
    const Cancellation old = before_its_fork;
    unlock_process();
    after_fork(old);
}

// The child's one thread is the one that took the process lock for the
// fork: it starts anew, and lets the lock go as its holder, rather than
// making anew a lock that is held.
void in_forked_child()
{
    descriptors_in_forked_child();
    forked_child_handler();
    unlock_process();
    after_fork(before_its_fork);
}

void register_fork_handlers()
{
    ::pthread_atfork(before_fork, in_forked_parent, in_forked_child);
}

}  // namespace

void set_error(Reason reason)
{
    switch (reason) {
    case Reason::kInvalidParameter:
        errno = EINVAL;
        break;
    case Reason::kNoMemory:
        errno = ENOMEM;
        break;
    case Reason::kBadDatabase:
        errno = EBADMSG;
        break;
    case Reason::kReplaced:
        errno = ESTALE;
        break;
    case Reason::kLockTimeout:
        errno = EWOULDBLOCK;
        break;
    case Reason::kNoFreeNumber:
        errno = ENOSPC;
        break;
    }
}

int last_error()
{
    return errno;
}

void set_last_error(int error)
{
    errno = error;
}

Uncancellable::Uncancellable()
{
    const Cancellation old = hold_off_cancels();
    state_ = old.state;
    type_ = old.type;
}

Uncancellable::~Uncancellable()
{
    allow_cancels({state_, type_});
}

const char *default_path()
{
    return "/var/lib/comdb.db";
}

std::uint64_t now_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000 + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t now_ms()
{
    return now_ns() / 1000000;
}

std::uint32_t process_id()
{
    return static_cast<std::uint32_t>(::getpid());
}

void lock_process()
{
    ::pthread_mutex_lock(&process_mutex);
}

bool try_lock_process()
{
    return ::pthread_mutex_trylock(&process_mutex) == 0;
}

void unlock_process()
{
    const ErrorKept kept;
    ::pthread_mutex_unlock(&process_mutex);
}

bool wait(Condition &condition, std::uint64_t deadline_ms)
{
    int error = 0;
    if (deadline_ms == kNoDeadline) {
        error = ::pthread_cond_wait(&condition.native, &process_mutex);
    } else {
        const timespec deadline = as_timespec(deadline_ms);
        error = ::pthread_cond_clockwait(&condition.native, &process_mutex, CLOCK_MONOTONIC, &deadline);
    }
    if (error == ETIMEDOUT) {
        set_error(Reason::kLockTimeout);
    }
    return error != ETIMEDOUT;
}

void notify(Condition &condition)
{
    const ErrorKept kept;
    ::pthread_cond_broadcast(&condition.native);
}

void when_forked(void (*in_child)())
{
    lock_process();
    forked_child_handler = in_child;
    unlock_process();
    ::pthread_once(&fork_handlers_registered, register_fork_handlers);
}

// Pauses short enough that a waiter is soon in after a holder lets go, long
// enough not to spin.
bool pause_until(std::uint64_t deadline_ms)
{
    constexpr std::uint64_t kPauseMs = 2;
    const std::uint64_t now = now_ms();
    if (now >= deadline_ms) {
        return false;
    }
    const std::uint64_t pause_ms = deadline_ms - now < kPauseMs ? deadline_ms - now : kPauseMs;
    const timespec pause{0, static_cast<long>(pause_ms) * 1000000};
    ::nanosleep(&pause, nullptr);
    return true;
}

Opened open(const char *path, File *file, std::uint64_t deadline_ms)
{
    // Non-blocking, so that a device or FIFO named by mistake cannot hang the
    // open; anything but a regular file is then refused as no database. A
    // lease that another program holds refuses it too, as busy, and the
    // kernel tells the holder to let go. A file system that honours signals
    // may give up an open, or a look at the file, on one, which is then made
    // again like a busy one.
    struct stat st {};
    const int fd = opened(
        deadline_ms, [path] { return ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }, &st);
    if (fd < 0) {
        if (errno == EWOULDBLOCK || errno == EINTR) {
            return Opened::kBusy;
        }
        if (errno == EISDIR) {
            set_error(Reason::kBadDatabase);
        }
        if (errno != ENOENT) {
            return Opened::kFailed;
        }
        // A symbolic link that leads nowhere: nothing to open, and no place
        // to create the database, which is never made through a link.
        struct stat named {};
        const int looked = ::lstat(path, &named);
        if (looked != 0 && errno == EINTR) {
            return Opened::kBusy;
        }
        errno = ENOENT;
        return looked == 0 && S_ISLNK(named.st_mode) ? Opened::kFailed : Opened::kMissing;
    }
    if (!S_ISREG(st.st_mode)) {
        close_kept(fd);
        set_error(Reason::kBadDatabase);
        return Opened::kFailed;
    }
    file->native = fd;
    file->device = st.st_dev;
    file->inode = st.st_ino;
    return Opened::kOpened;
}

void close(File file)
{
    close_kept(fd_of(file));
}

bool same_file(File file, const char *path, std::uint64_t deadline_ms, std::uint64_t *size)
{
    struct stat named {};
    if (made_again_if_interrupted(deadline_ms, [&] { return ::stat(path, &named); }) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            set_error(Reason::kReplaced);
        }
        return false;
    }
    if (named.st_dev != file.device || named.st_ino != file.inode) {
        set_error(Reason::kReplaced);
        return false;
    }
    *size = static_cast<std::uint64_t>(named.st_size);
    return true;
}

// A read, write or flush of the database that a signal interrupts is made
// again however long that takes: an update is never left half-way.
bool read(File file, std::uint8_t *data, std::size_t capacity, std::uint64_t expected, std::size_t *size)
{
    std::size_t got = 0;
    while (got < capacity) {
        const ssize_t n = made_again_if_interrupted(
            kNoDeadline, [&] { return ::pread(fd_of(file), data + got, capacity - got, static_cast<off_t>(got)); });
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
        if (got == expected) {
            break;  // the end the caller knows of; a file system that gives another size is read to its end
        }
    }
    *size = got;
    return true;
}

bool write_byte(File file, std::size_t offset, std::uint8_t value)
{
    const auto at = static_cast<off_t>(offset);
    const ssize_t n = made_again_if_interrupted(kNoDeadline, [&] { return ::pwrite(fd_of(file), &value, 1, at); });
    if (n == 0) {
        errno = EIO;
    }
    return n == 1 && made_again_if_interrupted(kNoDeadline, [&] { return ::fdatasync(fd_of(file)); }) == 0;
}

}  // namespace comdb_os
