#include "faulty_disk.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <ctime>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

FaultyDisk faulty_disk;
std::atomic<int> data_flushes{0};

namespace {

// True while faulty_disk lives. The calls below are made before it is made
// and after it is gone too (the leak checker opens files at exit), and then
// go straight to the system.
bool alive = false;
struct Lifetime {
    Lifetime() { alive = true; }
    ~Lifetime() { alive = false; }
} lifetime;  // made after faulty_disk, and so gone before it

// True, with errno set, when the call is to fail; stops the process, or
// pauses, first when so told. An interruption happens once.
bool fails(Fault &fault, int error)
{
    if (!alive) {
        return false;
    }
    if (fault == Fault::kStop) {
        std::raise(SIGSTOP);
    }
    if (fault == Fault::kSlow) {
        const timespec pause{faulty_disk.slow_ms / 1000, faulty_disk.slow_ms % 1000 * 1000000L};
        ::nanosleep(&pause, nullptr);
        return false;
    }
    if (fault == Fault::kInterrupt || fault == Fault::kKeepInterrupting) {
        if (fault == Fault::kInterrupt) {
            fault = Fault::kNone;
        }
        errno = EINTR;
        return true;
    }
    if (fault != Fault::kFail) {
        return false;
    }
    errno = error;
    return true;
}

// Taken by one thread at a time, where threads of the test race to it; a
// child forked meanwhile starts with it free.
pthread_mutex_t taking_a_hook = PTHREAD_MUTEX_INITIALIZER;

// Runs a hook once: it is cleared before it runs.
void run_once(std::function<void()> &hook)
{
    if (!alive) {
        return;
    }
    ::pthread_mutex_lock(&taking_a_hook);
    const std::function<void()> run = std::move(hook);
    hook = nullptr;
    ::pthread_mutex_unlock(&taking_a_hook);
    if (run) {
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

// The system's own of the calls below that they go on to. A sanitizer's
// runtime that follows threads has its own of some, which those here hide
// where the runtime is linked into the program.
template <typename Call>
Call *next_of(const char *name)
{
    void *sanitizers = ::dlsym(RTLD_DEFAULT, (std::string("__interceptor_") + name).c_str());
    return reinterpret_cast<Call *>(sanitizers != nullptr ? sanitizers : ::dlsym(RTLD_NEXT, name));
}

// Each is looked up before main(), or at its first call if that comes
// earlier, while the program has one thread: a lookup on a thread while
// another forks would leave the child waiting for good for it.
template <typename Call>
Call *system_call(Call *&slot, const char *name)
{
    if (slot == nullptr) {
        slot = next_of<Call>(name);
    }
    return slot;
}

ssize_t (*system_pread)(int, void *, size_t, off_t) = nullptr;
ssize_t (*system_write)(int, const void *, size_t) = nullptr;
int (*system_stat)(const char *, struct stat *) = nullptr;
int (*system_fstat)(int, struct stat *) = nullptr;
int (*system_lstat)(const char *, struct stat *) = nullptr;
int (*system_poll)(pollfd *, nfds_t, int) = nullptr;
int (*system_fchmod)(int, mode_t) = nullptr;
int (*system_unlinkat)(int, const char *, int) = nullptr;
int (*system_renameat)(int, const char *, int, const char *) = nullptr;
int (*system_pthread_mutex_lock)(pthread_mutex_t *) = nullptr;
int (*system_pthread_mutex_unlock)(pthread_mutex_t *) = nullptr;
int (*system_pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) = nullptr;
const bool looked_up = system_call(system_pread, "pread") && system_call(system_write, "write") &&
                       system_call(system_stat, "stat") && system_call(system_fstat, "fstat") &&
                       system_call(system_lstat, "lstat") && system_call(system_poll, "poll") &&
                       system_call(system_fchmod, "fchmod") && system_call(system_unlinkat, "unlinkat") &&
                       system_call(system_renameat, "renameat") &&
                       system_call(system_pthread_mutex_lock, "pthread_mutex_lock") &&
                       system_call(system_pthread_mutex_unlock, "pthread_mutex_unlock") &&
                       system_call(system_pthread_create, "pthread_create");

// The calling thread's hooks around its next mutex lock and unlock, and in
// its next fork's parent. Plain pointers, so that reaching them takes no
// call that could lock anything itself.
thread_local std::function<void()> *before_next_mutex_lock = nullptr;
thread_local std::function<void()> *after_next_mutex_lock = nullptr;
thread_local std::function<void()> *before_next_mutex_unlock = nullptr;
thread_local std::function<void()> *in_next_forks_parent = nullptr;

// Runs a thread's hook once, if it has one: it is cleared before it runs.
void run_own(std::function<void()> *&hook)
{
    if (std::function<void()> *run = hook) {
        hook = nullptr;
        (*run)();
        delete run;
    }
}

// Registered before the program runs, and so before the stand-in's: in the
// parent, these run before the stand-in's own handlers. A child starts with
// the hook lock free, and without its parent's hook for the parent of a
// fork.
const int fork_handlers_registered = ::pthread_atfork(
    nullptr, [] { run_own(in_next_forks_parent); },
    [] {
        ::pthread_mutex_init(&taking_a_hook, nullptr);
        in_next_forks_parent = nullptr;
    });

// The path an openat() names, for the hooks: its folder's joined with the
// name.
std::string path_at(int dir, const char *path)
{
    if (dir == AT_FDCWD || path[0] == '/') {
        return path;
    }
    char folder[4096] = "";
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), folder, sizeof folder - 1);
    folder[length > 0 ? length : 0] = '\0';
    return std::string(folder) + "/" + path;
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
    if (fails(faulty_disk.open, EACCES)) {
        if (errno != EINTR) {  // refused, rather than interrupted, which threads may be at once
            faulty_disk.last_opened = path;
        }
        return -1;
    }
    run_on(faulty_disk.before_open, path);
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    const int error = errno;
    run_on(faulty_disk.after_open, path);
    errno = error;
    return fd;
}

// The descriptor is let go whatever the fault: Linux never leaves it open
// after close(), even one that a signal interrupts.
INTERPOSED int close(int fd)
{
    if (!alive || (!faulty_disk.before_close && !faulty_disk.after_close && faulty_disk.close == Fault::kNone)) {
        return static_cast<int>(syscall(SYS_close, fd));
    }
    char path[4096] = "";
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    run_on(faulty_disk.before_close, path);
    const bool failed = fails(faulty_disk.close, EIO);
    const int failure = errno;
    int closed = static_cast<int>(syscall(SYS_close, fd));
    if (failed) {
        closed = -1;
        errno = failure;
    }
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
    if (fails(faulty_disk.openat, EACCES)) {
        return -1;
    }
    const bool hooked = alive && (faulty_disk.before_open || faulty_disk.after_open);
    const std::string named = hooked ? path_at(dir, path) : std::string();
    if (hooked) {
        run_on(faulty_disk.before_open, named.c_str());
    }
    const int fd = static_cast<int>(syscall(SYS_openat, dir, path, flags, mode));
    const int error = errno;
    if (alive && fd >= 0 && ((flags & O_TMPFILE) == O_TMPFILE || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))) {
        faulty_disk.new_files++;
    }
    if (hooked) {
        run_on(faulty_disk.after_open, named.c_str());
    }
    errno = error;
    return fd;
}

