// The stand-in port database through the five operations it exports: what each
// returns and leaves in its outputs and in errno, its file, and the conditions
// a real machine produces: other processes and users, forks, failing disks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "comdb.h"
#include "db_file.h"
#include "faulty_disk.h"
#include "file_lock.h"
#include "temp_dir.h"

namespace {

constexpr std::int32_t kAccessDenied = 5;
constexpr std::int32_t kInvalidParameter = 87;
constexpr std::int32_t kCannotWrite = 1013;
constexpr std::int32_t kNoFreeNumber = 1019;
constexpr std::int32_t kNotConnected = 2250;

constexpr std::uint32_t kUntouched = 0xdeadbeef;

// A status and the errno the call left.
struct Result {
    std::int32_t status;
    int error;
};

Result result_of(const std::function<std::int32_t()> &call)
{
    errno = 0;
    const std::int32_t status = call();
    return {status, errno};
}

enum class Child {
    kForked,
    kRawFork,  // made by the system call alone, where no fork handler runs
};

// Runs `body` in a child process and returns what the body returned.
template <typename T>
T in_child(const std::function<T()> &body, Child how = Child::kForked)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return T{};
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
    T value{};
    (void)!::read(fds[0], &value, sizeof value);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return value;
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

// The descriptors this process has open.
// The names in a folder of /proc/self, but for . and ..
std::vector<std::string> names_in(const char *folder)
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
std::string status_field(const std::string &file, const std::string &name)
{
    std::ifstream status(file);
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return "";
}

int open_descriptors()
{
    return static_cast<int>(names_in("/proc/self/fd").size());
}

// How many descriptors of this process are on the file at `path`.
int descriptors_on(const std::string &path)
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

// Whether another process would get the lock on the file at once, or a
// shared one: a lock of the stand-in's kind on a file of its own is had
// without waiting.
bool lock_is_free(const std::string &path, bool exclusive = true)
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
pid_t lock_held_elsewhere_for(const std::string &path, int ms)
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

// How long the wait for a lock held throughout lasts before the call gives
// up: 5 seconds, give or take what a busy machine adds.
void expect_a_five_second_wait(std::chrono::steady_clock::duration waited)
{
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(8));
}

std::vector<std::uint8_t> usage_of(std::uint32_t ports, const std::vector<std::uint32_t> &in_use)
{
    const std::vector<std::uint8_t> file = database(ports, in_use);
    return {file.begin() + 16, file.end()};
}

// ComDBOpen: 0 with a handle, or 5 with the invalid handle and the reason in errno.

struct OpenCase {
    const char *name;
    std::function<void(const TempDir &dir, const std::string &db)> arrange;
    void (*in_the_child)();  // before the open, in the process that opens; or null
    std::int32_t status;
    int error;

    friend void PrintTo(const OpenCase &row, std::ostream *os) { *os << row.name; }
};

// As an ordinary user, when this process is root.
void become_an_ordinary_user()
{
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ::_exit(1);
    }
}

// Started without its standard streams, and allowed no more descriptors than
// they would take.
void leave_no_descriptor_to_spare()
{
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    const rlimit three{3, 3};
    ::setrlimit(RLIMIT_NOFILE, &three);
}

const OpenCase kOpenCases[] = {
    {"ValidDatabase", [](const TempDir &, const std::string &db) { write_bytes(db, database(8, {2})); },
     nullptr, 0, 0},
    {"NoDatabaseYet", [](const TempDir &, const std::string &) {}, nullptr, 0, 0},
    {"MissingFolder",
     [](const TempDir &dir, const std::string &) { ::setenv("COMDB_FILE", dir.file("no/ports.db").c_str(), 1); },
     nullptr, kAccessDenied, ENOENT},
    {"AFolder", [](const TempDir &dir, const std::string &) { ::setenv("COMDB_FILE", dir.path().c_str(), 1); },
     nullptr, kAccessDenied, EBADMSG},
    {"AFifo", [](const TempDir &, const std::string &db) { ::mkfifo(db.c_str(), 0600); }, nullptr, kAccessDenied,
     EBADMSG},
    {"NameTooLong",
     [](const TempDir &dir, const std::string &) {
         ::setenv("COMDB_FILE", dir.file(std::string(256, 'n')).c_str(), 1);
     },
     nullptr, kAccessDenied, ENAMETOOLONG},
    {"NoRightToWrite",
     [](const TempDir &dir, const std::string &db) {
         ::chmod(dir.path().c_str(), 0755);
         write_bytes(db, database(8));
         ::chmod(db.c_str(), 0444);
     },
     become_an_ordinary_user, kAccessDenied, EACCES},
    {"NoRightToCreate", [](const TempDir &dir, const std::string &) { ::chmod(dir.path().c_str(), 0555); },
     become_an_ordinary_user, kAccessDenied, EACCES},
    {"DanglingSymbolicLink",
     [](const TempDir &dir, const std::string &db) { ::symlink(dir.file("nowhere.db").c_str(), db.c_str()); },
     nullptr, kAccessDenied, ENOENT},
    {"NoDescriptorToSpare", [](const TempDir &, const std::string &db) { write_bytes(db, database(8)); },
     leave_no_descriptor_to_spare, kAccessDenied, EMFILE},
    {"NoDescriptorToSpareForAScratchFile", [](const TempDir &, const std::string &) {},
     [] {
         faulty_disk.unnamed_files = false;
         ::close(STDIN_FILENO);  // the scratch file's, and then the only one above the streams is the folder's
         int spare = STDERR_FILENO + 1;
         while (::fcntl(spare, F_GETFD) != -1) {
             spare++;
         }
         const rlimit up_to_it{static_cast<rlim_t>(spare) + 1, static_cast<rlim_t>(spare) + 1};
         ::setrlimit(RLIMIT_NOFILE, &up_to_it);
     },
     kAccessDenied, EMFILE},
    {"ReadFails", [](const TempDir &, const std::string &db) { write_bytes(db, database(8)); },
     [] { faulty_disk.pread = Fault::kFail; }, kAccessDenied, EIO},
};

class OpenTest : public StandInTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, OpensOrSaysAccessDeniedWithTheReasonInErrno)
{
    const OpenCase &c = GetParam();
    c.arrange(dir, db);
    const std::vector<std::string> names = dir.names();
    struct Opened {
        Result result;
        bool invalid_handle;
        bool descriptors_kept;  // the same descriptors open before the open and after the close
    };
    const Opened opened = in_child<Opened>(
        [&] {
            if (c.in_the_child != nullptr) {
                c.in_the_child();
            }
            const std::vector<std::string> before = names_in("/proc/self/fd");
            ComDbHandle handle = nullptr;
            const Result result = result_of([&] { return ComDBOpen(&handle); });
            const bool invalid = handle == COMDB_INVALID_HANDLE;
            if (result.status == 0) {
                ComDBClose(handle);
            }
            return Opened{result, invalid, names_in("/proc/self/fd") == before};
        });
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(opened.result.status, c.status);
    EXPECT_EQ(opened.invalid_handle, c.status != 0);
    EXPECT_TRUE(opened.descriptors_kept) << "a descriptor was left open, or one of the program's closed";
    if (c.status != 0) {
        EXPECT_EQ(opened.result.error, c.error) << std::strerror(opened.result.error);
        EXPECT_EQ(dir.names(), names) << "a failed open created something";
    }
}

