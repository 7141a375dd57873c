/*
 * Implements the port database's C entry points against the scripted fake_comdb. Each call appends
 * one line describing its arguments to fake_comdb_calls, takes a screen snapshot when
 * fake_comdb_screen is set, and returns the scripted status. Outputs are written only when that
 * status is 0.
 */
#include "fake_comdb.h"

#include <cstring>

#include "comdb.h"

FakeComDb fake_comdb;
std::vector<std::string> fake_comdb_calls;
std::function<std::string()> fake_comdb_screen;
std::vector<std::string> fake_comdb_screens;

namespace {

int handle_object;
// The handle is the address of a file-local int, so it cannot equal any other valid object's
// address.
const ComDbHandle kHandle = reinterpret_cast<ComDbHandle>(&handle_object);

void record(const std::string &call)
{
    fake_comdb_calls.push_back(call);
    if (fake_comdb_screen) {
        fake_comdb_screens.push_back(fake_comdb_screen());
    }
}

void record(ComDbHandle handle, const std::string &call)
{
    // Marks calls made with any handle other than the one ComDBOpen hands out.
    record(handle == kHandle ? call : call + " ON A FOREIGN HANDLE");
}

}  // namespace

extern "C" {

int32_t COMDB_CALL ComDBOpen(ComDbHandle *handle)
{
    record("open");
    if (fake_comdb.open_status == 0) {
        *handle = kHandle;
    }
    return fake_comdb.open_status;
}

int32_t COMDB_CALL ComDBClose(ComDbHandle handle)
{
    record(handle, "close");
    return fake_comdb.close_status;
}

int32_t COMDB_CALL ComDBGetCurrentPortUsage(ComDbHandle handle, uint8_t *buffer,
                                            uint32_t buffer_size, uint32_t report_type,
                                            uint32_t *ports_reported)
{
    record(handle, std::string(buffer == nullptr ? "size" : "usage") + " buffer_size=" +
                       std::to_string(buffer_size) + " type=" + std::to_string(report_type) +
                       (ports_reported == nullptr ? " no count" : ""));
    // A null buffer means a size query, answered with max_ports.
    if (buffer == nullptr) {
        if (fake_comdb.size_status == 0) {
            *ports_reported = fake_comdb.max_ports;
        }
        return fake_comdb.size_status;
    }
    if (fake_comdb.usage_status != 0) {
        // What a failed query leaves must never be listed.
        std::memset(buffer, 0xee, buffer_size);
        return fake_comdb.usage_status;
    }
    // At most bytes_filled bytes are written. For example, buffer_size 10, bytes_filled 4 and
    // usage {1,2} give 1,2,0,0, and bytes 4 to 9 are left untouched.
    for (uint32_t i = 0; i < buffer_size && i < fake_comdb.bytes_filled; i++) {
        buffer[i] = i < fake_comdb.usage.size() ? fake_comdb.usage[i] : 0;
    }
    *ports_reported = buffer_size;
    return 0;
}

int32_t COMDB_CALL ComDBClaimNextFreePort(ComDbHandle handle, uint32_t *port_number)
{
    // Records the value the caller passed in before it is overwritten.
    record(handle, "claim tmp=" + std::to_string(*port_number));
    if (fake_comdb.claim_status == 0) {
        *port_number = fake_comdb.claimed;
    }
    return fake_comdb.claim_status;
}

int32_t COMDB_CALL ComDBReleasePort(ComDbHandle handle, uint32_t port_number)
{
    record(handle, "release " + std::to_string(port_number));
    return fake_comdb.release_status;
}

}  // extern "C"
