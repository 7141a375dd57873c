// Opening the database: what ComDBOpen answers and leaves in errno, the
// descriptors it takes, new databases, the file's format, files that are
// refused, and files replaced or reached another way.
#include "standin/standin_test.h"

namespace {

// ComDBOpen: 0 with a handle, or 5 with the invalid handle and the reason in errno.

struct OpenCase {
    const char *name;
    std::function<void(const TempDir &dir, const std::string &db)> arrange;
    void (*in_the_child)();  // before the open, in the process that opens; or null
    std::int32_t status;
    int error;
    bool gives_up_after_five_seconds = false;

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

void make_a_dangling_link(const TempDir &dir, const std::string &db)
{
    ::symlink(dir.file("nowhere.db").c_str(), db.c_str());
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
    {"DanglingSymbolicLink", make_a_dangling_link, nullptr, kAccessDenied, ENOENT},
    // The look for a symbolic link that a signal interrupts is made again:
    // what is there is found, and never taken for nothing.
    {"DanglingSymbolicLinkLookedAtThroughASignal", make_a_dangling_link,
     [] { faulty_disk.lstat = Fault::kInterrupt; }, kAccessDenied, ENOENT},
    {"DanglingSymbolicLinkLookedAtThroughSignalsAllAlong", make_a_dangling_link,
     [] { faulty_disk.lstat = Fault::kKeepInterrupting; }, kAccessDenied, EWOULDBLOCK, true},
    {"NoDatabaseYetLookedForThroughASignal", [](const TempDir &, const std::string &) {},
     [] { faulty_disk.lstat = Fault::kInterrupt; }, 0, 0},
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

// The descriptors open above the standard streams' numbers, found without
// opening any.
std::vector<int> descriptors_above_the_standard_streams()
{
    std::vector<int> open;
    for (int fd = STDERR_FILENO + 1; fd < 1024; fd++) {
        if (::fcntl(fd, F_GETFD) != -1) {
            open.push_back(fd);
        }
    }
    return open;
}

TEST_P(OpenTest, OpensOrSaysAccessDeniedWithTheReasonInErrno)
{
    const OpenCase &c = GetParam();
    c.arrange(dir, db);
    const std::vector<std::string> names = dir.names();
    struct Opened {
        Result result;
        bool invalid_handle;
        bool descriptors_kept;  // the same descriptors open before the open and after the close,
                                // but for closed standard streams, which it fills
        std::chrono::steady_clock::duration took;
    };
    const Opened opened = in_child<Opened>(
        [&] {
            if (c.in_the_child != nullptr) {
                c.in_the_child();
            }
            const std::vector<int> before = descriptors_above_the_standard_streams();
            ComDbHandle handle = nullptr;
            const auto start = std::chrono::steady_clock::now();
            const Result result = result_of([&] { return ComDBOpen(&handle); });
            const auto took = std::chrono::steady_clock::now() - start;
            const bool invalid = handle == COMDB_INVALID_HANDLE;
            if (result.status == 0) {
                ComDBClose(handle);
            }
            return Opened{result, invalid, descriptors_above_the_standard_streams() == before, took};
        });
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(opened.result.status, c.status);
    EXPECT_EQ(opened.invalid_handle, c.status != 0);
    EXPECT_TRUE(opened.descriptors_kept) << "a descriptor was left open, or one of the program's closed";
    if (c.status != 0) {
        EXPECT_EQ(opened.result.error, c.error) << std::strerror(opened.result.error);
        EXPECT_EQ(dir.names(), names) << "a failed open created something";
    }
    if (c.gives_up_after_five_seconds) {
        expect_a_five_second_wait(opened.took);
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
    faulty_disk.after_close = [&](const std::string &) {
        // The program opens a file of its own on the number as soon as it is let go.
        if (own < 0 && theirs >= 0 && ::fcntl(theirs, F_GETFD) == -1) {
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

// A database removed each time it is about to be opened, so that every try
// makes a new one that is gone again: the open gives up after a few tries,
// with the file's replacement as the reason, and leaves at most the last new
// database in the folder.
TEST_F(StandInTest, OpenOfADatabaseRemovedAsOftenAsItIsMadeSaysItWasReplaced)
{
    write_bytes(db, database(8));
    faulty_disk.before_open = [&](const std::string &path) {
        if (path == db) {
            ::unlink(db.c_str());
        }
    };
    ComDbHandle handle = nullptr;
    const Result result = result_of([&] { return ComDBOpen(&handle); });
    faulty_disk.before_open = nullptr;
    EXPECT_EQ(result.status, kAccessDenied);
    EXPECT_EQ(result.error, ESTALE) << std::strerror(result.error);
    EXPECT_EQ(handle, COMDB_INVALID_HANDLE);
    for (const std::string &name : dir.names()) {
        EXPECT_EQ(name, "ports.db") << "a scratch file was left";
    }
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

// Whether a file in `folder`, or the folder itself, is on one of the
// standard streams' numbers, as /proc/self/fd names it: an unnamed file is
// named there after its folder too.
bool file_in_on_a_standard_stream(const std::string &folder)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        char target[4096] = "";
        const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        const std::string named(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        if (named == folder || named.rfind(folder + "/", 0) == 0) {
            return true;
        }
    }
    return false;
}

// The folder's path with every symbolic link on the way followed, as
// /proc/self/fd names the files in it.
std::string real_path(const std::string &folder)
{
    char real[PATH_MAX] = "";
    return ::realpath(folder.c_str(), real) != nullptr ? real : folder;
}

// The standard descriptors a process may start without are never the
// database's, nor its new file's while that is written, as an unnamed file
// or under a scratch name, not even for the moment after its open() returns:
// so what the program prints meanwhile never lands in the database. They
// are found so whatever the one look at all three says: where it fails or a
// signal interrupts it, each is looked at by itself. And the database's
// descriptor, whichever number it takes, is still closed when a program is
// started.
TEST_F(StandInTest, DatabaseNeverTakesAStandardDescriptor)
{
    struct Start {
        const char *name;
        bool exists;         // otherwise the open creates it
        bool unnamed_files;  // the file system offers unnamed files
    };
    const std::string folder = real_path(dir.path());
    for (const Start &start : {Start{"existing", true, true}, Start{"created unnamed", false, true},
                               Start{"created under a scratch name", false, false}}) {
        for (const Fault look : {Fault::kNone, Fault::kFail, Fault::kInterrupt}) {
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
                    faulty_disk.poll = look;
                    bool landed = false;
                    faulty_disk.after_open = [&](const std::string &) {  // before the stand-in can move it
                        landed |= file_in_on_a_standard_stream(folder);
                    };
                    faulty_disk.before_flush = [&] {  // while a new file or a claim is written
                        for (int fd : closed) {
                            (void)!::write(fd, "printed\n", 8);
                        }
                    };
                    ComDbHandle handle = nullptr;
                    std::uint32_t n = 0;
                    if (ComDBOpen(&handle) != 0 || ComDBClaimNextFreePort(handle, &n) != 0 || landed) {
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
                std::string what = std::string(start.name) + ", closed:";
                for (int fd : closed) {
                    what += " " + std::to_string(fd);
                }
                what += look == Fault::kNone   ? ", looked at"
                        : look == Fault::kFail ? ", the look failed"
                                               : ", the look interrupted";
                EXPECT_FALSE(wrong) << what;
                EXPECT_EQ(read_bytes(db), start.exists ? database(8, {1}) : database(256, {1})) << what;
            }
        }
    }
}

// A standard stream that the program closes just as the stand-in opens a
// file, after the stand-in has filled those that were closed: the file lands
// on the stream's number, and is moved above the standard streams before it
// is used, wherever the stand-in opens one: the database, a new one made
// unnamed or under a scratch name, and its folder. Where no number above
// them is to be had, the open fails with the reason and leaves nothing
// behind: no descriptor, no new file.
struct ClosedJustBefore {
    const char *name;
    bool exists;         // the database is there; otherwise the open creates it
    bool unnamed_files;  // the file system offers unnamed files
    enum Opening { kDatabase, kFolder, kUnnamedFile, kScratchFile } opening;  // the one the stream is closed before

    friend void PrintTo(const ClosedJustBefore &row, std::ostream *os) { *os << row.name; }
};

const ClosedJustBefore kClosedJustBefore[] = {
    {"Database", true, true, ClosedJustBefore::kDatabase},
    {"FolderOfANewDatabase", false, true, ClosedJustBefore::kFolder},
    {"NewDatabaseUnnamed", false, true, ClosedJustBefore::kUnnamedFile},
    {"NewDatabaseUnderAScratchName", false, false, ClosedJustBefore::kScratchFile},
};

class ClosedJustBeforeTest : public StandInTest, public ::testing::WithParamInterface<ClosedJustBefore> {
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        if (GetParam().exists) {
            write_bytes(db, database(8));
        }
    }

    // Has the fault table close standard output just before the row's open,
    // once.
    void close_standard_output_just_before_the_open()
    {
        faulty_disk.unnamed_files = GetParam().unnamed_files;
        faulty_disk.before_open = [this](const std::string &path) {
            look();
            if (!stream_closed && is_the_open(path)) {
                stream_closed = true;
                ::close(STDOUT_FILENO);
            }
        };
    }

    bool is_the_open(const std::string &path) const
    {
        switch (GetParam().opening) {
        case ClosedJustBefore::kDatabase:
            return path == db;
        case ClosedJustBefore::kFolder:
            return path == dir.path();
        case ClosedJustBefore::kUnnamedFile:
            return path == folder + "/.";
        case ClosedJustBefore::kScratchFile:
            return path.rfind(folder + "/.comdb-", 0) == 0;
        }
        return false;
    }

    // Notes a file of the stand-in's on a standard stream's number.
    void look() { landed |= file_in_on_a_standard_stream(folder); }

    const std::string folder = real_path(dir.path());
    bool stream_closed = false;
    bool landed = false;
};

TEST_P(ClosedJustBeforeTest, FileIsMovedAboveTheStandardStreams)
{
    struct Outcome {
        bool used;  // opened, claimed from and closed
        bool stream_closed;
        bool landed;
    };
    const Outcome outcome = in_child<Outcome>([&] {
        close_standard_output_just_before_the_open();
        faulty_disk.after_close = [this](const std::string &) { look(); };
        faulty_disk.before_flush = [this] { look(); };  // a new file's, or the claim's
        ComDbHandle handle = nullptr;
        std::uint32_t n = 0;
        bool used = ComDBOpen(&handle) == 0;
        look();
        used = used && ComDBClaimNextFreePort(handle, &n) == 0;
        look();
        used = used && ComDBClose(handle) == 0;
        return Outcome{used, stream_closed, landed};
    });
    EXPECT_TRUE(outcome.used);
    ASSERT_TRUE(outcome.stream_closed) << "the open was never made";
    EXPECT_FALSE(outcome.landed) << "a file of the stand-in's was left on a standard stream's number";
    EXPECT_EQ(read_bytes(db), GetParam().exists ? database(8, {1}) : database(256, {1}));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"ports.db"});
}

TEST_P(ClosedJustBeforeTest, NoNumberAboveTheStandardStreamsFailsTheOpenAndLeavesNothing)
{
    const std::vector<std::string> names = dir.names();
    struct Outcome {
        Result result;
        bool stream_closed;
        bool descriptors_kept;
    };
    const Outcome outcome = in_child<Outcome>([&] {
        close_standard_output_just_before_the_open();
        faulty_disk.dup = Fault::kFail;
        const std::vector<int> before = descriptors_above_the_standard_streams();
        ComDbHandle handle = nullptr;
        const Result result = result_of([&] { return ComDBOpen(&handle); });
        return Outcome{result, stream_closed, descriptors_above_the_standard_streams() == before};
    });
    ASSERT_TRUE(outcome.stream_closed) << "the open was never made";
    EXPECT_EQ(outcome.result.status, kAccessDenied);
    EXPECT_EQ(outcome.result.error, EMFILE) << std::strerror(outcome.result.error);
    EXPECT_TRUE(outcome.descriptors_kept) << "a descriptor was left open";
    EXPECT_EQ(dir.names(), names) << "a new file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Opens, ClosedJustBeforeTest, ::testing::ValuesIn(kClosedJustBefore),
                         [](const auto &test) { return std::string(test.param.name); });

// A standard stream that is closed, and that a thread of the program writes
// to all along (as printf or perror do), while other threads open and close
// the database and create it anew: nothing written reaches the database, nor
// a new one while it is written, since the stand-in never has a file on the
// stream's number even for a moment. The stream stays as good as closed: a
// write or read on it still fails with EBADF; but its number stays taken,
// across exec too, so that nothing opened later lands there.
TEST_F(StandInTest, ClosedStandardStreamWrittenToAllAlongNeverReachesTheDatabase)
{
    struct Stream {
        bool intact;     // the database is as it was, and every new one as made
        bool refused;    // every write, and a read, failed with EBADF
        bool unchanged;  // and still does once all is done, taken across exec
    };
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        const std::optional<Stream> stream = in_child_within<Stream>(std::chrono::seconds(20), [&] {
            write_bytes(db, database(8, {3}));
            ::close(fd);
            std::atomic<bool> stop{false};
            std::atomic<bool> refused{true};
            std::thread writer([&] {
                while (!stop) {
                    if (::write(fd, "ZZZZZZZZZZZZZZZZ", 16) != -1 || errno != EBADF) {
                        refused = false;
                    }
                }
            });
            std::atomic<bool> intact{true};
            const auto open_and_close = [&](const std::vector<std::uint8_t> &expected) {
                ComDbHandle handle = nullptr;
                std::uint32_t ports = 0;
                if (ComDBOpen(&handle) != 0 ||
                    ComDBGetCurrentPortUsage(handle, nullptr, 0, CDB_REPORT_BYTES, &ports) != 0 ||
                    ComDBClose(handle) != 0 || read_bytes(db) != expected) {
                    intact = false;
                }
            };
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
            std::vector<std::thread> openers;
            for (int t = 0; t < 2; t++) {
                openers.emplace_back([&] {
                    while (std::chrono::steady_clock::now() < until) {
                        open_and_close(database(8, {3}));
                    }
                });
            }
            for (std::thread &opener : openers) {
                opener.join();
            }
            for (const auto again = until + std::chrono::milliseconds(600); std::chrono::steady_clock::now() < again;) {
                ::unlink(db.c_str());
                open_and_close(database(256));
            }
            stop = true;
            writer.join();
            char byte = 0;
            const bool read_refused = ::read(fd, &byte, 1) == -1 && errno == EBADF;
            const bool still = ::write(fd, "Z", 1) == -1 && errno == EBADF && ::fcntl(fd, F_GETFD) == 0;
            return Stream{intact, refused && read_refused, still};
        });
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        ASSERT_TRUE(stream.has_value()) << "the child was stuck";
        EXPECT_TRUE(stream->intact) << "what was written to the stream reached a database";
        EXPECT_TRUE(stream->refused) << "the closed stream took in a write or a read";
        EXPECT_TRUE(stream->unchanged);
        EXPECT_EQ(read_bytes(db), database(256));
    }
}

// A program started after the stand-in filled a closed standard stream finds
// the number taken, as the C library's start-up leaves a privileged
// program's: the usual check at start-up (F_GETFD failing with EBADF) finds
// nothing to fill, and the first file the program opens lands above the
// standard streams, not where the program reads or writes them.
TEST_F(StandInTest, ProgramStartedAfterAClosedStandardStreamWasFilledFindsItsNumberTaken)
{
    write_bytes(db, database(8));
    // The started program's exit status: 2 when the folder it lists first
    // (globbing opens it, and it is the one entry gone once listed) was
    // opened on a standard stream's number; 1 when one of those numbers is
    // free.
    const char *const program =
        "status=0\n"
        "for fd in /proc/self/fd/*; do\n"
        "  [ -e \"$fd\" ] || case ${fd##*/} in [012]) status=2 ;; esac\n"
        "done\n"
        "for fd in 0 1 2; do [ -e /proc/self/fd/$fd ] || status=$((status | 1)); done\n"
        "exit $status\n";
    for (const std::vector<int> &closed : {std::vector<int>{STDIN_FILENO}, std::vector<int>{STDOUT_FILENO},
                                           std::vector<int>{STDERR_FILENO}, std::vector<int>{0, 1, 2}}) {
        const int status = in_child<int>([&] {
            for (int fd : closed) {
                ::close(fd);
            }
            ComDbHandle handle = nullptr;
            if (ComDBOpen(&handle) != 0 || ComDBClose(handle) != 0) {
                return -1;
            }
            const pid_t started = ::fork();
            if (started == 0) {
                ::execl("/bin/sh", "sh", "-c", program, static_cast<char *>(nullptr));
                ::_exit(127);
            }
            int exited = 0;
            ::waitpid(started, &exited, 0);
            return WIFEXITED(exited) ? WEXITSTATUS(exited) : -1;
        });
        std::string what = "closed:";
        for (int fd : closed) {
            what += " " + std::to_string(fd);
        }
        ASSERT_GE(status, 0) << what << ": the database could not be used, or the program not started";
        EXPECT_EQ(status & 1, 0) << what << ": a standard stream's number was free in the program started";
        EXPECT_EQ(status & 2, 0) << what << ": the program's first file took a standard stream's number";
        EXPECT_EQ(status & ~3, 0) << what << ": exit status " << status;
    }
}

// Where there is no /dev/null (a container or chroot without /dev), a closed
// standard stream is filled all the same: the database opens, and a write to
// the stream still fails.
TEST_F(StandInTest, ClosedStandardStreamIsFilledWhereThereIsNoDevNull)
{
    write_bytes(db, database(8));
    const int outcome = in_child<int>([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) {
            return -1;
        }
        ::close(STDOUT_FILENO);
        ComDbHandle handle = nullptr;
        std::uint32_t n = 0;
        const bool used = ComDBOpen(&handle) == 0 && ComDBClaimNextFreePort(handle, &n) == 0 && ComDBClose(handle) == 0;
        const bool refused = ::write(STDOUT_FILENO, "Z", 1) == -1 && errno == EBADF;
        return used && refused ? 1 : 0;
    });
    if (outcome == -1) {
        GTEST_SKIP() << "no mount namespace of its own to be had here";
    }
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(read_bytes(db), database(8, {1}));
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

}  // namespace
