// The built programs against prepared stand-in databases: comenum's exact
// report, the database as it was afterwards, and exit status 0; with the
// Windows builds at hand, each runs the same table under Wine and must print
// the same report with Windows line ends. Then mkcomdb.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_file.h"
#include "file_lock.h"
#include "process.h"
#include "temp_dir.h"

namespace {

const std::string kBanner = "Com port enumerator\n\n";
const std::string kPrompt = "\nPress a key!";
const std::string kOpenDenied = kBanner +
                                "Failed opening com port db, errcode 5\n"
                                "Did you run the program as Administrator?\n" +
                                kPrompt;

struct Runner {
    const char *name;
    Command (*command)(const std::string &db);
    bool windows;  // it ends its lines with CR LF

    friend void PrintTo(const Runner &row, std::ostream *os) { *os << row.name; }
};

Command native(const std::string &db)
{
    return {{COMENUM_PATH}, {"COMDB_FILE=" + db}};
}

#ifdef COMENUM_EXE64_PATH
// A Windows build, with the Wine that runs it and its Wine prefix, whose
// system folder holds the stand-in msports.dll of the same build (and beside
// it copies whose system folder holds another, named after it: see
// with_system_library()); the build's program that drives the operations
// one by one; and the library that one of those port libraries needs.
struct WineBuild {
    const char *name;
    const char *loader;
    const char *exe;
    const char *prefix;
    const char *probe;
    const char *companion;

