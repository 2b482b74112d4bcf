// ipckeys.h - temporary directories of tests whose System V keys are reserved
// for the test's process, so that tests running side by side never share,
// or remove, one another's semaphore sets.
//
// ftok builds a key from a few bits of a directory's inode and device and
// the project in the top byte, so two directories can share their keys of
// every project.  A test that takes a directory for its registry, trace or
// resource-manager sets (projects 711 to 715) reserves the directory's key
// of project 711, which stands for all five: a file named by the key in
// kKeyReservations holding the reserving pid, as the end-to-end tests do
// (ipc_tmp_dir in tests/common/quortest.py).  A directory whose key another
// live process reserved, or whose keys name a set that exists already, is
// dropped and another one made.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quortest {

inline constexpr char kKeyReservations[] = "/tmp/quorshm-test-keys";
inline constexpr int kFirstKeyProject = 711;
inline constexpr int kLastKeyProject = 715;

// Reserves key for this process: true, with the reservation's path; false
// when another live process holds it.  The file appears with the pid in it
// (linked from a file of this process's own), so a reader never finds it
// empty; one left by a process that ended is taken over.
inline bool reserveKey(key_t key, std::string &path)
{
    mkdir(kKeyReservations, 0777);
    chmod(kKeyReservations, 01777);  // shared by the tests of every user
    char name[64], own[96];
    std::snprintf(name, sizeof name, "%s/%08x", kKeyReservations, static_cast<unsigned>(key));
    std::snprintf(own, sizeof own, "%s.%d", name, static_cast<int>(getpid()));
    const std::string pid = std::to_string(getpid());
    int fd = open(own, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    close(fd);
    bool taken = false;
    for (int attempt = 0; written && attempt < 2; ++attempt) {
        if (link(own, name) == 0) {
            taken = true;
            break;
        }
        if (errno != EEXIST)
            break;
        char text[32] = {};
        int r = open(name, O_RDONLY | O_CLOEXEC);
        if (r >= 0) {
            if (read(r, text, sizeof text - 1) < 0)
                text[0] = '\0';
            close(r);
        }
        const pid_t owner = static_cast<pid_t>(std::atoi(text));
        if (owner > 0 && (kill(owner, 0) == 0 || errno == EPERM))
            break;
        unlink(name);  // left by a test that ended without cleaning up
    }
    unlink(own);
    if (taken)
        path = name;
    return taken;
}

// A directory made from tmpl (a mkdtemp template) whose keys of the projects
// 711 to 715 name no set and are reserved for this process; the reservation
// is released by the destructor, the directory left to its owner.
class KeyedDir {
  public:
    explicit KeyedDir(const std::string &tmpl)
    {
        // Rejected directories are kept until one fits, so that the next
        // one made does not get the same inode again.
        std::vector<std::string> rejected;
        for (int attempt = 0; attempt < 50 && path_.empty(); ++attempt) {
            std::string made = tmpl;
            if (mkdtemp(made.data()) == nullptr)
                break;
            bool free = true;
            for (int project = kFirstKeyProject; project <= kLastKeyProject && free; ++project) {
                const key_t key = ftok(made.c_str(), project);
                free = key != -1 && semget(key, 0, 0) < 0;
            }
            if (free && reserveKey(ftok(made.c_str(), kFirstKeyProject), reservation_)) {
                path_ = made;
            } else {
                ++collisions_;
                rejected.push_back(made);
            }
        }
        for (const std::string &r : rejected)
            rmdir(r.c_str());
        if (path_.empty()) {
            std::fprintf(stderr, "error: no temporary directory with free System V keys from %s\n", tmpl.c_str());
            std::abort();
        }
    }
    ~KeyedDir()
    {
        if (!reservation_.empty())
            unlink(reservation_.c_str());
    }
    KeyedDir(const KeyedDir &) = delete;
    KeyedDir &operator=(const KeyedDir &) = delete;

    const std::string &path() const { return path_; }
    key_t key(int project) const { return ftok(path_.c_str(), project); }
    // Directories dropped because a key was taken.
    int collisions() const { return collisions_; }

  private:
    std::string path_;
    std::string reservation_;
    int collisions_ = 0;
};

}  // namespace quortest
