// The calling program's threads and processes: cancels during operations,
// and children forked while the parent's threads use their databases.
#include <climits>

#include "standin/standin_test.h"

namespace {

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
// have, leaving no lock, handle or descriptor taken. A thread that opens and
// closes, cancelled so, leaves the process able to fork and open at once.
__attribute__((no_sanitize("address"))) void *query_until_cancelled(void *handle)
{
    ::pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    for (;;) {
        std::uint32_t ports = 0;
        ComDBGetCurrentPortUsage(static_cast<ComDbHandle>(handle), nullptr, 0, CDB_REPORT_BYTES, &ports);
    }
    return nullptr;
}

__attribute__((no_sanitize("address"))) void *open_and_close_until_cancelled(void *)
{
    ::pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    for (;;) {
        ComDbHandle handle = nullptr;
        if (ComDBOpen(&handle) == 0) {
            ComDBClose(handle);
        }
    }
    return nullptr;
}

// Cancels a thread running `loop` after a moment that differs from trial to
// trial.
void cancel_at_any_moment(void *(*loop)(void *), void *argument, std::uint64_t &spread)
{
    pthread_t thread{};
    ASSERT_EQ(::pthread_create(&thread, nullptr, loop, argument), 0);
    spread = spread * 6364136223846793005u + 1442695040888963407u;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spread >> 58);
    while (std::chrono::steady_clock::now() < until) {
    }
    ::pthread_cancel(thread);
    ::pthread_join(thread, nullptr);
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
        cancel_at_any_moment(query_until_cancelled, handle, spread);
        ASSERT_TRUE(lock_is_free(db)) << "trial " << trial << ": the file's lock is held for good";
        ASSERT_EQ(ComDBGetCurrentPortUsage(handle, nullptr, 0, CDB_REPORT_BYTES, &ports), 0)
            << "trial " << trial << ": the handle is held for good";
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    for (int trial = 0; trial < 2000; trial++) {
        cancel_at_any_moment(open_and_close_until_cancelled, nullptr, spread);
        ASSERT_TRUE(lock_is_free(db)) << "trial " << trial << ": the file's lock is held for good";
    }
    EXPECT_TRUE(in_child_within<int>(std::chrono::seconds(5), [] { return 1; }).has_value()) << "a fork was stuck";
    ComDbHandle opened = nullptr;
    EXPECT_EQ(ComDBOpen(&opened), 0);
    EXPECT_EQ(ComDBClose(opened), 0);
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
    const ComDbHandle third = open_db(other);
    EXPECT_EQ(in_child<int>([&] { return descriptors_on(db) + descriptors_on(other); }), 0);
    EXPECT_EQ(descriptors_on(db), 2);
    EXPECT_EQ(descriptors_on(other), 1);
    for (const ComDbHandle handle : {first, second, third}) {
        std::uint32_t n = 0;
        EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
        EXPECT_EQ(ComDBClose(handle), 0);
    }
}

// A child forked while another thread creates the database, at any moment of
// the creation, keeps no descriptor on the new file (unnamed, or under a
// scratch name where the file system has no unnamed files), on its folder, or
// on the database once it is there: a child that lives on holds none of its
// parent's files busy.
TEST_F(StandInTest, ChildForkedWhileANewDatabaseIsWrittenKeepsNeitherItNorItsFolder)
{
    char folder[PATH_MAX];
    ASSERT_NE(::realpath(dir.path().c_str(), folder), nullptr);
    for (const bool unnamed_files : {true, false}) {
        SCOPED_TRACE(unnamed_files ? "unnamed file" : "scratch name");
        faulty_disk.unnamed_files = unnamed_files;
        std::atomic<bool> stop{false};
        std::atomic<int> failed{0};
        std::thread creator([&] {
            while (!stop) {
                ::unlink(db.c_str());
                // The new file's flush takes a while, with it and its folder open.
                faulty_disk.before_flush = [] { ::usleep(1000); };
                ComDbHandle handle = nullptr;
                failed += ComDBOpen(&handle) != 0 || ComDBClose(handle) != 0;
            }
        });
        std::vector<int> kept;  // by each child, on the folder and the files in it
        // For half a second, and for 20 children at least where forks are slow (under a sanitizer).
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
             std::chrono::steady_clock::now() < until || kept.size() < 20;) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::_exit(descriptors_in(folder));
            }
            kept.push_back(exit_status_of(child));
        }
        stop = true;
        creator.join();
        faulty_disk.before_flush = nullptr;
        faulty_disk.unnamed_files = true;
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](int k) { return k != 0; }), 0)
            << "children (of " << kept.size() << ") that kept the new database or its folder open";
        EXPECT_EQ(dir.names(), std::vector<std::string>{"ports.db"}) << "a scratch file was left behind";
    }
}