    friend void PrintTo(const WineBuild &row, std::ostream *os) { *os << row.name; }
};

// The 64-bit build, which runs on every machine, and comenum.exe as it ships,
// wherever the machine runs 32-bit code.
const WineBuild kWineBuilds[] = {
    {"Wine64", WINE64_LOADER, COMENUM_EXE64_PATH, WINE64_PREFIX, COMDB_PROBE64_PATH, COMPANION64_PATH},
#ifdef COMENUM_EXE32_PATH
    {"Wine32", WINE32_LOADER, COMENUM_EXE32_PATH, WINE32_PREFIX, COMDB_PROBE32_PATH, COMPANION32_PATH},
#endif
};

// A Unix path as Wine's Windows programs name it.
std::string windows_path(const std::string &path)
{
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

// Under Wine the database is named by its Windows path, and the library in
// the system folder is loaded in place of Wine's own msports.dll, unless told
// otherwise (`msports` is a Wine DLL override: n for the one in the folder).
Command under_wine(const WineBuild &build, const std::string &db, const std::string &exe = "",
                   const std::string &msports = "n", const std::string &prefix = "")
{
    return {{build.loader, exe.empty() ? build.exe : exe},
            {"COMDB_FILE=" + windows_path(db), "WINEPREFIX=" + (prefix.empty() ? build.prefix : prefix),
             "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=;msports=" + msports}};
}

// The Wine prefix of `build` whose system folder holds the port library
// `library` as its msports.dll: without_ComDBOpen and the like, which lack
// that operation; needs_companion, which needs companion.dll; and
// with_companion, the same with companion.dll beside it.
std::string with_system_library(const WineBuild &build, const std::string &library)
{
    return std::string(build.prefix) + "-" + library;
}

// The build's probe, told to `what`, on the database `db`.
Command probe(const WineBuild &build, const std::string &db, const char *what, const std::string &msports = "n")
{
    Command command = under_wine(build, db, build.probe, msports);
    command.argv.push_back(what);
    return command;
}
#endif

// The native program, and each Windows build under Wine.
const Runner kRunners[] = {
    {"Native", native, false},
#ifdef COMENUM_EXE64_PATH
    {"Wine64", [](const std::string &db) { return under_wine(kWineBuilds[0], db); }, true},
#endif
#ifdef COMENUM_EXE32_PATH
    {"Wine32", [](const std::string &db) { return under_wine(kWineBuilds[1], db); }, true},
#endif
};

// The text with Windows line ends: a CR before every LF.
std::string crlf(const std::string &text)
{
    std::string windows;
    for (const char c : text) {
        windows += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return windows;
}

// The report as `runner` writes it, byte for byte.
std::string as_written(const Runner &runner, const std::string &report)
{
    return runner.windows ? crlf(report) : report;
}

std::vector<std::uint8_t> every_number_in_use(std::uint32_t ports)
{
    std::vector<std::uint32_t> all(ports);
    for (std::uint32_t n = 0; n < ports; n++) {
        all[n] = n + 1;
    }
    return database(ports, all);
}

std::string listing(std::uint32_t first, std::uint32_t last)
{
    std::string text;
    for (std::uint32_t port = first; port <= last; port++) {
        text += "COM" + std::to_string(port) + " is in use\n";
    }
    return text;
}

const std::vector<std::uint8_t> kNotADatabase = {'n', 'o', 't', ' ', 'a', ' ', 'd', 'b', '\n'};

struct Database {
    const char *name;
    std::optional<std::vector<std::uint8_t>> before;  // none: no file yet
    std::string report;
    std::vector<std::uint8_t> after;

    friend void PrintTo(const Database &row, std::ostream *os) { *os << row.name; }
};

const Database kDatabases[] = {
    {"SomeNumbersInUse", database(16, {1, 3, 10, 16}),
     kBanner + "Maximum ports available: 16\n"
               "COM1 is in use\nCOM3 is in use\nCOM10 is in use\nCOM16 is in use\n"
               "Successfully claimed next free port number: 2\n"
               "Successfully released port number: 2\n" +
         kPrompt,
     database(16, {1, 3, 10, 16})},
    {"EveryNumberOf4096InUse", every_number_in_use(4096),
     kBanner + "Maximum ports available: 4096\n" + listing(1, 4096) +
         "Failed claiming next com port number, errcode 1019\n" + kPrompt,
     every_number_in_use(4096)},
    {"NotADatabase", kNotADatabase, kOpenDenied, kNotADatabase},
    {"NotYetCreated", std::nullopt,
     kBanner + "Maximum ports available: 256\n"
               "Successfully claimed next free port number: 1\n"
               "Successfully released port number: 1\n" +
         kPrompt,
     database(256)},
};

class EndToEndTest : public ::testing::TestWithParam<std::tuple<Runner, Database>> {};

TEST_P(EndToEndTest, PrintsTheReportAndLeavesTheDatabaseAsItWas)
{
    const auto &[runner, db] = GetParam();
    TempDir dir;
    const std::string path = dir.file("ports.db");
    if (db.before) {
        write_bytes(path, *db.before);
    }
    const Finished finished = run_program(runner.command(path));
    EXPECT_EQ(finished.out, as_written(runner, db.report));
    EXPECT_EQ(finished.exit_status, 0);
    EXPECT_EQ(read_bytes(path), db.after);
}

INSTANTIATE_TEST_SUITE_P(Databases, EndToEndTest,
                         ::testing::Combine(::testing::ValuesIn(kRunners), ::testing::ValuesIn(kDatabases)),
                         [](const auto &test) {
                             return std::string(std::get<0>(test.param).name) + "_" +
                                    std::get<1>(test.param).name;
                         });

class PromptTest : public ::testing::TestWithParam<Runner> {};

TEST_P(PromptTest, WholeReportIsShownBeforeTheKeyIsWaitedFor)
{
    TempDir dir;
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(8, {3}));
    Conversation comenum(GetParam().command(db));
    EXPECT_EQ(comenum.read_until("Press a key!", 30000),
              as_written(GetParam(), kBanner + "Maximum ports available: 8\nCOM3 is in use\n"
                                               "Successfully claimed next free port number: 1\n"
                                               "Successfully released port number: 1\n" +
                                         kPrompt));
    comenum.type("\n");
    EXPECT_EQ(comenum.exit_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Runners, PromptTest, ::testing::ValuesIn(kRunners),
                         [](const auto &test) { return std::string(test.param.name); });

// `command` run with its flushes to disk tampered with as strace's fault
// injection says (`tampering`, such as "delay_enter=2000000"): in the
// program's first thread, or with `every_thread` in every thread it starts
// too. strace then follows the processes it starts as well, Wine's server
// among them when none runs yet, which outlives the program: so it runs
// apart, as the program's grandchild, leaving the program the one the test
// waits for, and stops them only at a flush.
Command with_flushes_tampered(Command command, const std::string &tampering, bool every_thread)
{
    std::vector<std::string> strace = {"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=fsync,fdatasync", "-e",
                                       "inject=fsync,fdatasync:" + tampering};
    if (every_thread) {
        strace.insert(strace.begin() + 1, {"-f", "-D", "--seccomp-bpf"});
    }
    command.argv.insert(command.argv.begin(), strace.begin(), strace.end());
    command.env.push_back("ASAN_OPTIONS=detect_leaks=0");  // the leak checker cannot run under a tracer
    return command;
}

// `command` run with every flush to disk taking `delay_ms` more.
Command with_flushes_slowed(Command command, int delay_ms = 2000, bool every_thread = false)
{
    return with_flushes_tampered(std::move(command), "delay_enter=" + std::to_string(delay_ms * 1000), every_thread);
}

// At a terminal, what the run has printed is on the screen while the next
// port database operation is still under way: the banner while the open waits
// for a lock held elsewhere, the size and the listing while the claim's flush
// to disk is slowed. Each row notes what the stalled call's end prints, which
// must not be on the screen yet. The report's own stream decides: with
// standard input or error redirected, the report is on the screen all the
// same.
enum class Redirected {
    kNothing,
    kInput,  // from /dev/null, or under Wine, which takes that for a console, an empty file
    kError,  // to /dev/null, or under Wine to a file
};

struct Stall {
    const char *name;
    bool lock_held;     // held until the banner shows, and let go then
    bool flush_slowed;  // every flush to disk takes 2 s more
    const char *shown;
    const char *not_yet;
    Redirected redirected;

    friend void PrintTo(const Stall &row, std::ostream *os) { *os << row.name; }
};

const Stall kStalls[] = {
    {"OpenWaitsForALock", true, false, "Com port enumerator", "Press a key!", Redirected::kNothing},
    {"ClaimFlushesSlowly", false, true, "COM3 is in use", "Successfully claimed", Redirected::kNothing},
    {"OpenWaitsWithInputRedirected", true, false, "Com port enumerator", "Press a key!", Redirected::kInput},
    {"OpenWaitsWithErrorRedirected", true, false, "Com port enumerator", "Press a key!", Redirected::kError},
};

class TerminalTest : public ::testing::TestWithParam<std::tuple<Runner, Stall>> {};

TEST_P(TerminalTest, ShowsWhatWasPrintedWhileTheNextCallIsUnderWay)
{
    const auto &[runner, stall] = GetParam();
    TempDir dir;
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(8, {3}));
    auto lock = stall.lock_held ? std::make_unique<LockHeld>(db) : nullptr;
    const std::string file = runner.windows ? dir.file("stream") : "/dev/null";
    if (runner.windows) {
        write_bytes(file, {});  // empty, to be read from or written to
    }
    const int elsewhere = stall.redirected == Redirected::kNothing ? -1
                          : ::open(file.c_str(), (stall.redirected == Redirected::kInput ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    Conversation comenum(stall.flush_slowed ? with_flushes_slowed(runner.command(db)) : runner.command(db),
                         Conversation::Over::kTerminal, stall.redirected == Redirected::kInput ? elsewhere : -1,
                         stall.redirected == Redirected::kError ? elsewhere : -1);
    if (elsewhere >= 0) {
        ::close(elsewhere);
    }
    const std::string shown = comenum.read_until(stall.shown, 30000);
    EXPECT_THAT(shown, ::testing::HasSubstr(stall.shown));
    EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr(stall.not_yet))) << "shown only once the call was over";
    lock.reset();
    EXPECT_THAT(comenum.read_until("Press a key!", 30000),
                ::testing::HasSubstr("Successfully released port number: 1\n\nPress a key!"));
    comenum.type(runner.windows ? "\r" : "\n");  // the Enter key, as each takes it
    EXPECT_EQ(comenum.exit_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stalls, TerminalTest,
                         ::testing::Combine(::testing::ValuesIn(kRunners), ::testing::ValuesIn(kStalls)),
                         [](const auto &test) {
                             return std::string(std::get<0>(test.param).name) + "_" +
                                    std::get<1>(test.param).name;
                         });

// Standard streams closed at the start are never taken by the database, so
// the report cannot reach the file however long it grows.
TEST(EndToEndNativeTest, StandardStreamsClosedAtTheStartLeaveTheDatabaseAlone)
{
    for (const std::vector<int> &closed : {std::vector<int>{STDOUT_FILENO}, std::vector<int>{STDERR_FILENO}, std::vector<int>{0, 1, 2}}) {
        TempDir dir;
        const std::string db = dir.file("ports.db");
        write_bytes(db, every_number_in_use(4096));
        HowToRun how;
        how.closed = closed;
        EXPECT_EQ(run_program(native(db), how).exit_status, 0);
        EXPECT_EQ(read_bytes(db), every_number_in_use(4096)) << closed.size() << " streams closed";
    }
}

// A failed first open, in a missing folder or through a symbolic link that
// leads nowhere, leaves the program's standard streams as they were: it
// reports the failure and still waits for its key.
TEST(EndToEndNativeTest, FailedOpenIsReportedAndTheKeyStillWaitedFor)
{
    TempDir dir;
    ASSERT_EQ(::symlink(dir.file("nowhere.db").c_str(), dir.file("dangling.db").c_str()), 0);
    for (const std::string &db : {dir.file("missing/ports.db"), dir.file("dangling.db")}) {
        Conversation comenum(native(db));
        EXPECT_EQ(comenum.read_until("Press a key!", 30000), kOpenDenied) << db;
        ::usleep(200000);
        EXPECT_TRUE(comenum.running()) << db << ": it ended without its key";
        comenum.type("\n");
        EXPECT_EQ(comenum.exit_status(), 0);
    }
}

TEST(EndToEndNativeTest, UnprivilegedUserOfASystemWideDatabaseIsAskedAboutAdministrator)
{
    // The program and its library are copied where an ordinary user may run them.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string program = dir.file("comenum");
    write_bytes(program, read_bytes(COMENUM_PATH));
    write_bytes(dir.file("libmsports.so"), read_bytes(MSPORTS_PATH));
    ::chmod(program.c_str(), 0755);
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(8));
    ::chmod(db.c_str(), 0444);

    HowToRun how;
    how.unprivileged = true;
    const Finished finished = run_program({{program}, {"COMDB_FILE=" + db, "LD_LIBRARY_PATH=" + dir.path()}}, how);
    EXPECT_EQ(finished.out, kOpenDenied);
    EXPECT_EQ(finished.exit_status, 0);
}

TEST(EndToEndNativeTest, DatabaseLockedByAnotherProcessIsReportedAfterAWhile)
{
    TempDir dir;
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(8));
    Finished finished;
    {
        const LockHeld lock(db);
        ASSERT_TRUE(lock.locked());
        finished = run_program(native(db));
    }
    EXPECT_EQ(finished.out, kOpenDenied);
    EXPECT_EQ(finished.exit_status, 0);
}

TEST(EndToEndNativeTest, ReaderGoneBeforeTheReportStillExitsZero)
{
    TempDir dir;
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(8, {1}));
    HowToRun how;
    how.no_reader = true;
    EXPECT_EQ(run_program(native(db), how).exit_status, 0);
    EXPECT_EQ(read_bytes(db), database(8, {1})) << "the claim was still released";
}

