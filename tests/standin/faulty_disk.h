// Stands between the stand-in library and the system in a test process: the
// calls below are defined in the test program, so the library's calls come
// here first, and each can be made to fail, to wait, or to stop the process,
// as a failing disk, a process short of threads or a creator caught half-way
// would.
#ifndef COMENUM_FAULTY_DISK_H
#define COMENUM_FAULTY_DISK_H

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

enum class Fault {
    kNone,
    kFail,  // the call fails: EIO, or the error its entry below gives
    kStop,     // the process stops (SIGSTOP) just before the call
    kNothing,  // the call does nothing and says so: a write of no bytes
    kInterrupt,  // the call is interrupted by a signal (EINTR), once
    kKeepInterrupting,  // the call is interrupted by a signal (EINTR) every time
    kSlow,  // the call is made after a pause of slow_ms, as on a slow file system
};

// One entry for each call the stand-in makes to the file system, reached by
// that call alone, so that any of them can be made to fail, to be
// interrupted, to take its time or to stop the process.
struct FaultyDisk {
    Fault open = Fault::kNone;      // open(): the database, its folder, a filler (kFail: EACCES)
    Fault openat = Fault::kNone;    // openat(): a new file, unnamed or under a scratch name (kFail: EACCES)
    Fault close = Fault::kNone;     // close(): the descriptor is let go all the same, as Linux does
    Fault stat = Fault::kNone;      // stat(): a look at the file a path names
    Fault fstat = Fault::kNone;     // fstat(): a look at an open file
    Fault lstat = Fault::kNone;     // lstat(): a look at a path, a symbolic link itself included
    std::optional<off_t> stat_size;  // when set, the size stat() shows, as a file system that
                                     // gives another size than it serves
    Fault poll = Fault::kNone;      // poll(): a look at which descriptors are open (kFail: ENOMEM)
    Fault dup = Fault::kNone;       // fcntl(F_DUPFD_CLOEXEC): a descriptor moved up (kFail: EMFILE)
    Fault lock = Fault::kNone;      // fcntl(F_OFD_SETLK): a lock tried or let go without waiting (kFail: ENOLCK)
    Fault pread = Fault::kNone;
    Fault pwrite = Fault::kNone;
    Fault write = Fault::kNone;     // write(): a new file's contents
    Fault fchmod = Fault::kNone;
    Fault fsync = Fault::kNone;
    Fault fdatasync = Fault::kNone;
    Fault link = Fault::kNone;      // linkat(): giving a file a name
    Fault unlinkat = Fault::kNone;  // unlinkat(): taking a name away
    Fault renameat = Fault::kNone;  // renameat(): moving a file to another name
    Fault malloc = Fault::kNone;  // kFail: the next block asked for is refused (ENOMEM), once
    Fault threads = Fault::kNone;    // kFail: no thread can be made (EAGAIN)
    Fault lock_waits = Fault::kNone; // kFail: a wait for a lock fails (ENOLCK)
    int slow_ms = 100;               // how long a kSlow call pauses first
    bool slow_unlocks = false;       // every mutex lets its waiters in only a while after it is let go
    std::optional<std::uint64_t> random;  // when set, the random source gives it, one more each time
    int new_files = 0;               // files created: unnamed, or named exclusively
    bool unnamed_files = true;    // false: openat() refuses O_TMPFILE, as some file systems do,
    int no_unnamed_files = EOPNOTSUPP;  // with this error
    std::string last_opened;      // the path of the last open() that the fault table refused
    int folder_fsyncs = 0;        // fsync() calls on a folder
    // Run once, just before the next lock is taken, the next write, or the
    // next flush to disk.
    std::function<void()> before_lock;
    std::function<void()> before_write;
    std::function<void()> before_flush;
    // Run on every open(), openat() and close() by any thread, with the path
    // opened or the one the descriptor is on, just before the call and just
    // after it returns, until cleared: a slow file system, or a fork at that
    // moment. The path of an openat() is its folder's joined with the name:
    // "/." at its end for an unnamed file, which is made in the folder itself.
    std::function<void(const std::string &path)> before_open;
    std::function<void(const std::string &path)> after_open;
    std::function<void(const std::string &path)> before_close;
    std::function<void(const std::string &path)> after_close;
    // Run once on the thread that waits for a lock, in place of the wait and
    // where the thread cannot be called off; then the lock is tried once, as
    // a kernel that grants it late would.
    std::function<void()> in_place_of_a_wait;
};

extern FaultyDisk faulty_disk;

// fdatasync() calls that reached the disk and succeeded, by any thread.
extern std::atomic<int> data_flushes;

// Run once on the calling thread, just before it next locks a mutex (its
// next pthread_mutex_lock(), as when the stand-in takes its process lock),
// or just after it has: a thread held up between two steps of an operation,
// holding nothing of the stand-in's, or holding the lock it has just taken.
void before_my_next_mutex_lock(std::function<void()> hook);
void after_my_next_mutex_lock(std::function<void()> hook);
// Run once on the calling thread just before it next unlocks a mutex: a
// thread that holds a lock a while longer before it lets go.
void before_my_next_mutex_unlock(std::function<void()> hook);

// Run once on the calling thread in the parent of its next fork(), once the
// child is made and before the stand-in's own fork handlers run there: the
// fault table's were registered before the program ran, and so run first
// in the parent, while the stand-in still holds what it holds across a fork.
void in_my_next_forks_parent(std::function<void()> hook);

#endif
