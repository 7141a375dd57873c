// The stand-in's file layer on POSIX systems: errors, clocks, the locks
// between threads, and reading and writing the open file. The lock between
// processes is in file_lock_posix.cpp, new files in new_file_posix.cpp.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os.h"
#include "posix.h"

namespace comdb_os {

namespace {

pthread_mutex_t process_mutex = PTHREAD_MUTEX_INITIALIZER;

// Waits for a pthread lock until a deadline on the monotonic clock.
bool lock_by(pthread_mutex_t *mutex, std::uint64_t deadline_ms)
{
    const timespec deadline = as_timespec(deadline_ms);
    const int error = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    if (error == ETIMEDOUT) {
        set_error(Reason::kLockTimeout);
    } else if (error != 0) {
        errno = error;
    }
    return error == 0;
}

// What a forked child runs: the process lock is held across fork(), so the
// child finds the list it guards whole.
void (*forked_child_handler)() = nullptr;
pthread_once_t fork_handlers_registered = PTHREAD_ONCE_INIT;

void lock_process_for_fork()
{
    ::pthread_mutex_lock(&process_mutex);
}

void unlock_process_after_fork()
{
    ::pthread_mutex_unlock(&process_mutex);
}

void in_forked_child()
{
    forked_child_handler();
    unlock_process_after_fork();
}

void register_fork_handlers()
{
    ::pthread_atfork(lock_process_for_fork, unlock_process_after_fork, in_forked_child);
}

}  // namespace

// A process started with one of the standard streams closed would otherwise
// get the database there, and whatever it printed would land in the file.
int above_stdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0 && errno == EINVAL) {
        errno = EMFILE;  // the limit on descriptors leaves none above the standard streams'
    }
    const ErrorKept kept;
    ::close(fd);
    return moved;
}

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

Uncancellable::Uncancellable() : state_(PTHREAD_CANCEL_ENABLE)
{
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_);
}

Uncancellable::~Uncancellable()
{
    const ErrorKept kept;
    ::pthread_setcancelstate(state_, nullptr);
}

const char *default_path()
{
    return "/var/lib/comdb.db";
}

std::uint64_t now_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

std::uint32_t process_id()
{
    return static_cast<std::uint32_t>(::getpid());
}

bool lock_process(std::uint64_t deadline_ms)
{
    return lock_by(&process_mutex, deadline_ms);
}

void unlock_process()
{
    const ErrorKept kept;
    ::pthread_mutex_unlock(&process_mutex);
}

void when_forked(void (*in_child)())
{
    forked_child_handler = in_child;
    ::pthread_once(&fork_handlers_registered, register_fork_handlers);
}

struct Mutex {
    pthread_mutex_t mutex;
};

Mutex *new_mutex()
{
    auto *made = static_cast<Mutex *>(std::malloc(sizeof(Mutex)));
    if (made == nullptr) {
        set_error(Reason::kNoMemory);
        return nullptr;
    }
    if (const int error = ::pthread_mutex_init(&made->mutex, nullptr); error != 0) {
        std::free(made);
        errno = error;
        return nullptr;
    }
    return made;
}

void free_mutex(Mutex *mutex)
{
    const ErrorKept kept;
    ::pthread_mutex_destroy(&mutex->mutex);
    std::free(mutex);
}

bool lock(Mutex *mutex, std::uint64_t deadline_ms)
{
    return lock_by(&mutex->mutex, deadline_ms);
}

void unlock(Mutex *mutex)
{
    const ErrorKept kept;
    ::pthread_mutex_unlock(&mutex->mutex);
}

Opened open(const char *path, File *file)
{
    // Non-blocking, so that a device or FIFO named by mistake cannot hang the
    // open; anything but a regular file is then refused as no database.
    const int fd = above_stdio(::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd < 0) {
        if (errno == EISDIR) {
            set_error(Reason::kBadDatabase);
        }
        if (errno != ENOENT) {
            return Opened::kFailed;
        }
        // A symbolic link that leads nowhere: nothing to open, and no place
        // to create the database, which is never made through a link.
        struct stat named {};
        const bool link = ::lstat(path, &named) == 0 && S_ISLNK(named.st_mode);
        errno = ENOENT;
        return link ? Opened::kFailed : Opened::kMissing;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        set_error(Reason::kBadDatabase);
        return Opened::kFailed;
    }
    file->native = fd;
    return Opened::kOpened;
}

void close(File file)
{
    // Never retried: after EINTR the descriptor is gone all the same.
    const ErrorKept kept;
    ::close(fd_of(file));
}

bool same_file(File file, const char *path)
{
    struct stat open {};
    struct stat named {};
    if (::fstat(fd_of(file), &open) != 0) {
        return false;
    }
    if (::stat(path, &named) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            set_error(Reason::kReplaced);
        }
        return false;
    }
    if (open.st_dev != named.st_dev || open.st_ino != named.st_ino) {
        set_error(Reason::kReplaced);
        return false;
    }
    return true;
}

bool read(File file, std::uint8_t *data, std::size_t capacity, std::size_t *size)
{
    std::size_t got = 0;
    while (got < capacity) {
        const ssize_t n = ::pread(fd_of(file), data + got, capacity - got, static_cast<off_t>(got));
        if (n == 0) {
            break;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        }
    }
    *size = got;
    return true;
}

bool write_byte(File file, std::size_t offset, std::uint8_t value)
{
    ssize_t n = 0;
    do {
        n = ::pwrite(fd_of(file), &value, 1, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        errno = EIO;
    }
    return n == 1 && ::fdatasync(fd_of(file)) == 0;
}

}  // namespace comdb_os
