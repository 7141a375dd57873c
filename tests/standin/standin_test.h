// What the stand-in's tests share: the statuses, a child process to run
// calls in, the outputs a call may write, the fixture with its database file,
// and what a test looks at in this process and its files.
#ifndef COMENUM_STANDIN_TEST_H
#define COMENUM_STANDIN_TEST_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "comdb.h"
#include "db_file.h"
#include "standin/faulty_disk.h"
#include "file_lock.h"
#include "temp_dir.h"

// What a child of this process answered in its exit status, once it has
// ended; -1 when it did not exit.
inline int exit_status_of(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline constexpr std::int32_t kAccessDenied = 5;
inline constexpr std::int32_t kInvalidParameter = 87;
inline constexpr std::int32_t kCannotWrite = 1013;
inline constexpr std::int32_t kNoFreeNumber = 1019;
inline constexpr std::int32_t kNotConnected = 2250;

inline constexpr std::uint32_t kUntouched = 0xdeadbeef;

// A status and the errno the call left.
struct Result {
    std::int32_t status;
    int error;
};

inline Result result_of(const std::function<std::int32_t()> &call)
{
    errno = 0;
    const std::int32_t status = call();
    return {status, errno};
}

enum class Child {
    kForked,
    kRawFork,  // made by the system call alone, where no fork handler runs
};

// Runs `body` in a child process and returns what the body returned, or
// nothing when the child has not ended within `limit`: it is killed then, so
// that a process stuck for good fails the test rather than stalling it.
template <typename T>
inline std::optional<T> in_child_within(std::chrono::milliseconds limit, const std::function<T()> &body,
                                        Child how = Child::kForked)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return std::nullopt;
    }
    const pid_t child = how == Child::kRawFork ? static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0))
                                               : ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const T value = body();
        (void)!::write(fds[1], &value, sizeof value);
        ::_exit(0);
    }
    ::close(fds[1]);
    pollfd readable{fds[0], POLLIN, 0};
    T value{};
    const bool ended = ::poll(&readable, 1, static_cast<int>(limit.count())) == 1 &&
                       ::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    ::close(fds[0]);
    if (!ended) {
        ::kill(child, SIGKILL);
    }
    ::waitpid(child, nullptr, 0);
    return ended ? std::optional<T>(value) : std::nullopt;
}

// Runs `body` in a child process and returns what the body returned.
template <typename T>
inline T in_child(const std::function<T()> &body, Child how = Child::kForked)
{
    return in_child_within<T>(std::chrono::minutes(10), body, how).value_or(T{});
}

// The processor time a thread, or the whole process, has used: clock is
// CLOCK_THREAD_CPUTIME_ID or CLOCK_PROCESS_CPUTIME_ID.
inline std::chrono::nanoseconds cpu_time(clockid_t clock)
{
    timespec used{};
    ::clock_gettime(clock, &used);
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// Where a call may write its results: a count and a buffer, each holding
// what no call writes until one does.
struct Outputs {
    std::uint32_t n = kUntouched;
    std::uint8_t buffer[4] = {0xaa, 0xaa, 0xaa, 0xaa};

    bool untouched() const
    {
        return n == kUntouched &&
               std::all_of(std::begin(buffer), std::end(buffer), [](std::uint8_t b) { return b == 0xaa; });
    }
};

class StandInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        faulty_disk = FaultyDisk{};
        ::setenv("COMDB_FILE", db.c_str(), 1);
    }
    void TearDown() override { faulty_disk = FaultyDisk{}; }

    ComDbHandle open_db()
    {
        ComDbHandle handle = nullptr;
        EXPECT_EQ(ComDBOpen(&handle), 0);
        return handle;
    }

    // A handle on another database, at `path`; COMDB_FILE names the test's
    // own database again afterwards.
    ComDbHandle open_db(const std::string &path)
    {
        ::setenv("COMDB_FILE", path.c_str(), 1);
        ComDbHandle handle = open_db();
        ::setenv("COMDB_FILE", db.c_str(), 1);
        return handle;
    }

    // The usage bytes as a caller sees them through a fresh handle.
    std::vector<std::uint8_t> usage()
    {
        ComDbHandle handle = open_db();
        std::uint32_t ports = 0;
        EXPECT_EQ(ComDBGetCurrentPortUsage(handle, nullptr, 0, CDB_REPORT_BYTES, &ports), 0);
        std::vector<std::uint8_t> bytes(ports);
        EXPECT_EQ(ComDBGetCurrentPortUsage(handle, bytes.data(), ports, CDB_REPORT_BYTES, nullptr), 0);
        EXPECT_EQ(ComDBClose(handle), 0);
        return bytes;
    }

    TempDir dir;
    const std::string db = dir.file("ports.db");
    Outputs out;  // for the calls of table rows
};

