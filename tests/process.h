// Runs a built program as a user would: to its end with standard input at its
// end from the start, or talking to it through pipes or on a terminal.
#ifndef COMENUM_PROCESS_H
#define COMENUM_PROCESS_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db_file.h"
#include "temp_dir.h"

extern char **environ;

struct Command {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // NAME=value, over this process's environment
};

struct HowToRun {
    bool unprivileged = false;  // as an ordinary user, when this process is root
    bool no_reader = false;     // standard output is a pipe that nobody reads
    std::vector<int> closed;    // standard streams the program starts without
    std::string folder;         // the folder it starts in; empty: this process's
};

struct Finished {
    int exit_status = -1;  // -1 when the program did not exit by itself
    std::string out;
    std::string err;
};

// Holds the argument and environment strings for execve.
struct ExecArgs {
    explicit ExecArgs(const Command &command) : env(command.env)
    {
        for (char **e = environ; *e != nullptr; e++) {
            const std::string name = std::string(*e).substr(0, std::strcspn(*e, "=") + 1);
            bool overridden = false;
            for (const std::string &o : command.env) {
                overridden = overridden || o.compare(0, name.size(), name) == 0;
            }
            if (!overridden) {
                env.push_back(*e);
            }
        }
        for (const std::string &a : command.argv) {
            c_argv.push_back(const_cast<char *>(a.c_str()));
        }
        for (const std::string &e : env) {
            c_env.push_back(const_cast<char *>(e.c_str()));
        }
        c_argv.push_back(nullptr);
        c_env.push_back(nullptr);
    }

    [[noreturn]] void exec()
    {
        ::execve(c_argv[0], c_argv.data(), c_env.data());
        ::_exit(127);
    }

    std::vector<std::string> env;
    std::vector<char *> c_argv;
    std::vector<char *> c_env;
};

inline int exit_status_of(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline Finished run_program(const Command &command, const HowToRun &how = {})
{
    ExecArgs args(command);
    TempDir scratch;
    const std::string out_path = scratch.file("stdout");
    const std::string err_path = scratch.file("stderr");
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int out_fd = -1;
    if (how.no_reader) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return {};
        }
        ::close(fds[0]);  // before the program starts, so its writes must fail
        out_fd = fds[1];
    } else {
        out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }

    const pid_t child = ::fork();
    if (child < 0) {
        ::close(out_fd);
        ::close(err_fd);
        return {};
    }
    if (child == 0) {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        if (!how.folder.empty() && ::chdir(how.folder.c_str()) != 0) {
            ::_exit(125);
        }
        for (int fd : how.closed) {
            ::close(fd);
        }
        if (how.unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(126);
        }
        args.exec();
    }
    ::close(out_fd);
    ::close(err_fd);
    Finished finished;
    finished.exit_status = exit_status_of(child);
    const std::vector<std::uint8_t> out = read_bytes(out_path);
    finished.out.assign(out.begin(), out.end());
    const std::vector<std::uint8_t> err = read_bytes(err_path);
    finished.err.assign(err.begin(), err.end());
    return finished;
}

// A program started with pipes for its standard input and output, or on a
// pseudo-terminal of its own, as from a terminal window; on a terminal, its
// standard input or error may be redirected to the descriptors given.
class Conversation {
public:
    enum class Over { kPipes, kTerminal };

    explicit Conversation(const Command &command, Over over = Over::kPipes, int input = -1, int error = -1)
        : terminal_(over == Over::kTerminal)
    {
        ExecArgs args(command);
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        const char *slave = nullptr;
        if (terminal_) {
            in[1] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (in[1] < 0 || ::grantpt(in[1]) != 0 || ::unlockpt(in[1]) != 0 || (slave = ::ptsname(in[1])) == nullptr) {
                return;
            }
            out[0] = ::fcntl(in[1], F_DUPFD_CLOEXEC, 0);
            const winsize size{24, 80, 0, 0};  // a terminal window's, where a console may ask
            ::ioctl(in[1], TIOCSWINSZ, &size);
            // Typed CRs reach the program as they are: Wine's console takes
            // a CR for the Enter key, and a LF for Ctrl-J.
            termios modes{};
            ::tcgetattr(in[1], &modes);
            modes.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
            ::tcsetattr(in[1], TCSANOW, &modes);
        } else if (::pipe(in) != 0 || ::pipe(out) != 0) {
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            if (terminal_) {
                ::setsid();  // a session of its own, whose terminal the slave becomes
                in[0] = ::open(slave, O_RDWR);
                out[1] = in[0];
                ::dup2(error >= 0 ? error : in[0], STDERR_FILENO);
            }
            ::dup2(terminal_ && input >= 0 ? input : in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            args.exec();
        }
        if (!terminal_) {
            ::close(in[0]);
            ::close(out[1]);
        }
        in_ = in[1];
        out_ = out[0];
    }
    ~Conversation()
    {
        ::close(in_);
        ::close(out_);
        if (child_ > 0) {
            exit_status_of(child_);
        }
    }
    Conversation(const Conversation &) = delete;
    Conversation &operator=(const Conversation &) = delete;

    // What the program has shown so far, once it shows `text`, ends its
    // output, or has been silent for `timeout_ms`. On a terminal, the
    // terminal's carriage returns and control sequences are left out.
    std::string read_until(const std::string &text, int timeout_ms)
    {
        pollfd readable{out_, POLLIN, 0};
        while (shown().find(text) == std::string::npos) {
            char chunk[4096];
            if (::poll(&readable, 1, timeout_ms) != 1) {
                break;
            }
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                break;  // on a terminal, EIO once the program has ended
            }
            received_.append(chunk, static_cast<std::size_t>(n));
        }
        return shown();
    }

    void type(const std::string &keys) { (void)!::write(in_, keys.data(), keys.size()); }

    // Whether the program has not ended yet: waiting for a key, say.
    bool running() const
    {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    int exit_status()
    {
        const int status = exit_status_of(child_);
        child_ = -1;
        return status;
    }

private:
    std::string shown() const
    {
        if (!terminal_) {
            return received_;
        }
        std::string text;
        for (std::size_t i = 0; i < received_.size(); i++) {
            if (received_[i] == '\x1b' && i + 1 < received_.size() && received_[i + 1] == '[') {
                // ESC [ parameters, up to a final byte from @ to ~
                for (i += 2; i < received_.size() && (received_[i] < '@' || received_[i] > '~'); i++) {
                }
            } else if (received_[i] == '\x1b' && i + 1 < received_.size() && received_[i + 1] == ']') {
                // ESC ] text, up to a BEL
                for (i += 2; i < received_.size() && received_[i] != '\a'; i++) {
                }
            } else if (received_[i] != '\r') {
                text += received_[i];
            }
        }
        return text;
    }

    bool terminal_;
    pid_t child_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string received_;
};

#endif
