// A fresh folder for one test's files, removed with everything in it: in
// TMPDIR (/tmp when unset), or in the folder given.
#ifndef COMENUM_TEMP_DIR_H
#define COMENUM_TEMP_DIR_H

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

class TempDir {
public:
    explicit TempDir(std::string parent = "")
    {
        if (parent.empty()) {
            const char *tmp = std::getenv("TMPDIR");
            // An empty TMPDIR counts as unset, so the folder goes in /tmp then.
            parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        }
        std::string pattern = parent + "/comenum-test-XXXXXX";
        // mkdtemp turns the six X's into a unique name inside pattern's own buffer. When it fails,
        // path_ stays empty and the destructor removes nothing.
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            // FTW_DEPTH visits a folder's entries before the folder itself, so each remove() on a
            // folder finds it already empty. FTW_PHYS removes symbolic links rather than following
            // them. nftw stops at the first remove() that fails.
            nftw(path_.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); },
                 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    // Copies are deleted so only one object ever removes the folder.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

    // The names in the folder, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        if (DIR *d = opendir(path_.c_str())) {
            while (const dirent *entry = readdir(d)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    found.push_back(name);
                }
            }
            closedir(d);
        }
        // readdir gives entries in no fixed order, so they are sorted.
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    std::string path_;
};

#endif