INTERPOSED int linkat(int old_dir, const char *old_path, int new_dir, const char *new_path, int flags)
{
    return fails(faulty_disk.link, EIO) ? -1
                                        : static_cast<int>(syscall(SYS_linkat, old_dir, old_path, new_dir, new_path, flags));
}

INTERPOSED int unlinkat(int dir, const char *path, int flags)
{
    return fails(faulty_disk.unlinkat, EIO) ? -1 : system_call(system_unlinkat, "unlinkat")(dir, path, flags);
}

INTERPOSED int renameat(int old_dir, const char *old_path, int new_dir, const char *new_path)
{
    return fails(faulty_disk.renameat, EIO)
               ? -1
               : system_call(system_renameat, "renameat")(old_dir, old_path, new_dir, new_path);
}

INTERPOSED ssize_t getrandom(void *data, size_t size, unsigned int flags)
{
    if (!alive || !faulty_disk.random) {
        return syscall(SYS_getrandom, data, size, flags);
    }
    for (size_t i = 0; i < size; i++) {
        static_cast<unsigned char *>(data)[i] = static_cast<unsigned char>(*faulty_disk.random >> (8 * (i % 8)));
    }
    ++*faulty_disk.random;
    return static_cast<ssize_t>(size);
}

INTERPOSED int stat(const char *path, struct stat *st)
{
    if (fails(faulty_disk.stat, EIO)) {
        return -1;
    }
    const int looked = system_call(system_stat, "stat")(path, st);
    if (looked == 0 && alive && faulty_disk.stat_size) {
        st->st_size = *faulty_disk.stat_size;
    }
    return looked;
}