#ifdef COMENUM_EXE64_PATH
// Where comenum.exe takes the port database operations from: the system
// folder's MSPORTS.DLL alone.
class WineLibraryTest : public ::testing::TestWithParam<WineBuild> {};

TEST_P(WineLibraryTest, PlantedLibraryBesideTheProgramIsNeverLoaded)
{
    // Were the planted file loaded, the open would fail: it is no library.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string exe = dir.file("comenum.exe");
    write_bytes(exe, read_bytes(GetParam().exe));
    write_bytes(dir.file("msports.dll"), {'M', 'Z', 'p', 'l', 'a', 'n', 't', 'e', 'd'});
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(8, {3}));
    const Finished finished = run_program(under_wine(GetParam(), db, exe));
    EXPECT_EQ(finished.out, crlf(kBanner + "Maximum ports available: 8\nCOM3 is in use\n"
                                           "Successfully claimed next free port number: 1\n"
                                           "Successfully released port number: 1\n" +
                                 kPrompt));
    EXPECT_EQ(finished.exit_status, 0);
}

TEST_P(WineLibraryTest, SystemLibraryThatCannotBeLoadedIsAFailedOpen)
{
    TempDir dir;
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(8));
    const Finished finished = run_program(under_wine(GetParam(), db, "", ""));  // the library disabled
    EXPECT_EQ(finished.out, crlf(kBanner +
                                 "Failed opening com port db, errcode 126\n"
                                 "Did you run the program as Administrator?\n" +
                                 kPrompt));
    EXPECT_EQ(finished.exit_status, 0);
    EXPECT_EQ(read_bytes(db), database(8));
}

// A library that the system's msports.dll needs is taken from the system
// folder alone: placed only in the working folder, beside the program and on
// PATH, it is never loaded, and the run reports the library as not found.
// With it in the system folder, the same library serves the run.
TEST_P(WineLibraryTest, LibrariesTheSystemLibraryNeedsComeFromTheSystemFolderOnly)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string exe = dir.file("comenum.exe");
    write_bytes(exe, read_bytes(GetParam().exe));
    write_bytes(dir.file("companion.dll"), read_bytes(GetParam().companion));
    const std::string db = dir.file("ports.db");
    HowToRun in_the_folder;
    in_the_folder.folder = dir.path();
    for (const bool in_the_system_folder : {true, false}) {
        Command command = under_wine(GetParam(), db, exe, "n",
                                     with_system_library(GetParam(), in_the_system_folder ? "with_companion"
                                                                                          : "needs_companion"));
        command.env.push_back("WINEPATH=" + windows_path(dir.path()));
        const Finished finished = run_program(command, in_the_folder);
        EXPECT_EQ(finished.out, crlf(kBanner + (in_the_system_folder ? "Maximum ports available: 0\n"
                                                                       "Successfully claimed next free port number: 1\n"
                                                                       "Successfully released port number: 1\n"
                                                                     : "Failed opening com port db, errcode 126\n"
                                                                       "Did you run the program as Administrator?\n") +
                                     kPrompt));
        EXPECT_EQ(finished.exit_status, 0);
    }
}

TEST_P(WineLibraryTest, OpenLeavesTheInvalidHandleWhenTheLibraryCannotBeLoaded)
{
    TempDir dir;
    const Finished finished = run_program(probe(GetParam(), dir.file("ports.db"), "open", ""));  // the library disabled
    EXPECT_EQ(finished.out, "open 126 invalid handle\r\n");
}

