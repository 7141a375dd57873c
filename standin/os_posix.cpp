// The stand-in's file layer on POSIX systems: open file description locks
// between processes, waited for in the kernel, and new files written unnamed
// (or under a random name) and linked into place.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os.h"

namespace comdb_os {

namespace {

pthread_mutex_t process_mutex = PTHREAD_MUTEX_INITIALIZER;

int fd_of(File file)
{
    return static_cast<int>(file.native);
}

// The monotonic clock in microseconds, which every wait and deadline reads.
std::uint64_t now_us()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

timespec as_timespec(std::uint64_t ms)
{
    return {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
}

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

enum class Locked { kLocked, kBusy, kFailed };

// The lock between processes is open file description locks on bytes beyond
// the largest database, within a 32-bit offset, so that a lock on the whole
// file covers them all: the data range, then a ring of queue slots, one byte
// each.
//
// Lockers queue in the order they come. Each takes the slot of the moment it
// comes (the ring turns once in about 17 s, far longer than any wait), or
// the first free one after it, finds the nearest slot before its own that
// another holds, and waits for that one to be let go. Its turn then comes,
// and it takes the lock it wants on the data range. Each slot has one waiter
// at most, so a hand-over wakes exactly the next in line, and nobody can
// take the lock back ahead of those waiting: who comes again queues anew. A
// reader lets its slots go as soon as it has the data range, so the readers
// in line share it; a writer keeps them until it is done and then lets
// everything go in one call.
//
// One exception keeps a busy lock quick: a File whose operation has just
// ended may take the data lock again at once, without queueing, for one
// operation that follows straight on, if it is free. Waking the next in line
// takes a while; this lets the File's next operation use that while, and the
// one next in line then waits one operation longer at most.
//
// Nothing but the data lock keeps lockers apart. Two who come at once, or a
// waiter that gives up or dies, only let somebody start early; the data lock
// still waits.
constexpr off_t kDataEnd = off_t{1} << 30;
constexpr off_t kFirstSlot = kDataEnd;
constexpr off_t kSlots = off_t{1} << 18;
constexpr std::uint64_t kSlotUs = 64;  // how long each slot stands for
constexpr off_t kLockEnd = kFirstSlot + kSlots;
// How far a new slot is looked for past the one of the moment.
constexpr off_t kSlotProbes = 1024;
// How soon an operation must follow the last one to take the lock at once.
constexpr std::uint64_t kFollowOnUs = 1000;

// What runs in a waiter that may be called off is built without
// AddressSanitizer's stack checks: a cancelled thread's frames are torn down
// without the sanitizer's knowledge, and the marks they left on the stack
// would trip its own clean-up of the thread.
#define COMDB_CANCELLABLE __attribute__((no_sanitize("address")))

// A lock of `type` on `length` bytes from `start`.
struct flock byte_range(short type, off_t start, off_t length)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return range;
}

COMDB_CANCELLABLE Locked set_range(int fd, short type, off_t start, off_t length, bool wait)
{
    struct flock range = byte_range(type, start, length);
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0) {
            return Locked::kLocked;
        }
        if (errno != EINTR) {
            return errno == EAGAIN || errno == EACCES ? Locked::kBusy : Locked::kFailed;
        }
    }
}

// Whether another open file holds one of the `count` slots that end just
// before `end`, going round the ring.
bool held_before(int fd, off_t end, off_t count, bool *held)
{
    const off_t first = (end - count + kSlots) % kSlots;
    struct flock range = byte_range(F_WRLCK, kFirstSlot + first, first < end ? count : kSlots - first);
    if (::fcntl(fd, F_OFD_GETLK, &range) != 0) {
        return false;
    }
    *held = range.l_type != F_UNLCK;
    if (!*held && first >= end && end > 0) {
        return held_before(fd, end, end, held);
    }
    return true;
}

