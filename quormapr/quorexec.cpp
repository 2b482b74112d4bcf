// quorexec - program exits: the EXIT map function naming a program runs it
// through /bin/sh, hands it the map's data, and returns what it writes to
// its standard output; with the small process helpers popen_mtsafe,
// pclose_mtsafe, DoInChild and DoInParent.
//
// The program and its arguments are the map author's command text: the
// shell reads them as they stand (pipes, redirections, VAR=value words and
// $HOME work).  The map's data is never read by a shell: it is handed over
// as the shell's first positional parameter, `sh -c 'PROGRAM ARGS "$1"' sh
// DATA`, so that it reaches the program as one argument whatever it holds.
// Data holding a NUL byte ends at the NUL, as a C text does.  When the
// arguments start with "file=", the data goes whole into a private file
// whose name is the positional parameter instead.  Standard input is empty.
// The child inherits no descriptor but its standard input, output and
// error, and starts with an empty signal mask and every signal at its
// default.  A keeper process stands between the launcher and the program
// and ends the program's process group when the launcher goes first.
#include "quorexec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "quorrun.h"
#include "quorutil.h"
#include "writeall.h"

extern char **environ;

namespace {

constexpr const char *kSrc = "quorexec";
constexpr const char *kShell = "/bin/sh";
constexpr size_t kChunk = 32768;      // one read of the program's output
constexpr size_t kFirstBuffer = 65535;
// When the process's runs stop, a program still running gets the stop's
// grace (gnStopGraceSeconds) to end by itself, then SIGTERM, then after
// kTermGraceMs SIGKILL; its output is read for kKilledMs more after that.
// The launcher's wait for its runs at a stop counts on these figures.
constexpr int64_t kTermGraceMs = 2000;
constexpr int64_t kKilledMs = 1000;
constexpr int kLookMs = 100;          // how often a run waiting for a program looks for a stop

void trace(long line, long error, const char *message, const char *data = "") {
    fnDoDebug(kSrc, line, error, message, data, 1);
}

// A descriptor number of 3 or more (close-on-exec), so that the child's
// standard descriptors are never one of ours; the old one is closed.
int above2(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

void closeQuietly(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The map's data in a new file of the temporary directory, made with
// mkstemp (mode 0600, a name nobody can foresee).  The name into `name`;
// the descriptor, open for reading from the start, or -1.
int dataFile(const char *data, size_t length, std::string &name) {
    const char *dir = gszQuorTmpDir[0] ? gszQuorTmpDir : P_tmpdir;
    name = std::string(dir) + "/quorexit_XXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        trace(__LINE__, errno, "QuorExit- Unable To Create The Data File In: ", dir);
        name.clear();
        return -1;
    }
    fd = above2(fd);
    if (fd < 0 || (length && !writeAll(fd, data, length)) || lseek(fd, 0, SEEK_SET) != 0) {
        trace(__LINE__, errno, "QuorExit- Unable To Write The Data File: ", name.c_str());
        if (fd >= 0) close(fd);
        unlink(name.c_str());
        name.clear();
        return -1;
    }
    return fd;
}

// The longest single argument the system passes to a program (Linux:
// 32 pages, its terminating NUL included).
size_t argumentLimit() {
    const long page = sysconf(_SC_PAGESIZE);
    return static_cast<size_t>(page > 0 ? page : 4096) * 32;
}

// The block's message: the reason an exit could not be run, for the map's
// failure text.
void refuse(EXIT_CALL_BLOCK *block, const char *text) {
    std::snprintf(block->szMessage, EXIT_MESSAGE_LEN, "%s", text);
}

int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A program ended because its run stops: once the stop's grace has passed
// (RunStopGraceElapsed, the clock the map's status procedure reads too, so
// that the map is told to stop before the program's end reaches it),
// SIGTERM to its process group, then kTermGraceMs later SIGKILL.  Called
// while waiting for its output.
class StopEnder {
public:
    explicit StopEnder(pid_t pid) : pid_(pid) {}
    // Sends what the stop's grace asks for by now.
    void look() {
        if (sent_ == 0) {
            if (RunStopGraceElapsed()) {
                termAt_ = nowMs();
                send(SIGTERM);
            }
        } else if (sent_ == SIGTERM && nowMs() - termAt_ >= kTermGraceMs) {
            send(SIGKILL);
        }
    }
    int sent() const { return sent_; }

private:
    void send(int sig) {
        sent_ = sig;
        // The whole group: a shell's children would keep the output open.
        if (kill(-pid_, sig) != 0) kill(pid_, sig);
        trace(__LINE__, 0, sig == SIGTERM ? "QuorExit- Run Stops, Program Sent SIGTERM: "
                                          : "QuorExit- Run Stops, Program Sent SIGKILL: ");
    }
    pid_t pid_;
    int64_t termAt_ = -1;
    int sent_ = 0;
};

// Waits for the child, again while the wait is interrupted; its status, or
// -1.
int waitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// The signal the kernel sends a program's keeper when the thread that
// started it ends (with it the launcher, killed or not).
int keeperDeathSignal() { return SIGRTMAX; }

// In the keeper: errno into fd, for the parent to read, and the keeper ends
// as a program that could not be started.
[[noreturn]] void keeperFails(int fd) {
    const int e = errno;
    ssize_t ignored = write(fd, &e, sizeof e);
    (void)ignored;
    _exit(127);
}

// The keeper: the child of fork between the launcher and the program,
// leader of the program's process group.  It sets up the program's
// descriptors and signals, starts it, and waits: when the program ends it
// ends the same way (its exit status, or its signal); when the thread that
// started it ends first, the launcher is gone (killed, or ended with the
// program still running) and the keeper ends the whole group with SIGKILL,
// so that no program of a run outlives the launcher and goes on beside the
// next one, which runs that input again.  What the program started in a
// session or group of its own is not touched.  Runs between fork and
// _exit: system calls and posix_spawn only, every signal blocked.
[[noreturn]] void keeper(pid_t launcher, int input, int outputFd, int errFd, char *const *argv, bool searchPath) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    if (prctl(PR_SET_PDEATHSIG, keeperDeathSignal()) != 0 || getppid() != launcher) {
        // Gone already, or it cannot be told: nothing is started.
        keeperFails(errFd);
    }
    setpgid(0, 0);
    if (input >= 0) {
        if (dup2(input, 0) < 0) {
            keeperFails(errFd);
        }
    } else {
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || (null != 0 && dup2(null, 0) < 0)) {
            keeperFails(errFd);
        }
    }
    if (dup2(outputFd, 1) < 0) {
        keeperFails(errFd);
    }
    // Nothing of the launcher (files, sockets, pipes of other runs, its
    // locks) stays open in the keeper or the program; the error pipe closes
    // at the program's exec.
    if (errFd > 3) close_range(3, static_cast<unsigned>(errFd) - 1, 0);
    close_range(static_cast<unsigned>(errFd) + 1, ~0U, 0);

