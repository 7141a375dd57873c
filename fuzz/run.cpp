// The run against a port library whose statuses, sizes, counts and usage
// bytes come from the input. Whatever it answers, the run returns 0, prints
// the report's first and last lines, and lists exactly the ports that the
// library reported in use, lowest first.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comdb.h"
#include "fuzz.h"
#include "run.h"

namespace {

// The library's answers, read from the input; zeros once it runs out.
struct Script {
    std::int32_t open_status = 0;
    std::int32_t size_status = 0;
    std::uint32_t max_ports = 0;
    std::int32_t usage_status = 0;
    std::uint32_t bytes_filled = 0;  // of the usage buffer
    std::vector<std::uint8_t> usage;
    std::int32_t claim_status = 0;
    std::uint32_t claimed = 0;
    std::int32_t release_status = 0;
    std::int32_t close_status = 0;
} script;

struct Reader {
    const std::uint8_t *data;
    std::size_t size;

    std::uint8_t byte() { return size > 0 ? (size--, *data++) : 0; }
    std::uint32_t word() { return static_cast<std::uint32_t>(byte() | byte() << 8 | byte() << 16 | byte() << 24); }
    // Mostly success: a status the run must report comes one time in four.
    std::int32_t status() { return byte() % 4 == 0 ? static_cast<std::int32_t>(word()) : 0; }
};

int handle_object;

}  // namespace

extern "C" {

int32_t ComDBOpen(ComDbHandle *handle)
{
    *handle = reinterpret_cast<ComDbHandle>(&handle_object);
    return script.open_status;
}

int32_t ComDBClose(ComDbHandle) { return script.close_status; }

int32_t ComDBGetCurrentPortUsage(ComDbHandle, uint8_t *buffer, uint32_t buffer_size, uint32_t, uint32_t *ports_reported)
{
    if (buffer == nullptr) {
        *ports_reported = script.max_ports;
        return script.size_status;
    }
    for (uint32_t i = 0; i < buffer_size && i < script.bytes_filled; i++) {
        buffer[i] = i < script.usage.size() ? script.usage[i] : 0;
    }
    return script.usage_status;
}

int32_t ComDBClaimNextFreePort(ComDbHandle, uint32_t *port_number)
{
    *port_number = script.claimed;
    return script.claim_status;
}

int32_t ComDBReleasePort(ComDbHandle, uint32_t) { return script.release_status; }

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Reader input{data, size};
    script = Script{};
    script.open_status = input.status();
    script.size_status = input.status();
    script.max_ports = input.word() % 5000;  // the heap of a test process is not a 32-bit one's
    script.usage_status = input.status();
    script.bytes_filled = input.word() % 6000;
    script.claim_status = input.status();
    script.claimed = input.word();
    script.release_status = input.status();
    script.close_status = input.status();
    script.usage.assign(input.data, input.data + input.size);

    // Standard output as a stream that keeps what is written; the run sets
    // its buffering itself, which a memory stream of the C library's does
    // not take. Plain bytes, not std::string, whose code the C++ library
    // brings built without MemorySanitizer.
    std::vector<char> report;
    std::FILE *out = fopencookie(&report, "w", {nullptr, [](void *cookie, const char *text, std::size_t n) {
                                                    auto *kept = static_cast<std::vector<char> *>(cookie);
                                                    kept->insert(kept->end(), text, text + n);
                                                    return static_cast<ssize_t>(n);
                                                }, nullptr, nullptr});
    char key[] = "\n";
    std::FILE *in = fmemopen(key, 1, "r");
    FUZZ_CHECK(out != nullptr && in != nullptr);
    FUZZ_CHECK(comenum_run(out, in) == 0);
    std::fclose(in);
    std::fclose(out);

    const auto starts = [&](const char *text) {
        const std::size_t n = std::strlen(text);
        return report.size() >= n && std::memcmp(report.data(), text, n) == 0;
    };
    const auto ends = [&](const char *text) {
        const std::size_t n = std::strlen(text);
        return report.size() >= n && std::memcmp(report.data() + report.size() - n, text, n) == 0;
    };
    FUZZ_CHECK(starts("Com port enumerator\n\n"));
    FUZZ_CHECK(ends("\nPress a key!"));
    // The listing: exactly the ports whose bytes the library wrote nonzero.
    std::vector<char> expected;
    if (script.open_status == 0 && script.size_status == 0 && script.usage_status == 0) {
        for (std::uint32_t i = 0; i < script.max_ports && i < script.bytes_filled; i++) {
            if (i < script.usage.size() && script.usage[i] != 0) {
                char line[32];
                const int n = std::snprintf(line, sizeof line, "COM%u is in use\n", i + 1);
                expected.insert(expected.end(), line, line + n);
            }
        }
    }
    std::vector<char> listed;
    const char com[] = "COM";
    for (auto at = report.begin(); (at = std::search(at, report.end(), com, com + 3)) != report.end();) {
        const auto end = std::find(at, report.end(), '\n');
        FUZZ_CHECK(end != report.end());
        listed.insert(listed.end(), at, end + 1);
        at = end;
    }
    FUZZ_CHECK(listed == expected);
    return 0;
}