// The nearest slot before `mine` that another holds, within half the ring:
// galloping, then halving.
bool find_slot_ahead(int fd, off_t mine, bool *found, off_t *ahead)
{
    if (!held_before(fd, mine, kSlots / 2, found)) {
        return false;
    }
    if (!*found) {
        return true;
    }
    off_t near = 0;  // no slot is held this close or closer
    off_t far = 1;   // one is, once that has been seen
    for (bool held = false; far < kSlots / 2; near = far, far *= 2) {
        if (!held_before(fd, mine, far, &held)) {
            return false;
        }
        if (held) {
            break;
        }
    }
    far = far < kSlots / 2 ? far : kSlots / 2;
    while (far - near > 1) {
        const off_t middle = near + (far - near) / 2;
        bool held = false;
        if (!held_before(fd, mine, middle, &held)) {
            return false;
        }
        (held ? far : near) = middle;
    }
    *ahead = (mine - far + kSlots) % kSlots;
    return true;
}

// The slot that stands for this moment.
off_t slot_of_now()
{
    return static_cast<off_t>(now_us() / kSlotUs % kSlots);
}

// A locker's place in the queue: its own slot, and the nearest one before
// it that was held when it came.
struct Place {
    bool joined = false;
    off_t mine = 0;
    bool behind = false;
    off_t ahead = 0;
};

// Joins the queue: takes the slot of the moment, or the first free one after
// it, and finds the slot ahead. With `wait`, waits for the slot of the moment
// when every one looked at is held (by a lock on the whole file, say).
COMDB_CANCELLABLE Locked join_queue(int fd, bool wait, Place *place)
{
    const off_t now = slot_of_now();
    Locked outcome = Locked::kBusy;
    for (off_t probe = 0; probe < kSlotProbes && outcome == Locked::kBusy; probe++) {
        place->mine = (now + probe) % kSlots;
        outcome = set_range(fd, F_WRLCK, kFirstSlot + place->mine, 1, false);
    }
    if (outcome == Locked::kBusy && wait) {
        place->mine = now;
        outcome = set_range(fd, F_WRLCK, kFirstSlot + now, 1, true);
    }
    if (outcome == Locked::kLocked) {
        place->joined = true;
        if (!find_slot_ahead(fd, place->mine, &place->behind, &place->ahead)) {
            outcome = Locked::kFailed;
        }
    }
    return outcome;
}

// Waits for the turn of a locker in the queue, then takes the lock it wants
// on the data range. A reader then lets its slots go.
COMDB_CANCELLABLE Locked take_turn(int fd, const Place &place, bool exclusive, bool wait)
{
    Locked outcome = Locked::kLocked;
    if (place.behind) {
        outcome = set_range(fd, F_WRLCK, kFirstSlot + place.ahead, 1, wait);
    }
    if (outcome == Locked::kLocked) {
        outcome = set_range(fd, exclusive ? F_WRLCK : F_RDLCK, 0, kDataEnd, wait);
    }
    if (outcome == Locked::kLocked && !exclusive) {
        set_range(fd, F_UNLCK, kFirstSlot, kSlots, false);
    }
    return outcome;
}

// Takes the lock from the place given, joining the queue first if it has
// not; with `wait` unset, returns kBusy where it would have to wait, keeping
// the place had so far.
COMDB_CANCELLABLE Locked take_lock(int fd, bool exclusive, bool wait, Place *place)
{
    Locked outcome = place->joined ? Locked::kLocked : join_queue(fd, wait, place);
    if (outcome == Locked::kLocked) {
        outcome = take_turn(fd, *place, exclusive, wait);
    }
    return outcome;
}

void let_lock_go(int fd)
{
    const ErrorKept kept;
    set_range(fd, F_UNLCK, 0, kLockEnd, false);
}

// Work done under the lock by a thread of its own, which the caller calls
// off (pthread_cancel: a waiting fcntl is a cancellation point) at its
// deadline if the lock is not had by then. The thread that had the lock does
// the work and lets the lock go itself, so the next waiter's turn never waits
// for the caller to wake up.
struct Waiter {
    int fd;
    bool exclusive;
    Place place;
    Work work;
    pthread_mutex_t mutex;
    pthread_cond_t finished;
    bool done;  // the fields below hold the outcome
    bool worked;
    int error;
};

