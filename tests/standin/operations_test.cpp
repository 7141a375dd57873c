// The operations on an open handle: what each report leaves in the buffer and
// the count, claims and releases, what each answers when the database cannot
// be reached or the disk fails, and processes and threads claiming at once.
#include "standin/standin_test.h"

namespace {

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
    {"DamagedAndThenReplaced",
     [](const std::string &db) {
         write_bytes(db, edited(database(8, {1}), 16 + 4, 7));  // in place: the handle's own file
         write_bytes(db + ".other", database(8, {1}));
         ::rename((db + ".other").c_str(), db.c_str());
     },
     ESTALE, false},
};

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

// A file system that shows another size than the file holds (none, as some
// network and FUSE file systems show, or more, or less): the database is read
// to its end all the same, and the open, the query and the claim work.
TEST_F(StandInTest, FileSystemShowingAnotherSizeIsReadToTheEnd)
{
    for (const off_t shown : {0, 10, 100000}) {
        SCOPED_TRACE("size shown: " + std::to_string(shown));
        write_bytes(db, database(8, {1}));
        faulty_disk.stat_size = shown;
        ComDbHandle handle = nullptr;
        const Result opened = result_of([&] { return ComDBOpen(&handle); });
        ASSERT_EQ(opened.status, 0) << std::strerror(opened.error);
        std::uint32_t ports = 0;
        std::uint32_t n = 0;
        EXPECT_EQ(ComDBGetCurrentPortUsage(handle, nullptr, 0, CDB_REPORT_BYTES, &ports), 0);
        EXPECT_EQ(ports, 8u);
        EXPECT_EQ(ComDBClaimNextFreePort(handle, &n), 0);
        EXPECT_EQ(n, 2u);
        faulty_disk.stat_size.reset();
        EXPECT_EQ(ComDBClose(handle), 0);
        EXPECT_EQ(read_bytes(db), database(8, {1, 2}));
    }
}

// A call of the stand-in's interrupted by a signal, as a file system that
// honours signals answers (EINTR), is made again: the open's open(), its look
// at the file it opened, its lock, its look at what the path names (that it
// is still the database) and its read, and the claim's look at the path,
// lock, read, write and flush all go through, and no descriptor
// is left behind once the handle is closed.
struct InterruptedCall {
    const char *name;
    Fault FaultyDisk::*call;
    bool in_the_open;  // otherwise in the claim that follows

    friend void PrintTo(const InterruptedCall &row, std::ostream *os) { *os << row.name; }
};

class InterruptedCallTest : public StandInTest, public ::testing::WithParamInterface<InterruptedCall> {};

TEST_P(InterruptedCallTest, IsMadeAgain)
{
    const InterruptedCall &row = GetParam();
    write_bytes(db, database(8));
    const int descriptors = open_descriptors();
    ComDbHandle handle = nullptr;
    std::uint32_t n = 0;
    if (row.in_the_open) {
        faulty_disk.*row.call = Fault::kInterrupt;
    }
    const Result opened = result_of([&] { return ComDBOpen(&handle); });
    EXPECT_EQ(opened.status, 0) << std::strerror(opened.error);
    if (!row.in_the_open) {
        faulty_disk.*row.call = Fault::kInterrupt;
    }
    const Result claimed = result_of([&] { return ComDBClaimNextFreePort(handle, &n); });
    EXPECT_EQ(claimed.status, 0) << std::strerror(claimed.error);
    EXPECT_EQ(faulty_disk.*row.call, Fault::kNone) << "never interrupted";
    faulty_disk = FaultyDisk{};
    EXPECT_EQ(ComDBClose(handle), 0);
    EXPECT_EQ(read_bytes(db), database(8, {1}));
    EXPECT_EQ(open_descriptors(), descriptors) << "a descriptor was left open";
}

const InterruptedCall kInterruptedCalls[] = {
    {"Open", &FaultyDisk::open, true},
    {"LookAtTheOpenedFile", &FaultyDisk::fstat, true},
    {"LockInTheOpen", &FaultyDisk::lock, true},
    {"LookAtThePathInTheOpen", &FaultyDisk::stat, true},
    {"Read", &FaultyDisk::pread, true},
    {"LockInTheClaim", &FaultyDisk::lock, false},
    {"LookAtThePathInTheClaim", &FaultyDisk::stat, false},
    {"ReadInTheClaim", &FaultyDisk::pread, false},
    {"Write", &FaultyDisk::pwrite, false},
    {"Flush", &FaultyDisk::fdatasync, false},
};

INSTANTIATE_TEST_SUITE_P(Calls, InterruptedCallTest, ::testing::ValuesIn(kInterruptedCalls),
                         [](const auto &test) { return std::string(test.param.name); });

// A claim or release whose flush a signal interrupts flushes again before it
// returns: neither ever succeeds with its change not on disk.
TEST_F(StandInTest, InterruptedFlushIsMadeAgainBeforeTheCallReturns)
{
    write_bytes(db, database(8));
    ComDbHandle handle = open_db();
    std::uint32_t n = 0;
    for (const bool claims : {true, false}) {
        SCOPED_TRACE(claims ? "claim" : "release");
        faulty_disk.fdatasync = Fault::kInterrupt;
        data_flushes = 0;
        EXPECT_EQ(claims ? ComDBClaimNextFreePort(handle, &n) : ComDBReleasePort(handle, n), 0);
        EXPECT_EQ(faulty_disk.fdatasync, Fault::kNone) << "never interrupted";
        EXPECT_EQ(data_flushes, 1) << "it returned without its change flushed";
        EXPECT_EQ(read_bytes(db), claims ? database(8, {1}) : database(8));
    }
    faulty_disk = FaultyDisk{};
    EXPECT_EQ(ComDBClose(handle), 0);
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

}  // namespace
