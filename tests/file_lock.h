// A lock on a whole database file, held as another process holding the file
// open would hold it: the kind of lock the stand-in takes (open file
// description locks), over every byte it locks.
#ifndef COMENUM_FILE_LOCK_H
#define COMENUM_FILE_LOCK_H

#include <string>

#include <fcntl.h>
#include <unistd.h>

class LockHeld {
public:
    explicit LockHeld(const std::string &path, bool exclusive = true)
        : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC))
    {
        struct flock whole {};
        whole.l_type = exclusive ? F_WRLCK : F_RDLCK;
        whole.l_whence = SEEK_SET;
        locked_ = ::fcntl(fd_, F_OFD_SETLKW, &whole) == 0;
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
