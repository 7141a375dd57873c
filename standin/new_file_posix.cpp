// New files on POSIX systems: written in full as an unnamed file and linked
// into place, or, where the file system has no unnamed files, written under
// a random name in the same folder and moved into place. Every call to the
// file system that a signal interrupts is made again, until the deadline; the
// removal of a scratch name until it goes through. The new file and its
// folder are opened and closed through the descriptor record, so a child
// forked meanwhile lets go of both.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os.h"
#include "posix.h"

namespace comdb_os {

namespace {

// A fresh name for a file of our own in the database's folder.
void random_name(char (&name)[32])
{
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        bits = static_cast<std::uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15u ^
               static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(now.tv_sec);
    }
    std::snprintf(name, sizeof name, ".comdb-%016llx", static_cast<unsigned long long>(bits));
}

// How many random names are tried before giving up: 64 random bits clash
// with a name already there only when somebody plants them on purpose.
constexpr int kRandomNameAttempts = 100;

// Tries fresh random names until `take` succeeds with one, or fails for
// another reason than the name being taken.
template <typename Take>
bool take_random_name(char (&name)[32], Take take)
{
    for (int attempt = 0; attempt < kRandomNameAttempts; attempt++) {
        random_name(name);
        if (take(name)) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// A new file on its way to its name in the folder `dir`. Its states:
//   kUnnamed    open through O_TMPFILE, with no name at all: a creator killed
//               now leaves nothing behind;
//   kScratch    under a random name of its own in the folder, `scratch`:
//               where the file system has no unnamed files, and for the
//               moment before a rename over another file;
//   kPublished  under its name alone.
// Each step below moves it on or, failing, leaves it where it was; discard()
// then removes the scratch name, if there is one, and closes the file.
// Every call on it that a signal interrupts is made again until `deadline_ms`.
struct NewFile {
    enum class State { kUnnamed, kScratch, kPublished };

    int dir;
    std::uint64_t deadline_ms;
    int fd = -1;
    State state = State::kUnnamed;
    char scratch[32] = "";

    template <typename Call>
    auto again(Call call) const
    {
        return made_again_if_interrupted(deadline_ms, call);
    }
};

bool write_all(const NewFile &file, const std::uint8_t *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = file.again([&] { return ::write(file.fd, data, size); });
        if (n < 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Gives the unnamed file the name `name` in its folder; never replaces.
bool link_unnamed(const NewFile &file, const char *name)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file.fd);
    if (file.again([&] { return ::linkat(AT_FDCWD, self, file.dir, name, AT_SYMLINK_FOLLOW); }) == 0) {
        return true;
    }
    // Without /proc, only a privileged process may link a descriptor directly.
    return errno == ENOENT && file.again([&] { return ::linkat(file.fd, "", file.dir, name, AT_EMPTY_PATH); }) == 0;
}

// Opens a new file through `open_call`, made again while a signal interrupts
// it, as one of the stand-in's descriptors.
template <typename Open>
int open_new(const NewFile &file, Open open_call)
{
    return file.again([&] { return opened(file.deadline_ms, open_call); });
}

bool create(NewFile *file)
{
    file->fd = open_new(*file, [file] { return ::openat(file->dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (file->fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return file->fd >= 0;
    }
    // A name taken is the file's to remove, even where no descriptor is left
    // for it (the move above the standard streams failed).
    bool created = false;
    take_random_name(file->scratch, [&](const char *name) {
        file->fd = open_new(*file, [&] {
            const int fd = ::openat(file->dir, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            created = fd >= 0;
            return fd;
        });
        return created;
    });
    if (created) {
        file->state = NewFile::State::kScratch;
    }
    return file->fd >= 0;
}

// Gives the file `name`. With `replace`, whatever is there is replaced at
// once; without it, a file already there is kept and kExists returned.
Published publish_as(NewFile *file, const char *name, bool replace)
{
    bool done = false;
    if (replace) {
        // Only a named file can be renamed over another.
        if (file->state == NewFile::State::kUnnamed) {
            const auto link_as = [&](const char *scratch) { return link_unnamed(*file, scratch); };
            if (!take_random_name(file->scratch, link_as)) {
                return Published::kFailed;
            }
            file->state = NewFile::State::kScratch;
        }
        done = file->again([&] { return ::renameat(file->dir, file->scratch, file->dir, name); }) == 0;
        if (done) {
            file->state = NewFile::State::kPublished;
        }
        return done ? Published::kPublished : Published::kFailed;
    }
    if (file->state == NewFile::State::kUnnamed) {
        done = link_unnamed(*file, name);
        if (done) {
            file->state = NewFile::State::kPublished;
        }
    } else {
        // discard drops the scratch name
        done = file->again([&] { return ::linkat(file->dir, file->scratch, file->dir, name, 0); }) == 0;
    }
    return done ? Published::kPublished : errno == EEXIST ? Published::kExists : Published::kFailed;
}

void discard(NewFile *file)
{
    const ErrorKept kept;
    if (file->state == NewFile::State::kScratch) {
        made_again_if_interrupted(kNoDeadline, [&] { return ::unlinkat(file->dir, file->scratch, 0); });
    }
    if (file->fd >= 0) {
        close_kept(file->fd);
    }
}

}  // namespace

Published publish(const char *path, const std::uint8_t *data, std::size_t size, bool replace,
                  std::uint64_t deadline_ms)
{
    // The folder is held open: the name is resolved once, and the new entry
    // is made durable through it.
    const char *slash = std::strrchr(path, '/');
    const char *name = slash == nullptr ? path : slash + 1;
    char folder[PATH_MAX] = ".";
    if (slash != nullptr) {
        const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
        if (length >= sizeof folder) {
            errno = ENAMETOOLONG;
            return Published::kFailed;
        }
        std::memcpy(folder, path, length);
        folder[length] = '\0';
    }
    NewFile file{-1, deadline_ms};
    file.dir = open_new(file, [&] { return ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (file.dir < 0) {
        return Published::kFailed;
    }
    Published result = Published::kFailed;
    if (create(&file) && write_all(file, data, size) && file.again([&] { return ::fchmod(file.fd, 0600); }) == 0 &&
        file.again([&] { return ::fsync(file.fd); }) == 0) {
        result = publish_as(&file, name, replace);
    }
    discard(&file);
    if (result == Published::kPublished) {
        file.again([&] { return ::fsync(file.dir); });  // the new entry survives a crash
    }
    close_kept(file.dir);
    return result;
}

}  // namespace comdb_os
