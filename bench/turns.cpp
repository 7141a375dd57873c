// turns shared THREADS SECONDS: THREADS threads of one process share one
// handle on the database at COMDB_FILE and each claims a number and releases
// it, over and over, for SECONDS. Prints the operations and their rate, those
// that gave up, the longest a single operation took, and the fewest and most
// operations one thread did: threads served in the order they ask all get
// through, about as often as each other.
//
// turns neighbour WAITERS SECONDS: how fast one thread queries the database
// at COMDB_FILE for SECONDS, first alone, then while WAITERS threads wait for
// their turn with a handle on another database (COMDB_FILE.neighbour), whose
// file this program keeps locked, so that one thread more waits for the lock
// there. Prints both rates and the processor time that the waiters used:
// waiters on one database cost another's operations nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "comdb.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time this thread, or the whole process, has used.
double cpu_seconds(int clock)
{
    timespec used{};
    ::clock_gettime(clock, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

int shared(int threads, int seconds)
{
    ComDbHandle handle = nullptr;
    if (ComDBOpen(&handle) != 0) {
        std::fprintf(stderr, "turns: cannot open the database\n");
        return 1;
    }
    std::vector<long> done(static_cast<std::size_t>(threads));
    std::atomic<long> given_up{0};
    std::atomic<long> worst_us{0};
    std::atomic<bool> go{false};
    Clock::time_point until{};  // set before go
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            while (!go) {
                std::this_thread::yield();
            }
            long count = 0;
            while (Clock::now() < until) {
                std::uint32_t n = 0;
                const auto start = Clock::now();
                std::int32_t status = ComDBClaimNextFreePort(handle, &n);
                if (status == 0) {
                    status = ComDBReleasePort(handle, n);
                }
                const long us = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
                for (long worst = worst_us; us > worst && !worst_us.compare_exchange_weak(worst, us);) {
                }
                if (status != 0) {
                    given_up++;
                } else {
                    count++;
                }
            }
            done[static_cast<std::size_t>(t)] = count;
        });
    }
    const auto start = Clock::now();
    until = start + std::chrono::seconds(seconds);
    go = true;
    for (std::thread &worker : workers) {
        worker.join();
    }
    const double elapsed = seconds_since(start);
    ComDBClose(handle);
    long operations = 0;
    for (long count : done) {
        operations += count;
    }
    const auto [fewest, most] = std::minmax_element(done.begin(), done.end());
    std::printf("%d threads on one handle, %d s: %ld claims and releases, %.0f a second\n", threads, seconds,
                operations, static_cast<double>(operations) / elapsed);
    std::printf("  gave up: %ld, longest: %.3f s, a thread did from %ld to %ld\n", given_up.load(),
                static_cast<double>(worst_us) / 1e6, *fewest, *most);
    return given_up == 0 ? 0 : 1;
}

// Size queries on `handle` for `seconds`, as fast as they go: how many a second.
double query_rate(ComDbHandle handle, int seconds)
{
    long queries = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        std::uint32_t ports = 0;
        if (ComDBGetCurrentPortUsage(handle, nullptr, 0, CDB_REPORT_BYTES, &ports) == 0) {
            queries++;
        }
    }
    return static_cast<double>(queries) / seconds_since(start);
}

int neighbour(int waiters, int seconds)
{
    const char *path = std::getenv("COMDB_FILE");
    if (path == nullptr) {
        std::fprintf(stderr, "turns: COMDB_FILE is not set\n");
        return 2;
    }
    const std::string other = std::string(path) + ".neighbour";
    ComDbHandle busy = nullptr;
    ComDbHandle waited = nullptr;
    if (ComDBOpen(&busy) != 0 || ::setenv("COMDB_FILE", other.c_str(), 1) != 0 || ComDBOpen(&waited) != 0) {
        std::fprintf(stderr, "turns: cannot open the databases\n");
        return 1;
    }
    const double alone = query_rate(busy, seconds);

    // The other database's file is locked as another program would lock it,
    // so that one thread waits for the lock and the rest for their turn.
    const int fd = ::open(other.c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole_file {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &whole_file) != 0) {
        std::fprintf(stderr, "turns: cannot lock %s\n", other.c_str());
        return 1;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t <= waiters; t++) {
        threads.emplace_back([&] {
            while (!stop) {
                std::uint32_t n = 0;
                ComDBClaimNextFreePort(waited, &n);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all of them in line
    const double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double own_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double beside = query_rate(busy, seconds);
    const double waiting_cpu =
        cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before - (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own_before);
    stop = true;
    ::close(fd);
    for (std::thread &thread : threads) {
        thread.join();
    }
    ComDBClose(busy);
    ComDBClose(waited);
    std::printf("a database's queries, %d s each: %.0f a second alone, %.0f beside %d threads waiting their turn "
                "on another (%.2f times as many)\n",
                seconds, alone, beside, waiters, beside / alone);
    std::printf("  the waiters used %.3f s of processor time meanwhile\n", waiting_cpu);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "shared") != 0 && std::strcmp(argv[1], "neighbour") != 0)) {
        std::fprintf(stderr, "usage: turns shared THREADS SECONDS\n       turns neighbour WAITERS SECONDS\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]);
    return std::strcmp(argv[1], "shared") == 0 ? shared(count, seconds) : neighbour(count, seconds);
}