INSTANTIATE_TEST_SUITE_P(Conditions, OpenTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(StandInTest, OpenWithoutAPlaceForTheHandleIsAccessDenied)
{
    const Result result = result_of([] { return ComDBOpen(nullptr); });
    EXPECT_EQ(result.status, kAccessDenied);
    EXPECT_EQ(result.error, EINVAL);
}

TEST_F(StandInTest, OpenWaitsForALockOnlySoLongAndKeepsNoDescriptor)
{
    write_bytes(db, database(8));
    const LockHeld lock(db);
    ASSERT_TRUE(lock.locked());
    const int descriptors = open_descriptors();
    ComDbHandle handle = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const Result result = result_of([&] { return ComDBOpen(&handle); });
    expect_a_five_second_wait(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(result.status, kAccessDenied);
    EXPECT_EQ(result.error, EWOULDBLOCK);
    EXPECT_EQ(handle, COMDB_INVALID_HANDLE);
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(StandInTest, OpenAndCloseKeepNoDescriptor)
{
    const int descriptors = open_descriptors();
    EXPECT_EQ(ComDBClose(open_db()), 0) << "the open creates the database";
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(ComDBClose(open_db()), 0);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

// An open that lets go of a file replaced under it, and then fails on what
// is at the path now, closes the file it let go of once: a file of the
// program's that took its number meanwhile stays open.
TEST_F(StandInTest, OpenThatLetsGoOfAReplacedFileAndThenFailsClosesItOnce)
{
    write_bytes(db, database(8));
    const std::string old = db + ".old";
    int theirs = -1;  // the library's descriptor on the file it opened
    int own = -1;
    faulty_disk.before_lock = [&] {  // the file is open: it is moved away, and a folder put in its place
        for (const std::string &fd : names_in("/proc/self/fd")) {
            char target[4096] = "";
            if (::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1) > 0 && target == db) {
                theirs = std::stoi(fd);
            }
        }
        ::rename(db.c_str(), old.c_str());
        ::mkdir(db.c_str(), 0700);
    };
    faulty_disk.after_close = [&](const std::string &path) {
        if (path == old && own < 0) {  // the program opens a file of its own on the number let go
            own = ::dup2(::open(dir.file("own").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), theirs);
        }
    };
    ComDbHandle handle = nullptr;
    const Result result = result_of([&] { return ComDBOpen(&handle); });
    faulty_disk.after_close = nullptr;
    EXPECT_EQ(result.status, kAccessDenied);
    EXPECT_EQ(result.error, EBADMSG) << std::strerror(result.error);
    ASSERT_GE(own, 0) << "the replaced file was not let go";
    EXPECT_NE(::fcntl(own, F_GETFD), -1) << "the program's own file was closed in its place";
    ::close(own);
}

// After failed opens, the process's handles are as they were: one made up is
// refused at once, and the handles and opens that work go on working.
TEST_F(StandInTest, FailedOpensLeaveTheHandlesAsTheyWere)
{
    write_bytes(db, database(8));
    ComDbHandle kept = open_db();
    for (const std::string &unusable : {dir.path(), dir.file("missing/ports.db")}) {
        ::setenv("COMDB_FILE", unusable.c_str(), 1);
        ComDbHandle handle = nullptr;
        EXPECT_EQ(ComDBOpen(&handle), kAccessDenied) << unusable;
    }
    ::setenv("COMDB_FILE", db.c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ComDBClose(reinterpret_cast<ComDbHandle>(std::uintptr_t{12345})), kInvalidParameter);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    std::uint32_t n = 0;
    EXPECT_EQ(ComDBClaimNextFreePort(kept, &n), 0);
    ComDbHandle fresh = open_db();
    EXPECT_EQ(ComDBClaimNextFreePort(fresh, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(ComDBClose(fresh), 0);
    EXPECT_EQ(ComDBClose(kept), 0);
}

// A terminal named as the database is refused, and a session leader without
// a controlling terminal that opens it does not get one.
TEST_F(StandInTest, TerminalNamedAsTheDatabaseNeverBecomesTheControllingTerminal)
{
    struct Opened {
        Result result;
        bool controlled;  // the process has a controlling terminal after the open
    };
    const Opened opened = in_child<Opened>([] {
        ::setsid();
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            return Opened{{-1, errno}, false};
        }
        ::setenv("COMDB_FILE", ::ptsname(master), 1);
        ComDbHandle handle = nullptr;
        const Result result = result_of([&] { return ComDBOpen(&handle); });
        const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
        return Opened{result, tty >= 0};
    });
    EXPECT_EQ(opened.result.status, kAccessDenied);
    EXPECT_EQ(opened.result.error, EBADMSG) << std::strerror(opened.result.error);
    EXPECT_FALSE(opened.controlled) << "the database's open made the terminal the process's";
}

TEST_F(StandInTest, OpenWithoutMemoryIsAccessDeniedWithTheReason)
{
#ifdef COMENUM_SANITIZE
    GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
    write_bytes(db, database(8));
    ComDbHandle handle = nullptr;
    faulty_disk.malloc = Fault::kFail;
    const Result result = result_of([&] { return ComDBOpen(&handle); });
    EXPECT_EQ(result.status, kAccessDenied);
    EXPECT_EQ(result.error, ENOMEM);
    EXPECT_EQ(handle, COMDB_INVALID_HANDLE);
}

// A process's first handle: a fresh copy of the library has opened nothing yet.
TEST_F(StandInTest, FirstHandleOfAProcessIsNeitherNullNorTheInvalidHandle)
{
    write_bytes(db, database(8));
    const std::string copy = dir.file("libmsports-fresh.so");
    Dl_info library{};
    ASSERT_NE(::dladdr(reinterpret_cast<void *>(&ComDBOpen), &library), 0);
    write_bytes(copy, read_bytes(library.dli_fname));
    void *fresh = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(fresh, nullptr) << ::dlerror();
    auto *open = reinterpret_cast<decltype(&ComDBOpen)>(::dlsym(fresh, "ComDBOpen"));
    auto *close = reinterpret_cast<decltype(&ComDBClose)>(::dlsym(fresh, "ComDBClose"));
    ASSERT_TRUE(open != nullptr && close != nullptr);
    ComDbHandle first = nullptr;
    EXPECT_EQ(open(&first), 0);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(first, COMDB_INVALID_HANDLE);
    EXPECT_EQ(close(first), 0);
    ::dlclose(fresh);
}

// The standard descriptors a process may start without are never the
// database's, nor its new file's while that is written, as an unnamed file
// or under a scratch name: so what the program prints meanwhile never lands
// in the database. And the database's descriptor, whichever number it takes,
// is still closed when a program is started.
TEST_F(StandInTest, DatabaseNeverTakesAStandardDescriptor)
{
    struct Start {
        const char *name;
        bool exists;         // otherwise the open creates it
        bool unnamed_files;  // the file system offers unnamed files
    };
    for (const Start &start : {Start{"existing", true, true}, Start{"created unnamed", false, true},
                               Start{"created under a scratch name", false, false}}) {
        for (const std::vector<int> &closed :
             {std::vector<int>{}, std::vector<int>{2}, std::vector<int>{1}, std::vector<int>{0, 1, 2}}) {
            ::unlink(db.c_str());
            if (start.exists) {
                write_bytes(db, database(8));
            }
            const bool wrong = in_child<bool>([&] {
                for (int fd : closed) {
                    ::close(fd);
                }
                faulty_disk.unnamed_files = start.unnamed_files;
                faulty_disk.before_flush = [&] {  // while a new file or a claim is written
                    for (int fd : closed) {
                        (void)!::write(fd, "printed\n", 8);
                    }
                };
                ComDbHandle handle = nullptr;
                std::uint32_t n = 0;
                if (ComDBOpen(&handle) != 0 || ComDBClaimNextFreePort(handle, &n) != 0) {
                    return true;
                }
                // Wrong: the database on a standard descriptor, or passed on
                // to programs this one starts.
                struct stat file {};
                bool taken = ::stat(db.c_str(), &file) != 0;
                for (int fd = 0; fd < 64; fd++) {
                    struct stat st {};
                    if (::fstat(fd, &st) == 0 && st.st_ino == file.st_ino && st.st_dev == file.st_dev) {
                        taken |= fd <= 2 || (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
                    }
                }
                return taken;
            });
            const std::string what = std::string(start.name) + ", " + std::to_string(closed.size()) + " closed";
            EXPECT_FALSE(wrong) << what;
            EXPECT_EQ(read_bytes(db), start.exists ? database(8, {1}) : database(256, {1})) << what;
        }
    }
}

// What a program started now would hold open, as `ls -l` lists it.
std::string descriptors_of_a_program_started_now()
{
    std::string listing;
    if (std::FILE *ls = ::popen("ls -l /proc/self/fd/", "r")) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, ls)) > 0;) {
            listing.append(chunk, n);
        }
        ::pclose(ls);
    }
    return listing;
}

// Nor does a program started while an operation is under way inherit any of
// the stand-in's descriptors: not the new database's or its folder's while
// it is created, nor the database's while a claim holds it locked.
TEST_F(StandInTest, ProgramStartedDuringAnOperationInheritsNoDescriptor)
{
    std::vector<std::string> listings;
    const auto look = [&] { listings.push_back(descriptors_of_a_program_started_now()); };
    faulty_disk.before_flush = look;
    ComDbHandle handle = open_db();
    faulty_disk.before_write = look;
    std::uint32_t n = 0;
    EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
    EXPECT_EQ(ComDBClose(handle), 0);
    ASSERT_EQ(listings.size(), 2u);
    for (const std::string &listing : listings) {
        EXPECT_NE(listing.find("/proc/"), std::string::npos) << "ls listed nothing: " << listing;
        EXPECT_EQ(listing.find(dir.path()), std::string::npos) << listing;
    }
}

TEST_F(StandInTest, NewDatabaseHas256FreeNumbersAndIsOwnerOnlyWhateverTheUmask)
{
    for (const mode_t mask : {0000u, 0022u, 0077u, 0277u}) {
        ::unlink(db.c_str());
        const mode_t old = ::umask(mask);
        ComDbHandle handle = open_db();
        ::umask(old);
        EXPECT_EQ(ComDBClose(handle), 0);
        struct stat st {};
        ASSERT_EQ(::stat(db.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << std::oct << mask;
        EXPECT_EQ(read_bytes(db), database(256));
        EXPECT_EQ(dir.names(), std::vector<std::string>{"ports.db"}) << "nothing else is left behind";
    }
}

TEST_F(StandInTest, NewDatabaseIsFlushedToDiskWithItsName)
{
    faulty_disk.folder_fsyncs = 0;
    EXPECT_EQ(ComDBClose(open_db()), 0);
    EXPECT_GE(faulty_disk.folder_fsyncs, 1) << "the folder's new entry would not survive a crash";
}

// A database directly in the root folder, as in a chroot.
TEST_F(StandInTest, NewDatabaseInTheRootFolder)
{
    const std::int32_t status = in_child<std::int32_t>([&] {
        if (::geteuid() != 0 && ::unshare(CLONE_NEWUSER) != 0) {
            return std::int32_t{-1};
        }
        if (::chroot(dir.path().c_str()) != 0 || ::chdir("/") != 0) {
            return std::int32_t{-1};
        }
        ::setenv("COMDB_FILE", "/ports.db", 1);
        ComDbHandle handle = nullptr;
        const std::int32_t opened = ComDBOpen(&handle);
        return opened != 0 ? opened : ComDBClose(handle);
    });
    if (status == -1) {
        GTEST_SKIP() << "no chroot here";
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_bytes(db), database(256));
}

TEST_F(StandInTest, DatabaseNamesUpToTheLongestTheFileSystemTakes)
{
    for (const std::size_t length : {1u, 200u, 246u, 255u}) {
        const std::string path = dir.file(std::string(length, 'p'));
        ::setenv("COMDB_FILE", path.c_str(), 1);
        ComDbHandle handle = nullptr;
        EXPECT_EQ(ComDBOpen(&handle), 0) << length << " characters";
        EXPECT_EQ(ComDBClose(handle), 0);
        EXPECT_EQ(read_bytes(path), database(256));
    }
}

TEST_F(StandInTest, DefaultFileIsUsedWhenCOMDB_FILEIsUnsetOrEmpty)
{
    faulty_disk.open = Fault::kFail;  // so that the machine's own database is never touched
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        if (value == nullptr) {
            ::unsetenv("COMDB_FILE");
        } else {
            ::setenv("COMDB_FILE", value, 1);
        }
        ComDbHandle handle = nullptr;
        EXPECT_EQ(ComDBOpen(&handle), kAccessDenied);
        EXPECT_EQ(faulty_disk.last_opened, "/var/lib/comdb.db");
    }
}

// The file: its format, files that are refused, and files that change.

TEST_F(StandInTest, ReadsAndWritesTheFileFormatByteForByte)
{
    const std::vector<std::uint8_t> file = {'C', 'O', 'M', 'D', 'B', 0x1a, '\n', 0, 1, 0, 0, 0, 4, 0, 0, 0,
                                            1, 0, 1, 0};
    write_bytes(db, file);
    ComDbHandle handle = open_db();
    std::uint8_t bits = 0;
    std::uint32_t reported = 0;
    EXPECT_EQ(ComDBGetCurrentPortUsage(handle, &bits, 1, CDB_REPORT_BITS, &reported), 0);
    EXPECT_EQ(bits, 0x05);
    EXPECT_EQ(reported, 4u);
    std::uint32_t n = 0;
    EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(ComDBClose(handle), 0);
    EXPECT_EQ(read_bytes(db), (std::vector<std::uint8_t>{'C', 'O', 'M', 'D', 'B', 0x1a, '\n', 0, 1, 0, 0, 0, 4,
                                                         0, 0, 0, 1, 1, 1, 0}));
}

struct InvalidFile {
    const char *name;
    std::vector<std::uint8_t> bytes;

    friend void PrintTo(const InvalidFile &row, std::ostream *os) { *os << row.name; }
};

std::vector<std::uint8_t> edited(std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value)
{
    bytes[at] = value;
    return bytes;
}

std::vector<std::uint8_t> resized(std::vector<std::uint8_t> bytes, std::size_t size)
{
    bytes.resize(size, 0);
    return bytes;
}

const InvalidFile kInvalidFiles[] = {
    {"Empty", {}},
    {"Foreign", {'[', 'p', 'o', 'r', 't', 's', ']', '\n', 'C', 'O', 'M', '1', '=', '1', '\n', '\n'}},
    {"OtherMagic", edited(database(8), 0, 'c')},
    {"MagicOtherInTheMiddle", edited(database(8), 3, 'd')},
    {"MagicWithItsLineEndAsCarriageReturn", edited(database(8), 6, '\r')},
    {"MagicOtherInItsLastByte", edited(database(8), 7, ' ')},
    {"HeaderOnlyInPart", resized(database(8), 12)},
    {"UnknownVersion", edited(database(8), 8, 2)},
    {"Truncated", resized(database(256), 100)},
    {"TrailingBytes", resized(database(8), 16 + 9)},
    {"TooManyPortNumbers", database(4097)},
    {"LargestDatabaseAndOneByteMore", resized(database(4096), 16 + 4096 + 1)},
    {"UsageByteNeitherZeroNorOne", edited(database(8), 16 + 5, 2)},
    {"FirstUsageByteNeitherZeroNorOne", edited(database(8), 16, 2)},
    {"LastUsageByteNeitherZeroNorOne", edited(database(8), 16 + 7, 0xff)},
};

class InvalidFileTest : public StandInTest, public ::testing::WithParamInterface<InvalidFile> {};

TEST_P(InvalidFileTest, IsNotOpenedAndLeftByteForByte)
{
    write_bytes(db, GetParam().bytes);
    const int descriptors = open_descriptors();
    ComDbHandle handle = nullptr;
    const Result result = result_of([&] { return ComDBOpen(&handle); });
    EXPECT_EQ(result.status, kAccessDenied);
    EXPECT_EQ(result.error, EBADMSG);
    EXPECT_EQ(handle, COMDB_INVALID_HANDLE);
    EXPECT_EQ(read_bytes(db), GetParam().bytes);
    EXPECT_EQ(open_descriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Files, InvalidFileTest, ::testing::ValuesIn(kInvalidFiles),
                         [](const auto &test) { return std::string(test.param.name); });

// ComDBGetCurrentPortUsage: what each report leaves in the buffer and the count.

struct UsageCase {
    const char *name;
    std::uint32_t report_type;
    bool with_buffer;
    std::uint32_t buffer_size;
    std::vector<std::uint8_t> buffer;  // after the call; 0xaa was never written
    std::uint32_t reported;            // kUntouched: never written

    friend void PrintTo(const UsageCase &row, std::ostream *os) { *os << row.name; }
};

class UsageReportTest : public StandInTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageReportTest, DescribesPortsUpToTheBufferSize)
{
    const UsageCase &c = GetParam();
    write_bytes(db, database(10, {1, 3, 10}));
    ComDbHandle handle = open_db();
    std::vector<std::uint8_t> buffer(4, 0xaa);
    std::uint32_t reported = kUntouched;
    EXPECT_EQ(ComDBGetCurrentPortUsage(handle, c.with_buffer ? buffer.data() : nullptr, c.buffer_size,
                                       c.report_type, &reported),
              0);
    EXPECT_EQ(reported, c.reported);
    if (c.with_buffer) {
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(c.buffer.size())),
                  c.buffer);
        EXPECT_EQ(ComDBGetCurrentPortUsage(handle, buffer.data(), c.buffer_size, c.report_type, nullptr), 0)
            << "the count is optional with a buffer";
    }
    EXPECT_EQ(ComDBClose(handle), 0);
}

