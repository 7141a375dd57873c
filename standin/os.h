// What the stand-in port database needs from the operating system, as each
// platform implements it: os_windows.cpp, or os_posix.cpp with the lock
// between processes in file_lock_posix.cpp, new files in new_file_posix.cpp
// and the stand-in's own descriptors (what a fork waits for and a forked
// child lets go of) in descriptors_posix.cpp.
//
// Errors: a call that fails leaves its reason in the platform's own error
// slot (errno, or the thread's last error), where callers of the port
// database operations look for it. The calls that give something back and
// return nothing (close, unlock_file, unlock_process, notify) keep that slot
// as it was, so clean-up after a failure never hides the failure's reason.
#ifndef COMDB_OS_H
#define COMDB_OS_H

#include <cstddef>
#include <cstdint>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace comdb_os {

// An open database file: a descriptor on POSIX, a HANDLE on Windows; -1
// for none.
struct File {
    std::intptr_t native = -1;
#ifndef _WIN32
    // The file it names, as the open found it (device and inode, which no
    // descriptor ever changes): what the path must still name.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
#endif
};

// Failures the stand-in finds by itself rather than in a system call; each is
// left as the platform's nearest error code.
enum class Reason {
    kInvalidParameter,  // EINVAL, ERROR_INVALID_PARAMETER
    kNoMemory,          // ENOMEM, ERROR_NOT_ENOUGH_MEMORY
    kBadDatabase,       // EBADMSG, ERROR_BADDB: not a valid database file
    kReplaced,          // ESTALE, ERROR_FILE_INVALID: no longer the file at its path
    kLockTimeout,       // EWOULDBLOCK, ERROR_LOCK_VIOLATION: a lock not had in time
    kNoFreeNumber,      // ENOSPC, ERROR_NO_LOG_SPACE
};
void set_error(Reason reason);
int last_error();
void set_last_error(int error);

// Keeps the reason of a first failure while a second call that may fail
// runs, where the first reason is the one to report.
class ErrorKept {
public:
    ErrorKept() : error_(last_error()) {}
    ~ErrorKept() { set_last_error(error_); }
    ErrorKept(const ErrorKept &) = delete;
    ErrorKept &operator=(const ErrorKept &) = delete;

private:
    int error_;
};

// Holds off the calling thread's cancellation (pthread_cancel), deferred or
// asynchronous, while it lives, and then gives the thread back the state and
// the type it had: an operation always ends as it would have, its locks let go
// and its files closed or listed, and a cancel that came meanwhile takes
// effect once the thread allows it again, at its next cancellation point (at
// once, for the asynchronous type). Nothing where threads are not cancelled.
class Uncancellable {
public:
    Uncancellable();
    ~Uncancellable();
    Uncancellable(const Uncancellable &) = delete;
    Uncancellable &operator=(const Uncancellable &) = delete;

private:
    int state_;
    int type_;
};

// Where the database lives when COMDB_FILE does not say.
const char *default_path();

// A monotonic clock in milliseconds: the deadlines of every wait below.
std::uint64_t now_ms();

// The same clock in nanoseconds, which never counts the same twice in one
// boot of the machine.
std::uint64_t now_ns();

// Pauses a few milliseconds before the next try of something busy, never past
// `deadline_ms`; false, at once, when the deadline has come.
bool pause_until(std::uint64_t deadline_ms);

std::uint32_t process_id();

// Guards this process's list of open databases. It is held only to read or
// change the list, for microseconds, and never across a call that can block
// on a disk; so it is waited for without a deadline, and never given up on.
void lock_process();
void unlock_process();

// What a thread waits for under the process lock: each waits on one of its
// own, or on one that only threads waiting for the same event share, so that
// a thread wakes only when what it waits for may have come. Made as it is
// declared, with nothing to let go of once no thread waits on it.
struct Condition {
#ifdef _WIN32
    void *native = nullptr;  // a CONDITION_VARIABLE
#else
    pthread_cond_t native = PTHREAD_COND_INITIALIZER;
#endif
};