// A child forked from another thread at the very moment the library's open()
// or close() of a database file returns keeps no descriptor of it, and loses
// none of its own, however long the call takes to come back and whatever
// other databases' operations end meanwhile. The program opens the same
// file itself just then: the child keeps that descriptor, though it names
// the very file the stand-in's did, and though after a close the number let
// go is the lowest free; and a file of its own on that number, even one it
// marked as the stand-in marks a file it closes. The same for the file that
// an open lets go of when it finds another one put in its place.
struct FileChange {
    const char *name;
    enum { kOpen, kClose, kLetGoOfAsReplaced } change;
    int takes_ms;  // how long the call takes to come back once it has returned
    bool own_marked;  // the program opens a file of its own instead, on the number a close
                      // lets go of, marked as the stand-in marks a file it closes

    friend void PrintTo(const FileChange &row, std::ostream *os) { *os << row.name; }
};

const FileChange kFileChanges[] = {
    {"Opened", FileChange::kOpen, 100, false},
    {"Closed", FileChange::kClose, 100, false},
    {"OpenedTakingLongerThanAnOperationWaits", FileChange::kOpen, 5500, false},
    {"ClosedTakingLongerThanAnOperationWaits", FileChange::kClose, 5500, false},
    {"LetGoOfAsReplacedDuringAnOpen", FileChange::kLetGoOfAsReplaced, 100, false},
    {"ClosedBesideAFileOfTheProgramsMarkedTheSameWay", FileChange::kClose, 100, true},
};

class FileChangeTest : public StandInTest, public ::testing::WithParamInterface<FileChange> {};

