// load PROCESSES THREADS ROUNDS: drives the stand-in database at COMDB_FILE
// from many processes and threads at once. Each thread opens its own handle
// and, every round, claims two numbers, keeps one and releases the other.
// Prints how long it took, and counts the numbers handed to two claims and
// the updates lost; both must be 0.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "comdb.h"
#include "usage.h"

// Each thread sends the number it keeps through the pipe, so the parent can tell whether any
// number was handed out twice or whether the database lost an update.
int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: load PROCESSES THREADS ROUNDS\n");
        return 2;
    }
    const int processes = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    const int rounds = std::atoi(argv[3]);

    // Every record is a raw 4-byte number. A pipe write that small is atomic, so the threads of
    // all processes can share one write end without interleaving their records.
    int kept[2];
    if (::pipe(kept) != 0) {
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < processes; p++) {
        if (::fork() == 0) {
            ::close(kept[0]);
            // Shared by this process's threads. One failed open or failed round makes the child
            // exit 1.
            std::atomic<int> failures{0};
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; t++) {
                workers.emplace_back([&] {
                    ComDbHandle handle = nullptr;
                    if (ComDBOpen(&handle) != 0) {
                        failures++;
                        return;
                    }
                    for (int round = 0; round < rounds; round++) {
                        std::uint32_t keep = 0;
                        std::uint32_t give_back = 0;
                        // Each round leaves one more number in use. It claims two and releases the
                        // first, so every later claim has to pass over numbers that are already
                        // held.
                        if (ComDBClaimNextFreePort(handle, &give_back) != 0 ||
                            ComDBClaimNextFreePort(handle, &keep) != 0 ||
                            ComDBReleasePort(handle, give_back) != 0) {
                            failures++;
                            break;
                        }
                        (void)!::write(kept[1], &keep, sizeof keep);
                    }
                    ComDBClose(handle);
                });
            }
            for (std::thread &worker : workers) {
                worker.join();
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    ::close(kept[1]);
    std::multiset<std::uint32_t> numbers;
    // Stops at end of file. That comes only once every child has exited, because the parent has
    // already closed its own write end.
    for (std::uint32_t n = 0; ::read(kept[0], &n, sizeof n) == sizeof n;) {
        numbers.insert(n);
    }
    int failed = 0;
    for (int status = 0; ::wait(&status) > 0;) {
        // A child counts as failed unless it exited normally with status 0, which also covers a
        // child that was killed.
        failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const std::set<std::uint32_t> distinct(numbers.begin(), numbers.end());
    std::vector<std::uint8_t> usage;
    if (!read_usage(&usage)) {
        std::fprintf(stderr, "load: cannot read the database afterwards\n");
        return 1;
    }
    long lost = 0;
    for (std::size_t i = 0; i < usage.size(); i++) {
        // A port counts as lost when its usage byte disagrees with whether any thread kept it.
        lost += (usage[i] != 0) != (distinct.count(static_cast<std::uint32_t>(i + 1)) != 0);
    }
    // Only complete rounds were sent, each one being two claims and a release.
    const long operations = 3L * static_cast<long>(numbers.size());
    std::printf("%d processes x %d threads x %d rounds: %ld operations in %.2f s (%.0f a second)\n", processes,
                threads, rounds, operations, seconds, static_cast<double>(operations) / seconds);
    std::printf("numbers handed to two claims: %zu, updates lost: %ld, processes failed: %d\n",
                numbers.size() - distinct.size(), lost, failed);
    return numbers.size() == distinct.size() && lost == 0 && failed == 0 ? 0 : 1;
}