// A deadline that never comes.
constexpr std::uint64_t kNoDeadline = UINT64_MAX;

// Under the process lock: lets it go until notify(condition) or
// `deadline_ms`, and takes it again before returning. False, with
// Reason::kLockTimeout, once the deadline has come; true may also come
// unasked, so the caller looks again at what it waits for.
bool wait(Condition &condition, std::uint64_t deadline_ms);
void notify(Condition &condition);  // wakes every wait on it

// Has `in_child` run in the child of a fork before fork() returns there,
// with the process lock held, after the file layer has let go of every file
// of the stand-in's that the child got copies of: it lets go of what else a
// child must not keep of its parent's. A fork waits for the open() calls of
// the stand-in's under way in other threads, and opens that would start
// meanwhile go after it; nothing else waits for a fork. The forking thread's
// cancellation is held off from before the process lock is taken until after
// it is let go: fork() is no point where a thread can be called off, and a
// cancel that comes meanwhile stays pending (a thread of the asynchronous
// type comes back with the deferred type, so that the cancel acts at its next
// cancellation point rather than inside fork()). Registered once; nothing
// where processes are not forked.
void when_forked(void (*in_child)());

enum class Opened { kOpened, kMissing, kBusy, kFailed };
// Opens an existing regular file for reading and writing, on a descriptor that
// is never one of the standard streams' and is closed on exec, and sets `file`
// to it. kMissing only when nothing is at `path`: a symbolic link that leads
// nowhere fails with the platform's "not found", and anything but a regular
// file, a folder included, with Reason::kBadDatabase. kBusy when another
// program holds a lease on the file, which it is told to let go, or when a
// signal interrupted the open or the look at the file: the caller tries
// again after a pause. An open that would start while a fork waits goes
// after the fork, until `deadline_ms`: kBusy when that came first.
Opened open(const char *path, File *file, std::uint64_t deadline_ms);
void close(File file);

enum class Published { kPublished, kExists, kFailed };
// Makes `path` name a new file of exactly `data`, on stable storage and owner
// only (0600). Other processes never see it partly written, and a creator
// killed at any moment leaves no file behind wherever the system can avoid it.
// Without `replace`, a file already at `path` is kept and kExists returned;
// with it, the file is replaced, or a symbolic link at `path` replaced by the
// file, never written through.
// A call that a signal interrupts is made again until `deadline_ms`, but the
// removal of a scratch name, which is made again until it goes through: a
// creation that fails leaves nothing in the folder, and one that succeeds
// leaves the file under `path` alone.
Published publish(const char *path, const std::uint8_t *data, std::size_t size, bool replace,
                  std::uint64_t deadline_ms);

// The lock on the file between processes, exclusive: every operation holds
// it while it reads and writes. A waiter holds nothing while it waits, until
// `deadline_ms`; false when the lock is not had, with Reason::kLockTimeout
// when the deadline came first. The lock belongs to the open file, so threads
// sharing a File keep each other out themselves; it is let go by
// unlock_file, by closing the file, or by the end of the process.
bool lock_file(File file, std::uint64_t deadline_ms);
void unlock_file(File file);

// False, with Reason::kReplaced, once `path` no longer names the open file:
// it was removed, moved away, or another file put in its place; true, with
// the file's size in `size`, while it does. A look that a signal interrupts
// is made again until `deadline_ms`.
bool same_file(File file, const char *path, std::uint64_t deadline_ms, std::uint64_t *size);

// Reads from the start until the end of the file or `capacity` bytes; once
// it has the `expected` bytes that the caller found the file holds under its
// lock, no call is spent to see the end it knows of.
bool read(File file, std::uint8_t *data, std::size_t capacity, std::uint64_t expected, std::size_t *size);

// Writes one byte in place and returns once it is on stable storage.
bool write_byte(File file, std::size_t offset, std::uint8_t value);

}  // namespace comdb_os

#endif