COMDB_CANCELLABLE void *wait_in_turn(void *argument)
{
    auto *waiter = static_cast<Waiter *>(argument);
    const bool locked = take_lock(waiter->fd, waiter->exclusive, true, &waiter->place) == Locked::kLocked;
    // Had or failed: from here on the work is never called off half done.
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (locked) {
        waiter->work.run(waiter->work.context);
    }
    let_lock_go(waiter->fd);
    const int error = errno;
    ::pthread_mutex_lock(&waiter->mutex);
    waiter->worked = locked;
    waiter->error = error;
    waiter->done = true;
    ::pthread_cond_signal(&waiter->finished);
    ::pthread_mutex_unlock(&waiter->mutex);
    return nullptr;
}

// Starts the waiter with every signal blocked, so that none of the calling
// program's signals is ever delivered to a thread it knows nothing of.
bool start_waiter(Waiter *waiter, pthread_t *thread)
{
    sigset_t all;
    sigset_t old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const int error = ::pthread_create(thread, nullptr, wait_in_turn, waiter);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

// Takes the lock in turn and does the work: here when the lock is free for
// the asking, or else in a waiter.
bool run_in_turn(int fd, bool exclusive, std::uint64_t deadline_ms, Work work)
{
    Place place;
    switch (take_lock(fd, exclusive, false, &place)) {
    case Locked::kLocked:
        work.run(work.context);
        let_lock_go(fd);
        return true;
    case Locked::kFailed:
        let_lock_go(fd);
        return false;
    case Locked::kBusy:
        break;
    }
    // Somebody holds or waits for the lock: wait in the kernel, in turn.
    Waiter waiter{fd, exclusive, place, work, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false, false, 0};
    pthread_t thread{};
    if (!start_waiter(&waiter, &thread)) {
        let_lock_go(fd);
        return false;
    }
    const timespec deadline = as_timespec(deadline_ms);
    ::pthread_mutex_lock(&waiter.mutex);
    int waited = 0;
    while (!waiter.done && waited != ETIMEDOUT) {
        waited = ::pthread_cond_clockwait(&waiter.finished, &waiter.mutex, CLOCK_MONOTONIC, &deadline);
    }
    if (!waiter.done) {
        ::pthread_cancel(thread);  // acted on only while the lock is still awaited
    }
    ::pthread_mutex_unlock(&waiter.mutex);
    ::pthread_join(thread, nullptr);
    ::pthread_cond_destroy(&waiter.finished);
    ::pthread_mutex_destroy(&waiter.mutex);
    if (waiter.done) {
        errno = waiter.error;
        return waiter.worked;
    }
    // Called off: whatever the waiter had taken is let go. A wait called off
    // just as the kernel granted it may hold the lock unrecorded.
    let_lock_go(fd);
    set_error(Reason::kLockTimeout);
    return false;
}

// Moves a new descriptor above the standard streams'. A process started with
// one of them closed would otherwise get the database there, and whatever it
// printed would land in the file.
int above_stdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const ErrorKept kept;
    ::close(fd);
    return moved;
}

bool write_all(int fd, const std::uint8_t *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno != EINTR) {
            return false;
        }
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    return true;
}

// A fresh name for a file of our own in the database's folder.
void random_name(char (&name)[32])
{
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        bits = static_cast<std::uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15u ^
               static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(now.tv_sec);
    }
    std::snprintf(name, sizeof name, ".comdb-%016llx", static_cast<unsigned long long>(bits));
}

// How many random names are tried before giving up: 64 random bits clash
// with a name already there only when somebody plants them on purpose.
constexpr int kRandomNameAttempts = 100;

