// Waiting: for the lock held elsewhere, how a wait ends, what a wait leaves
// of the program's threads and signals, busy databases, bystanders that hold
// nobody up, and waits that hold up no other database.
#include "standin/standin_test.h"

namespace {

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
            std::atomic<bool> let_go{false};
            std::thread done([&] {
                ::usleep(200000);
                let_go = true;  // before the lock goes, so that an operation that waited for it sees this
                lock.reset();
            });
            Outputs outputs;
            EXPECT_EQ(operation.call(handle, outputs), 0) << operation.name;
            EXPECT_TRUE(let_go) << operation.name << " did not wait for " << part.name;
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
    bool waits_it_out;  // the call gives up only at its deadline, 5 seconds on

    friend void PrintTo(const WaitEnd &row, std::ostream *os) { *os << row.name; }
};

const WaitEnd kWaitEnds[] = {
    {"FailsForAnotherReason", [](std::unique_ptr<LockHeld> &) { faulty_disk.lock_waits = Fault::kFail; }, ENOLCK,
     false},
    {"GrantedJustAsItGivesUp",
     [](std::unique_ptr<LockHeld> &holder) {
         faulty_disk.in_place_of_a_wait = [&holder] {
             ::usleep(5300000);  // past the deadline, while the caller calls the wait off
             holder.reset();
         };
     },
     EWOULDBLOCK, true},
    {"WithNoThreadToWaitOn", [](std::unique_ptr<LockHeld> &) { faulty_disk.threads = Fault::kFail; }, EWOULDBLOCK,
     true},
};

class WaitEndTest : public StandInTest, public ::testing::WithParamInterface<WaitEnd> {};

TEST_P(WaitEndTest, IsNotConnectedAndLeavesTheLockFree)
{
    write_bytes(db, database(8));
    ComDbHandle handle = open_db();
    auto holder = std::make_unique<LockHeld>(db);
    GetParam().arrange(holder);
    const auto start = std::chrono::steady_clock::now();
    const Result result = result_of([&] { return ComDBClaimNextFreePort(handle, &out.n); });
    const auto waited = std::chrono::steady_clock::now() - start;
    faulty_disk = FaultyDisk{};
    if (GetParam().waits_it_out) {
        expect_a_five_second_wait(waited);
    }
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
    ComDbHandle idle = open_db(other);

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
        ComDbHandle idle = open_db(other);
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
    const pid_t holder = lease_held_elsewhere(db, 300);
    if (holder < 0) {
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
