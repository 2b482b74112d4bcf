// ipckeys.h - temporary directories of tests whose System V keys are reserved
// for the test's process, so that tests running side by side never share,
// or remove, one another's semaphore sets.
//
// ftok builds a key from a few bits of a directory's inode and device, so two
// directories can share the key of a project.  A test that takes a directory
// for its registry, trace or resource-manager sets (projects 711 to 715)
// reserves the directory's keys of all five: one file per key in
// kKeyReservations holding the reserving pid, shared with the end-to-end
// tests (tests/common/quortest.py).  A directory with a key that another live
// process reserved, or that names a set which exists already, is dropped and
// another one made.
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
// when another live process holds it.  One left by a process that ended is
// taken over.
inline bool reserveKey(key_t key, std::string &path)
{
    mkdir(kKeyReservations, 0777);
    chmod(kKeyReservations, 01777);  // shared by the tests of every user
    char name[64];
    std::snprintf(name, sizeof name, "%s/%08x", kKeyReservations, static_cast<unsigned>(key));
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const std::string pid = std::to_string(getpid());
            const bool written = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
            close(fd);
            if (!written) {
                unlink(name);
                return false;
            }
            path = name;
            return true;
        }
        if (errno != EEXIST)
            return false;
        char text[32] = {};
        int r = open(name, O_RDONLY | O_CLOEXEC);
        if (r >= 0) {
            if (read(r, text, sizeof text - 1) < 0)
                text[0] = '\0';
            close(r);
        }
        const pid_t owner = static_cast<pid_t>(std::atoi(text));
        // A file being written (empty) counts as held.
        if (text[0] == '\0' || (owner > 0 && (kill(owner, 0) == 0 || errno == EPERM)))
            return false;
        unlink(name);  // left by a test that ended without cleaning up
    }
    return false;
}

// A directory made from tmpl (a mkdtemp template) whose keys of the projects
// 711 to 715 are free and reserved for this process; released, and the
// directory's contents left to the owner, by the destructor.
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
            std::vector<std::string> held;
            bool free = true;
            for (int project = kFirstKeyProject; project <= kLastKeyProject && free; ++project) {
                const key_t key = ftok(made.c_str(), project);
                std::string reservation;
                free = key != -1 && semget(key, 0, 0) < 0 && reserveKey(key, reservation);
                if (free)
                    held.push_back(reservation);
            }
            if (free) {
                path_ = made;
                reservations_ = held;
            } else {
                ++collisions_;
                for (const std::string &r : held)
                    unlink(r.c_str());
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
        for (const std::string &r : reservations_)
            unlink(r.c_str());
    }
    KeyedDir(const KeyedDir &) = delete;
    KeyedDir &operator=(const KeyedDir &) = delete;

    const std::string &path() const { return path_; }
    key_t key(int project) const { return ftok(path_.c_str(), project); }
    // Directories dropped because a key was taken.
    int collisions() const { return collisions_; }

  private:
    std::string path_;
    std::vector<std::string> reservations_;
    int collisions_ = 0;
};

}  // namespace quortest
