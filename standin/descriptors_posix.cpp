// The stand-in's own descriptors on POSIX systems: where they land, what a
// fork waits for, and what a forked child lets go of.
//
// Every file the stand-in opens (a database, a new one while it is written,
// its folder) is opened through opened(), which puts the descriptor on a
// record before a fork can see it, and closed through close_kept(), which
// takes it off only as the number is let go. A number on the record is the
// stand-in's from the moment its open() returns until it comes off: the
// close first puts a placeholder (an O_PATH descriptor on /dev/null) in the
// file's place with one dup3(), which lets the file go however long that
// takes, and then, under the process lock, closes the placeholder, which
// takes no time, and takes the number off the record. So a child forked at
// any moment closes every number on the record, each the stand-in's own (a
// file, or a placeholder), and never one that the program has opened since;
// and a fork waits only for the open() calls under way, the one moment a
// descriptor exists that is not yet on the record, and for no close.
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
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
int *kept = nullptr;
std::size_t slots = 0;
int placeholder = -1;         // what a closing file's number names meanwhile
int opens_under_way = 0;      // open() calls not yet on the record
int forks_waiting = 0;        // forks waiting for them
Condition opens_done;         // where forks wait: opens_under_way is 0
Condition forks_done;         // where opens wait: forks_waiting is 0

// A free slot, kept for an open; or -1, with the reason, when there is no
// memory for one. Under the process lock.
long keep_a_slot()
{
    for (std::size_t i = 0; i < slots; i++) {
        if (kept[i] == kFree) {
            kept[i] = kOpening;
            return static_cast<long>(i);
        }
    }
    const std::size_t more = slots == 0 ? 4 : slots * 2;
    auto *grown = static_cast<int *>(std::realloc(kept, more * sizeof(int)));
    if (grown == nullptr) {
        set_error(Reason::kNoMemory);
        return -1;
    }
    kept = grown;
    for (std::size_t i = slots; i < more; i++) {
        kept[i] = kFree;
    }
    kept[slots] = kOpening;
    return static_cast<long>(slots++);
}

// A new O_PATH descriptor on /dev/null (on /, where there is none), or -1
// with the reason.
int nothing_file(int flags)
{
    const int fd = ::open("/dev/null", O_PATH | flags);
    return fd >= 0 ? fd : ::open("/", O_PATH | flags);  // a system without /dev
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
        empty = kept[i] == kFree;
    }
    if (empty) {
        std::free(kept);
        kept = nullptr;
        slots = 0;
        if (placeholder >= 0) {
            ::close(placeholder);
            placeholder = -1;
        }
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
            const int filler = nothing_file(0);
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

int opened(std::uint64_t deadline_ms, int (*open_call)(void *), void *call)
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
    const bool has_placeholder = placeholder >= 0;
    opens_under_way++;
    unlock_process();

    // The first open makes the placeholder its closes will need, where it
    // can still fail rather than a close.
    const int made = has_placeholder ? -1 : above_stdio(nothing_file(O_CLOEXEC));
    const int fd = has_placeholder || made >= 0 ? above_stdio(open_call(call)) : -1;

    const ErrorKept kept_error;
    lock_process();
    kept[slot] = fd >= 0 ? fd : kFree;
    if (made >= 0 && placeholder < 0) {
        placeholder = made;
    } else if (made >= 0) {
        ::close(made);  // another open made one first; nothing to wait for
    }
    if (--opens_under_way == 0 && forks_waiting > 0) {
        notify(opens_done);
    }
    unlock_process();
    return fd;
}

void close_kept(int fd)
{
    const ErrorKept kept_error;
    lock_process();
    long slot = -1;
    for (std::size_t i = 0; i < slots && slot < 0; i++) {
        if (kept[i] == fd) {
            slot = static_cast<long>(i);
        }
    }
    const int stand_in = placeholder;
    unlock_process();
    // The number stays the stand-in's while the file is let go, however long
    // that takes (a file system that flushes on close); a dup3() that fails
    // leaves the file where it was, to close as it is.
    const bool replaced = slot >= 0 && ::dup3(stand_in, fd, O_CLOEXEC) == fd;
    lock_process();
    if (replaced) {
        ::close(fd);  // the placeholder's copy: no file system is asked
    }
    if (slot >= 0) {
        kept[slot] = kFree;
    }
    unlock_process();
    if (!replaced) {
        ::close(fd);  // never made again: after EINTR the descriptor is gone all the same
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

// The child's one thread: no call of the stand-in's is under way here, and
// every number on the record is a file or a placeholder of the stand-in's.
void descriptors_in_forked_child()
{
    for (std::size_t i = 0; i < slots; i++) {
        if (kept[i] >= 0) {
            ::close(kept[i]);
        }
        kept[i] = kFree;
    }
    if (placeholder >= 0) {
        ::close(placeholder);
        placeholder = -1;
    }
    opens_under_way = 0;
    forks_waiting = 0;
    opens_done = Condition{};
    forks_done = Condition{};
}

}  // namespace comdb_os
