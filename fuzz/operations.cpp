// Sequences of operations with arbitrary arguments on a few handles, open,
// closed, stale, made up or null, checked against a model of the claims and
// releases that succeeded. Now and then the database is replaced whole: the
// handles opened before then answer 2250, and new ones see the new file.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "comdb.h"
#include "db_file.h"
#include "fuzz.h"

namespace {

constexpr int kSlots = 3;

struct Slot {
    ComDbHandle handle = nullptr;
    enum { kEmpty, kOpen, kStale, kClosed } state = kEmpty;
};

// A handle this process never gets: handles are numbers counted up from the
// clock's nanoseconds at the first open, far below 2^60.
ComDbHandle made_up(std::uint8_t which)
{
    switch (which % 3) {
    case 0:
        return nullptr;
    case 1:
        return COMDB_INVALID_HANDLE;
    default:
        return reinterpret_cast<ComDbHandle>(std::uintptr_t{1} << 60 | which);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const std::string db = scratch_folder() + "/ports.db";
    setenv("COMDB_FILE", db.c_str(), 1);
    std::vector<std::uint8_t> model = database(16, {2, 5});  // the file as it must be
    write_bytes(db, model);
    Slot slots[kSlots];

    for (std::size_t at = 0; at + 1 < size; at += 2) {
        const std::uint8_t op = data[at];
        const std::uint8_t arg = data[at + 1];
        Slot &slot = slots[op / 8 % kSlots];
        const std::uint32_t ports = static_cast<std::uint32_t>(model.size() - 16);
        // What every call on the slot's handle must answer when it is not open.
        const std::int32_t refused = slot.state == Slot::kStale ? 2250 : 87;
        const bool usable = slot.state == Slot::kOpen;
        const bool known = usable || slot.state == Slot::kStale;
        switch (op % 8) {
        case 0:  // open, closing what the slot held
            if (known) {
                FUZZ_CHECK(ComDBClose(slot.handle) == 0);
            }
            FUZZ_CHECK(ComDBOpen(&slot.handle) == 0);
            slot.state = Slot::kOpen;
            break;
        case 1:  // close
            FUZZ_CHECK(ComDBClose(slot.handle) == (known ? 0 : 87));
            if (known) {
                slot.state = Slot::kClosed;
            }
            break;
        case 2: {  // the size
            std::uint32_t n = 0xdeadbeef;
            const std::int32_t status = ComDBGetCurrentPortUsage(slot.handle, nullptr, 0, arg % 2, &n);
            FUZZ_CHECK(usable ? status == 0 && n == ports : status == refused && n == 0xdeadbeef);
            break;
        }
        case 3: {  // the usage, as bytes
            std::vector<std::uint8_t> bytes(arg + 1u, 0xaa);  // a buffer even for size 0
            const std::int32_t status = ComDBGetCurrentPortUsage(slot.handle, bytes.data(), arg, CDB_REPORT_BYTES, nullptr);
            FUZZ_CHECK(usable ? status == 0 : status == refused);
            for (std::uint32_t i = 0; i <= arg; i++) {
                FUZZ_CHECK(bytes[i] == (usable && i < arg && i < ports ? model[16 + i] : 0xaa));
            }
            break;
        }
        case 4: {  // a claim: the lowest free number
            std::uint32_t n = 0;
            const std::int32_t status = ComDBClaimNextFreePort(slot.handle, &n);
            std::uint32_t lowest = 1;
            while (lowest <= ports && model[15 + lowest] != 0) {
                lowest++;
            }
            if (!usable) {
                FUZZ_CHECK(status == refused && n == 0);
            } else if (lowest > ports) {
                FUZZ_CHECK(status == 1019 && n == 0);
            } else {
                FUZZ_CHECK(status == 0 && n == lowest);
                model[15 + n] = 1;
            }
            break;
        }
        case 5: {  // a release of any number
            const std::uint32_t n = arg % (ports + 2);
            const std::int32_t status = ComDBReleasePort(slot.handle, n);
            if (!usable) {
                FUZZ_CHECK(status == (n == 0 ? 87 : refused));
            } else if (n == 0 || n > ports) {
                FUZZ_CHECK(status == 87);
            } else {
                FUZZ_CHECK(status == 0);
                model[15 + n] = 0;
            }
            break;
        }
        case 6: {  // any call on a handle never given
            const ComDbHandle handle = made_up(arg);
            std::uint32_t n = 0;
            FUZZ_CHECK(ComDBClose(handle) == 87);
            FUZZ_CHECK(ComDBGetCurrentPortUsage(handle, nullptr, 0, 0, &n) == 87);
            FUZZ_CHECK(ComDBClaimNextFreePort(handle, &n) == 87 && n == 0);
            FUZZ_CHECK(ComDBReleasePort(handle, 1) == 87);
            break;
        }
        default: {  // the database replaced whole, by a file of `arg % 64` numbers
            std::vector<std::uint32_t> in_use;
            for (std::uint32_t n = 1; n <= arg % 64u; n += 1 + arg % 5) {
                in_use.push_back(n);
            }
            model = database(arg % 64u, in_use);
            write_bytes(db + ".new", model);
            FUZZ_CHECK(std::rename((db + ".new").c_str(), db.c_str()) == 0);
            for (Slot &other : slots) {
                if (other.state == Slot::kOpen) {
                    other.state = Slot::kStale;
                }
            }
            break;
        }
        }
        FUZZ_CHECK(read_bytes(db) == model);
    }
    for (Slot &slot : slots) {
        if (slot.state == Slot::kOpen || slot.state == Slot::kStale) {
            FUZZ_CHECK(ComDBClose(slot.handle) == 0);
        }
    }
    return 0;
}
