// mkcomdb's command line, from the input: up to six arguments, NUL apart,
// each in a fresh folder of its own (a '/' becomes '_', so that nothing is
// written elsewhere). What its grammar accepts writes one valid, owner-only
// database, or with --help or --version nothing; everything else leaves the
// folder as it was, without a scratch file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db_file.h"
#include "format.h"
#include "fuzz.h"

int mkcomdb_main(int argc, char **argv);

namespace {

// Runs mkcomdb with its output out of the fuzzer's way.
int run_quietly(std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    const int out = dup(1);
    const int err = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const int status = mkcomdb_main(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    close(null);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> args = {"mkcomdb"};
    std::string arg;
    for (std::size_t i = 0; i <= size && args.size() <= 6; i++) {
        if (i == size || data[i] == '\0') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += data[i] == '/' ? '_' : static_cast<char>(data[i]);
        }
    }
    const std::vector<std::string> given = args;

    const TempDir folder(scratch_folder());
    FUZZ_CHECK(!folder.path().empty());
    char here[4096];
    FUZZ_CHECK(getcwd(here, sizeof here) != nullptr && chdir(folder.path().c_str()) == 0);
    const int status = run_quietly(args);
    FUZZ_CHECK(chdir(here) == 0);

    const std::vector<std::string> names = folder.names();
    FUZZ_CHECK(status == 0 || status == 1 || status == 2);
    if (status != 0) {
        FUZZ_CHECK(names.empty());
    } else if (!names.empty()) {
        FUZZ_CHECK(names.size() == 1);
        const std::string path = folder.file(names[0]);
        struct stat st {};
        FUZZ_CHECK(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600);
        const std::vector<std::uint8_t> file = read_bytes(path);
        std::uint32_t ports = 0;
        FUZZ_CHECK(comdb_format::parse(file.data(), file.size(), &ports));
        // The file named is the one written: the argument before PORTS.
        bool named = false;
        for (std::size_t i = 1; i + 1 < given.size(); i++) {
            named |= given[i] == names[0] && std::strtoul(given[i + 1].c_str(), nullptr, 10) == ports;
        }
        FUZZ_CHECK(named);
    }
    return 0;
}
