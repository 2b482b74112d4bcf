// shm_bench - exclusive grant and release of one file per process, per
// second, with 1 and with 8 processes: through the registry (quorFAC) and,
// as the reference, through fcntl open-file-description locks.
//
// Usage: shm_bench [seconds per run, default 2]
//        shm_bench registry|ofd PROCESSES SECONDS   one run: prints the rate
// Each run uses its own temporary directory and leaves no System V object.
#include "quorsem.h"
#include "quorshm.h"
#include "quorutil.h"
#include "ldebug.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Times lock and unlock pairs in several processes at once, each working on a file of its own.
// run() makes a temporary directory, forks the participants and holds them at a pipe until it
// writes one byte for each; every child then loops until its own deadline and returns its count
// through a second pipe. main either makes a single run from its arguments or sets both kinds side
// by side with 1 and 8 processes. The directory and the lock switch are globals that must be set
// before the fork, because the children inherit them.
enum class Kind { Registry, Ofd };

// One participant: joins (registry), waits for the start byte, loops for
// the given time, writes its count of grant+release pairs, leaves.
[[noreturn]] void child(Kind kind, const std::string &dir, int index, double seconds, int startFd, int resultFd)
{
    // Set here, after the fork, because the child's pid differs from its parent's.
    gpidNo = static_cast<int>(getpid());
    gnUidNo = static_cast<int>(geteuid());
    std::string file = dir + "/file" + std::to_string(index);
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (kind == Kind::Registry) {
        ghQuorShm = fnOpenShmFile("/.quorShm");
        ghQuorPid = fnOpenShmFile("/.quorPid");
        if (fd < 0 || ghQuorShm < 0 || ghQuorPid < 0 || initProcCriticalSection(QUOR_SEM_PROJECT_SHM, gpnShmSemID) != 0 ||
            openShm() != 0)
            _exit(2);
    }
    char go;
    // Each participant takes one byte. If the parent goes away without writing, the read gives end
    // of file and the child leaves with 3 instead of hanging.
    if (read(startFd, &go, 1) != 1)
        _exit(3);
    long pairs = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // The clock is read once per 64 pairs to keep its cost out of the rate; a child may
        // therefore overrun its deadline by up to one batch.
        for (int i = 0; i < 64; ++i) {
            if (kind == Kind::Registry) {
                int res = 0;
                if (quorFAC(fd, QUOR_FAC_EXCLUSIVE, &res, nullptr) != 0 || res != QUOR_FAC_GRANTED ||
                    quorFAC(fd, QUOR_FAC_RELEASE, &res, nullptr) != 0 || res != QUOR_FAC_RELEASED)
                    _exit(4);
            } else {
                // Zeroed fields give start 0 and length 0, which locks the whole file, and l_pid
                // 0, which open-file-description locks require.
                struct flock fl {};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                if (fcntl(fd, F_OFD_SETLKW, &fl) != 0)
                    _exit(4);
                fl.l_type = F_UNLCK;
                if (fcntl(fd, F_OFD_SETLK, &fl) != 0)
                    _exit(4);
            }
            ++pairs;
        }
    }
    if (kind == Kind::Registry) {
        if (closeShm(1) != 0)
            _exit(5);
        fnCloseShmFile(&ghQuorShm);
        fnCloseShmFile(&ghQuorPid);
        deleteProcCriticalSection(gpnShmSemID);
    }
    close(fd);
    // A write this small to a pipe is atomic, so the counts of several children cannot mix.
    if (write(resultFd, &pairs, sizeof pairs) != static_cast<ssize_t>(sizeof pairs))
        _exit(6);
    // _exit skips the flushing of stdio buffers copied by fork; with exit, table text still
    // buffered in the parent could be printed again by each child.
    _exit(0);
}

// Grant+release pairs per second of all processes together; -1 on failure.
double run(Kind kind, int procs, double seconds)
{
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quorshm-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return -1;
    std::string dir = tmpl;
    std::snprintf(gszQuorTmpDir, sizeof gszQuorTmpDir, "%s", tmpl);
    gnQuorDoFileLocks = 1;
    int start[2], result[2];
    if (pipe(start) != 0 || pipe(result) != 0)
        return -1;
    std::vector<pid_t> kids;
    for (int i = 0; i < procs; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            // A child that kept this write end open would never see end of file on the start pipe.
            close(start[1]);
            close(result[0]);
            child(kind, dir, i, seconds, start[0], result[1]);
        }
        kids.push_back(pid);
    }
    close(start[0]);
    // With the parent's copy closed, the reads below get end of file once all children are gone,
    // so a child that died early gives a failed run and not a hang.
    close(result[1]);
    usleep(300000);  // let every participant join first
    std::vector<char> go(static_cast<std::size_t>(procs), 'g');
    if (write(start[1], go.data(), go.size()) != static_cast<ssize_t>(go.size()))
        return -1;
    close(start[1]);
    long total = 0;
    bool ok = true;
    for (int i = 0; i < procs; ++i) {
        long pairs = 0;
        // Counts come in the order the children finish; only their sum matters.
        if (read(result[0], &pairs, sizeof pairs) != static_cast<ssize_t>(sizeof pairs))
            ok = false;
        total += pairs;
    }
    close(result[0]);
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            ok = false;
    }
    std::error_code ec;
    // The error_code form does not throw, so a failed removal leaves the result as it is.
    std::filesystem::remove_all(dir, ec);
    // Divides by the requested time, not a measured one: 1,000,000 pairs in a 2-second run give
    // 500,000.
    return ok ? static_cast<double>(total) / seconds : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4) {
        const std::string kind = argv[1];
        const int procs = std::atoi(argv[2]);
        const double secs = std::atof(argv[3]);
        // atoi and atof give 0 for text that is no number, so such arguments are refused here too.
        if ((kind != "registry" && kind != "ofd") || procs < 1 || procs > 64 || secs <= 0) {
            std::fprintf(stderr, "usage: shm_bench registry|ofd PROCESSES SECONDS\n");
            return 2;
        }
        double rate = run(kind == "registry" ? Kind::Registry : Kind::Ofd, procs, secs);
        if (rate < 0)
            return 1;
        std::printf("%.0f\n", rate);
        return 0;
    }
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    if (seconds <= 0)
        seconds = 2.0;
    std::printf("exclusive grant + release of one file per process, pairs per second (%.1f s per run)\n", seconds);
    std::printf("%-10s %16s %16s %10s\n", "processes", "quorFAC", "fcntl OFD lock", "ratio");
    int rc = 0;
    for (int procs : {1, 8}) {
        double reg = run(Kind::Registry, procs, seconds);
        double ofd = run(Kind::Ofd, procs, seconds);
        if (reg < 0 || ofd < 0) {
            std::printf("%-10d run failed\n", procs);
            rc = 1;
            continue;
        }
        // A rate of 500,000 against 1,000,000 prints 0.500x; the test avoids a division by zero.
        std::printf("%-10d %16.0f %16.0f %9.3fx\n", procs, reg, ofd, ofd > 0 ? reg / ofd : 0.0);
    }
    std::printf("ratio = quorFAC rate / fcntl rate\n");
    return rc;
}
