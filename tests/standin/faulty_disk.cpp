#include "faulty_disk.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

FaultyDisk faulty_disk;

namespace {

// True while faulty_disk lives. The calls below are made before it is made
// and after it is gone too (the leak checker opens files at exit), and then
// go straight to the system.
bool alive = false;
struct Lifetime {
    Lifetime() { alive = true; }
    ~Lifetime() { alive = false; }
} lifetime;  // made after faulty_disk, and so gone before it

// True, with errno set, when the call is to fail; stops the process first
// when so told. An interruption happens once.
bool fails(Fault &fault, int error)
{
    if (!alive) {
        return false;
    }
    if (fault == Fault::kStop) {
        std::raise(SIGSTOP);
    }
    if (fault == Fault::kInterrupt) {
        fault = Fault::kNone;
        errno = EINTR;
        return true;
    }
    if (fault != Fault::kFail) {
        return false;
    }
    errno = error;
    return true;
}

// Runs a hook once: it is cleared before it runs.
void run_once(std::function<void()> &hook)
{
    if (alive && hook) {
        const std::function<void()> run = std::move(hook);
        hook = nullptr;
        run();
    }
}

// Runs a hook that stays until cleared, with the path.
void run_on(const std::function<void(const std::string &)> &hook, const char *path)
{
    if (alive && hook) {
        hook(path);
    }
}

mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

// Exported from the test program, so the library's calls bind here.
#define INTERPOSED extern "C" __attribute__((visibility("default")))

INTERPOSED int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (alive) {
        faulty_disk.last_opened = path;
    }
    if (fails(faulty_disk.open, EACCES)) {
        return -1;
    }
    run_on(faulty_disk.before_open, path);
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    const int error = errno;
    run_on(faulty_disk.after_open, path);
    errno = error;
    return fd;
}

INTERPOSED int close(int fd)
{
    if (!alive || (!faulty_disk.before_close && !faulty_disk.after_close)) {
        return static_cast<int>(syscall(SYS_close, fd));
    }
    char path[4096] = "";
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    run_on(faulty_disk.before_close, path);
    const int closed = static_cast<int>(syscall(SYS_close, fd));
    const int error = errno;
    run_on(faulty_disk.after_close, path);
    errno = error;
    return closed;
}

INTERPOSED int openat(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (alive && !faulty_disk.unnamed_files && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = faulty_disk.no_unnamed_files;
        return -1;
    }
    return static_cast<int>(syscall(SYS_openat, dir, path, flags, mode));
}

// Through the C library's own, which is a point where a thread can be called
// off, as the library would find it.
INTERPOSED ssize_t pread(int fd, void *data, size_t size, off_t offset)
{
    static const auto read = reinterpret_cast<decltype(&pread)>(::dlsym(RTLD_NEXT, "pread"));
    return fails(faulty_disk.pread, EIO) ? -1 : read(fd, data, size, offset);
}

INTERPOSED ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    run_once(faulty_disk.before_write);
    if (alive && faulty_disk.pwrite == Fault::kNothing) {
        return 0;
    }
    return fails(faulty_disk.pwrite, EIO) ? -1 : syscall(SYS_pwrite64, fd, data, size, offset);
}

INTERPOSED int fsync(int fd)
{
    run_once(faulty_disk.before_flush);
    struct stat st {};
    if (alive && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        faulty_disk.folder_fsyncs++;
    }
    return fails(faulty_disk.fsync, EIO) ? -1 : static_cast<int>(syscall(SYS_fsync, fd));
}

INTERPOSED int fcntl(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    const unsigned long argument = va_arg(args, unsigned long);
    va_end(args);
    if (command == F_OFD_SETLK || command == F_OFD_SETLKW) {
        if (reinterpret_cast<const struct flock *>(argument)->l_type != F_UNLCK) {
            run_once(faulty_disk.before_lock);
        }
        if (command == F_OFD_SETLKW && alive && faulty_disk.in_place_of_a_wait) {
            int state = 0;
            ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
            run_once(faulty_disk.in_place_of_a_wait);
            ::pthread_setcancelstate(state, nullptr);
            return static_cast<int>(syscall(SYS_fcntl, fd, F_OFD_SETLK, argument));
        }
        if (command == F_OFD_SETLKW && fails(faulty_disk.lock_waits, ENOLCK)) {
            return -1;
        }
        // The waiting kind is a point where a thread can be called off.
        return command == F_OFD_SETLKW ? ::fcntl64(fd, command, argument)
                                       : static_cast<int>(syscall(SYS_fcntl, fd, command, argument));
    }
    return static_cast<int>(syscall(SYS_fcntl, fd, command, argument));
}

#ifndef COMENUM_SANITIZE  // the sanitizers bring their own allocator
extern "C" void *__libc_malloc(size_t size);

INTERPOSED void *malloc(size_t size)
{
    if (alive && faulty_disk.malloc == Fault::kFail) {
        faulty_disk.malloc = Fault::kNone;
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
#endif

INTERPOSED int fdatasync(int fd)
{
    run_once(faulty_disk.before_flush);
    return fails(faulty_disk.fdatasync, EIO) ? -1 : static_cast<int>(syscall(SYS_fdatasync, fd));
}

INTERPOSED int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                              void *argument)
{
    if (alive && faulty_disk.threads == Fault::kFail) {
        return EAGAIN;
    }
    // A sanitizer's runtime that follows threads has a pthread_create of its
    // own, which this one hides where the runtime is linked into the program.
    static const auto create = [] {
        void *sanitizers = ::dlsym(RTLD_DEFAULT, "__interceptor_pthread_create");
        return reinterpret_cast<decltype(&pthread_create)>(sanitizers != nullptr ? sanitizers
                                                                                : ::dlsym(RTLD_NEXT, "pthread_create"));
    }();
    return create(thread, attributes, start, argument);
}