TEST_P(FileChangeTest, ChildForkedJustAsItReturnsKeepsNothingOfIt)
{
    const FileChange &row = GetParam();
    const std::string other = dir.file("other.db");
    const std::string old = db + ".old";
    const std::string own = dir.file("own");
    write_bytes(db, database(8));
    write_bytes(other, database(8));
    write_bytes(own, {1});
    ComDbHandle neighbour = open_db(other);
    ComDbHandle handle = row.change == FileChange::kClose ? open_db() : nullptr;

    std::atomic<bool> stop{false};
    std::thread busy([&] {  // another database's operations end all along
        while (!stop) {
            std::uint32_t n = 0;
            ComDBClaimNextFreePort(neighbour, &n);
            ComDBReleasePort(neighbour, n);
        }
    });
    struct Report {
        int kept;       // descriptors on the database, old or new, the program's own included
        bool own_open;  // the program's own one
    };
    Report report{-1, false};
    int own_fd = -1;
    std::thread forker;
    bool forking = false;
    int let_go = -1;  // the number a close lets go of
    faulty_disk.before_close = [&](const std::string &path) {
        if (path == db) {
            let_go = descriptor_on(path);
        }
    };
    const auto fork_now = [&](const std::string &path, const std::string &watched) {
        if (path != watched || forking) {
            return;
        }
        forking = true;
        // The program opens the same file itself, on the lowest number free:
        // after a close, the one the close let go of, were it free; or a file
        // of its own that it marks as the stand-in marks one it closes, on
        // that very number.
        own_fd = ::open(row.own_marked ? dir.file("own").c_str() : watched.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (row.own_marked) {
            ::fcntl(own_fd, F_SETSIG, SIGRTMAX);
            if (let_go >= 0 && own_fd != let_go) {
                ::dup3(own_fd, let_go, O_CLOEXEC);
                ::close(own_fd);
                own_fd = let_go;
            }
        }
        forker = std::thread([&] {
            if (row.change == FileChange::kClose && !row.own_marked) {
                // The child never asks the file system about a file of the
                // program's: a look at it would stop the child for good.
                // (The parent makes none meanwhile: it closes, and the
                // neighbour claims, which looks at the path alone.)
                faulty_disk.fstat = Fault::kStop;
                in_my_next_forks_parent([] { faulty_disk.fstat = Fault::kNone; });
            }
            report = in_child<Report>(
                [&] { return Report{descriptors_on(db) + descriptors_on(old), ::fcntl(own_fd, F_GETFD) != -1}; });
        });
        ::usleep(static_cast<useconds_t>(row.takes_ms) * 1000);  // the fork is under way
    };
    std::atomic<bool> replaced{false};
    if (row.change == FileChange::kOpen) {
        faulty_disk.after_open = [&](const std::string &path) { fork_now(path, db); };
    } else if (row.change == FileChange::kClose) {
        faulty_disk.after_close = [&](const std::string &path) { fork_now(path, db); };
    } else {
        faulty_disk.after_open = [&](const std::string &path) {  // before the open locks the file
            if (path == db && !replaced.exchange(true)) {
                ::rename(db.c_str(), old.c_str());
                write_bytes(db, database(8));
            }
        };
        faulty_disk.after_close = [&](const std::string &path) { fork_now(path, old); };
    }
    EXPECT_EQ(row.change == FileChange::kClose ? ComDBClose(handle) : ComDBOpen(&handle), 0);
    ASSERT_TRUE(forker.joinable()) << "no fork was made";
    forker.join();
    stop = true;
    busy.join();
    faulty_disk.after_open = nullptr;
    faulty_disk.before_close = nullptr;
    faulty_disk.after_close = nullptr;
    EXPECT_TRUE(report.own_open) << "the child lost the program's own descriptor";
    EXPECT_EQ(report.kept, row.own_marked ? 0 : 1) << "the child has the stand-in's descriptors on the database";
    if (row.own_marked) {
        EXPECT_EQ(own_fd, let_go) << "the program's file is not on the number let go";
    }
    ::close(own_fd);
    if (row.change != FileChange::kClose) {
        EXPECT_EQ(ComDBClose(handle), 0);
    }
    EXPECT_EQ(ComDBClose(neighbour), 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, FileChangeTest, ::testing::ValuesIn(kFileChanges),
                         [](const auto &test) { return std::string(test.param.name); });

// A thread that forks while another thread opens a database, with a cancel
// pending or one that comes while the fork waits for that open, or for the
// process lock that the open holds, of either type: fork() returns in the
// parent and the child, the cancel acts at the thread's next cancellation
// point after it, and the process goes on working: it opens, claims and
// forks as before.
struct ForkCancel {
    const char *name;
    int type;
    bool pending;    // cancelled before it forks, with cancellation turned off meanwhile
    bool stays_off;  // and still off when it forks
    bool lock_held = false;  // the open holds the process lock a while, rather than its open() call

    friend void PrintTo(const ForkCancel &row, std::ostream *os) { *os << row.name; }
};

const ForkCancel kForkCancels[] = {
    {"PendingWhenItForks", kDeferred, true, false},
    {"ComingWhileTheForkWaits", kDeferred, false, false},
    {"AsynchronousComingWhileTheForkWaits", kAsynchronous, false, false},
    {"AsynchronousComingWhileTheForkWaitsForTheLock", kAsynchronous, false, false, true},
    {"AsynchronousPendingWithCancellationOff", kAsynchronous, true, true},
};

class ForkCancelTest : public StandInTest, public ::testing::WithParamInterface<ForkCancel> {};

struct ForkingThread {
    const ForkCancel *row;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> forking{false};
    pid_t child = -1;  // set once fork() has returned in the parent
};

// Torn down by the cancel, and so built without AddressSanitizer's stack
// marks.
__attribute__((no_sanitize("address"))) void *fork_with_a_cancel(void *argument)
{
    auto *thread = static_cast<ForkingThread *>(argument);
    const ForkCancel &row = *thread->row;
    if (row.pending) {
        ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        while (!thread->cancelled) {
            // no cancellation point
        }
        if (!row.stays_off) {
            ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        }
    }
    ::pthread_setcanceltype(row.type, nullptr);
    thread->forking = true;
    const pid_t child = ::fork();
    if (child == 0) {
        ComDbHandle handle = nullptr;
        ::_exit(ComDBOpen(&handle) == 0 && ComDBClose(handle) == 0 ? 0 : 1);
    }
    thread->child = child;
    ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    ::pthread_testcancel();
    return nullptr;
}

TEST_P(ForkCancelTest, ForkReturnsAndTheProcessGoesOnWorking)
{
    write_bytes(db, database(8));
    struct Outcome {
        bool cancelled;      // the thread ended through its cancel
        bool returned;       // fork() returned in the parent
        int child_status;    // 0: the child opened and closed a database
        std::int32_t open;   // the open the fork waited for
        bool works;          // another open, claim, close and fork afterwards
    };
    const std::optional<Outcome> outcome = in_child_within<Outcome>(std::chrono::seconds(10), [&] {
        Outcome o{false, false, -1, -1, false};
        ComDbHandle used = nullptr;  // so that the stand-in's fork handlers are in place
        if (ComDBOpen(&used) != 0 || ComDBClose(used) != 0) {
            return o;
        }
        std::atomic<bool> slowed{false};
        const auto slow = [&] { ::usleep(600000); };
        if (!GetParam().lock_held) {
            faulty_disk.before_open = [&](const std::string &path) {
                if (path == db && !slowed.exchange(true)) {
                    slow();
                }
            };
        }
        std::thread opener([&] {
            if (GetParam().lock_held) {
                after_my_next_mutex_lock([&] {  // the open's first use of the process lock
                    slowed = true;
                    slow();
                });
            }
            ComDbHandle handle = nullptr;
            o.open = ComDBOpen(&handle);
            if (o.open == 0) {
                ComDBClose(handle);
            }
        });
        while (!slowed) {
            ::usleep(1000);
        }
        ForkingThread forking{&GetParam()};
        pthread_t thread{};
        if (::pthread_create(&thread, nullptr, fork_with_a_cancel, &forking) != 0) {
            return o;
        }
        if (GetParam().pending) {
            ::pthread_cancel(thread);
            forking.cancelled = true;
        } else {
            while (!forking.forking) {
                ::usleep(1000);
            }
            ::usleep(100000);  // the fork waits for the open, or for the lock
            ::pthread_cancel(thread);
        }
        void *ended = nullptr;
        ::pthread_join(thread, &ended);
        opener.join();
        o.cancelled = ended == PTHREAD_CANCELED;
        o.returned = forking.child > 0;
        if (o.returned) {
            o.child_status = exit_status_of(forking.child);
        }
        ComDbHandle handle = nullptr;
        std::uint32_t n = 0;
        o.works = ComDBOpen(&handle) == 0 && ComDBClaimNextFreePort(handle, &n) == 0 && ComDBClose(handle) == 0 &&
                  in_child<int>([] { return 1; }) == 1;
        return o;
    });
    ASSERT_TRUE(outcome.has_value()) << "the process was stuck for good";
    EXPECT_TRUE(outcome->returned) << "fork() did not return";
    EXPECT_TRUE(outcome->cancelled) << "the cancel was lost";
    EXPECT_EQ(outcome->child_status, 0) << "the child could not use the stand-in";
    EXPECT_EQ(outcome->open, 0);
    EXPECT_TRUE(outcome->works);
}

INSTANTIATE_TEST_SUITE_P(Cancels, ForkCancelTest, ::testing::ValuesIn(kForkCancels),
                         [](const auto &test) { return std::string(test.param.name); });

// Threads that fork over and over at once, each with a cancel state and type
// of its own, in a process that has used the stand-in: each comes back from
// every fork() with its own state, in the parent and in the child, and the
// asynchronous type as the deferred one. The thread that turned cancellation
// off, with a cancel pending, is never cancelled.
struct Forker {
    int state;
    int type;
    bool cancel_pending;
};

const Forker kForkers[] = {
    {PTHREAD_CANCEL_DISABLE, kDeferred, true},
    {PTHREAD_CANCEL_ENABLE, kDeferred, false},
    {PTHREAD_CANCEL_DISABLE, kAsynchronous, false},
    {PTHREAD_CANCEL_ENABLE, kAsynchronous, false},
};

struct ForkingLoop {
    const Forker *forker;
    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    int wrong_in_parent = 0;
    int wrong_in_child = 0;
};

// Whether the calling thread's cancellation is `state` with the deferred
// type; leaves it off and deferred.
bool has_state(int state)
{
    int old_state = 0;
    int old_type = 0;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old_type);
    return old_state == state && old_type == PTHREAD_CANCEL_DEFERRED;
}

__attribute__((no_sanitize("address"))) void *fork_over_and_over(void *argument)
{
    auto *loop = static_cast<ForkingLoop *>(argument);
    const Forker &forker = *loop->forker;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    loop->ready = true;
    while (!loop->go) {
        // no cancellation point: a cancel for the first stays pending
    }
    for (int round = 0; round < 300; round++) {
        ::pthread_setcancelstate(forker.state, nullptr);
        ::pthread_setcanceltype(forker.type, nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(has_state(forker.state) ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);  // a cancellation point
        loop->wrong_in_parent += !has_state(forker.state);
        loop->wrong_in_child += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    return nullptr;
}

TEST_F(StandInTest, ThreadsForkingAtOnceEachGetBackTheirOwnCancelState)
{
    write_bytes(db, database(8));
    struct Outcome {
        bool cancelled;  // a thread ended through a cancel: only those with cancellation off get one
        int wrong_in_parent;
        int wrong_in_child;
    };
    const std::optional<Outcome> outcome = in_child_within<Outcome>(std::chrono::seconds(40), [&] {
        ComDbHandle handle = nullptr;
        if (ComDBOpen(&handle) != 0 || ComDBClose(handle) != 0) {
            return Outcome{true, -1, -1};
        }
        std::vector<ForkingLoop> loops(std::size(kForkers));
        std::vector<pthread_t> threads(loops.size());
        for (std::size_t i = 0; i < loops.size(); i++) {
            loops[i].forker = &kForkers[i];
            if (::pthread_create(&threads[i], nullptr, fork_over_and_over, &loops[i]) != 0) {
                return Outcome{true, -1, -1};
            }
        }
        for (ForkingLoop &loop : loops) {
            while (!loop.ready) {
                ::usleep(1000);
            }
        }
        for (std::size_t i = 0; i < loops.size(); i++) {
            if (kForkers[i].cancel_pending) {
                ::pthread_cancel(threads[i]);
            }
        }
        for (ForkingLoop &loop : loops) {
            loop.go = true;
        }
        Outcome o{false, 0, 0};
        for (std::size_t i = 0; i < loops.size(); i++) {
            void *ended = nullptr;
            ::pthread_join(threads[i], &ended);
            o.cancelled |= ended == PTHREAD_CANCELED;
            o.wrong_in_parent += loops[i].wrong_in_parent;
            o.wrong_in_child += loops[i].wrong_in_child;
        }
        return o;
    });
    ASSERT_TRUE(outcome.has_value()) << "the process was stuck";
    EXPECT_FALSE(outcome->cancelled) << "a thread with cancellation off was cancelled";
    EXPECT_EQ(outcome->wrong_in_parent, 0) << "forks that came back with another thread's cancel state";
    EXPECT_EQ(outcome->wrong_in_child, 0) << "children that started with another thread's cancel state";
}

// Only an open ever waits for a fork. Beside a fork that waits for a slow
// open of another database, a close, and a claim that is the last use of a
// handle closed meanwhile (and so closes its file), return at once; an open
// that comes meanwhile waits for the fork within its 5 seconds and gives up
// then, as a wait that ran out, without starting to open its file. The fork
// returns once the slow open has, and so does every later one.
struct BesideAFork {
    const char *name;
    enum { kClose, kLastUseOfAClosedHandle, kOpen } call;

    friend void PrintTo(const BesideAFork &row, std::ostream *os) { *os << row.name; }
};

const BesideAFork kBesideAFork[] = {
    {"Close", BesideAFork::kClose},
    {"ClaimThatIsTheLastUseOfAClosedHandle", BesideAFork::kLastUseOfAClosedHandle},
    {"Open", BesideAFork::kOpen},
};

class BesideAForkTest : public StandInTest, public ::testing::WithParamInterface<BesideAFork> {};

TEST_P(BesideAForkTest, OnlyAnOpenWaitsForTheFork)
{
    using Clock = std::chrono::steady_clock;
    const BesideAFork &row = GetParam();
    const std::string slow = dir.file("slow.db");
    write_bytes(db, database(8));
    write_bytes(slow, database(8));
    const int descriptors = open_descriptors();
    ComDbHandle handle = row.call == BesideAFork::kOpen ? nullptr : open_db();
    auto lock = row.call == BesideAFork::kLastUseOfAClosedHandle ? std::make_unique<LockHeld>(db) : nullptr;
    Result claimed{-1, 0};
    std::thread claim;
    if (lock) {
        claim = std::thread([&] { claimed = result_of([&] { return ComDBClaimNextFreePort(handle, &out.n); }); });
        ::usleep(100000);  // the claim waits for the lock
        EXPECT_EQ(ComDBClose(handle), 0);
    }

    std::atomic<bool> opening{false};
    std::atomic<bool> opened_ours{false};
    faulty_disk.before_open = [&](const std::string &path) {
        if (path == slow) {
            opening = true;
            ::usleep(6000000);  // longer than an operation waits
        } else if (path == db) {
            opened_ours = true;
        }
    };
    ComDbHandle slow_handle = nullptr;
    ::setenv("COMDB_FILE", slow.c_str(), 1);
    std::thread slow_open([&] { ComDBOpen(&slow_handle); });
    while (!opening) {
        ::usleep(1000);
    }
    ::setenv("COMDB_FILE", db.c_str(), 1);  // the slow open has read it already
    const auto forked_at = Clock::now();
    Clock::duration fork_took{};
    std::thread forker([&] {
        EXPECT_EQ(in_child<int>([] { return 1; }), 1);
        fork_took = Clock::now() - forked_at;
    });
    ::usleep(200000);  // the fork waits for the slow open

    const auto start = Clock::now();
    Result result{-1, 0};
    switch (row.call) {
    case BesideAFork::kClose:
        result = result_of([&] { return ComDBClose(handle); });
        break;
    case BesideAFork::kLastUseOfAClosedHandle:
        lock.reset();
        claim.join();
        result = claimed;
        break;
    case BesideAFork::kOpen:
        result = result_of([&] { return ComDBOpen(&handle); });
        break;
    }
    const auto took = Clock::now() - start;
    const int left = descriptors_on(db);
    slow_open.join();
    forker.join();
    faulty_disk.before_open = nullptr;
    EXPECT_EQ(ComDBClose(slow_handle), 0);
    if (row.call == BesideAFork::kOpen) {
        EXPECT_EQ(result.status, kAccessDenied);
        EXPECT_EQ(result.error, EWOULDBLOCK) << std::strerror(result.error);
        EXPECT_LT(took, std::chrono::milliseconds(5500)) << "the open gave up only once the fork was done";
        EXPECT_GE(took, std::chrono::milliseconds(4700));
        EXPECT_FALSE(opened_ours) << "the open went ahead of the fork";
    } else {
        EXPECT_EQ(result.status, 0) << std::strerror(result.error);
        EXPECT_LT(took, std::chrono::milliseconds(500)) << "it waited for the fork";
        EXPECT_EQ(left, 0) << "the file was not closed";
    }
    EXPECT_GE(fork_took, std::chrono::milliseconds(5500)) << "the fork did not wait for the slow open";
    EXPECT_LT(fork_took, std::chrono::milliseconds(7500));
    EXPECT_TRUE(in_child_within<int>(std::chrono::seconds(5), [] { return 1; }).has_value())
        << "a later fork was stuck";
    EXPECT_EQ(open_descriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Calls, BesideAForkTest, ::testing::ValuesIn(kBesideAFork),
                         [](const auto &test) { return std::string(test.param.name); });

// An open that waits for a fork, and is woken as that fork ends, finds
// another fork come meanwhile, itself waiting for an open of another
// database: it waits on for that one too, within its 5 seconds, and then
// opens. Here the first fork waits for a slow open of one database; as it
// ends, and before it lets the woken open in, an open of a second, slow
// database starts and a second fork comes, each ahead of the woken open.
TEST_F(StandInTest, OpenWokenAsAForkEndsWaitsOnForAnotherForkThatCameMeanwhile)
{
    const std::string first = dir.file("first.db");
    const std::string second = dir.file("second.db");
    for (const std::string &path : {db, first, second}) {
        write_bytes(path, database(8));
    }
    struct Outcome {
        Result result;
        bool after_the_second_fork;  // the open returned once the second database's open() had
        std::chrono::steady_clock::duration took;
    };
    const std::optional<Outcome> outcome = in_child_within<Outcome>(std::chrono::seconds(15), [&] {
        Outcome o{{-1, 0}, false, {}};
        ComDbHandle used = nullptr;  // the stand-in's fork handlers, registered after the fault table's
        if (ComDBOpen(&used) != 0 || ComDBClose(used) != 0) {
            return o;
        }
        const auto until = [](const std::atomic<bool> &flag) {
            while (!flag) {
                ::usleep(1000);
            }
        };
        std::atomic<bool> first_opening{false};
        std::atomic<bool> let_first_open{false};
        std::atomic<bool> second_about_to_start{false};
        std::atomic<bool> let_second_start{false};
        std::atomic<bool> second_opened{false};
        std::atomic<bool> fork_again{false};
        faulty_disk.before_open = [&](const std::string &path) {
            if (path == first) {  // the open the first fork waits for
                first_opening = true;
                until(let_first_open);
            } else if (path == "/dev/null") {  // the second open fills the stream closed for it, before it starts
                second_about_to_start = true;
                until(let_second_start);
            } else if (path == second) {  // the open the second fork waits for
                ::usleep(300000);
            }
        };
        faulty_disk.after_open = [&](const std::string &path) {
            if (path == second) {
                second_opened = true;
            }
        };
        const auto opening = [](const std::string &path) {
            ::setenv("COMDB_FILE", path.c_str(), 1);
            return std::thread([] {
                ComDbHandle handle = nullptr;
                if (ComDBOpen(&handle) == 0) {
                    ComDBClose(handle);
                }
            });
        };
        const auto fork_and_wait = [] {
            const pid_t child = ::fork();
            if (child == 0) {
                ::_exit(0);
            }
            ::waitpid(child, nullptr, 0);
        };

        std::thread first_open = opening(first);
        until(first_opening);
        std::thread first_fork([&] {
            in_my_next_forks_parent([&] {  // the fork is through: it ends once this returns
                let_second_start = true;
                ::usleep(50000);  // the second open waits for the stand-in's lock
                fork_again = true;
                ::usleep(50000);  // so does the second fork, behind it
                before_my_next_mutex_unlock([] { ::usleep(100000); });  // and the woken open behind both
            });
            fork_and_wait();
        });
        ::usleep(100000);  // the first fork waits for the first open
        ::setenv("COMDB_FILE", db.c_str(), 1);
        std::thread woken([&] {
            const auto start = std::chrono::steady_clock::now();
            ComDbHandle handle = nullptr;
            o.result = result_of([&] { return ComDBOpen(&handle); });
            o.took = std::chrono::steady_clock::now() - start;
            o.after_the_second_fork = second_opened;
            if (o.result.status == 0) {
                ComDBClose(handle);
            }
        });
        ::usleep(100000);  // the open waits for the first fork
        ::close(STDERR_FILENO);
        std::thread second_open = opening(second);
        until(second_about_to_start);
        std::thread second_fork([&] {
            until(fork_again);
            fork_and_wait();
        });
        let_first_open = true;
        for (std::thread *thread : {&first_open, &first_fork, &woken, &second_open, &second_fork}) {
            thread->join();
        }
        return o;
    });
    ASSERT_TRUE(outcome.has_value()) << "the process was stuck";
    EXPECT_EQ(outcome->result.status, 0) << std::strerror(outcome->result.error);
    EXPECT_TRUE(outcome->after_the_second_fork) << "the open went ahead of the second fork";
    EXPECT_LT(outcome->took, std::chrono::seconds(3));
}

// A fork waits for the opens of database files that are under way when it
// comes, for none that start after, and for no close: beside threads that
// keep opening and closing through a slow file system, it returns within the
// slowest of those opens, and their opens and closes go on after it.
TEST_F(StandInTest, ForkWaitsOnlyForTheOpensUnderWayWhenItComes)
{
    write_bytes(db, database(8));
    for (const bool slow_close : {false, true}) {
        SCOPED_TRACE(slow_close ? "slow closes" : "slow opens");
        (slow_close ? faulty_disk.before_close : faulty_disk.before_open) = [&](const std::string &path) {
            if (path == db) {
                ::usleep(200000);
            }
        };
        std::atomic<bool> stop{false};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; t++) {
            threads.emplace_back([&] {
                while (!stop) {
                    ComDbHandle handle = nullptr;
                    failed += ComDBOpen(&handle) != 0 || ComDBClose(handle) != 0;
                }
            });
        }
        threads.emplace_back([&] {
            ::sleep(2);  // a fork that waits for them all returns only now
            stop = true;
        });
        ::usleep(500000);
        const auto start = std::chrono::steady_clock::now();
        const int kept = in_child<int>([&] { return descriptors_on(db); });
        const auto forked = std::chrono::steady_clock::now() - start;
        for (std::thread &thread : threads) {
            thread.join();
        }
        faulty_disk.before_open = nullptr;
        faulty_disk.before_close = nullptr;
        EXPECT_LT(forked, std::chrono::seconds(1)) << "the fork waited for closes, or for opens that came after it";
        EXPECT_EQ(kept, 0) << "the child has its parent's database open";
        EXPECT_EQ(failed, 0);
    }
}

// Slow closes of a database, one starting while the last is under way, never
// add up in a fork: the fork waits for none of them and returns at once, its
// child keeps none of the database's descriptors (those being closed
// included), and an open of another database meanwhile goes through rather
// than waiting for the fork.
TEST_F(StandInTest, ClosesOneAfterAnotherNeverAddUpInAFork)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kClose = std::chrono::milliseconds(400);
    constexpr auto kApart = std::chrono::milliseconds(200);  // so that every close overlaps the next
    constexpr int kHandles = 10;
    const std::string other = dir.file("other.db");
    write_bytes(db, database(8));
    write_bytes(other, database(8));
    const int descriptors = open_descriptors();
    std::vector<ComDbHandle> handles;
    for (int i = 0; i < kHandles; i++) {
        handles.push_back(open_db());
    }
    struct stat file {};
    ASSERT_EQ(::stat(db.c_str(), &file), 0);

    const pid_t parent = ::getpid();
    std::atomic<bool> closing{false};
    faulty_disk.before_close = [&](const std::string &path) {
        if (path == db && ::getpid() == parent) {  // a child lets go of its copies at once
            closing = true;
            std::this_thread::sleep_for(kClose);
        }
    };
    std::atomic<int> failed{0};
    std::vector<std::thread> closers;
    for (const ComDbHandle handle : handles) {
        const auto after = static_cast<int>(closers.size()) * kApart;
        closers.emplace_back([&failed, handle, after] {
            std::this_thread::sleep_for(after);
            failed += ComDBClose(handle) != 0;
        });
    }
    while (!closing) {
        ::usleep(1000);
    }
    Clock::duration fork_took{};
    int kept = -1;
    std::thread forker([&] {
        ::usleep(50000);  // into the first close
        const auto start = Clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(descriptors_on_file(file));
        }
        fork_took = Clock::now() - start;
        kept = exit_status_of(child);
    });
    ::usleep(100000);  // the fork has come
    const auto start = Clock::now();
    const ComDbHandle another = open_db(other);
    const auto open_took = Clock::now() - start;
    forker.join();
    for (std::thread &closer : closers) {
        closer.join();
    }
    faulty_disk.before_close = nullptr;
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_LT(ms(fork_took), ms(2 * kClose)) << "the fork waited for the closes";
    EXPECT_EQ(kept, 0) << "the child has its parent's database open";
    EXPECT_NE(another, nullptr);
    EXPECT_LT(ms(open_took), ms(2 * kClose)) << "the open waited for a fork that waited for the closes";
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ComDBClose(another), 0);
    EXPECT_EQ(open_descriptors(), descriptors);
}

