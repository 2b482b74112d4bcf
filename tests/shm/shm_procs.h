// shm_procs.h - a temporary directory of its own with reserved System V keys,
// and registry participants (shm_helper processes) driven over pipes.
#ifndef SHM_PROCS_H
#define SHM_PROCS_H

#include <cstdlib>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/types.h>
#include <vector>

#include "../common/ipckeys.h"

// One temporary directory per test, its System V keys reserved for this
// process (tests/common/ipckeys.h); removed with everything in it at the end.
class ShmTestDir {
  public:
    ShmTestDir();
    ~ShmTestDir();
    const std::string &path() const { return dir_.path(); }
    key_t key() const { return dir_.key(711); }
    int collisions() const { return dir_.collisions(); }
    std::string file(const std::string &name) const { return path() + "/" + name; }

  private:
    quortest::KeyedDir dir_;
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
    void killUnreaped();  // SIGKILL, and returns once it has ended, not reaped (kill9 reaps)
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
