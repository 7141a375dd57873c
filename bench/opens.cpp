// One thread's processor time per open and close of the stand-in database,
// through whichever port library it is given: loaded with dlopen(), so that
// two libraries can be held against each other by the same program.
// Usage: opens LIBRARY COUNT; prints nanoseconds per open + close.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>

#include "comdb.h"

namespace {

std::uint64_t thread_cpu_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000 + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: opens LIBRARY COUNT\n");
        return 2;
    }
    void *library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "opens: %s\n", ::dlerror());
        return 1;
    }
    using Open = decltype(&ComDBOpen);
    using Close = decltype(&ComDBClose);
    const auto open = reinterpret_cast<Open>(::dlsym(library, "ComDBOpen"));
    const auto close = reinterpret_cast<Close>(::dlsym(library, "ComDBClose"));
    const long count = std::atol(argv[2]);
    if (open == nullptr || close == nullptr || count <= 0) {
        std::fprintf(stderr, "opens: no operations, or no count\n");
        return 1;
    }
    // One pair first, so that the database exists and nothing is paid once.
    ComDbHandle handle = nullptr;
    if (open(&handle) != 0 || close(handle) != 0) {
        std::perror("opens: ComDBOpen");
        return 1;
    }
    const std::uint64_t start = thread_cpu_ns();
    for (long i = 0; i < count; i++) {
        if (open(&handle) != 0 || close(handle) != 0) {
            std::perror("opens: ComDBOpen");
            return 1;
        }
    }
    std::printf("%llu\n", static_cast<unsigned long long>((thread_cpu_ns() - start) / static_cast<std::uint64_t>(count)));
    return 0;
}
