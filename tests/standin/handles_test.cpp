// Handles: threads sharing one, a close while another thread uses it, and
// calls refused as invalid.
#include "standin/standin_test.h"

namespace {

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

// Threads sharing a handle are served in the order they asked. One claim
// keeps the handle in a slow flush while the others come one after another;
// each of them claims the number after the one before it, and none is done
// before the claim ahead of it. One that gives up at its deadline leaves the
// line, and the rest are served in turn: one that comes after it still waits
// for the claim that holds the handle.
struct Arrivals {
    const char *name;
    int hold_ms;                       // how long the first claim keeps the handle, in its flush
    std::vector<int> come_ms;          // when each of the others asks, from the start of that flush
    std::vector<std::uint32_t> claim;  // the number each of them claims; 0: it gives up

    friend void PrintTo(const Arrivals &row, std::ostream *os) { *os << row.name; }
};

const Arrivals kArrivals[] = {
    {"OneAfterAnother", 1000, {100, 200, 300, 400}, {2, 3, 4, 5}},
    {"FirstInLineGivesUp", 5300, {100, 1000, 1100}, {0, 2, 3}},
    {"OneThatComesOnceAnotherGaveUpWaitsForTheHolder", 6000, {100, 5300}, {0, 2}},
};

class TurnTest : public StandInTest, public ::testing::WithParamInterface<Arrivals> {};

TEST_P(TurnTest, ThreadsSharingAHandleAreServedInTheOrderTheyAsked)
{
    const Arrivals &row = GetParam();
    write_bytes(db, database(8));
    ComDbHandle handle = open_db();
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> holding{false};
    faulty_disk.before_flush = [&] {
        holding = true;
        ::usleep(static_cast<useconds_t>(row.hold_ms) * 1000);
    };
    std::uint32_t held = 0;
    Clock::time_point let_go{};
    std::thread holder([&] {
        EXPECT_EQ(ComDBClaimNextFreePort(handle, &held), 0);
        let_go = Clock::now();
    });
    while (!holding) {
        ::usleep(1000);
    }
    const auto start = Clock::now();
    struct Claim {
        Result result;
        std::uint32_t n = 0;
        Clock::time_point done{};
    };
    std::vector<Claim> claims(row.come_ms.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < claims.size(); i++) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(row.come_ms[i]));
        threads.emplace_back([&, i] {
            claims[i].result = result_of([&] { return ComDBClaimNextFreePort(handle, &claims[i].n); });
            claims[i].done = Clock::now();
        });
    }
    holder.join();
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(held, 1u);
    Clock::time_point before = let_go;
    for (std::size_t i = 0; i < claims.size(); i++) {
        SCOPED_TRACE("thread " + std::to_string(i + 1) + " in line");
        if (row.claim[i] == 0) {
            EXPECT_EQ(claims[i].result.status, kNotConnected);
            EXPECT_EQ(claims[i].result.error, EWOULDBLOCK);
            continue;
        }
        EXPECT_EQ(claims[i].result.status, 0);
        EXPECT_EQ(claims[i].n, row.claim[i]);
        EXPECT_GE(claims[i].done, before) << "served before the claim ahead of it was done";
        before = claims[i].done;
    }
    EXPECT_EQ(ComDBClose(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, TurnTest, ::testing::ValuesIn(kArrivals),
                         [](const auto &test) { return std::string(test.param.name); });

// Threads waiting for their turn with one database's handle wake only when
// their turn may have come: another database's operations meanwhile cost
// them no processor time.
TEST_F(StandInTest, WaitersForOneHandleSleepThroughAnotherDatabasesOperations)
{
    const std::string other = dir.file("other.db");
    write_bytes(db, database(8));
    write_bytes(other, database(8));
    ComDbHandle waited = open_db();
    ComDbHandle busy = open_db(other);
    const LockHeld lock(db);  // one thread waits for the file, the rest for their turn
    ASSERT_TRUE(lock.locked());
    std::vector<std::thread> waiters;
    for (int t = 0; t < 8; t++) {
        waiters.emplace_back([&] {
            std::uint32_t n = 0;
            EXPECT_EQ(ComDBClaimNextFreePort(waited, &n), kNotConnected);
        });
    }
    ::usleep(200000);  // all of them are waiting
    const auto process = cpu_time(CLOCK_PROCESS_CPUTIME_ID);
    const auto own = cpu_time(CLOCK_THREAD_CPUTIME_ID);
    long queries = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
         std::chrono::steady_clock::now() < until; queries++) {
        std::uint32_t ports = 0;
        ASSERT_EQ(ComDBGetCurrentPortUsage(busy, nullptr, 0, CDB_REPORT_BYTES, &ports), 0);
    }
    const auto others = cpu_time(CLOCK_PROCESS_CPUTIME_ID) - process - (cpu_time(CLOCK_THREAD_CPUTIME_ID) - own);
    EXPECT_LT(others, std::chrono::milliseconds(100)) << "the waiters woke for " << queries << " queries";
    for (std::thread &waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(ComDBClose(waited), 0);
    EXPECT_EQ(ComDBClose(busy), 0);
}

// A handle closed before the library was unloaded is refused by the library
// loaded anew, like any closed handle, rather than taken for one that the new
// library gave out since; the new handle works.
TEST_F(StandInTest, HandleClosedBeforeTheLibraryWasLoadedAnewIsRefused)
{
    write_bytes(db, database(8));
    Dl_info library{};
    ASSERT_NE(::dladdr(reinterpret_cast<void *>(&ComDBOpen), &library), 0);
    const std::vector<std::uint8_t> image = read_bytes(library.dli_fname);
    ComDbHandle closed = nullptr;
    ComDbHandle fresh = nullptr;
    for (const char *name : {"libmsports-first.so", "libmsports-again.so"}) {
        write_bytes(dir.file(name), image);  // a file of its own: loaded anew, with nothing of the first
        void *loaded = ::dlopen(dir.file(name).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(loaded, nullptr) << ::dlerror();
        auto *open = reinterpret_cast<decltype(&ComDBOpen)>(::dlsym(loaded, "ComDBOpen"));
        auto *close = reinterpret_cast<decltype(&ComDBClose)>(::dlsym(loaded, "ComDBClose"));
        auto *claim = reinterpret_cast<decltype(&ComDBClaimNextFreePort)>(::dlsym(loaded, "ComDBClaimNextFreePort"));
        ASSERT_TRUE(open != nullptr && close != nullptr && claim != nullptr);
        if (closed == nullptr) {
            EXPECT_EQ(open(&closed), 0);
            EXPECT_EQ(close(closed), 0);
        } else {
            EXPECT_EQ(open(&fresh), 0);
            const Result result = result_of([&] { return close(closed); });
            EXPECT_EQ(result.status, kInvalidParameter) << "the closed handle names the new database";
            EXPECT_EQ(result.error, EINVAL);
            std::uint32_t n = 0;
            EXPECT_EQ(claim(fresh, &n), 0) << "the new handle was closed in its place";
            EXPECT_EQ(close(fresh), 0);
        }
        ::dlclose(loaded);
    }
    EXPECT_EQ(read_bytes(db), database(8, {1}));
}

// A close while two operations use the handle, one in a slow flush and one
// waiting its turn: both end as they would have, with different numbers; the
// handle is refused from the close on, and once both are done no descriptor
// is left. The same when every lock is let go slowly, so that the operations
// end while the close is under way: nothing is let go twice.
TEST_F(StandInTest, CloseWhileTwoOperationsUseTheHandleLeavesTheRestToThem)
{
    write_bytes(db, database(8));
    for (const bool slowed : {false, true}) {
        SCOPED_TRACE(slowed ? "every lock let go slowly" : "at full speed");
        ::unlink(db.c_str());
        write_bytes(db, database(8));
        const int descriptors = open_descriptors();
        ComDbHandle handle = open_db();
        faulty_disk.slow_unlocks = slowed;
        std::atomic<bool> flushing{false};
        faulty_disk.before_flush = [&] {
            flushing = true;
            ::usleep(400000);
        };
        Result first{};
        Result second{};
        std::uint32_t n1 = 0;
        std::uint32_t n2 = 0;
        std::thread flush([&] { first = result_of([&] { return ComDBClaimNextFreePort(handle, &n1); }); });
        while (!flushing) {
            ::usleep(1000);
        }
        std::thread waits([&] { second = result_of([&] { return ComDBClaimNextFreePort(handle, &n2); }); });
        ::usleep(100000);  // the second waits its turn
        EXPECT_EQ(ComDBClose(handle), 0);
        std::uint32_t m = kUntouched;
        EXPECT_EQ(ComDBClaimNextFreePort(handle, &m), kInvalidParameter) << "used once closed";
        flush.join();
        waits.join();
        faulty_disk.slow_unlocks = false;
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(std::set<std::uint32_t>({n1, n2}), (std::set<std::uint32_t>{1, 2}));
        EXPECT_EQ(ComDBClose(handle), kInvalidParameter) << "the handle is closed";
        EXPECT_EQ(open_descriptors(), descriptors) << "nobody closed the file";
        EXPECT_EQ(read_bytes(db), database(8, {1, 2}));
    }
}

// A close that comes just as the last operation on the handle ends, with
// every lock let go slowly: the close finds the operation still using the
// handle and leaves the rest to it, and the operation, which ends the moment
// the close lets go of the process lock, closes the file and frees the
// entry. Both return 0, nothing is let go twice, and no descriptor is left.
TEST_F(StandInTest, CloseJustAsTheLastOperationEndsLeavesTheHandleToOneOfThem)
{
    write_bytes(db, database(8));
    const int descriptors = open_descriptors();
    ComDbHandle handle = open_db();
    std::atomic<bool> flushing{false};
    std::atomic<bool> go{false};
    faulty_disk.before_flush = [&] {
        flushing = true;
        while (!go) {
            ::usleep(1000);
        }
    };
    Result claimed{-1, 0};
    std::uint32_t n = 0;
    std::thread claim([&] { claimed = result_of([&] { return ComDBClaimNextFreePort(handle, &n); }); });
    while (!flushing) {
        ::usleep(1000);
    }
    faulty_disk.slow_unlocks = true;
    after_my_next_mutex_lock([&] {  // the close has the process lock: the claim ends, and waits for it
        go = true;
        ::usleep(50000);
    });
    const Result closed = result_of([&] { return ComDBClose(handle); });
    claim.join();
    faulty_disk.slow_unlocks = false;
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(claimed.status, 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(ComDBClose(handle), kInvalidParameter) << "the handle is still open";
    EXPECT_EQ(open_descriptors(), descriptors) << "nobody closed the file";
    EXPECT_EQ(read_bytes(db), database(8, {1}));
}

// The last thread in a shared handle's line gives up while a thread ahead of
// it still waits (it asked first, but came into line after that one); then
// another thread asks, and is served in its turn once the holder is done.
TEST_F(StandInTest, LastInLineGivesUpWhileOneAheadWaitsAndTheNextIsServedInTurn)
{
    using Clock = std::chrono::steady_clock;
    write_bytes(db, database(8));
    ComDbHandle handle = open_db();
    std::atomic<bool> writing{false};
    faulty_disk.before_write = [&] {
        writing = true;
        ::sleep(6);  // the holder keeps the handle past the waiters' 5 seconds
    };
    struct Claim {
        Result result{-1, 0};
        std::uint32_t n = 0;
        Clock::duration took{};
    };
    Claim holder;
    Claim ahead;
    Claim last;
    Claim next;
    const auto claim = [&](Claim &c) {
        const auto start = Clock::now();
        c.result = result_of([&] { return ComDBClaimNextFreePort(handle, &c.n); });
        c.took = Clock::now() - start;
    };
    std::thread holding([&] { claim(holder); });
    while (!writing) {
        ::usleep(1000);
    }
    std::atomic<bool> held_up{false};
    std::thread last_in_line([&] {
        before_my_next_mutex_lock([&] {  // its 5 seconds run; it comes into line after the next
            held_up = true;
            ::usleep(400000);
        });
        claim(last);
    });
    while (!held_up) {
        ::usleep(1000);
    }
    ::usleep(100000);
    std::thread ahead_in_line([&] { claim(ahead); });
    last_in_line.join();
    std::thread asks_next([&] { claim(next); });
    for (std::thread *thread : {&holding, &ahead_in_line, &asks_next}) {
        thread->join();
    }
    EXPECT_EQ(last.result.status, kNotConnected);
    EXPECT_EQ(last.result.error, EWOULDBLOCK);
    expect_a_five_second_wait(last.took);
    EXPECT_EQ(ahead.result.status, kNotConnected);
    EXPECT_EQ(holder.result.status, 0);
    EXPECT_EQ(next.result.status, 0) << "the thread that asked next was not served";
    EXPECT_EQ(next.n, 2u);
    EXPECT_EQ(ComDBClose(handle), 0);
    EXPECT_EQ(read_bytes(db), database(8, {1, 2}));
}

// A waiter handed the handle at the very moment its 5 seconds run out, while
// the holder passes it on, uses it: its claim succeeds, and the next
// operation on the handle is served at once.
TEST_F(StandInTest, WaiterHandedTheHandleAsItsTimeRunsOutUsesIt)
{
    using Clock = std::chrono::steady_clock;
    write_bytes(db, database(8));
    ComDbHandle handle = open_db();
    std::atomic<bool> flushing{false};
    std::atomic<Clock::time_point> asked{Clock::time_point{}};
    faulty_disk.before_flush = [&] {
        flushing = true;
        while (asked.load() == Clock::time_point{}) {
            ::usleep(1000);
        }
        std::this_thread::sleep_until(asked.load() + std::chrono::milliseconds(4700));
        after_my_next_mutex_lock([] {  // holds the process lock, as it passes the handle on, past the waiter's deadline
            ::usleep(700000);
        });
    };
    std::uint32_t first = 0;
    std::thread holding([&] { EXPECT_EQ(ComDBClaimNextFreePort(handle, &first), 0); });
    while (!flushing) {
        ::usleep(1000);
    }
    Result waited{-1, 0};
    std::uint32_t second = 0;
    Clock::duration took{};
    std::thread waiter([&] {
        asked = Clock::now();
        waited = result_of([&] { return ComDBClaimNextFreePort(handle, &second); });
        took = Clock::now() - asked.load();
    });
    holding.join();
    waiter.join();
    EXPECT_EQ(waited.status, 0) << std::strerror(waited.error);
    EXPECT_EQ(second, 2u);
    EXPECT_GE(took, std::chrono::milliseconds(5000)) << "handed the handle before its time ran out";
    const auto start = Clock::now();
    std::uint32_t third = 0;
    EXPECT_EQ(ComDBClaimNextFreePort(handle, &third), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "the handle was still taken";
    EXPECT_EQ(ComDBClose(handle), 0);
    EXPECT_EQ(read_bytes(db), database(8, {1, 2, 3}));
}

// Each database's line is its own: two databases whose shared handles are
// held in slow flushes for clearly different times, each awaited by another
// thread. Each waiter has its handle soon after its own is let go, neither
// before nor long after.
TEST_F(StandInTest, EachWaiterHasItsHandleOnceItsOwnIsLetGo)
{
    using Clock = std::chrono::steady_clock;
    const std::string other = dir.file("other.db");
    write_bytes(db, database(8));
    write_bytes(other, database(8));
    ComDbHandle first = open_db();
    ComDbHandle second = open_db(other);
    // The first claim keeps its handle one second in its write, the second
    // two and a half in its flush: each hook serves one claim.
    faulty_disk.before_write = [] { ::usleep(1000000); };
    std::thread holds_first([&] {
        std::uint32_t n = 0;
        EXPECT_EQ(ComDBClaimNextFreePort(first, &n), 0);
    });
    ::usleep(100000);
    faulty_disk.before_flush = [] { ::usleep(2500000); };
    std::thread holds_second([&] {
        std::uint32_t n = 0;
        EXPECT_EQ(ComDBClaimNextFreePort(second, &n), 0);
    });
    ::usleep(100000);
    const auto start = Clock::now();
    Clock::duration waited[2] = {};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++) {
        waiters.emplace_back([&, i] {
            std::uint32_t n = 0;
            EXPECT_EQ(ComDBClaimNextFreePort(i == 0 ? first : second, &n), 0);
            waited[i] = Clock::now() - start;
        });
    }
    for (std::thread *thread : {&holds_first, &holds_second, &waiters[0], &waiters[1]}) {
        thread->join();
    }
    EXPECT_GE(waited[0], std::chrono::milliseconds(700));
    EXPECT_LT(waited[0], std::chrono::milliseconds(1500)) << "the first waiter waited for the other database";
    EXPECT_GE(waited[1], std::chrono::milliseconds(2200));
    EXPECT_LT(waited[1], std::chrono::milliseconds(3000));
    EXPECT_EQ(ComDBClose(first), 0);
    EXPECT_EQ(ComDBClose(second), 0);
}

}  // namespace