INSTANTIATE_TEST_SUITE_P(Builds, WineLibraryTest, ::testing::ValuesIn(kWineBuilds),
                         [](const auto &test) { return std::string(test.param.name); });

// A system library that lacks any one of the five operations is no port
// library: the run reports a failed open with "not found" (127), calls none
// of the four it has, and ends as always, with the prompt.
class WineLibraryWithoutAnOperationTest : public ::testing::TestWithParam<std::tuple<WineBuild, std::string>> {};

TEST_P(WineLibraryWithoutAnOperationTest, IsAFailedOpen)
{
    const auto &[build, operation] = GetParam();
    TempDir dir;
    const std::string db = dir.file("ports.db");
    const Finished finished =
        run_program(under_wine(build, db, "", "n", with_system_library(build, "without_" + operation)));
    EXPECT_EQ(finished.out, crlf(kBanner +
                                 "Failed opening com port db, errcode 127\n"
                                 "Did you run the program as Administrator?\n" +
                                 kPrompt));
    EXPECT_EQ(finished.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, WineLibraryWithoutAnOperationTest,
                         ::testing::Combine(::testing::ValuesIn(kWineBuilds),
                                            ::testing::Values(std::string("ComDBOpen"), std::string("ComDBClose"),
                                                              std::string("ComDBGetCurrentPortUsage"),
                                                              std::string("ComDBClaimNextFreePort"),
                                                              std::string("ComDBReleasePort"))),
                         [](const auto &test) {
                             return std::string(std::get<0>(test.param).name) + "_" + std::get<1>(test.param);
                         });
#endif

#ifdef COMENUM_EXE64_PATH
// The Windows stand-in, which every Windows test runs against, under Wine.
class WineStandInTest : public ::testing::TestWithParam<WineBuild> {};

// The numbers a probe claimed, and the status that ended its claims.
struct Claims {
    std::vector<std::uint32_t> numbers;
    long failed = 0;
};

Claims claims_in(const std::string &output)
{
    Claims claims;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        unsigned long number = 0;
        if (std::sscanf(line.c_str(), "claimed %lu", &number) == 1) {
            claims.numbers.push_back(static_cast<std::uint32_t>(number));
        }
        std::sscanf(line.c_str(), "failed %ld", &claims.failed);
    }
    return claims;
}

// A claim waits for a reader elsewhere, and gives up when the reader keeps
// the file for 5 seconds.
TEST_P(WineStandInTest, ClaimWhileAReaderElsewhereHoldsTheFileGivesUpAfterFiveSeconds)
{
    TempDir dir;
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(8));
    Conversation claimer(probe(GetParam(), db, "claim"));
    ASSERT_THAT(claimer.read_until("ready", 30000), ::testing::HasSubstr("ready"));
    const LockHeld reader(db, false);
    ASSERT_TRUE(reader.locked());
    const auto start = std::chrono::steady_clock::now();
    claimer.type("\n");
    const Claims claims = claims_in(claimer.read_until("failed", 30000));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(claims.numbers.empty());
    EXPECT_EQ(claims.failed, 2250);
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(read_bytes(db), database(8));
}

// A claim and a release are on disk before they return: with every flush
// to disk 2 s longer, each call takes that long.
TEST_P(WineStandInTest, ClaimAndReleaseAreFlushedToDiskBeforeTheyReturn)
{
    TempDir dir;
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(8));
    Conversation cycle(with_flushes_slowed(probe(GetParam(), db, "cycle")));
    ASSERT_THAT(cycle.read_until("ready", 30000), ::testing::HasSubstr("ready"));
    cycle.type("\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(cycle.read_until("claimed", 30000), ::testing::HasSubstr("claimed 1"));
    const auto claimed = std::chrono::steady_clock::now();
    EXPECT_THAT(cycle.read_until("released", 30000), ::testing::HasSubstr("released 0"));
    const auto released = std::chrono::steady_clock::now();
    EXPECT_GE(claimed - start, std::chrono::milliseconds(1900)) << "the claim returned before its flush";
    EXPECT_GE(released - claimed, std::chrono::milliseconds(1900)) << "the release returned before its flush";
    EXPECT_EQ(cycle.exit_status(), 0);
    EXPECT_EQ(read_bytes(db), database(8));
}

// A flush to disk that fails is never taken for done: the update it was to
// make lasting is undone, and the call fails. strace fails every flush of
// the probe's from the given one on, in whichever thread, with EIO.
struct FailedFlush {
    const char *name;
    const char *what;     // the probe's mode
    const char *failing;  // which flushes fail, counted from 1 as strace counts them
    bool database;        // a database of 8 numbers, 3 in use, is there before
    const char *said;     // what the probe prints, as a regular expression
    std::vector<std::uint32_t> in_use;  // in use afterwards, in a database of 8
                                        // as before; without a database, none
                                        // is there afterwards either

    friend void PrintTo(const FailedFlush &row, std::ostream *os) { *os << row.name; }
};

const FailedFlush kFailedFlushes[] = {
    // The claim is undone: 1013, with the system's error, and the number
    // stays free.
    {"Claim", "claim", "1+", true, "ready\r\nfailed 1013 [1-9][0-9]*\r\n", {3}},
    // The claim is flushed; the release that follows is undone: 1013, and
    // the number stays claimed.
    {"Release", "cycle", "2+", true, "ready\r\nclaimed 1\r\nreleased 1013\r\n", {1, 3}},
    // A new database whose flush fails never takes its name: the open
    // fails and leaves nothing in the folder.
    {"NewDatabase", "open", "1+", false, "open 5 invalid handle\r\n", {}},
};

class WineFailedFlushTest : public ::testing::TestWithParam<std::tuple<WineBuild, FailedFlush>> {};

