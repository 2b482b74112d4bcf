/*
 * Runs helper processes for the tests and clears up after them. The constructor spawns a helper
 * with pipes as its standard input and output, commands and replies then travel as single lines,
 * and kill9() or quit() reaps it. Each spawned pid is also kept process-wide with its start time,
 * and shmLeftovers() uses these to tell the helpers' System V objects from those of other
 * programs. Call shmLeftovers() once the helpers have ended and while the directory still exists,
 * since ftok() needs it.
 */
#include "shm_procs.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Pids stay here after the helper is reaped, because its leftovers are looked up only then.
std::set<pid_t> &helperPids()
{
    static std::set<pid_t> pids;
    return pids;
}

// When each helper was started: a segment made before that by an earlier
// process that had the same number is not the helper's.
std::map<pid_t, time_t> &helperStarts()
{
    static std::map<pid_t, time_t> starts;
    return starts;
}

// Both times are whole seconds, so the second of the start itself counts: a start at 1000 accepts
// a segment of 1000 and rejects one of 999.
bool madeByHelper(pid_t creator, time_t made)
{
    auto it = helperStarts().find(creator);
    return it != helperStarts().end() && made >= it->second;
}

}  // namespace

const std::set<pid_t> &shmHelperPids() { return helperPids(); }

ShmTestDir::ShmTestDir() : dir_("/tmp/quorshm-XXXXXX")
{
    chmod(dir_.path().c_str(), 0777);  // participants of other users join too
}

ShmTestDir::~ShmTestDir()
{
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_.path(), ec);
}

// Failure shows only through running(): pid_ stays -1, or kill9() sets it back when the greeting
// is wrong.
ShmHelper::ShmHelper(const std::string &dir, int uid, bool trace)
{
    int toChild[2], fromChild[2];
    // Close-on-exec keeps these descriptors out of this and later helpers; dup2 clears the flag on
    // the copies at 0 and 1.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    std::vector<std::string> env;
    // Inherited values are dropped so that the ones added below are the sole entries of their
    // names.
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ZYR_TMP_DIR=", 12) != 0 && std::strncmp(*e, "QUOR_TEST_UID=", 14) != 0 &&
            std::strncmp(*e, "QUOR_TEST_TRACE=", 16) != 0)
            env.emplace_back(*e);
    }
    env.push_back("ZYR_TMP_DIR=" + dir);
    if (uid >= 0)
        env.push_back("QUOR_TEST_UID=" + std::to_string(uid));
    if (trace)
        env.push_back("QUOR_TEST_TRACE=1");
    std::vector<char *> envp;
    // envp points into the strings of env, so env must not change from here until the spawn.
    for (auto &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(SHM_HELPER), nullptr};
    pid_t pid = -1;
    // Taken before the spawn, so no segment of the helper can be older than it.
    const time_t started = time(nullptr);
    int rc = posix_spawn(&pid, SHM_HELPER, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // With its own copy of the helper's write end open, this process would never read end of file
    // when the helper dies.
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return;
    }
    pid_ = pid;
    in_ = toChild[1];
    out_ = fromChild[0];
    // Registered before the greeting, so a helper that fails to start is still covered by
    // shmLeftovers().
    helperPids().insert(pid);
    helperStarts()[pid] = started;
    std::string hello = readLine(120);
    if (hello.rfind("ready ", 0) != 0) {
        std::cerr << "helper did not start: " << hello << "\n";
        kill9();
    }
}

ShmHelper::~ShmHelper()
{
    if (running())
        quit();
}

// Bytes after the newline wait in buf_: reading "0\n1 2" returns "0" and keeps "1 2". Replies are
// matched to commands by order alone.
std::string ShmHelper::readLine(int timeoutSec)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    for (;;) {
        auto nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        // Recomputed on each pass, so interruptions and partial lines do not extend the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return "<timeout>";
        pollfd p{out_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        char chunk[4096];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return "<eof>";
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool ShmHelper::send(const std::string &line)
{
    if (!running())
        return false;
    std::string l = line + "\n";
    return write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

std::string ShmHelper::cmd(const std::string &line, int timeoutSec)
{
    if (!running())
        return "<dead>";
    if (!send(line))
        return "<eof>";
    return readLine(timeoutSec);
}

// "0 2" gives 2, "-1 -99" gives -100 + 1 = -99, and a reply without two numbers, such as "<dead>",
// gives -1000.
int ShmHelper::fac(int slot, int command)
{
    std::string r = cmd("fac " + std::to_string(slot) + " " + std::to_string(command));
    int rc = -1, res = -1;
    if (std::sscanf(r.c_str(), "%d %d", &rc, &res) != 2)
        return -1000;
    return rc == 0 ? res : -100 - rc;
}

void ShmHelper::kill9()
{
    if (!running())
        return;
    kill(pid_, SIGKILL);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    close(in_);
    close(out_);
    pid_ = -1;
}

// WNOWAIT leaves a zombie, and pid_ and the pipes stay set, so running() remains true until
// kill9() or quit() reaps it.
void ShmHelper::killUnreaped()
{
    if (!running())
        return;
    kill(pid_, SIGKILL);
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

void ShmHelper::quit()
{
    if (!running())
        return;
    cmd("quit", 60);
    close(in_);
    close(out_);
    int st;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Zero means still running; the helper's pid or an error ends the loop.
    while (waitpid(pid_, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            break;
        }
        usleep(10000);
    }
    pid_ = -1;
}

std::string shmLeftovers(const std::string &dir)
{
    std::string left;
    struct shm_info info;
    // Returns the highest index in use; on failure -1 makes the loop run zero times.
    int maxIdx = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds *>(&info));
    for (int i = 0; i <= maxIdx; ++i) {
        struct shmid_ds ds;
        // SHM_STAT takes a table index, not an id, and returns the id; unused indexes fail and are
        // skipped.
        int id = shmctl(i, SHM_STAT, &ds);
        if (id < 0)
            continue;
        if (!madeByHelper(ds.shm_cpid, ds.shm_ctime))
            continue;
        left += "segment " + std::to_string(id) + " (" + std::to_string(ds.shm_segsz) + " bytes); ";
        shmctl(id, IPC_RMID, nullptr);
    }
    // ftok() uses the low 8 bits of the project, here 199 and 200, so the two stay distinct.
    for (int project : {711, 712}) {
        key_t key = ftok(dir.c_str(), project);
        // Without IPC_CREAT this only looks up an existing set.
        int sem = key == -1 ? -1 : semget(key, 0, 0);
        if (sem >= 0) {
            // Only a set last touched by our helpers is ours; another test
            // whose directory's key collides with ours may be using it.
            bool ours = false;
            // A number beyond the set's size yields -1, which is no helper's pid.
            for (int n = 0; n < 3; ++n)
                ours = ours || helperPids().count(static_cast<pid_t>(semctl(sem, n, GETPID))) != 0;
            if (ours) {
                left += "semaphore set " + std::to_string(sem) + "; ";
                semctl(sem, 0, IPC_RMID);
            } else {
                std::cerr << "note: ftok key " << std::hex << key << std::dec
                          << " is now used by a set of another directory (key collision)\n";
            }
        }
    }
    return left;
}

// A file that cannot be opened gives the same empty result as an empty one.
std::vector<unsigned char> readFileBytes(const std::string &path)
{
    std::vector<unsigned char> out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    unsigned char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}