// The names in a folder of /proc/self, but for . and ..
inline std::vector<std::string> names_in(const char *folder)
{
    std::vector<std::string> names;
    if (DIR *entries = ::opendir(folder)) {
        while (const dirent *entry = ::readdir(entries)) {
            if (entry->d_name[0] != '.') {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(entries);
    }
    return names;
}

// The value of one field of a status file of /proc/self, after its name.
inline std::string status_field(const std::string &file, const std::string &name)
{
    std::ifstream status(file);
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return "";
}

// The descriptors this process has open.
inline int open_descriptors()
{
    return static_cast<int>(names_in("/proc/self/fd").size());
}

// How many descriptors of this process are on the file at `path`.
inline int descriptors_on(const std::string &path)
{
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        return 0;
    }
    int count = 0;
    for (const std::string &fd : names_in("/proc/self/fd")) {
        struct stat st {};
        if (::stat(("/proc/self/fd/" + fd).c_str(), &st) == 0 && st.st_dev == file.st_dev &&
            st.st_ino == file.st_ino) {
            count++;
        }
    }
    return count;
}

// The lowest of this process's descriptors on the file at `path`, or -1.
inline int descriptor_on(const std::string &path)
{
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        return -1;
    }
    for (int fd = 0; fd < 1024; fd++) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) {
            return fd;
        }
    }
    return -1;
}

// The counts below are made without allocating, for a child forked while
// other threads of its parent allocate: one of them may have held the
// allocator's lock at the fork, which a sanitizer's allocator does not make
// anew in the child.

// How many of this process's descriptors are on `file`, as stat() gave it.
inline int descriptors_on_file(const struct stat &file)
{
    int count = 0;
    for (int fd = 0; fd < 1024; fd++) {
        struct stat st {};
        count += ::fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
    }
    return count;
}

// How many of this process's descriptors are on the folder `folder` (a path
// without symbolic links, as realpath() gives it) or on a file in it, named,
// unnamed or deleted.
inline int descriptors_in(const char *folder)
{
    const std::size_t length = std::strlen(folder);
    int count = 0;
    for (int fd = 0; fd < 1024; fd++) {
        char link[32];
        char target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target);
        count += n >= static_cast<ssize_t>(length) && std::memcmp(target, folder, length) == 0 &&
                 (n == static_cast<ssize_t>(length) || target[length] == '/');
    }
    return count;
}

// Whether another process would get the lock on the file at once, or a
// shared one: a lock of the stand-in's kind on a file of its own is had
// without waiting.
inline bool lock_is_free(const std::string &path, bool exclusive = true)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole_file {};
    whole_file.l_type = exclusive ? F_WRLCK : F_RDLCK;
    whole_file.l_whence = SEEK_SET;
    const bool had = ::fcntl(fd, F_OFD_SETLK, &whole_file) == 0;
    ::close(fd);
    return had;
}

// Holds the lock on the file at `path` from another process for `ms`
// milliseconds, from the time this returns; the process is to be waited for.
inline pid_t lock_held_elsewhere_for(const std::string &path, int ms)
{
    int locked[2];
    if (::pipe(locked) != 0) {
        return -1;
    }
    const pid_t holder = ::fork();
    if (holder == 0) {
        const LockHeld lock(path);
        (void)!::write(locked[1], "l", 1);
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        ::_exit(0);
    }
    ::close(locked[1]);
    char byte = 0;
    (void)!::read(locked[0], &byte, 1);
    ::close(locked[0]);
    return holder;
}