TEST_P(WineFailedFlushTest, IsUndoneAndFails)
{
    const auto &[build, flush] = GetParam();
    TempDir dir;
    const std::string db = dir.file("ports.db");
    if (flush.database) {
        write_bytes(db, database(8, {3}));
    }
    const Command failing = with_flushes_tampered(probe(build, db, flush.what),
                                                  std::string("error=EIO:when=") + flush.failing, true);
    EXPECT_THAT(run_program(failing).out, ::testing::MatchesRegex(flush.said));
    if (!flush.database) {
        EXPECT_TRUE(dir.names().empty()) << "something was left in the folder";
        return;
    }
    std::string in_use = "in use";
    for (const std::uint32_t n : flush.in_use) {
        in_use += " " + std::to_string(n);
    }
    EXPECT_EQ(run_program(probe(build, db, "usage")).out, crlf(in_use + "\n"));
    EXPECT_EQ(read_bytes(db), database(8, flush.in_use));
}

INSTANTIATE_TEST_SUITE_P(Flushes, WineFailedFlushTest,
                         ::testing::Combine(::testing::ValuesIn(kWineBuilds), ::testing::ValuesIn(kFailedFlushes)),
                         [](const auto &test) {
                             return std::string(std::get<0>(test.param).name) + "_" +
                                    std::get<1>(test.param).name;
                         });

// Two processes that claim at once, until no number is left, never get the
// same number, and every number they got is in the file.
TEST_P(WineStandInTest, ProcessesClaimingAtOnceNeverShareANumber)
{
    constexpr std::uint32_t kPorts = 64;
    TempDir dir;
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(kPorts));
    Conversation first(probe(GetParam(), db, "claim"));
    Conversation second(probe(GetParam(), db, "claim"));
    ASSERT_THAT(first.read_until("ready", 30000), ::testing::HasSubstr("ready"));
    ASSERT_THAT(second.read_until("ready", 30000), ::testing::HasSubstr("ready"));
    first.type("\n");
    second.type("\n");
    std::vector<std::uint32_t> numbers;
    for (Conversation *claimer : {&first, &second}) {
        const Claims claims = claims_in(claimer->read_until("failed", 30000));
        EXPECT_EQ(claims.failed, 1019);
        numbers.insert(numbers.end(), claims.numbers.begin(), claims.numbers.end());
    }
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::uint32_t> all(kPorts);
    for (std::uint32_t n = 0; n < kPorts; n++) {
        all[n] = n + 1;
    }
    EXPECT_EQ(numbers, all) << "a number was handed out twice, or not at all";
    EXPECT_EQ(read_bytes(db), database(kPorts, all));
}

// A creator whose new database is written but not yet in place, slowed at
// its flush to disk: its scratch file is in the database's folder, and a
// database that another puts in place meanwhile is kept and used, not
// replaced. Nothing else is left in the folder.
TEST_P(WineStandInTest, DatabaseThatAppearsWhileAnotherCreatesItIsKept)
{
    TempDir dir;
    const std::string db = dir.file("ports.db");
    Conversation comenum(with_flushes_slowed(under_wine(GetParam(), db)));
    std::vector<std::string> names;
    for (int tries = 0; tries < 3000 && names.empty(); tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        names = dir.names();
    }
    ASSERT_EQ(names.size(), 1u) << "no scratch file in the database's folder";
    EXPECT_THAT(names[0], ::testing::MatchesRegex("comdb-[0-9a-f]{16}\\.tmp"));
    write_bytes(db, database(8, {1, 2}));
    EXPECT_EQ(comenum.read_until("Press a key!", 30000),
              crlf(kBanner + "Maximum ports available: 8\nCOM1 is in use\nCOM2 is in use\n"
                             "Successfully claimed next free port number: 3\n"
                             "Successfully released port number: 3\n" +
                   kPrompt));
    comenum.type("\n");
    EXPECT_EQ(comenum.exit_status(), 0);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"ports.db"});
    EXPECT_EQ(read_bytes(db), database(8, {1, 2}));
}

// Another program may delete the database while a process holds it open,
// as on Windows, and it is gone once the holder lets go. (Wine keeps its name
// until then, and tells the holder nothing: see the README.)
TEST_P(WineStandInTest, DatabaseHeldOpenCanBeDeletedByAnotherProgram)
{
    TempDir dir;
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(8));
    Conversation holder(probe(GetParam(), db, "claim"));
    ASSERT_THAT(holder.read_until("ready", 30000), ::testing::HasSubstr("ready"));
    EXPECT_EQ(run_program(probe(GetParam(), db, "delete")).out, crlf("deleted 1\n"));
    holder.type("\n");
    holder.read_until("failed", 30000);
    EXPECT_EQ(holder.exit_status(), 0);
    EXPECT_TRUE(dir.names().empty()) << "the database is still there";
}

// What becomes of the database, ports.db in the folder "db", after a probe
// opened it, done as another program would on the host.
struct Gone {
    const char *name;
    bool (*after_the_open)(const TempDir &dir);
    const char *opened;                     // where the file the probe opened is then
    std::vector<std::uint8_t> at_the_path;  // what db/ports.db holds then; empty: nothing

    friend void PrintTo(const Gone &row, std::ostream *os) { *os << row.name; }
};

const Gone kGone[] = {
    {"FolderMovedAway",
     [](const TempDir &dir) { return ::rename(dir.file("db").c_str(), dir.file("moved").c_str()) == 0; },
     "moved/ports.db", {}},
    {"FileMovedAway",
     [](const TempDir &dir) { return ::rename(dir.file("db/ports.db").c_str(), dir.file("db/moved.db").c_str()) == 0; },
     "db/moved.db", {}},
    // Another database moved into its place; the one opened stays under a
    // second name.
    {"FileReplaced",
     [](const TempDir &dir) {
         write_bytes(dir.file("db/new.db"), database(4));
         return ::link(dir.file("db/ports.db").c_str(), dir.file("db/old.db").c_str()) == 0 &&
                ::rename(dir.file("db/new.db").c_str(), dir.file("db/ports.db").c_str()) == 0;
     },
     "db/old.db", database(4)},
};

class WineGoneTest : public ::testing::TestWithParam<std::tuple<WineBuild, Gone>> {};

// A claim through a handle to a database that was moved away or replaced
// since the open answers 2250, with the thread's last error 1006, and
// touches neither the file it opened nor whatever is at the path now.
TEST_P(WineGoneTest, ClaimRefusesAFileNoLongerTheDatabase)
{
    const auto &[build, gone] = GetParam();
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("db").c_str(), 0700), 0);
    const std::string db = dir.file("db/ports.db");
    write_bytes(db, database(8, {2}));
    Conversation claimer(probe(build, db, "claim"));
    ASSERT_THAT(claimer.read_until("ready", 30000), ::testing::HasSubstr("ready"));
    ASSERT_TRUE(gone.after_the_open(dir));
    claimer.type("\n");
    EXPECT_EQ(claimer.read_until("failed 2250 1006\r\n", 30000), crlf("ready\nfailed 2250 1006\n"));
    EXPECT_EQ(claimer.exit_status(), 0);
    EXPECT_EQ(read_bytes(dir.file(gone.opened)), database(8, {2}));
    EXPECT_EQ(read_bytes(db), gone.at_the_path);
}

