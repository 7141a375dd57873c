// What the stand-in port database needs from the operating system; one file a
// platform implements it (os_posix.cpp, os_windows.cpp).
//
// Errors: a call that fails leaves its reason in the platform's own error
// slot (errno, or the thread's last error), where callers of the port
// database operations look for it. The calls that give something back and
// return nothing (close, unlock, unlock_process, free_mutex) keep that slot
// as it was, so clean-up after a failure never hides the failure's reason.
#ifndef COMDB_OS_H
#define COMDB_OS_H

#include <cstddef>
#include <cstdint>

namespace comdb_os {

// An open database file: a descriptor on POSIX, a HANDLE on Windows.
struct File {
    std::intptr_t native;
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

// Where the database lives when COMDB_FILE does not say.
const char *default_path();

// A monotonic clock in milliseconds: the deadlines of every wait below.
std::uint64_t now_ms();

std::uint32_t process_id();

// Guards this process's list of open databases. It is held only for a look
// in the list, never across a wait; false, with Reason::kLockTimeout, when
// it is not had by `deadline_ms`.
bool lock_process(std::uint64_t deadline_ms);
void unlock_process();

// A lock between the threads of this process, waited for in the kernel.
struct Mutex;
Mutex *new_mutex();  // null, with the reason, when none can be made
void free_mutex(Mutex *mutex);
// False, with Reason::kLockTimeout, when the lock is not had by `deadline_ms`.
bool lock(Mutex *mutex, std::uint64_t deadline_ms);
void unlock(Mutex *mutex);

enum class Opened { kOpened, kMissing, kFailed };
// Opens an existing regular file for reading and writing, on a descriptor that
// is never one of the standard streams'. Anything else at `path`, a folder
// included, fails with Reason::kBadDatabase.
Opened open(const char *path, File *file);
void close(File file);

enum class Published { kPublished, kExists, kFailed };
// Makes `path` name a new file of exactly `data`, on stable storage and owner
// only (0600). Other processes never see it partly written, and a creator
// killed at any moment leaves no file behind wherever the system can avoid it.
// Without `replace`, a file already at `path` is kept and kExists returned;
// with it, the file is replaced, or a symbolic link at `path` replaced by the
// file, never written through.
Published publish(const char *path, const std::uint8_t *data, std::size_t size, bool replace);

// What the lock keeps of a File's last operation between the calls below: a
// File whose operation has just ended may take the lock again at once for
// one that follows straight on. Kept for each File by its caller.
struct LastTurn {
    std::uint64_t ended_us = 0;
    bool followed_on = false;
};

// Work to do under the lock: a call of `run` with `context`.
struct Work {
    void (*run)(void *context);
    void *context;
};

// Takes the lock on the whole file between processes, shared or exclusive,
// does `work` and lets the lock go. False when the lock is not had, with
// Reason::kLockTimeout when `deadline_ms` comes first; the work is then not
// done. Work begun in time is finished, however long it takes. The lock
// belongs to this open file, so threads sharing a File must take turns
// themselves; a process that ends lets it go. The work may run on another
// thread of this process while the caller waits, and the reason it leaves in
// the error slot is carried back to the caller's.
bool run_locked(File file, LastTurn *last, bool exclusive, std::uint64_t deadline_ms, Work work);

template <typename Body>
bool run_locked(File file, LastTurn *last, bool exclusive, std::uint64_t deadline_ms, Body &body)
{
    return run_locked(file, last, exclusive, deadline_ms,
                      Work{[](void *context) { (*static_cast<Body *>(context))(); }, &body});
}

// False, with Reason::kReplaced, once `path` no longer names the open file:
// it was removed, moved away, or another file put in its place.
bool same_file(File file, const char *path);

// Reads from the start until the end of the file or `capacity` bytes.
bool read(File file, std::uint8_t *data, std::size_t capacity, std::size_t *size);

// Writes one byte in place and returns once it is on stable storage.
bool write_byte(File file, std::size_t offset, std::uint8_t value);

}  // namespace comdb_os

#endif
