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

}  // namespace
