// The stand-in's file layer on Windows: LockFileEx() between processes, and new
// files written under a random name and moved into place. Windows is where the
// stand-in only serves the tests under Wine, whose LockFileEx cannot wait with
// a time limit; so a lock between processes is polled there.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

#include "os.h"

namespace comdb_os {

namespace {

// Windows locks are mandatory, so the lock covers one byte far beyond the
// data: it orders the processes without blocking anyone's reads or writes.
constexpr DWORD kLockOffsetHigh = 1;

HANDLE handle_of(File file)
{
    return reinterpret_cast<HANDLE>(file.native);
}

// The first pause between two tries of a busy lock, and the longest: short
// enough that a waiter is soon in after the holder, long enough not to spin.
constexpr DWORD kFirstPauseMs = 1;
constexpr DWORD kLongestPauseMs = 16;

SRWLOCK process_lock = SRWLOCK_INIT;

PCONDITION_VARIABLE native(Condition &condition)
{
    static_assert(sizeof condition.native == sizeof(CONDITION_VARIABLE), "a condition variable is one pointer");
    return reinterpret_cast<PCONDITION_VARIABLE>(&condition.native);
}

OVERLAPPED at(std::size_t offset)
{
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    return where;
}

// A fresh name for a file of our own in the database's folder: not secret,
// only never the same twice, and CREATE_NEW refuses one already taken.
void random_name(char (&name)[32])
{
    static volatile LONG counter = 0;
    LARGE_INTEGER ticks{};
    QueryPerformanceCounter(&ticks);
    std::uint64_t bits = static_cast<std::uint64_t>(ticks.QuadPart) ^
                         static_cast<std::uint64_t>(GetCurrentProcessId()) << 32 ^
                         static_cast<std::uint64_t>(InterlockedIncrement(&counter)) << 48;
    bits ^= bits >> 31;  // splitmix64's finaliser spreads every input bit
    bits *= 0xbf58476d1ce4e5b9u;
    bits ^= bits >> 27;
    bits *= 0x94d049bb133111ebu;
    bits ^= bits >> 31;
    std::snprintf(name, sizeof name, "comdb-%016llx.tmp", static_cast<unsigned long long>(bits));
}

// How many random names are tried before giving up: 64 bits that are never
// the same twice clash with a name already there only when somebody plants
// them on purpose.
constexpr int kRandomNameAttempts = 100;

// A new file on its way to its name: written under a random name in the
// same folder, then moved into place. Its states:
//   kNone       not made yet;
//   kScratch    under its random name, `scratch`;
//   kPublished  moved to its name.
// Each step below moves it on or, failing, leaves it where it was; discard()
// then removes the scratch file, if there is one.
struct NewFile {
    enum class State { kNone, kScratch, kPublished };