    // Started without a copy of the keeper's memory (the launcher's), which
    // a second fork would make again; it returns once the program runs.
    posix_spawnattr_t attr;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t program = -1;
    const int rc = searchPath ? posix_spawnp(&program, argv[0], nullptr, &attr, argv, environ)
                              : posix_spawn(&program, argv[0], nullptr, &attr, argv, environ);
    if (rc != 0) {
        errno = rc;
        keeperFails(errFd);
    }
    close(errFd);
    close(0);
    close(1);
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGCHLD);
    sigaddset(&wanted, keeperDeathSignal());
    for (;;) {
        siginfo_t info;
        const int sig = sigwaitinfo(&wanted, &info);
        if (sig == keeperDeathSignal()) {
            kill(0, SIGKILL);  // the group, this process with it
            _exit(137);
        }
        if (sig != SIGCHLD) continue;
        int status = 0;
        const pid_t done = waitpid(program, &status, WNOHANG);
        if (done == 0 || (done < 0 && errno == EINTR)) continue;
        if (done < 0) _exit(127);
        if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) {
            // The program's signal ends the keeper too, without a core of it.
            const int end = WTERMSIG(status);
            struct rlimit none {0, 0};
            setrlimit(RLIMIT_CORE, &none);
            sigset_t just;
            sigemptyset(&just);
            sigaddset(&just, end);
            kill(getpid(), end);
            sigprocmask(SIG_UNBLOCK, &just, nullptr);
            _exit(128 + end);
        }
    }
}

}  // namespace