INTERPOSED int fstat(int fd, struct stat *st)
{
    return fails(faulty_disk.fstat, EIO) ? -1 : system_call(system_fstat, "fstat")(fd, st);
}

INTERPOSED int lstat(const char *path, struct stat *st)
{
    return fails(faulty_disk.lstat, EIO) ? -1 : system_call(system_lstat, "lstat")(path, st);
}

INTERPOSED int poll(pollfd *fds, nfds_t count, int timeout_ms)
{
    return fails(faulty_disk.poll, ENOMEM) ? -1 : system_call(system_poll, "poll")(fds, count, timeout_ms);
}

// Through the C library's own, which is a point where a thread can be called
// off, as the library would find it.
INTERPOSED ssize_t pread(int fd, void *data, size_t size, off_t offset)
{
    return fails(faulty_disk.pread, EIO) ? -1 : system_call(system_pread, "pread")(fd, data, size, offset);
}

INTERPOSED ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    run_once(faulty_disk.before_write);
    if (alive && faulty_disk.pwrite == Fault::kNothing) {
        return 0;
    }
    return fails(faulty_disk.pwrite, EIO) ? -1 : syscall(SYS_pwrite64, fd, data, size, offset);
}

INTERPOSED ssize_t write(int fd, const void *data, size_t size)
{
    return fails(faulty_disk.write, EIO) ? -1 : system_call(system_write, "write")(fd, data, size);
}

INTERPOSED int fchmod(int fd, mode_t mode)
{
    return fails(faulty_disk.fchmod, EIO) ? -1 : system_call(system_fchmod, "fchmod")(fd, mode);
}

INTERPOSED int fsync(int fd)
{
    run_once(faulty_disk.before_flush);
    struct stat st {};
    if (alive && system_call(system_fstat, "fstat")(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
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
    if (command == F_DUPFD_CLOEXEC && fails(faulty_disk.dup, EMFILE)) {
        return -1;
    }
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
        if (command == F_OFD_SETLK && fails(faulty_disk.lock, ENOLCK)) {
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
    if (fails(faulty_disk.fdatasync, EIO)) {
        return -1;
    }
    const int flushed = static_cast<int>(syscall(SYS_fdatasync, fd));
    if (flushed == 0) {
        data_flushes++;
    }
    return flushed;
}

namespace {

// Sets one of the calling thread's hooks, in place of any it had.
void set_own(std::function<void()> *&slot, std::function<void()> hook)
{
    delete slot;
    slot = new std::function<void()>(std::move(hook));
}

}  // namespace

void before_my_next_mutex_lock(std::function<void()> hook)
{
    set_own(before_next_mutex_lock, std::move(hook));
}

void after_my_next_mutex_lock(std::function<void()> hook)
{
    set_own(after_next_mutex_lock, std::move(hook));
}

void before_my_next_mutex_unlock(std::function<void()> hook)
{
    set_own(before_next_mutex_unlock, std::move(hook));
}

void in_my_next_forks_parent(std::function<void()> hook)
{
    set_own(in_next_forks_parent, std::move(hook));
}

INTERPOSED int pthread_mutex_lock(pthread_mutex_t *mutex)
{
    run_own(before_next_mutex_lock);
    const int locked = system_call(system_pthread_mutex_lock, "pthread_mutex_lock")(mutex);
    run_own(after_next_mutex_lock);
    return locked;
}

INTERPOSED int pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    run_own(before_next_mutex_unlock);
    const int unlocked = system_call(system_pthread_mutex_unlock, "pthread_mutex_unlock")(mutex);
    if (alive && faulty_disk.slow_unlocks) {
        const int error = errno;
        const timespec pause{0, 200000};
        ::nanosleep(&pause, nullptr);
        errno = error;
    }
    return unlocked;
}

INTERPOSED int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                              void *argument)
{
    if (alive && faulty_disk.threads == Fault::kFail) {
        return EAGAIN;
    }
    return system_call(system_pthread_create, "pthread_create")(thread, attributes, start, argument);
}