// Ports 1, 3 and 10 of 10 are in use.
const UsageCase kUsageCases[] = {
    {"SizeAsBytes", CDB_REPORT_BYTES, false, 0, {}, 10},
    {"SizeAsBits", CDB_REPORT_BITS, false, 0, {}, 10},
    {"BytesInPortOrderWithoutACount", CDB_REPORT_BYTES, true, 4, {1, 0, 1, 0}, kUntouched},
    {"BytesStopAtTheBufferSize", CDB_REPORT_BYTES, true, 2, {1, 0, 0xaa, 0xaa}, kUntouched},
    {"BytesIntoAnEmptyBuffer", CDB_REPORT_BYTES, true, 0, {0xaa}, kUntouched},
    {"BitsLowestFirst", CDB_REPORT_BITS, true, 2, {0x05, 0x02, 0xaa}, 10},
    {"BitsStopAtTheBufferSize", CDB_REPORT_BITS, true, 1, {0x05, 0xaa}, 8},
    {"BitsNeverBeyondTheLastPort", CDB_REPORT_BITS, true, 4, {0x05, 0x02, 0xaa, 0xaa}, 10},
    {"BitsIntoAnEmptyBuffer", CDB_REPORT_BITS, true, 0, {0xaa}, 0},
};

INSTANTIATE_TEST_SUITE_P(Reports, UsageReportTest, ::testing::ValuesIn(kUsageCases),
                         [](const auto &test) { return std::string(test.param.name); });

// ComDBClaimNextFreePort and ComDBReleasePort.

TEST_F(StandInTest, ClaimsTheLowestFreeNumberAndReleasesAny)
{
    write_bytes(db, database(8, {1, 3}));
    ComDbHandle handle = open_db();
    std::uint32_t n = 0;

    EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(read_bytes(db), database(8, {1, 2, 3})) << "a claim is in the file when it returns";
    EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
    EXPECT_EQ(n, 4u);

    EXPECT_EQ(ComDBReleasePort(handle, 2), 0);
    EXPECT_EQ(read_bytes(db), database(8, {1, 3, 4}));
    EXPECT_EQ(ComDBReleasePort(handle, 2), 0) << "releasing a free number is no error";
    EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(ComDBClose(handle), 0);
    EXPECT_EQ(usage(), usage_of(8, {1, 2, 3, 4}));
}

TEST_F(StandInTest, ReleasesTheHighestNumberOfTheDatabase)
{
    write_bytes(db, database(8, {8}));
    ComDbHandle handle = open_db();
    EXPECT_EQ(ComDBReleasePort(handle, 8), 0);
    EXPECT_EQ(ComDBClose(handle), 0);
    EXPECT_EQ(read_bytes(db), database(8));
}

TEST_F(StandInTest, FullDatabaseRefusesAClaim)
{
    write_bytes(db, database(4, {1, 2, 3, 4}));
    ComDbHandle handle = open_db();
    std::uint32_t n = kUntouched;
    const Result result = result_of([&] { return ComDBClaimNextFreePort(handle, &n); });
    EXPECT_EQ(result.status, kNoFreeNumber);
    EXPECT_EQ(result.error, ENOSPC);
    EXPECT_EQ(n, kUntouched);
    EXPECT_EQ(ComDBClose(handle), 0);
    EXPECT_EQ(read_bytes(db), database(4, {1, 2, 3, 4}));
}

TEST_F(StandInTest, DatabaseOfNoPortNumbersOpensAndHasNoneToGive)
{
    write_bytes(db, database(0));
    ComDbHandle handle = open_db();
    std::uint32_t n = kUntouched;
    EXPECT_EQ(ComDBGetCurrentPortUsage(handle, nullptr, 0, CDB_REPORT_BITS, &n), 0);
    EXPECT_EQ(n, 0u);
    n = kUntouched;
    const Result result = result_of([&] { return ComDBClaimNextFreePort(handle, &n); });
    EXPECT_EQ(result.status, kNoFreeNumber);
    EXPECT_EQ(n, kUntouched);
    EXPECT_EQ(ComDBClose(handle), 0);
    EXPECT_EQ(read_bytes(db), database(0));
}

// The open takes the file it finds at the path once it has it locked: one
// put in place meanwhile is the one the handle then uses.
TEST_F(StandInTest, FileReplacedBeforeTheOpenLocksItIsLetGoForTheNewOne)
{
    write_bytes(db, database(8, {1}));
    faulty_disk.before_lock = [&] {
        write_bytes(db + ".new", database(8, {1, 2}));
        ::rename((db + ".new").c_str(), db.c_str());
    };
    const int descriptors = open_descriptors();
    ComDbHandle handle = open_db();
    std::uint32_t n = 0;
    EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(ComDBClose(handle), 0);
    EXPECT_EQ(read_bytes(db), database(8, {1, 2, 3}));
    EXPECT_EQ(open_descriptors(), descriptors) << "the file let go was not closed";
}