pid_t SpawnCaptured(const std::vector<std::string> &words, int input, int *output) {
    *output = -1;
    if (words.empty()) {
        errno = ENOENT;
        return -1;
    }
    int fds[2] = {-1, -1}, err[2] = {-1, -1};
    auto closeAll = [&] {
        const int saved = errno;
        closeQuietly(fds[0]);
        closeQuietly(fds[1]);
        closeQuietly(err[0]);
        closeQuietly(err[1]);
        errno = saved;
    };
    // A failed pipe2 leaves its pair as it was (-1).
    if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        closeAll();
        return -1;
    }
    fds[0] = above2(fds[0]);
    fds[1] = above2(fds[1]);
    err[0] = above2(err[0]);
    err[1] = above2(err[1]);
    if (fds[0] < 0 || fds[1] < 0 || err[0] < 0 || err[1] < 0) {
        closeAll();
        return -1;
    }
    std::vector<char *> argv;
    for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    const bool searchPath = words[0].find('/') == std::string::npos;

    // Every signal blocked over the fork: the keeper must never run one of
    // the launcher's handlers, and sets its own before it lets any in.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t launcher = getpid();
    const pid_t pid = fork();
    if (pid == 0) keeper(launcher, input, fds[1], err[1], argv.data(), searchPath);
    const int forkErrno = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    closeQuietly(fds[1]);
    closeQuietly(err[1]);
    if (pid < 0) {
        errno = forkErrno;
        closeAll();
        return -1;
    }
    // Its own process group from now on, whichever of the two gets there
    // first, so that a stop can end the program with whatever it started.
    setpgid(pid, pid);
    // The program started (the pipe closed at its exec), or why not.
    int childErrno = 0;
    ssize_t n;
    do {
        n = read(err[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    closeQuietly(err[0]);
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        waitChild(pid);
        closeQuietly(fds[0]);
        errno = childErrno;
        return -1;
    }
    *output = fds[0];
    return pid;
}

extern "C" {

int32_t QuorExit(IOSTATE *io, char *program, char *arguments, EXIT_CALL_BLOCK *block) {
    if (!block) return 0;
    MAPSTORUN *run = io ? io->pRun : nullptr;
    block->nReturnCode = -1;
    if (run) block->nInstance = run->nInstance;

    const char *args = arguments ? arguments : "";
    while (*args == ' ' || *args == '\t') ++args;
    const bool fileForm = strncasecmp(args, "file=", 5) == 0;
    const char *named = program ? program : "";
    while (*named == ' ' || *named == '\t') ++named;
    if (!*named) {
        trace(__LINE__, 0, "QuorExit- No Program Named");
        refuse(block, "no program named");
        return 0;
    }
    // The program's first word, for the records that name it.
    const std::string shown(named, std::strcspn(named, " \t"));

    // The data: the shell's first positional parameter, which the command
    // text passes on as "$1"; in the file form the name of a private file
    // that holds it whole.  No data (or an empty text) adds no argument.
    std::string dataName, parameter;
    const size_t length = block->pInput ? block->dwInputLen : 0;
    if (fileForm) {
        const int fd = dataFile(block->pInput, length, dataName);
        if (fd < 0) {
            refuse(block, (std::string("the data file cannot be made in the temporary directory: ") + std::strerror(errno)).c_str());
            return 0;
        }
        close(fd);
        parameter = dataName;
    } else if (length) {
        parameter.assign(block->pInput, strnlen(block->pInput, length));  // a C text ends at its NUL
        if (parameter.size() >= argumentLimit()) {
            char why[EXIT_MESSAGE_LEN];
            std::snprintf(why, sizeof why, "the data (%zu bytes) is longer than a program argument may be (%zu); use file=",
                          parameter.size(), argumentLimit() - 1);
            refuse(block, why);
            trace(__LINE__, 0, "QuorExit- Data Refused As An Argument: ", why);
            return 0;
        }
    }
    std::string command = named;
    if (!fileForm && *args) command += std::string(" ") + args;
    std::vector<std::string> words = {kShell, "-c", command, "sh"};
    if (!parameter.empty()) {
        command += " \"$1\"";
        words[2] = command;
        words.push_back(parameter);
    }
    auto removeData = [&] {
        if (!dataName.empty()) unlink(dataName.c_str());
    };

    int out = -1;
    const pid_t pid = SpawnCaptured(words, -1, &out);
    if (pid < 0) {
        if (errno == E2BIG) {
            refuse(block, "the data and the arguments are over the system's limit for a program; use file=");
            trace(__LINE__, errno, "QuorExit- Data Refused As An Argument: ", shown.c_str());
        } else {
            const int err = errno;
            trace(__LINE__, err, "QuorExit- Unable To Start The Shell For: ", shown.c_str());
            refuse(block, (std::string("the shell cannot be started: ") + std::strerror(err)).c_str());
        }
        removeData();
        return 0;
    }

    // Everything the program writes, until it closes its output, or until
    // the run stops and the program, ended, leaves its output to others.
    char *result = nullptr;
    size_t size = 0, capacity = 0;
    bool noMemory = false;
    char chunk[kChunk];
    StopEnder ender(pid);
    int64_t killedAt = -1;
    for (;;) {
        pollfd pfd{out, POLLIN, 0};
        const int ready = poll(&pfd, 1, kLookMs);
        if (ready < 0 && errno != EINTR) break;
        // Also while the program writes: one that never stops writing is
        // ended by the stop as well.
        ender.look();
        if (ender.sent() == SIGKILL && killedAt < 0) killedAt = nowMs();
        if (killedAt >= 0 && nowMs() - killedAt >= kKilledMs) break;
        if (ready <= 0) continue;
        const ssize_t n = read(out, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (noMemory) continue;  // drained, so that the program can finish
        if (size + static_cast<size_t>(n) > capacity) {
            size_t grown = capacity ? capacity * 2 : kFirstBuffer;
            while (grown < size + static_cast<size_t>(n)) grown *= 2;
            char *bigger = grown <= UINT32_MAX ? static_cast<char *>(std::realloc(result, grown)) : nullptr;
            if (!bigger) {
                trace(__LINE__, errno ? errno : ENOMEM, "QuorExit- No Memory For The Output Of: ", shown.c_str());
                noMemory = true;
                continue;
            }
            result = bigger;
            capacity = grown;
        }
        std::memcpy(result + size, chunk, static_cast<size_t>(n));
        size += static_cast<size_t>(n);
    }
    if (killedAt >= 0) kill(pid, SIGKILL);  // left its output to a child of its own
    const int status = waitChild(pid);
    close(out);
    removeData();
    if (ender.sent()) {
        refuse(block, ender.sent() == SIGTERM ? "the run stops: the program was ended with SIGTERM"
                                              : "the run stops: the program was ended with SIGKILL");
        std::free(result);
        return 0;
    }

    if (noMemory) {
        std::free(result);
        block->pResult = nullptr;
        block->dwResultLen = 0;
        refuse(block, "no memory for the program's output");
        return 0;
    }
    if (size == 0) {
        std::free(result);
        result = nullptr;
    }
    block->pResult = result;
    block->dwResultLen = static_cast<uint32_t>(size);
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        block->nReturnCode = 0;
        return 1;
    }
    char text[120];
    if (status >= 0 && WIFSIGNALED(status))
        std::snprintf(text, sizeof text, "QuorExit Application Error; Ended By Signal: %d", WTERMSIG(status));
    else
        std::snprintf(text, sizeof text, "QuorExit Application Error; Returned: %ld",
                      status >= 0 ? static_cast<long>(WEXITSTATUS(status)) : -1L);
    trace(__LINE__, status < 0 ? errno : 0, text, shown.c_str());
    if (status >= 0 && WIFSIGNALED(status)) {
        const char *name = strsignal(WTERMSIG(status));
        refuse(block, ("the program was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                       (name ? name : "unknown") + ")").c_str());
    } else if (status >= 0) {
        // The shell's own statuses for a program it cannot run.
        const int code = WEXITSTATUS(status);
        std::string why = code == 127 ? " (the shell found no such program)"
                          : code == 126 ? " (the shell cannot execute the program)"
                                        : "";
        if (code > 128 && code < 128 + NSIG) {
            const char *name = strsignal(code - 128);
            why = " (the shell's status for signal " + std::to_string(code - 128) + ", " + (name ? name : "unknown") +
                  ")";
        }
        refuse(block, ("the program ended with exit status " + std::to_string(code) + why).c_str());
    } else {
        refuse(block, "the program's end cannot be told");
    }
    return 0;
}

int popen_mtsafe(pid_t *pid, const char *command) {
    int out = -1;
    const pid_t child = command ? SpawnCaptured({kShell, "-c", command}, -1, &out) : -1;
    if (pid) *pid = child;
    return child < 0 ? -1 : out;
}

int pclose_mtsafe(pid_t pid, int fd) {
    const int status = pid > 0 ? waitChild(pid) : -1;
    if (fd >= 0) close(fd);
    return status;
}

void DoInChild(int readfd, int writefd, const char *command) {
    if (writefd != 1 && dup2(writefd, 1) < 0) _exit(1);
    if (readfd >= 0 && readfd != 1) close(readfd);
    if (writefd >= 0 && writefd != 1) close(writefd);
    close_range(3, ~0U, 0);
    if (!command) _exit(1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execl(kShell, "sh", "-c", command, static_cast<char *>(nullptr));
    _exit(1);
}

void DoInParent(int fd) {
    if (fd >= 0) close(fd);
}

int DDEQuery(void) { return 0; }

}  // extern "C"
