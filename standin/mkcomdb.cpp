// mkcomdb [--] FILE PORTS [IN-USE...]: writes a stand-in port database of
// PORTS port numbers to FILE, with the numbers or ranges (N or N-M) given in
// use. Exits with 0 when it is written, 1 when it cannot be, and 2 when the
// command line is not understood; then nothing is written.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format.h"
#include "os.h"

namespace {

constexpr char kUsage[] = "usage: mkcomdb [--] FILE PORTS [IN-USE...]";

// A decimal number of digits alone: no sign, no space, nothing after.
bool parse_number(const char *text, char **end, unsigned long *value)
{
    // Only a leading digit is accepted: strtoul would otherwise skip spaces and take a sign,
    // turning "-1" into a huge value.
    if (*text < '0' || *text > '9') {
        return false;
    }
    // strtoul sets errno only on overflow and never clears it, so it is cleared first and an
    // overflowing number such as 99999999999999999999999 fails.
    errno = 0;
    *value = std::strtoul(text, end, 10);
    return errno == 0;
}

int help()
{
    std::printf("%s\n"
                "Writes a port database of PORTS numbers (0 to %u) to FILE, with the\n"
                "numbers given in use; each IN-USE is a number N or a range N-M.\n"
                "FILE is replaced whole: the new database is written beside it and moved\n"
                "into place, so a process using the database sees the old one or the new\n"
                "one, never a mix. A symbolic link at FILE is replaced, never followed.\n"
                "The new file is readable and writable by its owner only.\n"
                "\n"
                "  --help     print this and exit\n"
                "  --version  print the version and exit\n"
                "  --         end of options: a FILE may then start with -\n"
                "\n"
                "Exit status: 0 when FILE is written, 1 when it cannot be, 2 when the\n"
                "command line is not understood.\n",
                kUsage, static_cast<unsigned>(comdb_format::kMaxPorts));
    return 0;
}

int usage_error(const char *problem, const char *argument)
{
    std::fprintf(stderr, "mkcomdb: %s%s\nmkcomdb: %s; mkcomdb --help tells more\n", problem, argument, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    int arg = 1;
    // An argument starting with '-' is an option unless it is "-" alone, which is taken as FILE;
    // options end at the first argument that is not one.
    for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] != '\0'; arg++) {
        if (std::strcmp(argv[arg], "--") == 0) {
            arg++;
            break;
        }
        if (std::strcmp(argv[arg], "--help") == 0) {
            return help();
        }
        if (std::strcmp(argv[arg], "--version") == 0) {
            std::printf("mkcomdb (comenum) %s\n", COMENUM_VERSION);
            return 0;
        }
        // Any other dash argument, "-5" included, is an error, so FILE needs "--" before it to
        // start with '-'.
        return usage_error("unknown option ", argv[arg]);
    }
    // Example: "mkcomdb db" leaves one argument after the options, so the message is "PORTS
    // missing".
    if (argc - arg < 2) {
        return usage_error(argc - arg == 0 ? "FILE and PORTS missing" : "PORTS missing", "");
    }
    const char *path = argv[arg++];
    char *end = nullptr;
    unsigned long ports = 0;
    // Trailing text such as "12x" leaves end on 'x' and is rejected; the kMaxPorts bound keeps the
    // header plus one byte per port inside the buffer.
    if (!parse_number(argv[arg], &end, &ports) || *end != '\0' || ports > comdb_format::kMaxPorts) {
        std::fprintf(stderr, "mkcomdb: %s: not a number of ports within 0-%u\n", argv[arg],
                     static_cast<unsigned>(comdb_format::kMaxPorts));
        return 2;
    }
    // Zeroed, so every port that no IN-USE names stays marked free.
    std::uint8_t file[comdb_format::kMaxFileSize] = {};
    comdb_format::write_header(file, static_cast<std::uint32_t>(ports));
    for (arg++; arg < argc; arg++) {
        unsigned long first = 0;
        unsigned long last = 0;
        bool valid = parse_number(argv[arg], &end, &first);
        last = first;
        // A range is only taken when the first number stops at '-'; "5-" fails because
        // parse_number needs a digit next.
        if (valid && *end == '-') {
            valid = parse_number(end + 1, &end, &last);
        }
        // Ports count from 1, so with PORTS 0 every IN-USE is rejected; a reversed range such as
        // 7-3 fails too.
        if (!valid || *end != '\0' || first == 0 || first > last || last > ports) {
            std::fprintf(stderr, "mkcomdb: %s: not a port number or range within 1-%lu\n", argv[arg], ports);
            return 2;
        }
        // Repeated or overlapping ranges just set the same bytes again.
        for (unsigned long n = first; n <= last; n++) {
            // Port n is the byte n - 1 after the header: with "3-5", header bytes 2 to 4.
            file[comdb_format::kHeaderSize + n - 1] = 1;
        }
    }
    // Only the header and PORTS bytes are written, and anything but kPublished exits with 1.
    if (comdb_os::publish(path, file, comdb_format::kHeaderSize + ports, true, comdb_os::kNoDeadline) !=
        comdb_os::Published::kPublished) {
#ifdef _WIN32
        std::fprintf(stderr, "mkcomdb: %s: cannot write it (error %d)\n", path, comdb_os::last_error());
#else
        std::fprintf(stderr, "mkcomdb: %s: %s\n", path, std::strerror(errno));
#endif
        return 1;
    }
    return 0;
}