// Nor does a fork wait for the pauses of opens that try again and again,
// while another program holds a lease on the file and never lets go, or
// while a signal interrupts every open() they make (a file system that
// honours signals, in a program that gets them all along); those opens give
// up after 5 seconds, as a wait that ran out, with little processor time
// spent meanwhile.
struct HeldOff {
    const char *name;
    bool lease;  // otherwise every open() is interrupted

    friend void PrintTo(const HeldOff &row, std::ostream *os) { *os << row.name; }
};

const HeldOff kHeldOff[] = {
    {"ByALease", true},
    {"ByASignalAgainAndAgain", false},
};

class HeldOffTest : public StandInTest, public ::testing::WithParamInterface<HeldOff> {};

TEST_P(HeldOffTest, ForkBesideOpensHeldOffGoesThroughAtOnce)
{
    write_bytes(db, database(8));
    const pid_t holder = GetParam().lease ? lease_held_elsewhere(db, -1) : 0;
    if (holder < 0) {
        GTEST_SKIP() << "this file system takes no leases";
    }
    if (!GetParam().lease) {
        faulty_disk.open = Fault::kKeepInterrupting;
    }
    struct Open {
        Result result;
        std::chrono::steady_clock::duration waited;
        std::chrono::nanoseconds cpu;
    };
    std::vector<Open> opens(2);
    std::vector<std::thread> openers;
    for (Open &open : opens) {
        openers.emplace_back([&open] {
            const auto start = std::chrono::steady_clock::now();
            const auto cpu = cpu_time(CLOCK_THREAD_CPUTIME_ID);
            ComDbHandle handle = nullptr;
            open.result = result_of([&] { return ComDBOpen(&handle); });
            open.waited = std::chrono::steady_clock::now() - start;
            open.cpu = cpu_time(CLOCK_THREAD_CPUTIME_ID) - cpu;
        });
    }
    ::usleep(300000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(in_child<int>([&] { return descriptors_on(db); }), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "the fork waited for the opens";
    for (std::thread &opener : openers) {
        opener.join();
    }
    faulty_disk.open = Fault::kNone;
    if (holder > 0) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
    for (const Open &open : opens) {
        EXPECT_EQ(open.result.status, kAccessDenied);
        EXPECT_EQ(open.result.error, EWOULDBLOCK) << std::strerror(open.result.error);
        expect_a_five_second_wait(open.waited);
        EXPECT_LT(open.cpu, std::chrono::milliseconds(250)) << "it spun while it waited";
    }
}

INSTANTIATE_TEST_SUITE_P(Opens, HeldOffTest, ::testing::ValuesIn(kHeldOff),
                         [](const auto &test) { return std::string(test.param.name); });

// Threads opening, using and closing a database at once, over and over, and
// sharing a handle on it, while two others fork over and over: every call
// succeeds, no child keeps a descriptor of the parent's database, and none
// is left once all is closed. Under the race detector, this is where it sees
// every path of the process's list.
void threads_opening_using_and_closing_while_others_fork(const std::string &db)
{
    const int descriptors = open_descriptors();
    ComDbHandle shared = nullptr;
    EXPECT_EQ(ComDBOpen(&shared), 0);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([&] {
            for (int round = 0; round < 40; round++) {
                ComDbHandle handle = nullptr;
                std::uint32_t n = 0;
                failed += ComDBClaimNextFreePort(shared, &n) != 0 || ComDBReleasePort(shared, n) != 0;
                failed += ComDBOpen(&handle) != 0 || ComDBClaimNextFreePort(handle, &n) != 0 ||
                          ComDBReleasePort(handle, n) != 0 || ComDBClose(handle) != 0;
            }
        });
    }
    std::atomic<bool> stop{false};
    std::vector<int> kept[2];
    std::vector<std::thread> forkers;
    struct stat file {};
    ::stat(db.c_str(), &file);
    for (std::vector<int> &own : kept) {
        forkers.emplace_back([&] {
            while (!stop) {  // the child answers in its exit status: pipes made by two threads at once
                             // would trip the race detector, which watches descriptor numbers
                const pid_t child = ::fork();
                if (child == 0) {
                    ::_exit(descriptors_on_file(file));
                }
                own.push_back(exit_status_of(child));
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    stop = true;
    for (std::thread &forker : forkers) {
        forker.join();
    }
    EXPECT_EQ(failed, 0);
    for (const std::vector<int> &own : kept) {
        EXPECT_FALSE(own.empty());
        for (const int k : own) {
            EXPECT_EQ(k, 0) << "a child has its parent's database open";
        }
    }
    EXPECT_EQ(ComDBClose(shared), 0);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(read_bytes(db), database(64));
}

TEST_F(StandInTest, ThreadsOpeningUsingAndClosingWhileOthersForkShareNothingWithTheChildren)
{
    write_bytes(db, database(64));
    for (const bool slowed : {false, true}) {
        SCOPED_TRACE(slowed ? "every lock let go slowly" : "at full speed");
        faulty_disk.slow_unlocks = slowed;  // so that a fork may come between any two steps
        threads_opening_using_and_closing_while_others_fork(db);
        faulty_disk.slow_unlocks = false;
    }
}

}  // namespace