// Tries fresh random names until `take` succeeds with one, or fails for
// another reason than the name being taken.
template <typename Take>
bool take_random_name(char (&name)[32], Take take)
{
    for (int attempt = 0; attempt < kRandomNameAttempts; attempt++) {
        random_name(name);
        if (take(name)) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// Gives the unnamed file `fd` the name `name` in `dir`; never replaces.
bool link_unnamed(int fd, int dir, const char *name)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    // Without /proc, only a privileged process may link a descriptor directly.
    return errno == ENOENT && ::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0;
}

// A new file on its way to its name in the folder `dir`. Its states:
//   kUnnamed    open through O_TMPFILE, with no name at all: a creator killed
//               now leaves nothing behind;
//   kScratch    under a random name of its own in the folder, `scratch`:
//               where the file system has no unnamed files, and for the
//               moment before a rename over another file;
//   kPublished  under its name alone.
// Each step below moves it on or, failing, leaves it where it was; discard()
// then removes the scratch name, if there is one, and closes the file.
struct NewFile {
    enum class State { kUnnamed, kScratch, kPublished };

    int dir;
    int fd = -1;
    State state = State::kUnnamed;
    char scratch[32] = "";
};

bool create(NewFile *file)
{
    file->fd = above_stdio(::openat(file->dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file->fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return file->fd >= 0;
    }
    const bool named = take_random_name(file->scratch, [&](const char *name) {
        file->fd = ::openat(file->dir, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return file->fd >= 0;
    });
    if (!named) {
        return false;
    }
    file->state = NewFile::State::kScratch;
    file->fd = above_stdio(file->fd);
    return file->fd >= 0;
}

// Gives the file `name`. With `replace`, whatever is there is replaced at
// once; without it, a file already there is kept and kExists returned.
Published publish_as(NewFile *file, const char *name, bool replace)
{
    bool done = false;
    if (replace) {
        // Only a named file can be renamed over another.
        if (file->state == NewFile::State::kUnnamed) {
            const auto link_as = [&](const char *scratch) { return link_unnamed(file->fd, file->dir, scratch); };
            if (!take_random_name(file->scratch, link_as)) {
                return Published::kFailed;
            }
            file->state = NewFile::State::kScratch;
        }
        done = ::renameat(file->dir, file->scratch, file->dir, name) == 0;
        if (done) {
            file->state = NewFile::State::kPublished;
        }
        return done ? Published::kPublished : Published::kFailed;
    }
    if (file->state == NewFile::State::kUnnamed) {
        done = link_unnamed(file->fd, file->dir, name);
        if (done) {
            file->state = NewFile::State::kPublished;
        }
    } else {
        done = ::linkat(file->dir, file->scratch, file->dir, name, 0) == 0;  // discard drops the scratch name
    }
    return done ? Published::kPublished : errno == EEXIST ? Published::kExists : Published::kFailed;
}

void discard(NewFile *file)
{
    const ErrorKept kept;
    if (file->state == NewFile::State::kScratch) {
        ::unlinkat(file->dir, file->scratch, 0);
    }
    if (file->fd >= 0) {
        ::close(file->fd);
    }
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

const char *default_path()
{
    return "/var/lib/comdb.db";
}

std::uint64_t now_ms()
{
    return now_us() / 1000;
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
        return errno == ENOENT ? Opened::kMissing : Opened::kFailed;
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

Published publish(const char *path, const std::uint8_t *data, std::size_t size, bool replace)
{
    // The folder is held open: the name is resolved once, and the new entry
    // is made durable through it.
    const char *slash = std::strrchr(path, '/');
    const char *name = slash == nullptr ? path : slash + 1;
    char folder[PATH_MAX] = ".";
    if (slash != nullptr) {
        const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
        if (length >= sizeof folder) {
            errno = ENAMETOOLONG;
            return Published::kFailed;
        }
        std::memcpy(folder, path, length);
        folder[length] = '\0';
    }
    NewFile file{above_stdio(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
    if (file.dir < 0) {
        return Published::kFailed;
    }
    Published result = Published::kFailed;
    if (create(&file) && write_all(file.fd, data, size) && ::fchmod(file.fd, 0600) == 0 && ::fsync(file.fd) == 0) {
        result = publish_as(&file, name, replace);
    }
    discard(&file);
    if (result == Published::kPublished) {
        ::fsync(file.dir);  // the new entry survives a crash
    }
    close(File{file.dir});
    return result;
}

bool run_locked(File file, LastTurn *last, bool exclusive, std::uint64_t deadline_ms, Work work)
{
    const int fd = fd_of(file);
    const bool follows_on = !last->followed_on && now_us() - last->ended_us <= kFollowOnUs;
    last->followed_on = follows_on && set_range(fd, exclusive ? F_WRLCK : F_RDLCK, 0, kDataEnd, false) == Locked::kLocked;
    if (last->followed_on) {
        work.run(work.context);
        let_lock_go(fd);
        last->ended_us = now_us();
        return true;
    }
    const bool worked = run_in_turn(fd, exclusive, deadline_ms, work);
    last->ended_us = worked ? now_us() : 0;
    return worked;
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