INSTANTIATE_TEST_SUITE_P(Gone, WineGoneTest,
                         ::testing::Combine(::testing::ValuesIn(kWineBuilds), ::testing::ValuesIn(kGone)),
                         [](const auto &test) {
                             return std::string(std::get<0>(test.param).name) + "_" +
                                    std::get<1>(test.param).name;
                         });

// Neither a refused open of a file that is not on a disk (NUL) nor the check
// that the file is still the database, made by every open and operation,
// keeps a handle: over 100 of each, the process holds no more descriptors
// than a few, where Wine would keep one for every handle left open.
TEST_P(WineStandInTest, RefusedOpensAndOperationsKeepNoHandle)
{
    TempDir dir;
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(8));
    for (const bool on_a_disk : {false, true}) {
        Command command = probe(GetParam(), db, "handles");
        if (!on_a_disk) {
            command.env[0] = "COMDB_FILE=NUL";
        }
        int grew = -1;
        const std::string out = run_program(command).out;
        ASSERT_EQ(std::sscanf(out.c_str(), "grew %d", &grew), 1) << out;
        EXPECT_LT(grew, 20) << (on_a_disk ? "the database" : "NUL");
    }
}

// A new database is on disk before it takes its name: with every flush to
// disk 2 s longer, the scratch file stands alone that long. Its folder is the
// database's, whichever separator names it.
TEST_P(WineStandInTest, NewDatabaseIsFlushedBeforeItTakesItsNameInItsOwnFolder)
{
    for (const bool forward_slashes : {false, true}) {
        SCOPED_TRACE(forward_slashes ? "forward slashes" : "backslashes");
        TempDir dir;
        const std::string db = dir.file("ports.db");
        Command command = under_wine(GetParam(), db);
        if (forward_slashes) {
            command.env[0] = "COMDB_FILE=Z:" + db;
        }
        Conversation comenum(with_flushes_slowed(command));
        auto scratch_seen = std::chrono::steady_clock::now();
        bool seen = false;
        for (int tries = 0; tries < 3000 && !seen; tries++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            seen = !dir.names().empty();
            scratch_seen = std::chrono::steady_clock::now();
        }
        ASSERT_TRUE(seen) << "no scratch file in the database's folder";
        EXPECT_THAT(dir.names()[0], ::testing::MatchesRegex("comdb-[0-9a-f]{16}\\.tmp"));
        for (int tries = 0; tries < 3000 && ::access(db.c_str(), F_OK) != 0; tries++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GE(std::chrono::steady_clock::now() - scratch_seen, std::chrono::milliseconds(1500))
            << "the database took its name before its flush";
        comenum.read_until("Press a key!", 30000);
        comenum.type("\n");
        EXPECT_EQ(comenum.exit_status(), 0);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"ports.db"});
    }
}

// A handle closed before the library was unloaded and loaded again, within
// the same second, is refused by the library loaded anew with 87, like any
// closed handle, rather than taken for the one that library gave since;
// that one goes on working.
TEST_P(WineStandInTest, HandleClosedBeforeTheLibraryWasLoadedAnewIsRefused)
{
    TempDir dir;
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(8));
    EXPECT_EQ(run_program(probe(GetParam(), db, "reload")).out,
              crlf("open 0\nunloaded 1\nopen 0\nold 87 87\nclaim 0\nclose 0\n"));
    EXPECT_EQ(read_bytes(db), database(8, {1}));
}

// What `share` printed of the K-th database's two claims.
struct SharedClaims {
    long first = -1;
    long second = -1;
    long after_ms = -1;  // how long the second's claim took
    long cpu_ms = -1;    // and the processor time it used
};

SharedClaims shared_claims_in(const std::string &output, int k)
{
    SharedClaims claims;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        int at = 0;
        long status = 0;
        if (std::sscanf(line.c_str(), "first %d %ld", &at, &status) == 2 && at == k) {
            claims.first = status;
        }
        long after = 0;
        long cpu = 0;
        if (std::sscanf(line.c_str(), "second %d %ld after %ld ms using %ld ms", &at, &status, &after, &cpu) == 4 &&
            at == k) {
            claims.second = status;
            claims.after_ms = after;
            claims.cpu_ms = cpu;
        }
    }
    return claims;
}

// What keeps the first of two threads sharing a handle from letting it go
// while the second, which asks 200 ms later, waits its 5 seconds.
struct Holdup {
    const char *name;
    bool lock_held;  // elsewhere all along: the first waits for it in vain
    int flush_ms;    // every flush to disk takes that much more: the first
                     // holds the handle through its claim's flush
    long first;      // the first's status

    friend void PrintTo(const Holdup &row, std::ostream *os) { *os << row.name; }
};

const Holdup kHoldups[] = {
    // The first gives up at its own 5 seconds, and passes the handle on
    // then: the second finds the lock still held.
    {"LockHeldElsewhere", true, 0, 2250},
    // The first is done only some 7 s in: a second that waited for it
    // rather than for its own 5 seconds would claim then.
    {"HolderInASlowFlush", false, 7000, 0},
};

class WineSharedHandleTest : public ::testing::TestWithParam<std::tuple<WineBuild, Holdup>> {};