// Has another process take a read lease on the file at `path`: it lets go
// `let_go_after_ms` after the kernel tells it to, or never (a negative time)
// until it is killed. The holder is to be killed and waited for; -1 when the
// file system takes no leases.
inline pid_t lease_held_elsewhere(const std::string &path, int let_go_after_ms)
{
    int leased[2];
    if (::pipe(leased) != 0) {
        return -1;
    }
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that ends half-way
        sigset_t broken;
        ::sigemptyset(&broken);
        ::sigaddset(&broken, SIGIO);  // what the kernel sends to have a lease let go
        ::sigprocmask(SIG_BLOCK, &broken, nullptr);
        const int fd = ::open(path.c_str(), O_RDONLY);
        const char leased_or_not = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'l' : 'n';
        (void)!::write(leased[1], &leased_or_not, 1);
        if (leased_or_not == 'l' && let_go_after_ms < 0) {
            for (;;) {
                ::pause();
            }
        }
        timespec within{5, 0};
        if (leased_or_not == 'l' && ::sigtimedwait(&broken, nullptr, &within) == SIGIO) {
            ::usleep(static_cast<useconds_t>(let_go_after_ms) * 1000);
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
        }
        ::_exit(0);
    }
    ::close(leased[1]);
    char answer = 0;
    (void)!::read(leased[0], &answer, 1);
    ::close(leased[0]);
    if (answer != 'l') {
        ::waitpid(holder, nullptr, 0);
        return -1;
    }
    return holder;
}

// How long the wait for a lock held throughout lasts before the call gives
// up: 5 seconds, give or take what a busy machine adds.
inline void expect_a_five_second_wait(std::chrono::steady_clock::duration waited)
{
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(8));
}

inline std::vector<std::uint8_t> usage_of(std::uint32_t ports, const std::vector<std::uint32_t> &in_use)
{
    const std::vector<std::uint8_t> file = database(ports, in_use);
    return {file.begin() + 16, file.end()};
}

inline std::vector<std::uint8_t> edited(std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value)
{
    bytes[at] = value;
    return bytes;
}

inline std::vector<std::uint8_t> resized(std::vector<std::uint8_t> bytes, std::size_t size)
{
    bytes.resize(size, 0);
    return bytes;
}

struct Operation {
    const char *name;
    std::function<std::int32_t(ComDbHandle, Outputs &out)> call;

    friend void PrintTo(const Operation &row, std::ostream *os) { *os << row.name; }
};

inline const Operation kOperations[] = {
    {"SizeQuery", [](ComDbHandle h, Outputs &out) { return ComDBGetCurrentPortUsage(h, nullptr, 0, CDB_REPORT_BITS, &out.n); }},
    {"UsageQuery",
     [](ComDbHandle h, Outputs &out) { return ComDBGetCurrentPortUsage(h, out.buffer, 4, CDB_REPORT_BITS, &out.n); }},
    {"Claim", [](ComDbHandle h, Outputs &out) { return ComDBClaimNextFreePort(h, &out.n); }},
    {"Release", [](ComDbHandle h, Outputs &) { return ComDBReleasePort(h, 1); }},
};

// Starts `count` processes that each run `body` once the last has started.
inline std::vector<pid_t> start_together(int count, const std::function<void(int index)> &body)
{
    int go[2];
    if (::pipe(go) != 0) {
        return {};
    }
    std::vector<pid_t> children;
    for (int i = 0; i < count; i++) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(go[1]);
            char byte;
            (void)!::read(go[0], &byte, 1);  // returns when the parent closes its end
            body(i);
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);
    return children;
}

// Every report the children wrote to the pipe `reports`, once all of them
// have ended; the parent's end for writing is closed first.
template <typename Report>
inline std::vector<Report> reports_from(int (&reports)[2], const std::vector<pid_t> &children)
{
    ::close(reports[1]);
    std::vector<Report> all;
    for (Report report{}; ::read(reports[0], &report, sizeof report) == sizeof report;) {
        all.push_back(report);
    }
    ::close(reports[0]);
    for (pid_t child : children) {
        ::waitpid(child, nullptr, 0);
    }
    return all;
}

#endif