    State state = State::kNone;
    HANDLE handle = INVALID_HANDLE_VALUE;
    char scratch[MAX_PATH] = "";
};

// Tries fresh random names after the first `folder` characters of `path`
// until `take` succeeds with one, or fails for another reason than the name
// being taken.
template <typename Take>
bool take_random_name(char (&path)[MAX_PATH], std::size_t folder, Take take)
{
    for (int attempt = 0; attempt < kRandomNameAttempts; attempt++) {
        char name[32];
        random_name(name);
        std::memcpy(path + folder, name, sizeof name);
        if (take(path)) {
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    return false;
}

bool create(NewFile *file, const char *path, std::size_t folder)
{
    if (folder + 32 > sizeof file->scratch) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::memcpy(file->scratch, path, folder);
    const bool made = take_random_name(file->scratch, folder, [&](const char *scratch) {
        file->handle = CreateFileA(scratch, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        return file->handle != INVALID_HANDLE_VALUE;
    });
    if (made) {
        file->state = NewFile::State::kScratch;
    }
    return made;
}

// Writes the file in full, flushes it to disk and closes it: an open file
// cannot be moved into place.
bool write_and_close(NewFile *file, const std::uint8_t *data, std::size_t size)
{
    DWORD written = 0;
    const bool done = WriteFile(file->handle, data, static_cast<DWORD>(size), &written, nullptr) &&
                      written == size && FlushFileBuffers(file->handle);
    close(File{reinterpret_cast<std::intptr_t>(file->handle)});
    file->handle = INVALID_HANDLE_VALUE;
    return done;
}

// Gives the file `path`. With `replace`, whatever is there is replaced at
// once; without it, a file already there is kept and kExists returned.
Published publish_as(NewFile *file, const char *path, bool replace)
{
    if (MoveFileExA(file->scratch, path, MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0))) {
        file->state = NewFile::State::kPublished;
        return Published::kPublished;
    }
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Published::kExists : Published::kFailed;
}

void discard(NewFile *file)
{
    const ErrorKept kept;
    if (file->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(file->handle);
    }
    if (file->state == NewFile::State::kScratch) {
        DeleteFileA(file->scratch);
    }
}

}  // namespace

void set_error(Reason reason)
{
    switch (reason) {
    case Reason::kInvalidParameter:
        SetLastError(ERROR_INVALID_PARAMETER);
        break;
    case Reason::kNoMemory:
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        break;
    case Reason::kBadDatabase:
        SetLastError(ERROR_BADDB);
        break;
    case Reason::kReplaced:
        SetLastError(ERROR_FILE_INVALID);
        break;
    case Reason::kLockTimeout:
        SetLastError(ERROR_LOCK_VIOLATION);
        break;
    case Reason::kNoFreeNumber:
        SetLastError(ERROR_NO_LOG_SPACE);
        break;
    }
}

int last_error()
{
    return static_cast<int>(GetLastError());
}

void set_last_error(int error)
{
    SetLastError(static_cast<DWORD>(error));
}

// Windows threads are not called off from outside, but ended whole.
Uncancellable::Uncancellable() : state_(0) {}

Uncancellable::~Uncancellable() = default;

const char *default_path()
{
    return "C:\\ProgramData\\comdb.db";
}

std::uint64_t now_ms()
{
    return GetTickCount64();
}

std::uint64_t now_ns()
{
    LARGE_INTEGER ticks{};
    LARGE_INTEGER per_second{};
    QueryPerformanceCounter(&ticks);
    QueryPerformanceFrequency(&per_second);
    const auto count = static_cast<std::uint64_t>(ticks.QuadPart);
    const auto frequency = static_cast<std::uint64_t>(per_second.QuadPart);
    return count / frequency * 1000000000 + count % frequency * 1000000000 / frequency;
}

bool pause_until(std::uint64_t deadline_ms)
{
    constexpr std::uint64_t kPauseMs = 2;
    const std::uint64_t now = now_ms();
    if (now >= deadline_ms) {
        return false;
    }
    Sleep(static_cast<DWORD>(deadline_ms - now < kPauseMs ? deadline_ms - now : kPauseMs));
    return true;
}

std::uint32_t process_id()
{
    return GetCurrentProcessId();
}

void lock_process()
{
    AcquireSRWLockExclusive(&process_lock);
}

void unlock_process()
{
    const ErrorKept kept;
    ReleaseSRWLockExclusive(&process_lock);
}

bool wait(Condition &condition, std::uint64_t deadline_ms)
{
    const std::uint64_t now = now_ms();
    const DWORD wait = deadline_ms == kNoDeadline ? INFINITE
                       : deadline_ms > now        ? static_cast<DWORD>(deadline_ms - now)
                                                  : 0;
    if (SleepConditionVariableSRW(native(condition), &process_lock, wait, 0) || GetLastError() != ERROR_TIMEOUT) {
        return true;  // woken, perhaps for nothing: the caller looks again
    }
    set_error(Reason::kLockTimeout);
    return false;
}

void notify(Condition &condition)
{
    const ErrorKept kept;
    WakeAllConditionVariable(native(condition));
}

// Windows does not fork.
void when_forked(void (*)()) {}

// Windows has no leases: a file is never held off that way.
Opened open(const char *path, File *file, std::uint64_t)
{
    const HANDLE handle =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? Opened::kMissing : Opened::kFailed;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        set_error(Reason::kBadDatabase);
        return Opened::kFailed;
    }
    file->native = reinterpret_cast<std::intptr_t>(handle);
    return Opened::kOpened;
}

void close(File file)
{
    const ErrorKept kept;
    CloseHandle(handle_of(file));
}

Published publish(const char *path, const std::uint8_t *data, std::size_t size, bool replace, std::uint64_t)
{
    const char *slash = std::strrchr(path, '\\');
    const char *other = std::strrchr(path, '/');
    slash = other > slash ? other : slash;
    const std::size_t folder = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
    NewFile file;
    Published result = Published::kFailed;
    if (create(&file, path, folder) && write_and_close(&file, data, size)) {
        result = publish_as(&file, path, replace);
    }
    discard(&file);
    return result;
}

bool lock_file(File file, std::uint64_t deadline_ms)
{
    OVERLAPPED where{};
    where.OffsetHigh = kLockOffsetHigh;
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK;
    for (DWORD pause = kFirstPauseMs;; pause = pause < kLongestPauseMs ? pause * 2 : pause) {
        if (LockFileEx(handle_of(file), flags, 0, 1, 0, &where)) {
            return true;
        }
        if (GetLastError() != ERROR_LOCK_VIOLATION) {
            return false;
        }
        const std::uint64_t now = now_ms();
        if (now >= deadline_ms) {
            set_error(Reason::kLockTimeout);
            return false;
        }
        Sleep(static_cast<DWORD>(pause < deadline_ms - now ? pause : deadline_ms - now));
    }
}

void unlock_file(File file)
{
    const ErrorKept kept;
    OVERLAPPED where{};
    where.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(handle_of(file), 0, 1, 0, &where);
}

bool same_file(File file, const char *path, std::uint64_t, std::uint64_t *size)
{
    FILE_STANDARD_INFO standard{};
    BY_HANDLE_FILE_INFORMATION open{};
    if (!GetFileInformationByHandleEx(handle_of(file), FileStandardInfo, &standard, sizeof standard) ||
        !GetFileInformationByHandle(handle_of(file), &open)) {
        return false;
    }
    if (standard.DeletePending) {
        set_error(Reason::kReplaced);
        return false;
    }
    const HANDLE named = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) {
            set_error(Reason::kReplaced);
        }
        return false;
    }
    BY_HANDLE_FILE_INFORMATION at_path{};
    const bool read = GetFileInformationByHandle(named, &at_path) != 0;
    close(File{reinterpret_cast<std::intptr_t>(named)});
    if (!read) {
        return false;
    }
    if (open.dwVolumeSerialNumber != at_path.dwVolumeSerialNumber || open.nFileIndexHigh != at_path.nFileIndexHigh ||
        open.nFileIndexLow != at_path.nFileIndexLow) {
        set_error(Reason::kReplaced);
        return false;
    }
    *size = std::uint64_t{at_path.nFileSizeHigh} << 32 | at_path.nFileSizeLow;
    return true;
}

bool read(File file, std::uint8_t *data, std::size_t capacity, std::uint64_t expected, std::size_t *size)
{
    std::size_t got = 0;
    while (got < capacity) {
        OVERLAPPED where = at(got);
        DWORD n = 0;
        if (!ReadFile(handle_of(file), data + got, static_cast<DWORD>(capacity - got), &n, &where)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        got += n;
        if (got == expected) {
            break;  // the end the caller knows of
        }
    }
    *size = got;
    return true;
}

bool write_byte(File file, std::size_t offset, std::uint8_t value)
{
    OVERLAPPED where = at(offset);
    DWORD n = 0;
    if (!WriteFile(handle_of(file), &value, 1, &n, &where)) {
        return false;
    }
    if (n != 1) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    return FlushFileBuffers(handle_of(file)) != 0;
}

}  // namespace comdb_os