// Threads sharing a handle use it one at a time; one kept out for too long
// gives up as on a lock held elsewhere.
TEST_F(StandInTest, ThreadKeptOutOfASharedHandleGivesUpInTime)
{
    write_bytes(db, database(8));
    const int descriptors = open_descriptors();
    ComDbHandle handle = open_db();
    faulty_disk.before_write = [] { ::sleep(7); };  // the first claim keeps the handle that long
    std::thread slow([&] {
        std::uint32_t n = 0;
        EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
    });
    ::usleep(200000);
    std::uint32_t n = kUntouched;
    const auto start = std::chrono::steady_clock::now();
    const Result result = result_of([&] { return ComDBClaimNextFreePort(handle, &n); });
    expect_a_five_second_wait(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(result.status, kNotConnected);
    EXPECT_EQ(result.error, EWOULDBLOCK);
    EXPECT_EQ(n, kUntouched);
    slow.join();
    EXPECT_EQ(ComDBClose(handle), 0);
    EXPECT_EQ(open_descriptors(), descriptors) << "the use that gave up was never given back";
}

// A handle closed while another thread's operation on it waits for the lock:
// the operation still finishes, and the last of the two to be done closes
// the file.
TEST_F(StandInTest, CloseWhileAnOperationWaitsLeavesTheRestToTheOperation)
{
    write_bytes(db, database(8));
    const int descriptors = open_descriptors();
    ComDbHandle handle = open_db();
    auto lock = std::make_unique<LockHeld>(db);
    std::int32_t claimed = -1;
    std::uint32_t n = 0;
    std::thread waiting([&] { claimed = ComDBClaimNextFreePort(handle, &n); });
    ::usleep(200000);
    EXPECT_EQ(ComDBClose(handle), 0);
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t m = kUntouched;
    EXPECT_EQ(ComDBClose(handle), kInvalidParameter) << "closed twice";
    EXPECT_EQ(ComDBClaimNextFreePort(handle, &m), kInvalidParameter) << "used once closed";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "not refused at once";
    EXPECT_EQ(open_descriptors(), descriptors + 2) << "the file was closed under the waiting operation";
    lock.reset();
    waiting.join();
    EXPECT_EQ(claimed, 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(read_bytes(db), database(8, {1}));
    EXPECT_EQ(open_descriptors(), descriptors) << "nobody closed the file";
    EXPECT_EQ(ComDBClose(handle), kInvalidParameter) << "the handle is closed";
}

// The threads of this process, the library's included.
std::vector<pid_t> threads_of_this_process()
{
    std::vector<pid_t> threads;
    for (const std::string &name : names_in("/proc/self/task")) {
        threads.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return threads;
}

// Whether a thread of this process blocks every signal that a program may
// handle, from SIGHUP to SIGSYS but for SIGKILL and SIGSTOP, which none can.
bool blocks_every_signal(pid_t thread)
{
    const std::string blocked = status_field("/proc/self/task/" + std::to_string(thread) + "/status", "SigBlk");
    const unsigned long long unblockable = 1ull << (SIGKILL - 1) | 1ull << (SIGSTOP - 1);
    return !blocked.empty() && ((std::stoull(blocked, nullptr, 16) | unblockable) & 0x7fffffffull) == 0x7fffffffull;
}

// The memory this process has mapped, its heap and the stacks of its threads
// included, in bytes.
long memory_in_use()
{
    return std::stol(status_field("/proc/self/status", "VmSize")) * 1024;  // given in kB
}

// An operation that waits for the lock leaves the calling program's threads
// and signals as they were: the calling thread's signal mask is its own, any
// thread of the library's blocks every signal, so that none of the
// program's is ever handled there, and waits leave no thread and no memory
// behind.
TEST_F(StandInTest, WaitsLeaveTheProgramsSignalsAndThreadsAlone)
{
#ifdef COMENUM_SANITIZE_THREAD
    GTEST_SKIP() << "the race detector has a thread, signals and memory of its own";
#endif
    write_bytes(db, database(8));
    ComDbHandle handle = open_db();
    sigset_t mask;
    sigset_t old_mask;
    ::sigemptyset(&mask);
    ::sigaddset(&mask, SIGUSR1);
    ::pthread_sigmask(SIG_SETMASK, &mask, &old_mask);
    const pid_t caller = static_cast<pid_t>(::gettid());
    // As after the first wait, which may set things up for good.
    std::size_t threads = 0;
    long memory = 0;

    for (int wait = 0; wait <= 20; wait++) {
        auto lock = std::make_unique<LockHeld>(db);
        std::thread letting_go([&] {
            ::usleep(50000);
            for (const pid_t thread : threads_of_this_process()) {
                if (wait == 0 && thread != caller && thread != static_cast<pid_t>(::gettid())) {
                    EXPECT_TRUE(blocks_every_signal(thread)) << "a thread of the library's takes signals";
                }
            }
            lock.reset();
        });
        std::uint32_t n = 0;
        EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
        EXPECT_EQ(ComDBReleasePort(handle, n), 0);
        letting_go.join();
        if (wait == 0) {
            threads = threads_of_this_process().size();
            memory = memory_in_use();
        }
    }

    sigset_t now;
    ::pthread_sigmask(SIG_SETMASK, &old_mask, &now);
    EXPECT_EQ(::sigismember(&now, SIGUSR1), 1);
    EXPECT_EQ(::sigismember(&now, SIGUSR2), 0);
    EXPECT_EQ(threads_of_this_process().size(), threads);
    EXPECT_LT(memory_in_use() - memory, 1 << 20) << "a thread's stack, or the heap, grew with every wait";
    EXPECT_EQ(ComDBClose(handle), 0);
}

// The calling program's threads and processes: whatever it does to them,
// every operation ends as it would have, and leaves nothing held.

// A thread of the program cancelled during an operation, with either type of
// cancellation, or with a cancel already pending when the call starts: the
// operation ends as it would have, and the cancel takes effect once the
// thread allows it again after the call (at once, for the asynchronous type,
// before the call returns). Then the lock is free for another process,
// another thread uses the same handle, and closes let every descriptor go. A
// thread that had turned cancellation off still has it off after the call.
enum class Call { kOpen, kUsage, kClaim, kRelease, kClose };

enum class During {
    kWait,     // the lock is held elsewhere until after the cancel; a close takes its time
    kWrite,    // the update's flush takes its time
    kPending,  // the cancel comes before the call, and waits for a cancellation point
};

struct Cancel {
    const char *name;
    Call call;
    int type;  // PTHREAD_CANCEL_DEFERRED or PTHREAD_CANCEL_ASYNCHRONOUS
    During during;
    bool turned_off = false;  // the thread turns cancellation off around the call

    friend void PrintTo(const Cancel &row, std::ostream *os) { *os << row.name; }
};

constexpr int kDeferred = PTHREAD_CANCEL_DEFERRED;
constexpr int kAsynchronous = PTHREAD_CANCEL_ASYNCHRONOUS;

const Cancel kCancels[] = {
    {"WhileAnOpenWaits", Call::kOpen, kDeferred, During::kWait},
    {"WhileAUsageQueryWaits", Call::kUsage, kDeferred, During::kWait},
    {"WhileAClaimWaits", Call::kClaim, kDeferred, During::kWait},
    {"WhileAReleaseWaits", Call::kRelease, kDeferred, During::kWait},
    {"WhileACloseTakesItsTime", Call::kClose, kDeferred, During::kWait},
    {"WhileAClaimHoldsTheLock", Call::kClaim, kDeferred, During::kWrite},
    {"WhileAReleaseHoldsTheLock", Call::kRelease, kDeferred, During::kWrite},
    {"AsynchronousWhileAnOpenWaits", Call::kOpen, kAsynchronous, During::kWait},
    {"AsynchronousWhileAUsageQueryWaits", Call::kUsage, kAsynchronous, During::kWait},
    {"AsynchronousWhileAClaimWaits", Call::kClaim, kAsynchronous, During::kWait},
    {"AsynchronousWhileAReleaseWaits", Call::kRelease, kAsynchronous, During::kWait},
    {"AsynchronousWhileACloseTakesItsTime", Call::kClose, kAsynchronous, During::kWait},
    {"AsynchronousWhileAClaimHoldsTheLock", Call::kClaim, kAsynchronous, During::kWrite},
    {"PendingWhenAnOpenStarts", Call::kOpen, kDeferred, During::kPending},
    {"PendingWhenAUsageQueryStarts", Call::kUsage, kDeferred, During::kPending},
    {"PendingWhenAClaimStarts", Call::kClaim, kDeferred, During::kPending},
    {"PendingWhenAReleaseStarts", Call::kRelease, kDeferred, During::kPending},
    {"PendingWhenACloseStarts", Call::kClose, kDeferred, During::kPending},
    {"WhileAClaimWaitsWithCancellationTurnedOff", Call::kClaim, kDeferred, During::kWait, true},
};

class CancelTest : public StandInTest, public ::testing::WithParamInterface<Cancel> {};

struct CancelledCall {
    const Cancel *row;
    ComDbHandle handle;  // the shared handle, one of its own for a close, or the one the open gives
    std::atomic<bool> cancelled{false};
    std::int32_t status = -1;        // never set where the cancel acts before the call returns
    std::uint32_t n = kUntouched;    // the ports reported, or the number claimed
    bool still_off = false;          // cancellation was still off after the call
    bool lived_on = false;           // the thread went on while it was off
};

// Torn down by the cancel, and so built without AddressSanitizer's stack
// marks, as the library's own waiter is.
__attribute__((no_sanitize("address"))) void *make_the_call(void *argument)
{
    auto *call = static_cast<CancelledCall *>(argument);
    int old = 0;
    ::pthread_setcanceltype(call->row->type, &old);
    if (call->row->turned_off) {
        ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    }
    while (call->row->during == During::kPending && !call->cancelled) {
        // no cancellation point: the cancel waits for the call's
    }
    switch (call->row->call) {
    case Call::kOpen:
        call->status = ComDBOpen(&call->handle);
        break;
    case Call::kUsage:
        call->status = ComDBGetCurrentPortUsage(call->handle, nullptr, 0, CDB_REPORT_BYTES, &call->n);
        break;
    case Call::kClaim:
        call->status = ComDBClaimNextFreePort(call->handle, &call->n);
        break;
    case Call::kRelease:
        call->status = ComDBReleasePort(call->handle, 3);
        break;
    case Call::kClose:
        call->status = ComDBClose(call->handle);
        break;
    }
    if (call->row->turned_off) {
        ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        call->still_off = old == PTHREAD_CANCEL_DISABLE;
        ::pthread_testcancel();
        call->lived_on = true;
        ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    }
    ::pthread_testcancel();
    return nullptr;
}

TEST_P(CancelTest, OperationEndsAsItWouldHaveAndLeavesNothingHeld)
{
    const Cancel &c = GetParam();
    write_bytes(db, database(8, {3}));
    const int descriptors = open_descriptors();
    ComDbHandle shared = open_db();
    CancelledCall call{&c, c.call == Call::kOpen ? nullptr : c.call == Call::kClose ? open_db() : shared};
    auto holder = c.during == During::kWait && c.call != Call::kClose ? std::make_unique<LockHeld>(db) : nullptr;
    if (c.during == During::kWait && c.call == Call::kClose) {
        faulty_disk.before_close = [&](const std::string &path) {
            if (path == db) {
                ::usleep(600000);  // a cancellation point, unless held off
            }
        };
    }
    if (c.during == During::kWrite) {
        faulty_disk.before_flush = [] { ::usleep(600000); };
    }
    pthread_t thread{};
    ASSERT_EQ(::pthread_create(&thread, nullptr, make_the_call, &call), 0);
    if (c.during != During::kPending) {
        ::usleep(200000);
    }
    ASSERT_EQ(::pthread_cancel(thread), 0);
    call.cancelled = true;
    ::usleep(200000);
    holder.reset();
    void *ended = nullptr;
    ASSERT_EQ(::pthread_join(thread, &ended), 0);
    faulty_disk.before_close = nullptr;
    EXPECT_EQ(ended, PTHREAD_CANCELED);
    if (c.type == kDeferred) {
        EXPECT_EQ(call.status, 0) << "the operation was left half-way";
    }
    if (c.turned_off) {
        EXPECT_TRUE(call.still_off) << "the call turned cancellation back on";
        EXPECT_TRUE(call.lived_on) << "the cancel acted while cancellation was off";
    }
    switch (c.call) {  // what the call did, whether or not it returned
    case Call::kOpen:
        EXPECT_NE(call.handle, nullptr);
        EXPECT_NE(call.handle, COMDB_INVALID_HANDLE);
        EXPECT_EQ(ComDBClose(call.handle), 0);
        break;
    case Call::kUsage:
        EXPECT_EQ(call.n, 8u);
        break;
    case Call::kClaim:
        EXPECT_EQ(call.n, 1u);
        EXPECT_EQ(read_bytes(db), database(8, {1, 3}));
        break;
    case Call::kRelease:
        EXPECT_EQ(read_bytes(db), database(8));
        break;
    case Call::kClose:
        EXPECT_EQ(ComDBClose(call.handle), kInvalidParameter) << "the handle is still open";
        break;
    }

    EXPECT_TRUE(in_child<bool>([&] { return lock_is_free(db); })) << "the lock is still held";
    std::int32_t claimed = -1;
    std::thread another([&] {
        std::uint32_t n = 0;
        claimed = ComDBClaimNextFreePort(shared, &n);
    });
    another.join();
    EXPECT_EQ(claimed, 0) << "the handle is still taken";
    EXPECT_EQ(ComDBClose(shared), 0);
    EXPECT_EQ(open_descriptors(), descriptors) << "a descriptor was kept";
}

INSTANTIATE_TEST_SUITE_P(Cancels, CancelTest, ::testing::ValuesIn(kCancels),
                         [](const auto &test) { return std::string(test.param.name); });

// A thread that allows asynchronous cancellation, cancelled at any moment of
// its operations, over and over: the cancel's signal may land just as an
// operation begins to hold it off, and the operation still ends as it would
// have, leaving no lock, handle or descriptor taken.
__attribute__((no_sanitize("address"))) void *query_until_cancelled(void *handle)
{
    ::pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    for (;;) {
        std::uint32_t ports = 0;
        ComDBGetCurrentPortUsage(static_cast<ComDbHandle>(handle), nullptr, 0, CDB_REPORT_BYTES, &ports);
    }
    return nullptr;
}

TEST_F(StandInTest, AsynchronousCancelAtAnyMomentLeavesNothingHeld)
{
#ifdef COMENUM_SANITIZE
    GTEST_SKIP() << "a thread torn down anywhere in the library leaves the sanitizers' marks on its stack";
#endif
    write_bytes(db, database(8));
    ComDbHandle handle = open_db();
    const int descriptors = open_descriptors();
    std::uint32_t ports = 0;
    ASSERT_EQ(ComDBGetCurrentPortUsage(handle, nullptr, 0, CDB_REPORT_BYTES, &ports), 0);  // bound before any cancel
    std::uint64_t spread = 0x9e3779b97f4a7c15u;
    for (int trial = 0; trial < 10000; trial++) {
        pthread_t thread{};
        ASSERT_EQ(::pthread_create(&thread, nullptr, query_until_cancelled, handle), 0);
        spread = spread * 6364136223846793005u + 1442695040888963407u;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spread >> 58);
        while (std::chrono::steady_clock::now() < until) {
        }
        ::pthread_cancel(thread);
        ::pthread_join(thread, nullptr);
        ASSERT_TRUE(lock_is_free(db)) << "trial " << trial << ": the file's lock is held for good";
        ASSERT_EQ(ComDBGetCurrentPortUsage(handle, nullptr, 0, CDB_REPORT_BYTES, &ports), 0)
            << "trial " << trial << ": the handle is held for good";
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(ComDBClose(handle), 0);
}

// A child forked while another thread of its parent opens a database, here
// while the open waits for the lock, keeps no descriptor of it: so once the
// parent is killed holding the lock, another process gets it at once.
TEST_F(StandInTest, ChildForkedWhileAnOpenWaitsKeepsNothingOfIt)
{
    write_bytes(db, database(8));
    const pid_t holder = lock_held_elsewhere_for(db, 1000);
    struct Report {
        pid_t child;
        int kept;  // descriptors on the database
    };
    int reports[2];
    ASSERT_EQ(::pipe(reports), 0);
    const pid_t parent = ::fork();
    if (parent == 0) {
        faulty_disk.before_write = [] {  // once the open is through, the lock is held for good
            for (;;) {
                ::pause();
            }
        };
        std::thread opener([] {
            ComDbHandle handle = nullptr;
            std::uint32_t n = 0;
            if (ComDBOpen(&handle) == 0) {
                ComDBClaimNextFreePort(handle, &n);
            }
        });
        ::usleep(300000);  // the open is waiting
        if (::fork() == 0) {
            const Report report{::getpid(), descriptors_on(db)};
            (void)!::write(reports[1], &report, sizeof report);
            for (;;) {
                ::pause();
            }
        }
        opener.join();
        ::_exit(0);
    }
    ::close(reports[1]);
    Report report{-1, -1};
    const bool reported = ::read(reports[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::close(reports[0]);
    if (!reported) {
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
        FAIL() << "the child did not report";
    }
    EXPECT_EQ(report.kept, 0) << "the child has its parent's database open";

    ::waitpid(holder, nullptr, 0);
    for (int tries = 0; tries < 500 && lock_is_free(db); tries++) {
        ::usleep(10000);  // until the parent has the lock
    }
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    EXPECT_TRUE(lock_is_free(db)) << "the child holds its parent's lock";
    ::kill(report.child, SIGKILL);
}

// A child forked from a parent with several databases open keeps none of
// their files, and the parent's handles go on as they were.
TEST_F(StandInTest, ForkedChildKeepsNoneOfItsParentsDatabases)
{
    const std::string other = dir.file("other.db");
    write_bytes(db, database(8));
    write_bytes(other, database(8));
    const ComDbHandle first = open_db();
    const ComDbHandle second = open_db();
    ::setenv("COMDB_FILE", other.c_str(), 1);
    const ComDbHandle third = open_db();
    EXPECT_EQ(in_child<int>([&] { return descriptors_on(db) + descriptors_on(other); }), 0);
    EXPECT_EQ(descriptors_on(db), 2);
    EXPECT_EQ(descriptors_on(other), 1);
    for (const ComDbHandle handle : {first, second, third}) {
        std::uint32_t n = 0;
        EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
        EXPECT_EQ(ComDBClose(handle), 0);
    }
}

// A child forked from another thread at the very moment the library's open()
// or close() of a database file returns keeps no descriptor of it, and
// loses none of its own: the fork waits until the file is on the list, or
// off it, and so the child neither keeps the file nor closes, in its place,
// a file of the program's that took its number.
TEST_F(StandInTest, ChildForkedJustAsADatabaseFileIsOpenedOrClosedKeepsNothingOfIt)
{
    write_bytes(db, database(8));
    const std::string own = dir.file("own");
    write_bytes(own, {1});
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "close" : "open");
        struct Report {
            int kept;       // descriptors on the database
            bool own_open;  // the program's own file
        };
        Report report{-1, false};
        int own_fd = -1;
        std::thread forker;
        ComDbHandle handle = closing ? open_db() : nullptr;
        (closing ? faulty_disk.after_close : faulty_disk.after_open) = [&](const std::string &path) {
            if (path != db || forker.joinable()) {
                return;
            }
            own_fd = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);  // after a close, the number just let go
            forker = std::thread([&] {
                report = in_child<Report>([&] { return Report{descriptors_on(db), ::fcntl(own_fd, F_GETFD) != -1}; });
            });
            ::usleep(100000);  // the fork is under way
        };
        EXPECT_EQ(closing ? ComDBClose(handle) : ComDBOpen(&handle), 0);
        forker.join();
        faulty_disk.after_open = nullptr;
        faulty_disk.after_close = nullptr;
        EXPECT_EQ(report.kept, 0) << "the child has its parent's database open";
        EXPECT_TRUE(report.own_open) << "the child lost a file of its own";
        ::close(own_fd);
        if (!closing) {
            EXPECT_EQ(ComDBClose(handle), 0);
        }
    }
}

// Where no thread can be made to wait on, an operation waits all the same:
// a claim and an open on a database held for a second elsewhere get it.
TEST_F(StandInTest, WaitWithNoThreadToBeHadStillWaitsForTheLock)
{
    write_bytes(db, database(8));
    ComDbHandle handle = open_db();
    for (const bool opens : {false, true}) {
        const pid_t holder = lock_held_elsewhere_for(db, 1000);
        ComDbHandle opened = nullptr;
        std::uint32_t n = 0;
        bool shared = true;  // another open file got a read lock while the claim wrote
        if (!opens) {
            faulty_disk.before_write = [&] { shared = lock_is_free(db, false); };
        }
        const auto start = std::chrono::steady_clock::now();
        timespec cpu_before{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before);
        faulty_disk.threads = Fault::kFail;
        const Result result = result_of([&] { return opens ? ComDBOpen(&opened) : ComDBClaimNextFreePort(handle, &n); });
        faulty_disk.threads = Fault::kNone;
        timespec cpu_after{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after);
        const auto waited = std::chrono::steady_clock::now() - start;
        const auto cpu = std::chrono::seconds(cpu_after.tv_sec - cpu_before.tv_sec) +
                         std::chrono::nanoseconds(cpu_after.tv_nsec - cpu_before.tv_nsec);
        EXPECT_EQ(result.status, 0) << (opens ? "open: " : "claim: ") << std::strerror(result.error);
        EXPECT_GE(waited, std::chrono::milliseconds(700)) << "it did not wait";
        EXPECT_LT(cpu, std::chrono::milliseconds(100)) << "it spun while it waited";
        EXPECT_FALSE(!opens && shared) << "the claim wrote without the file to itself";
        ::waitpid(holder, nullptr, 0);
        if (opens && result.status == 0) {
            EXPECT_EQ(ComDBClose(opened), 0);
        }
    }
    EXPECT_EQ(ComDBClose(handle), 0);
}

// Calls refused with 87, whatever the state of the database.

// Runs `call` in a child process, as the handles of a fork would be used.
std::int32_t in_a_fork(const std::function<std::int32_t()> &call, Child how = Child::kForked)
{
    const Result result = in_child<Result>([&] { return result_of(call); }, how);
    errno = result.error;
    return result.status;
}

struct BadCall {
    const char *name;
    // Given an open handle on 8 ports, a handle that has been closed, and
    // where to write results.
    std::function<std::int32_t(ComDbHandle open, ComDbHandle closed, Outputs &out)> call;

    friend void PrintTo(const BadCall &row, std::ostream *os) { *os << row.name; }
};

int made_up;
const ComDbHandle kMadeUp = reinterpret_cast<ComDbHandle>(&made_up);

const BadCall kBadCalls[] = {
    {"CloseNull", [](ComDbHandle, ComDbHandle, Outputs &) { return ComDBClose(nullptr); }},
    {"CloseMadeUp", [](ComDbHandle, ComDbHandle, Outputs &) { return ComDBClose(kMadeUp); }},
    {"CloseTwice", [](ComDbHandle, ComDbHandle closed, Outputs &) { return ComDBClose(closed); }},
    {"CloseTheInvalidHandle", [](ComDbHandle, ComDbHandle, Outputs &) { return ComDBClose(COMDB_INVALID_HANDLE); }},
    {"CloseInAFork",
     [](ComDbHandle open, ComDbHandle, Outputs &) { return in_a_fork([=] { return ComDBClose(open); }); }},
    {"UsageOnAClosedHandle",
     [](ComDbHandle, ComDbHandle closed, Outputs &out) {
         return ComDBGetCurrentPortUsage(closed, out.buffer, 4, CDB_REPORT_BYTES, &out.n);
     }},
    {"UsageOfAnUnknownType",
     [](ComDbHandle open, ComDbHandle, Outputs &out) {
         return ComDBGetCurrentPortUsage(open, out.buffer, 4, 2, &out.n);
     }},
    {"UsageWithNeitherBufferNorCount",
     [](ComDbHandle open, ComDbHandle, Outputs &) { return ComDBGetCurrentPortUsage(open, nullptr, 0, 1, nullptr); }},
    {"UsageInAFork",
     [](ComDbHandle open, ComDbHandle, Outputs &out) {
         return in_a_fork([open, &out] { return ComDBGetCurrentPortUsage(open, nullptr, 0, 0, &out.n); });
     }},
    {"ClaimOnAMadeUpHandle",
     [](ComDbHandle, ComDbHandle, Outputs &out) { return ComDBClaimNextFreePort(kMadeUp, &out.n); }},
    {"ClaimWithoutANumber",
     [](ComDbHandle open, ComDbHandle, Outputs &) { return ComDBClaimNextFreePort(open, nullptr); }},
    {"ClaimInAFork",
     [](ComDbHandle open, ComDbHandle, Outputs &out) {
         return in_a_fork([open, &out] { return ComDBClaimNextFreePort(open, &out.n); });
     }},
    {"ClaimInAChildMadeWithoutForkHandlers",
     [](ComDbHandle open, ComDbHandle, Outputs &out) {
         return in_a_fork([open, &out] { return ComDBClaimNextFreePort(open, &out.n); }, Child::kRawFork);
     }},
    {"ReleaseOnAClosedHandle", [](ComDbHandle, ComDbHandle closed, Outputs &) { return ComDBReleasePort(closed, 2); }},
    {"ReleaseNumberZero", [](ComDbHandle open, ComDbHandle, Outputs &) { return ComDBReleasePort(open, 0); }},
    {"ReleaseBeyondTheDatabase", [](ComDbHandle open, ComDbHandle, Outputs &) { return ComDBReleasePort(open, 9); }},
    {"ReleaseInAFork",
     [](ComDbHandle open, ComDbHandle, Outputs &) { return in_a_fork([=] { return ComDBReleasePort(open, 2); }); }},
};

class BadCallTest : public StandInTest, public ::testing::WithParamInterface<BadCall> {};

TEST_P(BadCallTest, IsRefusedAsAnInvalidParameterAndChangesNothing)
{
    write_bytes(db, database(8, {2}));
    ComDbHandle closed = open_db();
    ASSERT_EQ(ComDBClose(closed), 0);
    ComDbHandle open = open_db();

    const Result result = result_of([&] { return GetParam().call(open, closed, out); });
    EXPECT_EQ(result.status, kInvalidParameter);
    EXPECT_EQ(result.error, EINVAL);
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(ComDBReleasePort(open, 2), 0) << "the handle still works in the process that opened it";
    EXPECT_EQ(ComDBClose(open), 0);
    EXPECT_EQ(read_bytes(db), database(8));
}

INSTANTIATE_TEST_SUITE_P(Calls, BadCallTest, ::testing::ValuesIn(kBadCalls),
                         [](const auto &test) { return std::string(test.param.name); });

// Operations on an open handle whose database cannot be reached: 2250, the
// outputs and the file untouched, and the reason in errno.

struct Unreachable {
    const char *name;
    std::function<void(const std::string &db)> arrange;  // after the open; holds nothing
    int error;
    bool locked;  // the lock is held by another for the whole call
    bool faulty_disk = false;  // arranged in the fault table, which is set before any call is under way

    friend void PrintTo(const Unreachable &row, std::ostream *os) { *os << row.name; }
};

const Unreachable kUnreachable[] = {
    {"LockedElsewhere", [](const std::string &) {}, EWOULDBLOCK, true},
    {"DamagedAfterTheOpen", [](const std::string &db) { write_bytes(db, edited(database(8, {1}), 16 + 4, 7)); },
     EBADMSG, false},
    {"TruncatedAfterTheOpen", [](const std::string &db) { (void)!::truncate(db.c_str(), 12); }, EBADMSG, false},
    {"ReplacedAfterTheOpen",
     [](const std::string &db) {
         write_bytes(db + ".other", database(4));
         ::rename((db + ".other").c_str(), db.c_str());
     },
     ESTALE, false},
    {"RemovedAfterTheOpen", [](const std::string &db) { ::unlink(db.c_str()); }, ESTALE, false},
    {"MadeALoopOfSymbolicLinksAfterTheOpen",
     [](const std::string &db) {
         ::rename(db.c_str(), (db + ".old").c_str());
         ::symlink((db + ".loop").c_str(), db.c_str());
         ::symlink(db.c_str(), (db + ".loop").c_str());
     },
     ELOOP, false},
    {"ReadFails", [](const std::string &) { faulty_disk.pread = Fault::kFail; }, EIO, false, true},
    {"MovedAwayAndANewOneInItsPlace",
     [](const std::string &db) {
         ::rename(db.c_str(), (db + ".old").c_str());
         write_bytes(db, database(8, {1}));
     },
     ESTALE, false},
    {"HardLinkedThenReplaced",
     [](const std::string &db) {
         ::link(db.c_str(), (db + ".link").c_str());
         write_bytes(db + ".other", database(8, {1}));
         ::rename((db + ".other").c_str(), db.c_str());
     },
     ESTALE, false},
};

struct Operation {
    const char *name;
    std::function<std::int32_t(ComDbHandle, Outputs &out)> call;

    friend void PrintTo(const Operation &row, std::ostream *os) { *os << row.name; }
};

const Operation kOperations[] = {
    {"SizeQuery", [](ComDbHandle h, Outputs &out) { return ComDBGetCurrentPortUsage(h, nullptr, 0, CDB_REPORT_BITS, &out.n); }},
    {"UsageQuery",
     [](ComDbHandle h, Outputs &out) { return ComDBGetCurrentPortUsage(h, out.buffer, 4, CDB_REPORT_BITS, &out.n); }},
    {"Claim", [](ComDbHandle h, Outputs &out) { return ComDBClaimNextFreePort(h, &out.n); }},
    {"Release", [](ComDbHandle h, Outputs &) { return ComDBReleasePort(h, 1); }},
};

// Every operation, a report included, has the whole file to itself: it
// waits for a program elsewhere that locks any part of it to finish, be it a
// reader of the header or a writer of one usage byte.
TEST_F(StandInTest, EveryOperationWaitsForAnyPartOfTheFileLockedElsewhere)
{
    struct Part {
        const char *name;
        bool exclusive;
        off_t start;
        off_t length;
    };
    write_bytes(db, database(8, {1}));
    ComDbHandle handle = open_db();
    for (const Part &part : {Part{"the header read", false, 0, 16}, Part{"a usage byte written", true, 16 + 5, 1}}) {
        for (const Operation &operation : kOperations) {
            auto lock = std::make_unique<LockHeld>(db, part.exclusive, part.start, part.length);
            ASSERT_TRUE(lock->locked());
            std::thread done([&] {
                ::usleep(200000);
                lock.reset();
            });
            const auto start = std::chrono::steady_clock::now();
            Outputs outputs;
            EXPECT_EQ(operation.call(handle, outputs), 0) << operation.name;
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150))
                << operation.name << " did not wait for " << part.name;
            done.join();
        }
    }
    EXPECT_EQ(ComDBClose(handle), 0);
}

