// New databases made while others may make them too, and processes killed at
// any moment.
#include "standin/standin_test.h"

namespace {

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
    {"RandomNameWhereUnnamedFilesAreRefusedAsInvalid", false, false, EINVAL},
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

// A new database that cannot be given its name (the link fails): the open
// gives up with the reason after one new file, and leaves nothing behind.
TEST_F(StandInTest, NewDatabaseThatCannotBeNamedIsAFailedOpenAfterOneTry)
{
    for (const bool unnamed_files : {true, false}) {
        SCOPED_TRACE(unnamed_files ? "unnamed file" : "random name");
        faulty_disk.unnamed_files = unnamed_files;
        faulty_disk.link = Fault::kFail;
        faulty_disk.new_files = 0;
        ComDbHandle handle = nullptr;
        const Result result = result_of([&] { return ComDBOpen(&handle); });
        const int new_files = faulty_disk.new_files;
        faulty_disk = FaultyDisk{};
        EXPECT_EQ(result.status, kAccessDenied);
        EXPECT_EQ(result.error, EIO) << std::strerror(result.error);
        EXPECT_EQ(new_files, 1);
        EXPECT_EQ(dir.names(), std::vector<std::string>{});
    }
}

// A new database whose calls a signal interrupts: one interrupted once is
// made again, and the database is in place with nothing beside it; one
// interrupted all along has the open give up when its 5 seconds are up, as a
// wait that ran out, and leave nothing behind. A scratch name is removed
// however often that is interrupted: once the database is in place, once its
// naming has failed, and once the open's time is up.
struct CallFault {
    Fault FaultyDisk::*call;
    Fault fault;
};

struct InterruptedCreation {
    const char *name;
    std::vector<CallFault> faults;
    enum Outcome {
        kCreated,
        kFailed,   // with EIO, at once
        kGivenUp,  // with EWOULDBLOCK, after 5 seconds
    } outcome;
    bool scratch_name_only = false;  // the calls are made only for a file under a scratch name

    friend void PrintTo(const InterruptedCreation &row, std::ostream *os) { *os << row.name; }
};

const InterruptedCreation kInterruptedCreations[] = {
    {"CreationOnce", {{&FaultyDisk::openat, Fault::kInterrupt}}, InterruptedCreation::kCreated},
    {"WriteOnce", {{&FaultyDisk::write, Fault::kInterrupt}}, InterruptedCreation::kCreated},
    {"ModeOnce", {{&FaultyDisk::fchmod, Fault::kInterrupt}}, InterruptedCreation::kCreated},
    {"FlushOnce", {{&FaultyDisk::fsync, Fault::kInterrupt}}, InterruptedCreation::kCreated},
    {"NamingOnce", {{&FaultyDisk::link, Fault::kInterrupt}}, InterruptedCreation::kCreated},
    {"RemovalOfTheScratchNameOnce", {{&FaultyDisk::unlinkat, Fault::kInterrupt}}, InterruptedCreation::kCreated,
     true},
    {"RemovalOfTheScratchNameOnceTheNamingFailed",
     {{&FaultyDisk::link, Fault::kFail}, {&FaultyDisk::unlinkat, Fault::kInterrupt}}, InterruptedCreation::kFailed,
     true},
    {"FlushAllAlong", {{&FaultyDisk::fsync, Fault::kKeepInterrupting}}, InterruptedCreation::kGivenUp},
    {"RemovalOfTheScratchNameOnceTheTimeIsUp",
     {{&FaultyDisk::fsync, Fault::kKeepInterrupting}, {&FaultyDisk::unlinkat, Fault::kInterrupt}},
     InterruptedCreation::kGivenUp, true},
};

class InterruptedCreationTest : public StandInTest, public ::testing::WithParamInterface<InterruptedCreation> {};

TEST_P(InterruptedCreationTest, IsMadeAgainWithinTheOpensTime)
{
    const InterruptedCreation &row = GetParam();
    for (const bool unnamed_files : {true, false}) {
        if (unnamed_files && row.scratch_name_only) {
            continue;
        }
        SCOPED_TRACE(unnamed_files ? "unnamed file" : "random name");
        faulty_disk.unnamed_files = unnamed_files;
        for (const CallFault &f : row.faults) {
            faulty_disk.*f.call = f.fault;
        }
        ComDbHandle handle = nullptr;
        const auto start = std::chrono::steady_clock::now();
        const Result result = result_of([&] { return ComDBOpen(&handle); });
        const auto took = std::chrono::steady_clock::now() - start;
        const FaultyDisk left = faulty_disk;
        faulty_disk = FaultyDisk{};
        for (const CallFault &f : row.faults) {
            if (f.fault == Fault::kInterrupt) {
                EXPECT_EQ(left.*f.call, Fault::kNone) << "never interrupted";
            }
        }
        switch (row.outcome) {
        case InterruptedCreation::kCreated:
            EXPECT_EQ(result.status, 0) << std::strerror(result.error);
            EXPECT_EQ(ComDBClose(handle), 0);
            EXPECT_EQ(read_bytes(db), database(256));
            EXPECT_EQ(dir.names(), std::vector<std::string>{"ports.db"});
            ::unlink(db.c_str());
            break;
        case InterruptedCreation::kFailed:
            EXPECT_EQ(result.status, kAccessDenied);
            EXPECT_EQ(result.error, EIO) << std::strerror(result.error);
            EXPECT_LT(took, std::chrono::seconds(1));
            EXPECT_EQ(dir.names(), std::vector<std::string>{});
            break;
        case InterruptedCreation::kGivenUp:
            EXPECT_EQ(result.status, kAccessDenied);
            EXPECT_EQ(result.error, EWOULDBLOCK) << std::strerror(result.error);
            expect_a_five_second_wait(took);
            EXPECT_EQ(dir.names(), std::vector<std::string>{});
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, InterruptedCreationTest, ::testing::ValuesIn(kInterruptedCreations),
                         [](const auto &test) { return std::string(test.param.name); });

// Where there are no unnamed files, the scratch file is created under its
// random name only if nothing is there: a symbolic link planted at the name
// is never followed, and what it leads to is left as it was.
TEST_F(StandInTest, ScratchFileNeverFollowsALinkPlantedAtItsName)
{
    constexpr std::uint64_t kRandom = 0x0123456789abcdefu;
    const std::string target = dir.file("target");
    write_bytes(target, {'k', 'e', 'p', 't'});
    ASSERT_EQ(::symlink(target.c_str(), dir.file(".comdb-0123456789abcdef").c_str()), 0);
    faulty_disk.unnamed_files = false;
    faulty_disk.random = kRandom;
    ComDbHandle handle = nullptr;
    EXPECT_EQ(ComDBOpen(&handle), 0);
    EXPECT_GT(*faulty_disk.random, kRandom) << "the random source was not asked";
    faulty_disk = FaultyDisk{};
    EXPECT_EQ(ComDBClose(handle), 0);
    EXPECT_EQ(read_bytes(target), (std::vector<std::uint8_t>{'k', 'e', 'p', 't'}));
    EXPECT_EQ(read_bytes(db), database(256));
    struct stat st {};
    EXPECT_EQ(::lstat(dir.file(".comdb-0123456789abcdef").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
