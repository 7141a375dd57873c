// contention WRITERS READERS SECONDS: drives the stand-in database at
// COMDB_FILE from many processes at once, each on a handle of its own, for
// SECONDS: every writer claims a number and releases it, over and over; every
// reader asks for the size and the usage, over and over. Then it prints the
// operations done and their rate, the operations that gave up, the opens that
// failed, the numbers held by two claims at once, the updates lost, and the
// longest a single operation took. The database must start with every number
// free.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "comdb.h"
#include "usage.h"

namespace {

constexpr std::uint32_t kMaxPorts = 4096;

// What the processes count together, in memory they all share.
struct Tally {
    std::atomic<long> writes;
    std::atomic<long> reads;
    std::atomic<long> given_up;
    std::atomic<long> failed_opens;
    std::atomic<long> duplicates;
    std::atomic<long> worst_wait_us;
    std::atomic<int> holders[kMaxPorts + 1];  // claims of each number now held
    std::atomic<bool> kept[kMaxPorts + 1];    // claims whose release gave up
};

using Clock = std::chrono::steady_clock;

// Runs `operation` and keeps its time if it is the longest yet.
template <typename Operation>
std::int32_t timed(Tally *tally, Operation operation)
{
    const auto start = Clock::now();
    const std::int32_t status = operation();
    const long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    for (long worst = tally->worst_wait_us; us > worst && !tally->worst_wait_us.compare_exchange_weak(worst, us);) {
    }
    return status;
}

void write_until(Tally *tally, ComDbHandle handle, Clock::time_point end)
{
    while (Clock::now() < end) {
        std::uint32_t n = 0;
        if (timed(tally, [&] { return ComDBClaimNextFreePort(handle, &n); }) != 0 || n == 0 || n > kMaxPorts) {
            tally->given_up++;
            continue;
        }
        tally->writes++;
        if (++tally->holders[n] > 1) {
            tally->duplicates++;
        }
        tally->holders[n]--;  // before the release: another may claim it right after
        if (timed(tally, [&] { return ComDBReleasePort(handle, n); }) != 0) {
            tally->given_up++;
            tally->kept[n] = true;
            continue;
        }
        tally->writes++;
    }
}

void read_until(Tally *tally, ComDbHandle handle, Clock::time_point end)
{
    std::vector<std::uint8_t> usage(kMaxPorts);
    while (Clock::now() < end) {
        std::uint32_t ports = 0;
        const bool read =
            timed(tally, [&] { return ComDBGetCurrentPortUsage(handle, nullptr, 0, CDB_REPORT_BITS, &ports); }) == 0 &&
            timed(tally, [&] {
                return ComDBGetCurrentPortUsage(handle, usage.data(), std::min(ports, kMaxPorts), CDB_REPORT_BYTES,
                                                nullptr);
            }) == 0;
        if (read) {
            tally->reads += 2;
        } else {
            tally->given_up++;
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: contention WRITERS READERS SECONDS\n");
        return 2;
    }
    const int writers = std::atoi(argv[1]);
    const int readers = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]);

    void *shared = ::mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        return 1;
    }
    auto *tally = new (shared) Tally{};

    // Every process opens its handle, then waits for the others to be ready.
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) {
        return 1;
    }
    for (int p = 0; p < writers + readers; p++) {
        if (::fork() == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            ComDbHandle handle = nullptr;
            const bool opened = ComDBOpen(&handle) == 0;
            (void)!::write(ready[1], "", 1);
            char byte;
            (void)!::read(go[0], &byte, 1);  // returns when the parent closes its end
            if (!opened) {
                tally->failed_opens++;
                ::_exit(1);
            }
            const auto end = Clock::now() + std::chrono::seconds(seconds);
            if (p < writers) {
                write_until(tally, handle, end);
            } else {
                read_until(tally, handle, end);
            }
            ComDBClose(handle);
            ::_exit(0);
        }
    }
    ::close(ready[1]);
    ::close(go[0]);
    for (int p = 0; p < writers + readers; p++) {
        char byte;
        (void)!::read(ready[0], &byte, 1);
    }
    const auto start = Clock::now();
    ::close(go[1]);
    for (int status = 0; ::wait(&status) > 0;) {
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // Every claim was released, but for those whose release gave up.
    std::vector<std::uint8_t> usage;
    if (!read_usage(&usage) || usage.size() > kMaxPorts) {
        std::fprintf(stderr, "contention: cannot read the database afterwards\n");
        return 1;
    }
    long lost = 0;
    for (std::size_t i = 0; i < usage.size(); i++) {
        lost += (usage[i] != 0) != tally->kept[i + 1];
    }

    const long operations = tally->writes + tally->reads;
    std::printf("%d writers, %d readers, %d s: %ld operations (%ld writes, %ld reads), %.0f a second\n", writers,
                readers, seconds, operations, tally->writes.load(), tally->reads.load(),
                static_cast<double>(operations) / elapsed);
    std::printf("  gave up: %ld, failed opens: %ld, duplicates: %ld, lost: %ld, worst wait: %.3f s\n",
                tally->given_up.load(), tally->failed_opens.load(), tally->duplicates.load(), lost,
                static_cast<double>(tally->worst_wait_us) / 1e6);
    return tally->given_up == 0 && tally->failed_opens == 0 && tally->duplicates == 0 && lost == 0 ? 0 : 1;
}
