// The stand-in's own descriptors on POSIX systems: where they land, what a
// fork waits for, and what a forked child lets go of.
//
// Every file the stand-in opens (a database, a new one while it is written,
// its folder) is opened through opened(), which puts the descriptor on a
// record before a fork can see it, and closed through close_kept(), which
// takes it off once close() has returned. While close() runs the number may
// already be free, and the program may open a file of its own on it, even
// the same database; so the record keeps the file each number names (device
// and inode), and before the close lets the number go it marks the open file
// itself (its F_SETSIG signal, which asks for nothing while no signal-driven
// I/O is set up on it, and the stand-in sets up none). A child forked at any
// moment closes every number on the record that is not being closed, and one
// that is only where it still names that file through a marked open file. A
// fork therefore waits only for the open() calls under way, the one moment a
// descriptor exists that is not yet on the record, and for no close.
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os.h"
#include "posix.h"

namespace comdb_os {

namespace {

// The record, and the gate between forks and opens, all under the process
// lock. A slot holds a number on the record, or kFree, or kOpening while the
// open() it was kept for is under way; slots never move while in use, since
// a slot is found by its index, which stays the same when the array grows.
constexpr int kFree = -1;
constexpr int kOpening = -2;
struct Kept {
    int fd;
    bool closing;  // its close() may be under way: the number may be another's
    dev_t device;  // the file it names
    ino_t inode;
};
Kept *kept = nullptr;
std::size_t slots = 0;
int opens_under_way = 0;      // open() calls not yet on the record
int forks_waiting = 0;        // forks waiting for them
Condition opens_done;         // where forks wait: opens_under_way is 0
Condition forks_done;         // where opens wait: forks_waiting is 0

// The mark of an open file that the stand-in is closing.
int closing_mark()
{
    return SIGRTMAX;
}

// Whether a number on the record is still the stand-in's in a forked child:
// one not being closed is; one being closed may be free, or the program's
// own, by now, and is only where it names the recorded file through a marked
// open file. The mark is looked at first: it asks no file system, so a file
// of the program's own on a slow one never holds up the child.
bool still_the_stand_ins(const Kept &k)
{
    if (!k.closing) {
        return true;
    }
    struct stat now {};
    return ::fcntl(k.fd, F_GETSIG) == closing_mark() && ::fstat(k.fd, &now) == 0 && now.st_dev == k.device &&
           now.st_ino == k.inode;
}

// A free slot, kept for an open; or -1, with the reason, when there is no
// memory for one. Under the process lock.
long keep_a_slot()
{
    for (std::size_t i = 0; i < slots; i++) {
        if (kept[i].fd == kFree) {
            kept[i].fd = kOpening;
            return static_cast<long>(i);
        }
    }
    const std::size_t more = slots == 0 ? 4 : slots * 2;
    auto *grown = static_cast<Kept *>(std::realloc(kept, more * sizeof(Kept)));
    if (grown == nullptr) {
        set_error(Reason::kNoMemory);
        return -1;
    }
    kept = grown;
    for (std::size_t i = slots; i < more; i++) {
        kept[i] = Kept{kFree, false, 0, 0};
    }
    kept[slots].fd = kOpening;
    return static_cast<long>(slots++);
}

// Lets the record's memory go as the library is unloaded (dlclose) or the
// process ends, where no descriptor is on it and no thread holds the process
// lock (one that exit() interrupted, from a signal handler, may hold it for
// good): a later open makes a new one.
__attribute__((destructor)) void let_go_of_the_record()
{
    if (!try_lock_process()) {
        return;
    }
    bool empty = opens_under_way == 0;
    for (std::size_t i = 0; i < slots && empty; i++) {
        empty = kept[i].fd == kFree;
    }
    if (empty) {
        std::free(kept);
        kept = nullptr;
        slots = 0;
    }
    unlock_process();
}

}  // namespace

bool standard_streams_filled()
{
    // One look at all three: a closed one is reported as invalid.
    pollfd streams[] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    const int looked = ::poll(streams, 3, 0);
    if (looked == 0) {
        return true;
    }
    for (const pollfd &stream : streams) {
        if (looked > 0 && (stream.revents & POLLNVAL) == 0) {
            continue;
        }
        while (::fcntl(stream.fd, F_GETFD) == -1 && errno == EBADF) {
            int filler = ::open("/dev/null", O_PATH);
            if (filler < 0) {
                filler = ::open("/", O_PATH);  // a system without /dev
            }
            if (filler < 0) {
                return false;
            }
            if (filler > STDERR_FILENO) {  // another thread filled it meanwhile
                ::close(filler);
                break;
            }
        }
    }
    return true;
}

int above_stdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0 && errno == EINVAL) {
        errno = EMFILE;  // the limit on descriptors leaves none above the standard streams'
    }
    const ErrorKept kept_error;
    ::close(fd);
    return moved;
}

int opened(std::uint64_t deadline_ms, int (*open_call)(void *), void *call, struct stat *st)
{
    if (!standard_streams_filled()) {
        return -1;
    }
    lock_process();
    while (forks_waiting > 0 && wait(forks_done, deadline_ms)) {
    }
    const long slot = forks_waiting > 0 ? -1 : keep_a_slot();
    if (slot < 0) {
        unlock_process();
        return -1;
    }
    opens_under_way++;
    unlock_process();

    int fd = above_stdio(open_call(call));
    struct stat named {};
    if (fd >= 0 && ::fstat(fd, &named) != 0) {
        const ErrorKept kept_error;
        ::close(fd);
        fd = -1;
    }

    const ErrorKept kept_error;
    lock_process();
    kept[slot] = fd >= 0 ? Kept{fd, false, named.st_dev, named.st_ino} : Kept{kFree, false, 0, 0};
    if (--opens_under_way == 0 && forks_waiting > 0) {
        notify(opens_done);
    }
    unlock_process();
    if (fd >= 0 && st != nullptr) {
        *st = named;
    }
    return fd;
}

void close_kept(int fd)
{
    const ErrorKept kept_error;
    // Marked before it is on the record as being closed: a fork in between
    // finds the number the stand-in's and closes it as it is.
    ::fcntl(fd, F_SETSIG, closing_mark());
    long slot = -1;
    lock_process();
    for (std::size_t i = 0; i < slots && slot < 0; i++) {
        if (kept[i].fd == fd && !kept[i].closing) {
            kept[i].closing = true;
            slot = static_cast<long>(i);
        }
    }
    unlock_process();
    ::close(fd);  // never made again: after EINTR the descriptor is gone all the same
    if (slot >= 0) {
        lock_process();
        kept[slot] = Kept{kFree, false, 0, 0};
        unlock_process();
    }
}

void before_fork_of_descriptors()
{
    forks_waiting++;
    while (opens_under_way > 0) {
        wait(opens_done, kNoDeadline);
    }
}

void after_fork_of_descriptors()
{
    if (--forks_waiting == 0) {
        notify(forks_done);
    }
}

// The child's one thread: no call of the stand-in's is under way here.
void descriptors_in_forked_child()
{
    for (std::size_t i = 0; i < slots; i++) {
        if (kept[i].fd >= 0 && still_the_stand_ins(kept[i])) {
            ::close(kept[i].fd);
        }
        kept[i] = Kept{kFree, false, 0, 0};
    }
    opens_under_way = 0;
    forks_waiting = 0;
    opens_done = Condition{};
    forks_done = Condition{};
}

}  // namespace comdb_os