// The second thread, kept out of the shared handle, gives up with 2250 about
// 5 seconds after it asked, by the probe's own clock, and spends next to no
// processor time meanwhile.
TEST_P(WineSharedHandleTest, ThreadKeptOutGivesUpAfterFiveSeconds)
{
    const auto &[build, holdup] = GetParam();
    TempDir dir;
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(8));
    const Command share = probe(build, db, "share");
    Conversation sharing(holdup.flush_ms > 0 ? with_flushes_slowed(share, holdup.flush_ms, true) : share);
    ASSERT_THAT(sharing.read_until("ready", 30000), ::testing::HasSubstr("ready"));
    const auto lock = holdup.lock_held ? std::make_unique<LockHeld>(db) : nullptr;
    ASSERT_TRUE(lock == nullptr || lock->locked());
    sharing.type("\n");
    const SharedClaims claims = shared_claims_in(sharing.read_until("done", 30000), 1);
    EXPECT_EQ(claims.first, holdup.first);
    EXPECT_EQ(claims.second, 2250);
    EXPECT_GE(claims.after_ms, 4900);
    EXPECT_LT(claims.after_ms, 6500) << "it waited for the holder, not for its own 5 seconds";
    EXPECT_LT(claims.cpu_ms, 250) << "it spun while it waited";
    EXPECT_EQ(read_bytes(db), holdup.first == 0 ? database(8, {1}) : database(8));
}

INSTANTIATE_TEST_SUITE_P(Holdups, WineSharedHandleTest,
                         ::testing::Combine(::testing::ValuesIn(kWineBuilds), ::testing::ValuesIn(kHoldups)),
                         [](const auto &test) {
                             return std::string(std::get<0>(test.param).name) + "_" +
                                    std::get<1>(test.param).name;
                         });

// Two databases, each with a handle shared by two threads, and each locked
// elsewhere for a different time: each second thread has its handle soon
// after its own database is let go.
TEST_P(WineStandInTest, EachWaiterHasItsSharedHandleOnceItsOwnIsLetGo)
{
    TempDir dir;
    const std::string db = dir.file("ports.db");
    const std::string other = dir.file("other.db");
    write_bytes(db, database(8));
    write_bytes(other, database(8));
    Command command = probe(GetParam(), db, "share");
    command.argv.push_back(windows_path(other));
    Conversation sharing(command);
    ASSERT_THAT(sharing.read_until("ready", 30000), ::testing::HasSubstr("ready"));
    auto first = std::make_unique<LockHeld>(db);
    auto second = std::make_unique<LockHeld>(other);
    sharing.type("\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    first.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    second.reset();
    const std::string output = sharing.read_until("done", 30000);
    const SharedClaims claims[2] = {shared_claims_in(output, 1), shared_claims_in(output, 2)};
    for (const SharedClaims &c : claims) {
        EXPECT_EQ(c.first, 0) << output;
        EXPECT_EQ(c.second, 0) << output;
    }
    // Each second thread asked a moment after the line came, some 200 ms in:
    // it waits for its own database's lock, let go 1 and 2.5 s in, and no more.
    EXPECT_LT(claims[0].after_ms, 1500) << "the first database's waiter waited for the other";
    EXPECT_GE(claims[1].after_ms, 1500) << "the second database's waiter did not wait for its lock";
    EXPECT_LT(claims[1].after_ms, 3000);
}

// A claim behind a lock that another process lets go after three seconds
// has it soon after: its tries of the lock never pause for long.
TEST_P(WineStandInTest, ClaimBehindALockLetGoLaterHasItSoonAfter)
{
    TempDir dir;
    const std::string db = dir.file("ports.db");
    write_bytes(db, database(8));
    Conversation cycle(probe(GetParam(), db, "cycle"));
    ASSERT_THAT(cycle.read_until("ready", 30000), ::testing::HasSubstr("ready"));
    auto holder = std::make_unique<LockHeld>(db);
    cycle.type("\n");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto let_go = std::chrono::steady_clock::now();
    holder.reset();
    EXPECT_THAT(cycle.read_until("claimed", 30000), ::testing::HasSubstr("claimed 1"));
    EXPECT_LT(std::chrono::steady_clock::now() - let_go, std::chrono::milliseconds(600));
    EXPECT_THAT(cycle.read_until("released", 30000), ::testing::HasSubstr("released 0"));
}

INSTANTIATE_TEST_SUITE_P(Builds, WineStandInTest, ::testing::ValuesIn(kWineBuilds),
                         [](const auto &test) { return std::string(test.param.name); });
#endif

// The shared libraries a file needs, from its dynamic section.
std::vector<std::string> needed(const std::string &path)
{
    std::vector<std::string> libraries;
    if (std::FILE *dump = popen(("objdump -p '" + path + "'").c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, dump) != nullptr) {
            char library[256];
            if (std::sscanf(line, " NEEDED %255s", library) == 1) {
                libraries.push_back(library);
            }
        }
        pclose(dump);
    }
    return libraries;
}

TEST(EndToEndNativeTest, ProgramAndLibraryLoadNoCxxRuntime)
{
#ifdef COMENUM_SANITIZE
    GTEST_SKIP() << "the sanitizers bring their own runtime";
#endif
    EXPECT_THAT(needed(COMENUM_PATH), ::testing::UnorderedElementsAre("libmsports.so", "libc.so.6"));
    EXPECT_THAT(needed(MSPORTS_PATH), ::testing::ElementsAre("libc.so.6"));
    EXPECT_THAT(needed(MKCOMDB_PATH), ::testing::ElementsAre("libc.so.6"));
}

// mkcomdb.

struct MkcomdbCase {
    const char *name;
    std::vector<std::string> args;  // after FILE
    int exit_status;
    std::vector<std::uint8_t> written;

    friend void PrintTo(const MkcomdbCase &row, std::ostream *os) { *os << row.name; }
};

const MkcomdbCase kMkcomdbCases[] = {
    {"NumbersAndRanges", {"12", "2", "5-7", "12"}, 0, database(12, {2, 5, 6, 7, 12})},
    {"Empty", {"0"}, 0, database(0)},
    {"Largest", {"4096", "1-4096"}, 0, every_number_in_use(4096)},
    {"TooManyPorts", {"4097"}, 2, {}},
    {"NumberZero", {"8", "0"}, 2, {}},
    {"BeyondTheDatabase", {"8", "9"}, 2, {}},
    {"RangeEndingBeyondTheDatabase", {"8", "7-9"}, 2, {}},
    {"BackwardRange", {"8", "5-3"}, 2, {}},
    {"NotANumber", {"8", "COM3"}, 2, {}},
    {"NoPorts", {}, 2, {}},
    {"PortsFollowedByOtherText", {"8x"}, 2, {}},
    {"InUseFollowedByOtherText", {"8", "3x"}, 2, {}},
    {"RangeFollowedByOtherText", {"8", "5-6y"}, 2, {}},
    {"PortsWithASign", {"+3"}, 2, {}},
    {"InUseWithASign", {"8", "+3"}, 2, {}},
};

