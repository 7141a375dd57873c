// A stand-in for the platform's COM port database: one file that every process
// on the machine shares, behind the five operations of the platform library.
// Every operation works on the file under a lock that it waits for only so
// long, so claims from several processes never hand out the same number and no
// update is lost, and an update that fails leaves the file as it was. Each
// operation returns only the statuses the platform documents for it, and leaves
// the underlying reason of a failure in errno (the thread's last error on
// Windows).
#ifdef _WIN32
#define COMDB_EXPORT __declspec(dllexport)
#else
#define COMDB_EXPORT __attribute__((visibility("default")))
#endif

#include "comdb.h"

#include <cstdlib>
#include <cstring>

#include "format.h"
#include "os.h"

namespace os = comdb_os;
using comdb_format::kHeaderSize;
using os::Reason;

namespace {

constexpr std::int32_t kSuccess = 0;
constexpr std::int32_t kAccessDenied = 5;     // the open failed, whatever the reason
constexpr std::int32_t kInvalidParameter = 87;
constexpr std::int32_t kCannotWrite = 1013;   // an update was not written, and was undone
constexpr std::int32_t kNoFreeNumber = 1019;  // the platform's "no log space"
constexpr std::int32_t kNotConnected = 2250;  // the database could not be reached

// How long an operation waits for other processes and threads to finish theirs.
constexpr std::uint64_t kLockTimeoutMs = 5000;

// How often an open starts again on the file now at the path, when the one it
// opened was replaced before it could be locked: replacements come one at a
// time, so a few tries suffice.
constexpr int kOpenAttempts = 8;

// A thread waiting for its turn with a shared handle, in the line of the
// database it waits for, on its own stack: it is woken only when its turn
// has come.
struct Turn {
    Turn *next;
    os::Condition called;
    bool given;  // the file is this thread's now
};

// A database this process holds open. Its handle is a number that is never
// given out twice, not an address that a later open could reuse: a handle that
// has been closed stays refused.
struct OpenDatabase {
    OpenDatabase *next;
    std::uintptr_t id;
    std::uint32_t process;  // the platform's handles do not cross processes
    os::File file;          // used by one thread at a time: its opener, its turn holder, its last user
    const char *path;       // the file's name at the open, kept after this struct
    int users;              // operations under way; a close leaves the rest to the last
    bool in_use;            // one of them uses the file; the others wait in line
    bool closed;            // found by no handle: closed, or still being opened
    Turn *first;            // the line of threads waiting for the file, in the
    Turn *last;             // order they asked; empty while nobody uses it
};

// Every database this process holds open, those being opened and closed ones
// still in use included, and the last handle given, guarded by the process
// lock. A handle is only used once it has been found here, so a stale or
// made-up one is refused rather than followed. (The file layer keeps its own
// record of the files, which a forked child lets go of.)
OpenDatabase *open_databases = nullptr;
std::uintptr_t last_id = 0;

std::int32_t fail(std::int32_t status, Reason reason)
{
    os::set_error(reason);
    return status;
}

// The database that `handle` stands for in this process, or null. Under the
// process lock.
OpenDatabase *find(ComDbHandle handle)
{
    const auto id = reinterpret_cast<std::uintptr_t>(handle);
    for (OpenDatabase *db = open_databases; db != nullptr; db = db->next) {
        if (db->id == id && !db->closed) {
            return db->process == os::process_id() ? db : nullptr;
        }
    }
    return nullptr;
}

// A new handle's number, under the process lock. The first is the monotonic
// clock's count of nanoseconds at this copy of the library's first open, so
// that a copy loaded anew after another was unloaded never gives a number the
// other gave: that one gave fewer numbers than nanoseconds went by while it
// was loaded. Never null nor the invalid handle.
std::uintptr_t next_id()
{
    if (last_id == 0) {
        last_id = static_cast<std::uintptr_t>(os::now_ns());
    }
    do {
        last_id++;
    } while (last_id == 0 || reinterpret_cast<ComDbHandle>(last_id) == COMDB_INVALID_HANDLE);
    return last_id;
}

// Closes the file of an entry, if it has one. The file layer takes the file's
// open() and close() calls outside the process lock, since they take as long
// as the file system takes and hold up no other database.
void close_file(OpenDatabase *db)
{
    if (db->file.native != -1) {
        os::close(db->file);
        db->file = os::File{};
    }
}

// In a child forked from this process: the parent's databases are not the
// child's (its handles are refused); the file layer has already let go of
// the child's copies of their files, which would keep the parent's lock held
// after the parent ended or closed them. Only the thread that forked lives on
// in the child, so nothing else uses the entries, nor waits for anything.
void let_go_of_the_parents_databases()
{
    while (OpenDatabase *db = open_databases) {
        open_databases = db->next;
        std::free(db);
    }
}

// A new entry for the database at `path`, on the list with no file yet and
// found by no handle, in use by its open; null, with the reason, when there
// is no memory for it.
OpenDatabase *new_entry(const char *path)
{
    const std::size_t length = std::strlen(path) + 1;
    auto *db = static_cast<OpenDatabase *>(std::malloc(sizeof(OpenDatabase) + length));
    if (db == nullptr) {
        os::set_error(Reason::kNoMemory);
        return nullptr;
    }
    char *copy = reinterpret_cast<char *>(db + 1);
    std::memcpy(copy, path, length);
    db->path = copy;
    db->file = os::File{};
    db->users = 1;
    db->in_use = false;
    db->closed = true;
    db->first = nullptr;
    db->last = nullptr;
    os::lock_process();
    db->next = open_databases;
    open_databases = db;
    os::unlock_process();
    return db;
}

// Closes the file of an entry that nobody uses or finds any more, then takes
// the entry off the list and frees it.
void forget(OpenDatabase *db)
{
    close_file(db);
    os::lock_process();
    OpenDatabase **link = &open_databases;
    while (*link != db) {
        link = &(*link)->next;
    }
    *link = db->next;
    os::unlock_process();
    std::free(db);
}

// Under the process lock: has the file of `db` for this use, at once when
// nobody uses it, or else once those ahead in line are done with it. False,
// with the reason, when `deadline_ms` came first: the thread then leaves the
// line, and those behind it move up. Either way its turn is off the line
// when it returns.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"  // the turn is in line only while this waits
#endif
bool take_turn(OpenDatabase *db, std::uint64_t deadline_ms)
{
    if (!db->in_use) {
        db->in_use = true;
        return true;
    }
    Turn turn{nullptr, {}, false};
    (db->last != nullptr ? db->last->next : db->first) = &turn;
    db->last = &turn;
    while (!turn.given && os::wait(turn.called, deadline_ms)) {
    }
    if (!turn.given) {
        Turn *before = nullptr;
        for (Turn *t = db->first; t != &turn; t = t->next) {
            before = t;
        }
        (before != nullptr ? before->next : db->first) = turn.next;
        if (db->last == &turn) {
            db->last = before;
        }
    }
    return turn.given;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

// Under the process lock: hands the file of `db` to the first in line, if
// anyone waits, and wakes that thread alone.
void pass_turn(OpenDatabase *db)
{
    Turn *next = db->first;
    if (next == nullptr) {
        db->in_use = false;
        return;
    }
    db->first = next->next;
    if (db->first == nullptr) {
        db->last = nullptr;
    }
    next->given = true;
    os::notify(next->called);
}

// Gives up a use of `db`, and the file if the use had it. The last use after
// a close, or after a failed open, forgets the entry. Never gives up itself,
// so nothing is ever left behind.
void done_with(OpenDatabase *db, bool had_file)
{
    os::lock_process();
    if (had_file) {
        pass_turn(db);
    }
    const bool last = --db->users == 0 && db->closed;
    os::unlock_process();
    if (last) {
        forget(db);
    }
}

// The whole database as it is now on disk.
struct Image {
    std::uint8_t bytes[comdb_format::kMaxFileSize + 1];  // one more, to see a file too long
    std::uint32_t ports;
};

// Reads the database, under the file's lock, once the path is found to name
// it, with the size the path shows.
bool load(os::File file, std::uint64_t expected, Image *image)
{
    std::size_t size = 0;
    if (!os::read(file, image->bytes, sizeof image->bytes, expected, &size)) {
        return false;
    }
    if (!comdb_format::parse(image->bytes, size, &image->ports)) {
        os::set_error(Reason::kBadDatabase);
        return false;
    }
    return true;
}

bool create_new_database(const char *path, std::uint64_t deadline_ms)
{
    std::uint8_t fresh[kHeaderSize + comdb_format::kNewDatabasePorts] = {};
    comdb_format::write_header(fresh, comdb_format::kNewDatabasePorts);
    return os::publish(path, fresh, sizeof fresh, false, deadline_ms) != os::Published::kFailed;
}

// Opens the database at the path of `db`, creating it when there is none,
// and checks that it is one. A file replaced meanwhile is let go for the one
// now there. On failure, the file is left to the entry.
bool open_database(OpenDatabase *db, std::uint64_t deadline_ms)
{
    for (int attempt = 0; attempt < kOpenAttempts; attempt++) {
        os::Opened opened = os::Opened::kBusy;
        while (opened == os::Opened::kBusy) {
            // Busy under another program's lease, held off by a fork, or
            // interrupted by a signal: tried again after a pause, which no
            // fork waits out, since only each open() itself counts, and a
            // fork that comes meanwhile goes before the next try.
            opened = os::open(db->path, &db->file, deadline_ms);
            if (opened == os::Opened::kBusy && !os::pause_until(deadline_ms)) {
                os::set_error(Reason::kLockTimeout);
                return false;
            }
        }
        switch (opened) {
        case os::Opened::kBusy:
        case os::Opened::kFailed:
            return false;
        case os::Opened::kMissing:
            // Whoever creates it first wins; everyone then opens that one.
            if (!create_new_database(db->path, deadline_ms)) {
                return false;
            }
            continue;
        case os::Opened::kOpened:
            break;
        }
        if (!os::lock_file(db->file, deadline_ms)) {
            return false;
        }
        Image image;
        std::uint64_t size = 0;
        const bool current = os::same_file(db->file, db->path, deadline_ms, &size);
        const bool valid = current && load(db->file, size, &image);
        os::unlock_file(db->file);
        if (valid) {
            return true;
        }
        if (current) {
            return false;
        }
        close_file(db);
    }
    // Removed or replaced as often as it was opened or made: the reason is
    // the last replacement, not whatever the last step left.
    os::set_error(Reason::kReplaced);
    return false;
}

// Runs `body` on the database as read under the file's lock, through a handle
// that this process opened. The status is the body's, or the failure to reach
// the database. Threads sharing the handle take turns with its file, in the
// order they asked, each waiting only so long; each database is waited for
// on its own.
template <typename Body>
std::int32_t with_database(ComDbHandle handle, Body body)
{
    const std::uint64_t deadline_ms = os::now_ms() + kLockTimeoutMs;
    os::lock_process();
    OpenDatabase *db = find(handle);
    bool had_file = false;
    if (db != nullptr) {
        db->users++;
        had_file = take_turn(db, deadline_ms);
    }
    os::unlock_process();
    if (db == nullptr) {
        return fail(kInvalidParameter, Reason::kInvalidParameter);
    }

    std::int32_t status = kNotConnected;
    if (had_file && os::lock_file(db->file, deadline_ms)) {
        Image image;
        std::uint64_t size = 0;
        if (os::same_file(db->file, db->path, deadline_ms, &size) && load(db->file, size, &image)) {
            status = body(db->file, image);
        }
        os::unlock_file(db->file);
    }
    done_with(db, had_file);
    return status;
}

// Writes one usage byte. When the write or its flush fails, the old byte is
// put back, so a failed claim leaves the number free and a failed release
// leaves it claimed.
std::int32_t write_usage(os::File file, std::size_t offset, std::uint8_t old, std::uint8_t value)
{
    if (os::write_byte(file, offset, value)) {
        return kSuccess;
    }
    const os::ErrorKept kept;
    os::write_byte(file, offset, old);
    return kCannotWrite;
}

}  // namespace

extern "C" {

int32_t COMDB_CALL ComDBOpen(ComDbHandle *handle)
{
    const os::Uncancellable uncancellable;
    if (handle == nullptr) {
        return fail(kAccessDenied, Reason::kInvalidParameter);
    }
    *handle = COMDB_INVALID_HANDLE;
    const char *path = std::getenv("COMDB_FILE");
    if (path == nullptr || *path == '\0') {
        path = os::default_path();
    }

    os::when_forked(let_go_of_the_parents_databases);
    const std::uint64_t deadline_ms = os::now_ms() + kLockTimeoutMs;
    OpenDatabase *opened = new_entry(path);
    if (opened == nullptr) {
        return kAccessDenied;
    }
    if (!open_database(opened, deadline_ms)) {
        done_with(opened, false);
        return kAccessDenied;
    }
    os::lock_process();
    opened->id = next_id();
    opened->process = os::process_id();
    opened->users = 0;
    opened->closed = false;
    os::unlock_process();
    *handle = reinterpret_cast<ComDbHandle>(opened->id);
    return kSuccess;
}

int32_t COMDB_CALL ComDBClose(ComDbHandle handle)
{
    const os::Uncancellable uncancellable;
    os::lock_process();
    OpenDatabase *closed = find(handle);
    const bool unused = closed != nullptr && closed->users == 0;
    if (closed != nullptr) {
        closed->closed = true;
    }
    os::unlock_process();
    if (closed == nullptr) {
        return fail(kInvalidParameter, Reason::kInvalidParameter);
    }
    if (unused) {
        forget(closed);
    }
    return kSuccess;
}

int32_t COMDB_CALL ComDBGetCurrentPortUsage(ComDbHandle handle, uint8_t *buffer,
                                            uint32_t buffer_size, uint32_t report_type,
                                            uint32_t *ports_reported)
{
    const os::Uncancellable uncancellable;
    if ((report_type != CDB_REPORT_BITS && report_type != CDB_REPORT_BYTES) ||
        (buffer == nullptr && ports_reported == nullptr)) {
        return fail(kInvalidParameter, Reason::kInvalidParameter);
    }
    return with_database(handle, [&](os::File, const Image &image) {
        const std::uint8_t *usage = image.bytes + kHeaderSize;
        if (buffer == nullptr) {
            *ports_reported = image.ports;
        } else if (report_type == CDB_REPORT_BYTES) {
            // The count is left alone: the byte report does not give one.
            const std::uint32_t reported = buffer_size < image.ports ? buffer_size : image.ports;
            for (std::uint32_t i = 0; i < reported; i++) {
                buffer[i] = usage[i];
            }
        } else {
            // Compared in 64 bits: buffer_size * 8 overflows 32.
            const std::uint64_t bits = std::uint64_t{buffer_size} * 8;
            const std::uint32_t reported = bits < image.ports ? static_cast<std::uint32_t>(bits) : image.ports;
            for (std::uint32_t byte = 0; byte < (reported + 7) / 8; byte++) {
                buffer[byte] = 0;
            }
            for (std::uint32_t i = 0; i < reported; i++) {
                buffer[i / 8] = static_cast<std::uint8_t>(buffer[i / 8] | usage[i] << (i % 8));
            }
            if (ports_reported != nullptr) {
                *ports_reported = reported;
            }
        }
        return kSuccess;
    });
}

int32_t COMDB_CALL ComDBClaimNextFreePort(ComDbHandle handle, uint32_t *port_number)
{
    const os::Uncancellable uncancellable;
    if (port_number == nullptr) {
        return fail(kInvalidParameter, Reason::kInvalidParameter);
    }
    return with_database(handle, [&](os::File file, const Image &image) {
        std::uint32_t i = 0;
        while (i < image.ports && image.bytes[kHeaderSize + i] != 0) {
            i++;
        }
        if (i == image.ports) {
            return fail(kNoFreeNumber, Reason::kNoFreeNumber);
        }
        const std::int32_t status = write_usage(file, kHeaderSize + i, 0, 1);
        if (status == kSuccess) {
            *port_number = i + 1;
        }
        return status;
    });
}

int32_t COMDB_CALL ComDBReleasePort(ComDbHandle handle, uint32_t port_number)
{
    const os::Uncancellable uncancellable;
    if (port_number == 0) {
        return fail(kInvalidParameter, Reason::kInvalidParameter);
    }
    return with_database(handle, [&](os::File file, const Image &image) {
        if (port_number > image.ports) {
            return fail(kInvalidParameter, Reason::kInvalidParameter);
        }
        const std::size_t at = kHeaderSize + port_number - 1;
        return image.bytes[at] == 0 ? kSuccess : write_usage(file, at, 1, 0);
    });
}

}  // extern "C"