// A wait for the lock held elsewhere that ends otherwise than with the lock:
// the call gives up with 2250 and the reason, writes nothing and holds
// nothing, so another process gets the lock at once once the holder is gone.
struct WaitEnd {
    const char *name;
    std::function<void(std::unique_ptr<LockHeld> &holder)> arrange;
    int error;

    friend void PrintTo(const WaitEnd &row, std::ostream *os) { *os << row.name; }
};

const WaitEnd kWaitEnds[] = {
    {"FailsForAnotherReason", [](std::unique_ptr<LockHeld> &) { faulty_disk.lock_waits = Fault::kFail; }, ENOLCK},
    {"GrantedJustAsItGivesUp",
     [](std::unique_ptr<LockHeld> &holder) {
         faulty_disk.in_place_of_a_wait = [&holder] {
             ::usleep(5300000);  // past the deadline, while the caller calls the wait off
             holder.reset();
         };
     },
     EWOULDBLOCK},
};

class WaitEndTest : public StandInTest, public ::testing::WithParamInterface<WaitEnd> {};

TEST_P(WaitEndTest, IsNotConnectedAndLeavesTheLockFree)
{
    write_bytes(db, database(8));
    ComDbHandle handle = open_db();
    auto holder = std::make_unique<LockHeld>(db);
    GetParam().arrange(holder);
    const Result result = result_of([&] { return ComDBClaimNextFreePort(handle, &out.n); });
    faulty_disk = FaultyDisk{};
    holder.reset();
    EXPECT_EQ(result.status, kNotConnected);
    EXPECT_EQ(result.error, GetParam().error) << std::strerror(result.error);
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(read_bytes(db), database(8));
    EXPECT_TRUE(in_child<bool>([&] { return lock_is_free(db); })) << "the lock is still held";
    EXPECT_EQ(ComDBClaimNextFreePort(handle, &out.n), 0);
    EXPECT_EQ(ComDBClose(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, WaitEndTest, ::testing::ValuesIn(kWaitEnds),
                         [](const auto &test) { return std::string(test.param.name); });

class UnreachableTest : public StandInTest,
                        public ::testing::WithParamInterface<std::tuple<Unreachable, Operation>> {};

TEST_P(UnreachableTest, IsNotConnectedAndChangesNothing)
{
    const Unreachable &condition = std::get<0>(GetParam());
    const Operation &operation = std::get<1>(GetParam());
    write_bytes(db, database(8, {1}));
    ComDbHandle handle = open_db();
    condition.arrange(db);
    const std::vector<std::uint8_t> before = read_bytes(db);

    Result result{};
    if (condition.locked) {
        const LockHeld lock(db);
        const auto start = std::chrono::steady_clock::now();
        result = result_of([&] { return operation.call(handle, out); });
        expect_a_five_second_wait(std::chrono::steady_clock::now() - start);
    } else {
        result = result_of([&] { return operation.call(handle, out); });
    }
    EXPECT_EQ(result.status, kNotConnected);
    EXPECT_EQ(result.error, condition.error) << std::strerror(result.error);
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(read_bytes(db), before);
    EXPECT_EQ(ComDBClose(handle), 0);
}

std::string condition_and_operation(const ::testing::TestParamInfo<std::tuple<Unreachable, Operation>> &test)
{
    return std::string(std::get<0>(test.param).name) + "_" + std::get<1>(test.param).name;
}

INSTANTIATE_TEST_SUITE_P(Conditions, UnreachableTest,
                         ::testing::Combine(::testing::ValuesIn(kUnreachable), ::testing::ValuesIn(kOperations)),
                         condition_and_operation);

// The same, found by an operation that had to wait for the lock first: what
// the wait leads to comes back to the caller as well.
class UnreachableAfterAWaitTest : public UnreachableTest {};

TEST_P(UnreachableAfterAWaitTest, IsNotConnectedAndChangesNothing)
{
    const Unreachable &condition = std::get<0>(GetParam());
    const Operation &operation = std::get<1>(GetParam());
    write_bytes(db, database(8, {1}));
    ComDbHandle handle = open_db();
    auto lock = std::make_unique<LockHeld>(db);
    Result result{};
    std::thread waiting([&] { result = result_of([&] { return operation.call(handle, out); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    condition.arrange(db);
    const std::vector<std::uint8_t> before = read_bytes(db);
    lock.reset();
    waiting.join();
    EXPECT_EQ(result.status, kNotConnected);
    EXPECT_EQ(result.error, condition.error) << std::strerror(result.error);
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(read_bytes(db), before);
    EXPECT_EQ(ComDBClose(handle), 0);
}

// The conditions that let the lock go at some point.
std::vector<Unreachable> found_after_a_wait()
{
    std::vector<Unreachable> rows;
    std::copy_if(std::begin(kUnreachable), std::end(kUnreachable), std::back_inserter(rows),
                 [](const Unreachable &row) { return !row.locked && !row.faulty_disk; });
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Conditions, UnreachableAfterAWaitTest,
                         ::testing::Combine(::testing::ValuesIn(found_after_a_wait()), ::testing::ValuesIn(kOperations)),
                         condition_and_operation);

// COMDB_FILE may name a symbolic link to the database: every operation
// works on the file it leads to, and the link stays.
TEST_F(StandInTest, DatabaseReachedThroughASymbolicLinkServesEveryOperation)
{
    write_bytes(db, database(8, {1}));
    const std::string link = dir.file("link.db");
    ASSERT_EQ(::symlink(db.c_str(), link.c_str()), 0);
    ::setenv("COMDB_FILE", link.c_str(), 1);
    ComDbHandle handle = open_db();
    for (const Operation &operation : kOperations) {
        Outputs outputs;
        EXPECT_EQ(operation.call(handle, outputs), 0) << operation.name;
    }
    EXPECT_EQ(ComDBClose(handle), 0);
    EXPECT_EQ(read_bytes(db), database(8, {2})) << "the claim of 2 and the release of 1";
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A folder on the way to the database that is replaced by a file leaves the
// path naming no database: the handle's file was replaced.
TEST_F(StandInTest, FolderOnThePathReplacedByAFileIsAReplacedDatabase)
{
    const std::string folder = dir.file("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ::setenv("COMDB_FILE", (folder + "/ports.db").c_str(), 1);
    ComDbHandle handle = open_db();
    ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
    write_bytes(folder, database(8));
    for (const Operation &operation : kOperations) {
        Outputs outputs;
        const Result result = result_of([&] { return operation.call(handle, outputs); });
        EXPECT_EQ(result.status, kNotConnected) << operation.name;
        EXPECT_EQ(result.error, ESTALE) << operation.name << ": " << std::strerror(result.error);
        EXPECT_TRUE(outputs.untouched()) << operation.name;
    }
    EXPECT_EQ(ComDBClose(handle), 0);
}

// Makes this process, when it is alone, the only one to see its mounts: in a
// mount namespace of its own, and a user namespace too when it is not root.
bool mounts_of_its_own()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) {
        return false;
    }
    if (uid != 0) {
        write_bytes("/proc/self/setgroups", {'d', 'e', 'n', 'y'});
        const std::string uid_map = "0 " + std::to_string(uid) + " 1";
        const std::string gid_map = "0 " + std::to_string(gid) + " 1";
        write_bytes("/proc/self/uid_map", std::vector<std::uint8_t>(uid_map.begin(), uid_map.end()));
        write_bytes("/proc/self/gid_map", std::vector<std::uint8_t>(gid_map.begin(), gid_map.end()));
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A file put at the path from another file system is another file, even
// with the same inode number as the handle's: here two fresh memory file
// systems, mounted one over the other on the database's folder, whose first
// files get the same number.
TEST_F(StandInTest, FileOfTheSameNumberFromAnotherFileSystemIsAReplacedDatabase)
{
    const std::string folder = dir.file("mounted");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/ports.db";
    struct Outcome {
        bool mounted;
        bool same_number;
        Result result;
    };
    const Outcome outcome = in_child<Outcome>([&] {
        Outcome o{false, false, {-1, 0}};
        struct stat first {};
        struct stat second {};
        ComDbHandle handle = nullptr;
        ::setenv("COMDB_FILE", path.c_str(), 1);
        if (!mounts_of_its_own() || ::mount("comdb-first", folder.c_str(), "tmpfs", 0, "mode=0700") != 0) {
            return o;
        }
        write_bytes(path, database(8));
        if (::stat(path.c_str(), &first) != 0 || ComDBOpen(&handle) != 0 ||
            ::mount("comdb-second", folder.c_str(), "tmpfs", 0, "mode=0700") != 0) {
            return o;
        }
        o.mounted = true;
        write_bytes(path, database(8));
        o.same_number = ::stat(path.c_str(), &second) == 0 && second.st_ino == first.st_ino &&
                        second.st_dev != first.st_dev;
        std::uint32_t n = kUntouched;
        o.result = result_of([&] { return ComDBClaimNextFreePort(handle, &n); });
        return o;
    });
    if (!outcome.mounted) {
        GTEST_SKIP() << "no memory file system can be mounted here";
    }
    if (!outcome.same_number) {
        GTEST_SKIP() << "the two memory file systems gave their files different numbers";
    }
    EXPECT_EQ(outcome.result.status, kNotConnected);
    EXPECT_EQ(outcome.result.error, ESTALE) << std::strerror(outcome.result.error);
}

// An update whose write or flush fails: 1013, and the file as it was.

struct DiskFault {
    const char *name;
    Fault FaultyDisk::*call;
    Fault fault = Fault::kFail;

    friend void PrintTo(const DiskFault &row, std::ostream *os) { *os << row.name; }
};

const DiskFault kDiskFaults[] = {
    {"WriteFails", &FaultyDisk::pwrite},
    {"FlushFails", &FaultyDisk::fdatasync},
    {"WriteWritesNothing", &FaultyDisk::pwrite, Fault::kNothing},
};

class DiskFaultTest : public StandInTest, public ::testing::WithParamInterface<DiskFault> {};

TEST_P(DiskFaultTest, FailedClaimLeavesTheNumberFree)
{
    write_bytes(db, database(8, {1}));
    ComDbHandle handle = open_db();
    std::uint32_t n = kUntouched;
    faulty_disk.*GetParam().call = GetParam().fault;
    const Result result = result_of([&] { return ComDBClaimNextFreePort(handle, &n); });
    faulty_disk = FaultyDisk{};
    EXPECT_EQ(result.status, kCannotWrite);
    EXPECT_EQ(result.error, EIO);
    EXPECT_EQ(n, kUntouched);
    EXPECT_EQ(read_bytes(db), database(8, {1}));
    EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
    EXPECT_EQ(n, 2u) << "the number is still free";
    EXPECT_EQ(ComDBClose(handle), 0);
}

TEST_P(DiskFaultTest, FailedReleaseLeavesTheNumberClaimed)
{
    write_bytes(db, database(8, {1, 2}));
    ComDbHandle handle = open_db();
    faulty_disk.*GetParam().call = GetParam().fault;
    const Result result = result_of([&] { return ComDBReleasePort(handle, 2); });
    faulty_disk = FaultyDisk{};
    EXPECT_EQ(result.status, kCannotWrite);
    EXPECT_EQ(result.error, EIO);
    EXPECT_EQ(read_bytes(db), database(8, {1, 2}));
    std::uint32_t n = 0;
    EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
    EXPECT_EQ(n, 3u) << "the number is still claimed";
    EXPECT_EQ(ComDBClose(handle), 0);
}

TEST_P(DiskFaultTest, ReleaseOfAFreeNumberWritesNothingAndSucceeds)
{
    write_bytes(db, database(8, {1}));
    ComDbHandle handle = open_db();
    faulty_disk.*GetParam().call = GetParam().fault;
    EXPECT_EQ(ComDBReleasePort(handle, 2), 0);
    faulty_disk = FaultyDisk{};
    EXPECT_EQ(ComDBClose(handle), 0);
    EXPECT_EQ(read_bytes(db), database(8, {1}));
}

INSTANTIATE_TEST_SUITE_P(Faults, DiskFaultTest, ::testing::ValuesIn(kDiskFaults),
                         [](const auto &test) { return std::string(test.param.name); });

// Creating the database while others may be creating it too. The creator is
// stopped with its new file written but not yet in place, every time.

struct Creation {
    const char *name;
    bool unnamed_files;  // the file system offers unnamed files (O_TMPFILE)
    bool killed;         // the stopped creator is killed rather than let go on
    int refusal = EOPNOTSUPP;  // how O_TMPFILE is refused where it is

    friend void PrintTo(const Creation &row, std::ostream *os) { *os << row.name; }
};

const Creation kCreations[] = {
    {"UnnamedFileLetGoOn", true, false},
    {"UnnamedFileKilled", true, true},
    {"RandomNameLetGoOn", false, false},
    {"RandomNameKilled", false, true},
    {"RandomNameWhereUnnamedFilesAreTakenForAFolder", false, false, EISDIR},
};

class CreationTest : public StandInTest, public ::testing::WithParamInterface<Creation> {};

TEST_P(CreationTest, CreatorCaughtHalfWayShowsNothingAndNeverReplacesAnother)
{
    const Creation &c = GetParam();
    faulty_disk.unnamed_files = c.unnamed_files;
    faulty_disk.no_unnamed_files = c.refusal;
    faulty_disk.fsync = Fault::kStop;
    const pid_t creator = ::fork();
    if (creator == 0) {
        ComDbHandle handle = nullptr;
        std::uint32_t n = 0;
        ::_exit(ComDBOpen(&handle) == 0 && ComDBClaimNextFreePort(handle, &n) == 0 ? static_cast<int>(n) : 99);
    }
    faulty_disk.fsync = Fault::kNone;
    int status = 0;
    ASSERT_EQ(::waitpid(creator, &status, WUNTRACED), creator);
    ASSERT_TRUE(WIFSTOPPED(status));

    const std::vector<std::string> scratch = dir.names();
    EXPECT_NE(::access(db.c_str(), F_OK), 0) << "a half-made database is visible";
    if (c.unnamed_files) {
        EXPECT_TRUE(scratch.empty());
    } else {
        ASSERT_EQ(scratch.size(), 1u);
        EXPECT_EQ(scratch[0].rfind(".comdb-", 0), 0u) << scratch[0];
    }

    // Meanwhile another process creates the database and claims a number.
    ComDbHandle handle = open_db();
    std::uint32_t n = 0;
    EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(ComDBClose(handle), 0);

    ::kill(creator, c.killed ? SIGKILL : SIGCONT);
    ASSERT_EQ(::waitpid(creator, &status, 0), creator);
    std::vector<std::string> left = {"ports.db"};
    if (c.killed) {
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(usage(), usage_of(256, {1}));
        if (!c.unnamed_files) {
            left.push_back(scratch[0]);  // a named file cannot be taken back by the dead
        }
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "the creator opened the other's database";
        EXPECT_EQ(usage(), usage_of(256, {1, 2}));
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(dir.names(), left);
}

INSTANTIATE_TEST_SUITE_P(Creators, CreationTest, ::testing::ValuesIn(kCreations),
                         [](const auto &test) { return std::string(test.param.name); });

// Several processes and threads at once.

// Starts `count` processes that each run `body` once the last has started.
std::vector<pid_t> start_together(int count, const std::function<void(int index)> &body)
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
std::vector<Report> reports_from(int (&reports)[2], const std::vector<pid_t> &children)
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

TEST_F(StandInTest, ProcessesAndThreadsClaimingAtOnceNeverShareANumberNorLoseAnUpdate)
{
    // From an absent file, so the processes also race to create it. Each
    // thread keeps every other number it claims and releases the rest; two
    // threads of each process share one handle, one has its own.
    constexpr int kProcesses = 4;
    constexpr int kThreads = 3;
    constexpr int kRounds = 15;
    int kept[2];
    ASSERT_EQ(::pipe(kept), 0);
    const std::vector<pid_t> children = start_together(kProcesses, [&](int) {
        ComDbHandle shared = nullptr;
        ComDbHandle own = nullptr;
        if (ComDBOpen(&shared) != 0 || ComDBOpen(&own) != 0) {
            ::_exit(1);
        }
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, handle = t == 0 ? own : shared] {
                for (int round = 0; round < kRounds; round++) {
                    std::uint32_t released = 0;
                    std::uint32_t keep = 0;
                    if (ComDBClaimNextFreePort(handle, &released) != 0 ||
                        ComDBClaimNextFreePort(handle, &keep) != 0 || ComDBReleasePort(handle, released) != 0) {
                        failed = true;
                        return;
                    }
                    (void)!::write(kept[1], &keep, sizeof keep);
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        ::_exit(failed || ComDBClose(shared) != 0 || ComDBClose(own) != 0 ? 2 : 0);
    });
    ::close(kept[1]);
    std::multiset<std::uint32_t> numbers;
    for (std::uint32_t number = 0; ::read(kept[0], &number, sizeof number) == sizeof number;) {
        numbers.insert(number);
    }
    ::close(kept[0]);
    for (pid_t child : children) {
        int status = -1;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }

    ASSERT_EQ(numbers.size(), std::size_t{kProcesses * kThreads * kRounds});
    const std::set<std::uint32_t> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), numbers.size()) << "a number was handed to two claims";
    EXPECT_EQ(usage(), usage_of(256, std::vector<std::uint32_t>(distinct.begin(), distinct.end())))
        << "a claim or a release was lost";
}

TEST_F(StandInTest, ProcessKilledAtAnyMomentLeavesAValidDatabaseAndNothingElse)
{
    for (int attempt = 0; attempt < 24; attempt++) {
        if (attempt % 3 == 0) {
            ::unlink(db.c_str());  // so that some are killed while creating it
        }
        const std::vector<pid_t> child = start_together(1, [](int) {
            for (;;) {
                ComDbHandle handle = nullptr;
                std::uint32_t number = 0;
                if (ComDBOpen(&handle) == 0) {
                    if (ComDBClaimNextFreePort(handle, &number) == 0) {
                        ComDBReleasePort(handle, number);
                    }
                    ComDBClose(handle);
                }
            }
        });
        ::usleep(static_cast<useconds_t>(attempt * 700 % 9000));
        ::kill(child.at(0), SIGKILL);
        ::waitpid(child.at(0), nullptr, 0);

        ComDbHandle handle = nullptr;
        ASSERT_EQ(ComDBOpen(&handle), 0) << "after kill " << attempt;
        std::uint32_t number = 0;
        EXPECT_EQ(ComDBClaimNextFreePort(handle, &number), 0);
        EXPECT_EQ(ComDBReleasePort(handle, number), 0);
        EXPECT_EQ(ComDBClose(handle), 0);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"ports.db"});
    }
}

// Busy is never broken: processes that each hold a handle of their own and
// keep the database busy for a while all get through, writers and readers
// alike, and no update is lost.

struct Load {
    const char *name;
    int writers;
    int readers;

    friend void PrintTo(const Load &row, std::ostream *os) { *os << row.name; }
};

const Load kLoads[] = {
    {"ManyWriters", 24, 0},
    {"ReadersAroundOneWriter", 1, 16},
    {"WritersAndReaders", 8, 8},
};

class BusyTest : public StandInTest, public ::testing::WithParamInterface<Load> {};

TEST_P(BusyTest, EveryOperationGetsThroughAndNothingIsLost)
{
    constexpr int kSeconds = 2;
    write_bytes(db, database(64));
    // Each process reports the statuses it had other than 0, and how many
    // operations it did; a writer releases every number it claims.
    struct Count {
        std::int32_t open_status;
        std::int32_t failed_status;
        long operations;
    };
    int counts[2];
    ASSERT_EQ(::pipe(counts), 0);
    const Load &load = GetParam();
    const std::vector<pid_t> children = start_together(load.writers + load.readers, [&](int index) {
        Count count{0, 0, 0};
        ComDbHandle handle = nullptr;
        count.open_status = ComDBOpen(&handle);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
        while (count.open_status == 0 && count.failed_status == 0 && std::chrono::steady_clock::now() < end) {
            std::uint32_t n = 0;
            std::uint8_t usage[64];
            if (index < load.writers) {
                count.failed_status = ComDBClaimNextFreePort(handle, &n);
                if (count.failed_status == 0) {
                    count.failed_status = ComDBReleasePort(handle, n);
                }
            } else {
                count.failed_status = ComDBGetCurrentPortUsage(handle, usage, sizeof usage, CDB_REPORT_BYTES, nullptr);
            }
            count.operations++;
        }
        (void)!::write(counts[1], &count, sizeof count);
    });
    const std::vector<Count> reported = reports_from<Count>(counts, children);
    long operations = 0;
    for (const Count &count : reported) {
        EXPECT_EQ(count.open_status, 0);
        EXPECT_EQ(count.failed_status, 0);
        operations += count.operations;
    }
    EXPECT_EQ(reported.size(), std::size_t(load.writers + load.readers));
    EXPECT_GT(operations, 0);
    EXPECT_EQ(read_bytes(db), database(64)) << "every claim was released";
}

INSTANTIATE_TEST_SUITE_P(Loads, BusyTest, ::testing::ValuesIn(kLoads),
                         [](const auto &test) { return std::string(test.param.name); });

// Only whoever works holds the lock. A holder claims for about a second; a
// waiter that waits behind it and is stopped there, or a child that the
// holder forks and that outlives it, holds up nobody: a client that comes
// once the holder is done, or dead, gets through at once.

struct Bystander {
    const char *name;
    bool stopped_waiter;  // otherwise a child forked by the holder, which is then killed
    bool writes;          // the stopped waiter claims, rather than reads

    friend void PrintTo(const Bystander &row, std::ostream *os) { *os << row.name; }
};

const Bystander kBystanders[] = {
    {"StoppedReader", true, false},
    {"StoppedWriter", true, true},
    {"ChildOfTheHolder", false, false},
};

class BystanderTest : public StandInTest, public ::testing::WithParamInterface<Bystander> {};

TEST_P(BystanderTest, HoldsUpNobodyOnceTheHolderIsGone)
{
    const Bystander &row = GetParam();
    write_bytes(db, database(8));
    int forked[2];  // the holder's child, to be ended at the end
    ASSERT_EQ(::pipe(forked), 0);
    const std::vector<pid_t> children = start_together(row.stopped_waiter ? 2 : 1, [&](int index) {
        ComDbHandle handle = nullptr;
        std::uint32_t n = 0;
        std::uint8_t usage[8];
        if (ComDBOpen(&handle) != 0) {
            return;
        }
        if (index == 1) {  // the waiter, which comes while the holder holds the lock
            ::usleep(250000);
            row.writes ? ComDBClaimNextFreePort(handle, &n)
                       : ComDBGetCurrentPortUsage(handle, usage, sizeof usage, CDB_REPORT_BYTES, nullptr);
            return;
        }
        faulty_disk.before_write = [&] {
            if (!row.stopped_waiter) {
                std::thread([&] {
                    const pid_t child = ::fork();
                    if (child == 0) {
                        for (;;) {
                            ::pause();
                        }
                    }
                    (void)!::write(forked[1], &child, sizeof child);
                }).join();
            }
            ::usleep(1000000);
        };
        ::usleep(100000);
        ComDBClaimNextFreePort(handle, &n);
    });
    ::close(forked[1]);
    ::usleep(400000);
    ::kill(children.back(), row.stopped_waiter ? SIGSTOP : SIGKILL);
    ::waitpid(children.front(), nullptr, 0);

    const auto start = std::chrono::steady_clock::now();
    ComDbHandle handle = open_db();
    std::uint32_t n = 0;
    EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "held up";
    EXPECT_EQ(ComDBClose(handle), 0);

    if (pid_t child = 0; !row.stopped_waiter && ::read(forked[0], &child, sizeof child) == sizeof child) {
        ::kill(child, SIGKILL);
    }
    ::close(forked[0]);
    ::kill(children.back(), SIGKILL);
    ::waitpid(children.back(), nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Bystanders, BystanderTest, ::testing::ValuesIn(kBystanders),
                         [](const auto &test) { return std::string(test.param.name); });

// A wait for one database holds up no other: a thread waiting for a database
// locked elsewhere leaves another database of the same process free to use.
TEST_F(StandInTest, WaitForOneDatabaseDelaysNoOther)
{
    const std::string other = dir.file("other.db");
    write_bytes(db, database(8));
    write_bytes(other, database(8));
    ComDbHandle locked = open_db();
    ::setenv("COMDB_FILE", other.c_str(), 1);
    ComDbHandle idle = open_db();

    const LockHeld lock(db);
    ASSERT_TRUE(lock.locked());
    std::int32_t waited = 0;
    std::thread waiter([&] {
        std::uint32_t n = 0;
        waited = ComDBClaimNextFreePort(locked, &n);
    });
    ::usleep(200000);  // the waiter is well into its wait
    std::uint32_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ComDBClaimNextFreePort(idle, &n), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "it waited for the other";
    waiter.join();
    EXPECT_EQ(waited, kNotConnected);
    EXPECT_EQ(ComDBClose(locked), 0);
    EXPECT_EQ(ComDBClose(idle), 0);
}

// A file system that takes its time to open or close one database's file
// holds up no other database of the same process: another is opened, used
// and closed meanwhile, a handle already open on it is used, and once every
// handle is closed no descriptor is left.
TEST_F(StandInTest, SlowFileSystemUnderOneDatabaseHoldsUpNoOther)
{
    const std::string other = dir.file("other.db");
    write_bytes(db, database(8));
    write_bytes(other, database(8));
    const int descriptors = open_descriptors();
    for (const bool slow_close : {false, true}) {
        SCOPED_TRACE(slow_close ? "slow close" : "slow open");
        ::setenv("COMDB_FILE", other.c_str(), 1);
        ComDbHandle idle = open_db();
        ::setenv("COMDB_FILE", db.c_str(), 1);
        ComDbHandle slow = slow_close ? open_db() : nullptr;
        std::atomic<bool> under_way{false};
        (slow_close ? faulty_disk.before_close : faulty_disk.before_open) = [&](const std::string &path) {
            if (path == db) {
                under_way = true;
                ::sleep(2);
            }
        };
        std::int32_t status = -1;
        std::thread slow_call([&] { status = slow_close ? ComDBClose(slow) : ComDBOpen(&slow); });
        while (!under_way) {
            ::usleep(1000);
        }
        ::setenv("COMDB_FILE", other.c_str(), 1);  // the slow open has read it already
        const auto start = std::chrono::steady_clock::now();
        std::uint32_t n = 0;
        EXPECT_EQ(ComDBClaimNextFreePort(idle, &n), 0);
        EXPECT_EQ(ComDBReleasePort(idle, n), 0);
        ComDbHandle fresh = open_db();
        EXPECT_EQ(ComDBClaimNextFreePort(fresh, &n), 0);
        EXPECT_EQ(ComDBReleasePort(fresh, n), 0);
        EXPECT_EQ(ComDBClose(fresh), 0);
        EXPECT_EQ(ComDBClose(idle), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
            << "it waited for the other database's file system";
        slow_call.join();
        faulty_disk.before_open = nullptr;
        faulty_disk.before_close = nullptr;
        EXPECT_EQ(status, 0);
        if (!slow_close) {
            EXPECT_EQ(ComDBClose(slow), 0);
        }
        EXPECT_EQ(open_descriptors(), descriptors) << "a descriptor was left behind";
    }
}

// Another program's read lease on the database: the open waits for it, as
// for a busy lock, while the kernel tells the holder to let go, and gets the
// file once it has.
TEST_F(StandInTest, OpenWaitsForALeaseOnTheFileToBeLetGo)
{
    write_bytes(db, database(8));
    int leased[2];
    ASSERT_EQ(::pipe(leased), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        sigset_t broken;
        ::sigemptyset(&broken);
        ::sigaddset(&broken, SIGIO);  // what the kernel sends to have a lease let go
        ::sigprocmask(SIG_BLOCK, &broken, nullptr);
        const int fd = ::open(db.c_str(), O_RDONLY);
        const char leased_or_not = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'l' : 'n';
        (void)!::write(leased[1], &leased_or_not, 1);
        timespec within{5, 0};
        if (leased_or_not == 'l' && ::sigtimedwait(&broken, nullptr, &within) == SIGIO) {
            ::usleep(300000);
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
        GTEST_SKIP() << "this file system takes no leases";
    }
    ComDbHandle handle = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const Result result = result_of([&] { return ComDBOpen(&handle); });
    const auto waited = std::chrono::steady_clock::now() - start;
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(result.status, 0) << std::strerror(result.error);
    EXPECT_GE(waited, std::chrono::milliseconds(250)) << "it did not wait for the lease";
    if (result.status == 0) {
        EXPECT_EQ(ComDBClose(handle), 0);
    }
}

}  // namespace