class MkcomdbTest : public ::testing::TestWithParam<MkcomdbCase> {};

TEST_P(MkcomdbTest, WritesAnOwnerOnlyDatabaseOrRefusesTheArguments)
{
    TempDir dir;
    const std::string path = dir.file("ports.db");
    std::vector<std::string> argv = {MKCOMDB_PATH, path};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    EXPECT_EQ(run_program({argv, {}}).exit_status, GetParam().exit_status);
    EXPECT_EQ(read_bytes(path), GetParam().written);
    struct stat st {};
    if (GetParam().exit_status == 0 && ::stat(path.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, MkcomdbTest, ::testing::ValuesIn(kMkcomdbCases),
                         [](const auto &test) { return std::string(test.param.name); });

// mkcomdb as a command-line tool: its options, and the file it writes or not.
struct MkcomdbCommand {
    const char *name;
    std::vector<std::string> args;  // run in a fresh folder
    int exit_status;
    std::string out_starts;  // standard output starts so
    bool err;                // lines on standard error, each starting with "mkcomdb: "
    std::vector<std::string> files;
    const char *err_says = "";  // what standard error says among other things

    friend void PrintTo(const MkcomdbCommand &row, std::ostream *os) { *os << row.name; }
};

const MkcomdbCommand kMkcomdbCommands[] = {
    {"Help", {"--help"}, 0, "usage: mkcomdb [--] FILE PORTS [IN-USE...]\n", false, {}},
    {"HelpBeforeOperands", {"--help", "8"}, 0, "usage: mkcomdb", false, {}},
    {"Version", {"--version"}, 0, "mkcomdb (comenum) " COMENUM_VERSION "\n", false, {}},
    {"UnknownOption", {"--force", "p.db", "8"}, 2, "", true, {}, "unknown option --force"},
    {"UnknownOptionBeforeTheFile", {"--force", "8"}, 2, "", true, {}, "unknown option --force"},
    {"DashDashEndsOptions", {"--", "-p.db", "8"}, 0, "", false, {"-p.db"}},
    {"LoneDashIsAFile", {"-", "8"}, 0, "", false, {"-"}},
    {"NothingAtAll", {}, 2, "", true, {}},
    {"FileInAMissingFolder", {"missing/p.db", "8"}, 1, "", true, {}},
    {"FolderNameOfTheLongestPath", {std::string(PATH_MAX, 'f') + "/p.db", "8"}, 1, "", true, {}},
};

class MkcomdbCommandTest : public ::testing::TestWithParam<MkcomdbCommand> {};

TEST_P(MkcomdbCommandTest, AnswersAsACommandLineToolDoes)
{
    const MkcomdbCommand &c = GetParam();
    TempDir dir;
    std::vector<std::string> argv = {MKCOMDB_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    HowToRun how;
    how.folder = dir.path();
    const Finished finished = run_program({argv, {}}, how);
    EXPECT_EQ(finished.exit_status, c.exit_status);
    EXPECT_THAT(finished.out, ::testing::StartsWith(c.out_starts));
    if (c.out_starts.empty()) {
        EXPECT_EQ(finished.out, "");
    }
    if (c.err) {
        EXPECT_THAT(finished.err, ::testing::MatchesRegex("(mkcomdb: [^\n]*\n)+"));
        EXPECT_THAT(finished.err, ::testing::HasSubstr(c.err_says));
    } else {
        EXPECT_EQ(finished.err, "");
    }
    EXPECT_EQ(dir.names(), c.files) << "nothing but what it was asked to write";
    for (const std::string &file : c.files) {
        EXPECT_EQ(read_bytes(dir.file(file)), database(8));
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, MkcomdbCommandTest, ::testing::ValuesIn(kMkcomdbCommands),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(MkcomdbFileTest, ReplacesASymbolicLinkAndNeverWritesThroughIt)
{
    TempDir dir;
    const std::string victim = dir.file("victim");
    const std::vector<std::uint8_t> precious = {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'};
    write_bytes(victim, precious);
    const std::string path = dir.file("ports.db");
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_EQ(run_program({{MKCOMDB_PATH, path, "8", "1"}, {}}).exit_status, 0);
    EXPECT_EQ(read_bytes(victim), precious);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_bytes(path), database(8, {1}));
}

TEST(MkcomdbFileTest, FolderInThePlaceOfTheFileFailsAndLeavesNothingElse)
{
    TempDir dir;
    const std::string path = dir.file("ports.db");
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    const Finished finished = run_program({{MKCOMDB_PATH, path, "8"}, {}});
    EXPECT_EQ(finished.exit_status, 1);
    EXPECT_THAT(finished.err, ::testing::StartsWith("mkcomdb: "));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"ports.db"}) << "a scratch file was left";
    struct stat st {};
    EXPECT_TRUE(::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

TEST(MkcomdbFileTest, KilledHalfWayLeavesTheOldDatabaseAndNothingElse)
{
    // Killed at its first flush to disk: the new file is written by then.
    TempDir dir;
    const std::string path = dir.file("ports.db");
    write_bytes(path, database(8, {1}));
    const Finished killed = run_program({{"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                          "inject=fsync:signal=SIGKILL", MKCOMDB_PATH, path, "4"},
                                         {}});
    EXPECT_EQ(killed.exit_status, -1) << "strace passes the kill on";
    EXPECT_EQ(read_bytes(path), database(8, {1}));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"ports.db"});
}

TEST(MkcomdbFileTest, MoveIntoPlaceInterruptedBySignalIsMadeAgain)
{
    // The first move of the new file over the old one fails as a signal
    // would have it (EINTR), whichever call the C library makes for it.
    TempDir dir;
    const std::string path = dir.file("ports.db");
    write_bytes(path, database(8, {1}));
    const Finished finished =
        run_program({{"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=/^rename", "-e",
                      "inject=/^rename:error=EINTR:when=1", MKCOMDB_PATH, path, "4", "2"},
                     {"ASAN_OPTIONS=detect_leaks=0"}});  // the leak checker cannot run under a tracer
    EXPECT_EQ(finished.exit_status, 0) << finished.err;
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(read_bytes(path), database(4, {2}));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"ports.db"}) << "a scratch file was left";
}

}  // namespace
