// shm_procs.h - a temporary directory of its own with a reserved ftok key,
// and registry participants (shm_helper processes) driven over pipes.
#ifndef SHM_PROCS_H
#define SHM_PROCS_H

#include <cstdlib>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/types.h>
#include <vector>

// One temporary directory per test.  ftok keys are built from a few bits of
// the directory's inode and device, so two directories can share a key and
// with it the registry semaphore; a directory whose key is already in use
// (by an existing set, or reserved by another running test) is dropped, the
// collision counted and reported, and another directory taken.
class ShmTestDir {
  public:
    ShmTestDir();
    ~ShmTestDir();
    const std::string &path() const { return path_; }
    key_t key() const { return key_; }
    int collisions() const { return collisions_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
    std::string reservation_;
    key_t key_ = -1;
    int collisions_ = 0;
};

class ShmHelper {
  public:
    // Starts a helper in dir; uid >= 0 runs it as that user (root only);
    // trace turns its debug trace on.
    explicit ShmHelper(const std::string &dir, int uid = -1, bool trace = false);
    ~ShmHelper();
    ShmHelper(const ShmHelper &) = delete;
    ShmHelper &operator=(const ShmHelper &) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Sends one command and returns its reply line ("<timeout>" or "<eof>").
    std::string cmd(const std::string &line, int timeoutSec = 120);
    int rc(const std::string &line) { return std::atoi(cmd(line).c_str()); }
    // Split form of cmd, to run one command in several helpers at once.
    bool send(const std::string &line);
    std::string reply(int timeoutSec = 300) { return readLine(timeoutSec); }
    // "rc result" of a fac command as the result (rc must be 0, else -100 - rc).
    int fac(int slot, int command);
    void kill9();   // SIGKILL and reap
    void quit();    // orderly end and reap

  private:
    std::string readLine(int timeoutSec);
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buf_;
};

// Every helper pid ever started in this process (to find their leftovers).
const std::set<pid_t> &shmHelperPids();

// System V objects left behind: segments created by our helpers and the
// semaphore sets of the registry and the trace of dir.  Removes them and
// returns a description ("" = clean).
std::string shmLeftovers(const std::string &dir);

// The bytes of a file.
std::vector<unsigned char> readFileBytes(const std::string &path);

#endif
