// A lock on a database file, held as another process holding the file open
// would hold it: the kind of lock the stand-in takes (open file description
// locks), over the whole file, which covers every byte the stand-in locks,
// or over a part of it.
#ifndef COMENUM_FILE_LOCK_H
#define COMENUM_FILE_LOCK_H

#include <string>

#include <fcntl.h>
#include <unistd.h>

class LockHeld {
public:
    // The whole file, or `length` bytes from `start`.
    explicit LockHeld(const std::string &path, bool exclusive = true, off_t start = 0, off_t length = 0)
        : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC))
    {
        struct flock range {};
        range.l_type = exclusive ? F_WRLCK : F_RDLCK;
        range.l_whence = SEEK_SET;
        range.l_start = start;
        range.l_len = length;
        locked_ = ::fcntl(fd_, F_OFD_SETLKW, &range) == 0;
    }
    ~LockHeld() { ::close(fd_); }
    LockHeld(const LockHeld &) = delete;
    LockHeld &operator=(const LockHeld &) = delete;

    bool locked() const { return locked_; }

private:
    int fd_;
    bool locked_ = false;
};

#endif
