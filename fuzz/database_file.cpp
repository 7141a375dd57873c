// The stand-in against any bytes at its path. A file it refuses stays byte
// for byte as it was; one it accepts is a valid database, reported as it is
// at every buffer size, and a claim and a release change only the usage byte
// each owns.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "comdb.h"
#include "db_file.h"
#include "fuzz.h"

namespace {

std::uint32_t ports_in(const std::vector<std::uint8_t> &file)
{
    return static_cast<std::uint32_t>(file[12] | file[13] << 8 | file[14] << 16 | file[15] << 24);
}

// The file as it was, with the usage byte of port `n` set to `value`.
std::vector<std::uint8_t> with(std::vector<std::uint8_t> file, std::uint32_t n, std::uint8_t value)
{
    file[16 + n - 1] = value;
    return file;
}

void check_reports(ComDbHandle handle, const std::vector<std::uint8_t> &file, std::uint32_t ports)
{
    std::uint32_t reported = 0;
    FUZZ_CHECK(ComDBGetCurrentPortUsage(handle, nullptr, 0, CDB_REPORT_BITS, &reported) == 0);
    FUZZ_CHECK(reported == ports);
    for (const std::uint32_t size : {0u, 1u, ports / 2, ports, ports + 3}) {
        // One byte more than asked for, which must stay as it was.
        std::vector<std::uint8_t> bytes(size + 1, 0xaa);
        std::uint32_t count = 0xdeadbeef;
        FUZZ_CHECK(ComDBGetCurrentPortUsage(handle, bytes.data(), size, CDB_REPORT_BYTES, &count) == 0);
        FUZZ_CHECK(count == 0xdeadbeef);
        for (std::uint32_t i = 0; i <= size; i++) {
            FUZZ_CHECK(bytes[i] == (i < std::min(size, ports) ? file[16 + i] : 0xaa));
        }
        std::vector<std::uint8_t> bits(size + 1, 0xaa);
        FUZZ_CHECK(ComDBGetCurrentPortUsage(handle, bits.data(), size, CDB_REPORT_BITS, &count) == 0);
        const std::uint32_t reported_bits = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{size} * 8, ports));
        FUZZ_CHECK(count == reported_bits);
        for (std::uint32_t i = 0; i < reported_bits; i++) {
            FUZZ_CHECK((bits[i / 8] >> (i % 8) & 1) == file[16 + i]);
        }
        for (std::uint32_t byte = (reported_bits + 7) / 8; byte <= size; byte++) {
            FUZZ_CHECK(bits[byte] == 0xaa);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const std::string db = scratch_folder() + "/ports.db";
    setenv("COMDB_FILE", db.c_str(), 1);
    const std::vector<std::uint8_t> file(data, data + size);
    write_bytes(db, file);

    ComDbHandle handle = nullptr;
    if (ComDBOpen(&handle) != 0) {
        FUZZ_CHECK(handle == COMDB_INVALID_HANDLE);
        FUZZ_CHECK(read_bytes(db) == file);
        return 0;
    }
    // Accepted: the whole of a valid database, by the format's own rules.
    FUZZ_CHECK(size >= 16 && std::equal(file.begin(), file.begin() + 12, database(0).begin()));
    const std::uint32_t ports = ports_in(file);
    FUZZ_CHECK(ports <= 4096 && size == 16 + ports);
    FUZZ_CHECK(std::all_of(file.begin() + 16, file.end(), [](std::uint8_t b) { return b <= 1; }));

    check_reports(handle, file, ports);

    // A claim takes the lowest free number, and its release gives it back.
    const auto free = std::find(file.begin() + 16, file.end(), 0);
    std::uint32_t claimed = 0;
    const std::int32_t status = ComDBClaimNextFreePort(handle, &claimed);
    if (free == file.end()) {
        FUZZ_CHECK(status == 1019 && claimed == 0);
        FUZZ_CHECK(read_bytes(db) == file);
    } else {
        FUZZ_CHECK(status == 0 && claimed == static_cast<std::uint32_t>(free - file.begin()) - 15);
        FUZZ_CHECK(read_bytes(db) == with(file, claimed, 1));
        FUZZ_CHECK(ComDBReleasePort(handle, claimed) == 0);
        FUZZ_CHECK(read_bytes(db) == file);
    }

    // Any number released: one of the database's is then free, and nothing else changed.
    const std::uint32_t n = size == 0 ? 0 : data[size - 1] % (ports + 2);
    const std::int32_t released = ComDBReleasePort(handle, n);
    if (n == 0 || n > ports) {
        FUZZ_CHECK(released == 87 && read_bytes(db) == file);
    } else {
        FUZZ_CHECK(released == 0 && read_bytes(db) == with(file, n, 0));
    }
    FUZZ_CHECK(ComDBClose(handle) == 0);
    return 0;
}
