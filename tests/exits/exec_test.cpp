// Program exits: real programs started through the shell, their output and
// exit status, the data as the shell's positional parameter or in a private
// file, an empty standard input, data cut at a NUL and data too long for an
// argument, 10 MB of output, nothing inherited (descriptors, blocked or
// ignored signals), data full of shell syntax that runs nothing, the map
// author's command text that the shell reads, a program ended by a stop, and
// the keeper that ends a program whose starting thread ended first.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "exitfixture.h"
#include "quorexec.h"
#include "quorrun.h"
#include "quorutil.h"

extern volatile int gnStopLauncher;

using namespace exits;

namespace {

struct Ran {
    int ok;
    int32_t code;
    std::string output;
    bool noBuffer;
    std::string message;
};

Ran runExit(const std::string &program, const std::string &arguments, const std::string *data = nullptr) {
    Block b;
    std::string p = program, a = arguments, d = data ? *data : std::string();
    if (data) {
        b.pInput = d.data();
        b.dwInputLen = static_cast<uint32_t>(d.size());
    }
    Ran r;
    r.ok = QuorExit(nullptr, p.data(), a.data(), &b);
    r.code = b.nReturnCode;
    r.output = b.result();
    r.noBuffer = b.pResult == nullptr;
    r.message = b.szMessage;
    return r;
}

struct ProgramExit : ::testing::Test {
    TempDir dir;
    void SetUp() override { std::snprintf(gszQuorTmpDir, sizeof gszQuorTmpDir, "%s", dir.path.c_str()); }
    void TearDown() override { gszQuorTmpDir[0] = '\0'; }
    // The private data files left in the temporary directory.
    int leftovers() const {
        int n = 0;
        for (const auto &e : fs::directory_iterator(dir.path)) n += e.path().filename().string().rfind("quorexit_", 0) == 0;
        return n;
    }
};

TEST_F(ProgramExit, OutputAndStatusOfRealPrograms) {
    const std::string abc = "a b $(id)", file = "from the file\n", empty, nul("a\0b", 3);
    const char *home = std::getenv("HOME");
    const std::string homeLine = std::string(home ? home : "") + "\n";
    struct Case {
        const char *program, *arguments;
        const std::string *data;
        int ok;
        std::string output;
    } cases[] = {
        {"/bin/echo", "hello world", nullptr, 1, "hello world\n"},
        {"echo", "found on the path", nullptr, 1, "found on the path\n"},
        {"/usr/bin/printf", "'[%s]'", &abc, 1, "[a b $(id)]"},        // the data: one last argument
        {"/usr/bin/printf", "'[%s]'", &empty, 1, "[]"},               // empty data adds no argument
        {"/usr/bin/printf", "'[%s]'", &nul, 1, "[a]"},                // a C text ends at its NUL
        {"/bin/sh", "-c 'cat; echo \"<$1>\"' sh", &abc, 1, "<a b $(id)>\n"},  // standard input is empty
        {"/bin/cat", "  FILE=ignored words", &file, 1, "from the file\n"},  // the data file as the argument
        {"/bin/cat", "file=", &nul, 1, nul},                             // the file holds the data whole
        {"/usr/bin/printf", "'%s|' 'a b' \"c d\" e\\ f", nullptr, 1, "a b|c d|e f|"},
        {"/usr/bin/printf '%s|'", "x", nullptr, 1, "x|"},            // the program's own words
        // The author's command text is a shell's: redirections, pipes,
        // VAR=value words and variables.
        {"/bin/echo", "x 2>/dev/null", &abc, 1, "x a b $(id)\n"},
        {"/bin/echo", "one | /usr/bin/tr a-z A-Z", nullptr, 1, "ONE\n"},
        {"GREETING=hi /bin/sh", "-c 'echo $GREETING'", nullptr, 1, "hi\n"},
        {"/bin/echo", "$HOME", nullptr, 1, homeLine},
        {"/bin/sh", "-c 'echo partial; exit 3'", nullptr, 0, "partial\n"},
        {"/no/such/program", "", nullptr, 0, ""},
        {"/bin/echo", "'open quote", nullptr, 0, ""},
        {"  ", "x", nullptr, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.arguments);
        const Ran r = runExit(c.program, c.arguments, c.data);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.code, c.ok ? 0 : -1);
        EXPECT_EQ(r.output, c.output);
    }
    EXPECT_EQ(leftovers(), 0);

    // Nothing written: success without a buffer.
    const Ran quiet = runExit("/bin/true", "");
    EXPECT_EQ(quiet.ok, 1);
    EXPECT_TRUE(quiet.noBuffer);
    EXPECT_TRUE(quiet.output.empty());
}

// Shell syntax in the data is handed over as it stands and runs nothing;
// the same text in the arguments, which the map's author wrote, runs.
TEST_F(ProgramExit, ShellSyntaxInTheDataRunsNothingAndInTheArgumentsRuns) {
    const fs::path p = dir.path / "p", q = dir.path / "q", r = dir.path / "r", s = dir.path / "s";
    const std::string data = "; touch " + p.string() + " $(touch " + q.string() + ") `touch " + r.string() +
                             "`\ntouch " + s.string() + "\n\"$1\" '$2' \\";
    EXPECT_EQ(runExit("/bin/echo", "x", &data).output, "x " + data + "\n");  // handed over as it stands
    EXPECT_EQ(runExit("/bin/cat", "FILE=", &data).output, data);
    for (const fs::path &f : {p, q, r, s}) EXPECT_FALSE(fs::exists(f)) << f;
    const Ran ran = runExit("/bin/echo", "a; touch " + p.string());
    EXPECT_EQ(ran.ok, 1);
    EXPECT_EQ(ran.output, "a\n");
    EXPECT_TRUE(fs::exists(p));
}

TEST_F(ProgramExit, TenMegabytesOfOutputComeBackWhole) {
    const Ran r = runExit("/usr/bin/head", "-c 10485760 /dev/urandom");
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.output.size(), 10485760u);
}

// Data longer than an argument may be is refused with a reason that names
// the file form, which takes it whole.
TEST_F(ProgramExit, DataTooLongForAnArgumentIsRefusedAndGoesThroughAFile) {
    const long page = sysconf(_SC_PAGESIZE);
    const size_t limit = static_cast<size_t>(page) * 32;
    const std::string longest(limit - 1, 'd'), tooLong(limit, 'd'), huge(3 * 1024 * 1024 + 17, 'd');
    EXPECT_EQ(runExit("/usr/bin/printf", "%s", &longest).output, longest);
    for (const std::string *data : {&tooLong, &huge}) {
        SCOPED_TRACE(data->size());
        const Ran r = runExit("/usr/bin/printf", "%s", data);
        EXPECT_EQ(r.ok, 0);
        EXPECT_NE(r.message.find("use file="), std::string::npos) << r.message;
        EXPECT_EQ(runExit("/bin/cat", "file=", data).output, *data);
    }
    // Arguments that leave no room for the data: the system refuses it.
    std::string many;
    while (many.size() < static_cast<size_t>(sysconf(_SC_ARG_MAX))) many += std::string(limit / 2, 'a') + " ";
    const Ran over = runExit("/bin/echo", many, &longest);
    EXPECT_EQ(over.ok, 0);
    EXPECT_NE(over.message.find("system's limit"), std::string::npos) << over.message;
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(ProgramExit, TheProgramInheritsNoDescriptorAndNoSignalSettings) {
    // A descriptor of ours without close-on-exec, a blocked and an ignored signal.
    const int mine = open("/dev/null", O_RDONLY);
    ASSERT_GT(mine, 2);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);

    const Ran fds = runExit("/bin/ls", "/proc/self/fd");
    const Ran sig = runExit("/bin/grep", "-E '^Sig(Blk|Ign):' /proc/self/status");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &previous, nullptr);
    close(mine);

    // ls sees its standard descriptors and the one it reads the directory with.
    std::istringstream list(fds.output);
    std::set<std::string> open;
    for (std::string fd; list >> fd;) open.insert(fd);
    EXPECT_EQ(open, (std::set<std::string>{"0", "1", "2", "3"})) << fds.output;
    // No signal blocked; none of the standard signals ignored (the C
    // library's own real-time signals 32 and 33 are its business).
    unsigned long long blocked = ~0ULL, ignored = ~0ULL;
    ASSERT_EQ(std::sscanf(sig.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << sig.output;
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << sig.output;
}

TEST_F(ProgramExit, ProgramsOfManyThreadsGetTheirOwnDataAndOutput) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string data = "thread " + std::to_string(t) + " call " + std::to_string(i) + "\n";
                const Ran r = i % 2 ? runExit("/bin/cat", "file=", &data) : runExit("/usr/bin/printf", "%s", &data);
                if (r.ok != 1 || r.output != data) ++wrong;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(leftovers(), 0);
}

// A stop that the run sees before the launcher's stop sequence has begun
// the grace (its main thread comes to it later): the program is ended after
// the grace, and by then the run's status says the grace is over, so that
// the program's end stops the run instead of failing it as a map function.
TEST_F(ProgramExit, AProgramEndedByAStopLeavesItsRunStopping) {
    const int grace = gnStopGraceSeconds;
    gnStopGraceSeconds = 1;
    gnStopLauncher = 1;
    const Ran r = runExit("/bin/sleep", "6010");
    const int over = RunStopGraceOver();
    gnStopLauncher = 0;
    gnStopGraceSeconds = grace;
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.message, "the run stops: the program was ended with SIGTERM");
    EXPECT_EQ(over, 1) << "the program was ended while the run's status still let it go on";
}

std::string readAll(int fd) {
    std::string out;
    char buf[64];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// The helpers exported for libraries run their command through the shell.
TEST_F(ProgramExit, PipeHelpersRunTheirCommandThroughTheShell) {
    pid_t pid = 0;
    int fd = popen_mtsafe(&pid, "/bin/echo 'one two' | /usr/bin/tr o 0");
    ASSERT_GE(fd, 0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(readAll(fd), "0ne tw0\n");
    EXPECT_EQ(pclose_mtsafe(pid, fd), 0);
    fd = popen_mtsafe(&pid, "/no/such/program 2>/dev/null");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd), "");
    const int status = pclose_mtsafe(pid, fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
    EXPECT_EQ(popen_mtsafe(&pid, nullptr), -1);
    EXPECT_EQ(pid, -1);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) DoInChild(fds[0], fds[1], "X=in; echo \"$X\" child >&1");
    DoInParent(fds[1]);
    EXPECT_EQ(readAll(fds[0]), "in child\n");
    close(fds[0]);
    EXPECT_EQ(pclose_mtsafe(child, -1), 0);
    EXPECT_EQ(DDEQuery(), 0);
}

// A program is started under a keeper whose end is the program's: its exit
// status or its signal, and an error for a program that cannot be executed.
TEST_F(ProgramExit, TheKeeperEndsAsItsProgramDoes) {
    struct Case {
        std::vector<std::string> words;
        int status;  // wait status of the returned child; -1: refused with errno
        int error;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 5"}, 5 << 8, 0},
        {{"/bin/sh", "-c", "kill -TERM $$"}, SIGTERM, 0},
        {{"/no/such/program"}, -1, ENOENT},
        {{"no-such-program-on-the-path"}, -1, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 2 ? c.words[2] : ""));
        int out = -1;
        errno = 0;
        const pid_t pid = SpawnCaptured(c.words, -1, &out);
        if (c.status < 0) {
            EXPECT_EQ(pid, -1);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(out, -1);
            continue;
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(readAll(out), "");
        close(out);
        EXPECT_EQ(pclose_mtsafe(pid, -1), c.status);
    }
}

// A program (and what it started) does not outlive the thread that started
// it: in the launcher that thread waits for it, so the program ending first
// means the launcher was killed or ended without it.
TEST_F(ProgramExit, AProgramEndsWithTheThreadThatStartedItAndAllItStarted) {
    int out = -1;
    pid_t pid = -1;
    std::string seen;
    char buf[64];
    // The shell and the child it started both hold the output: it closes
    // only when both have ended.  The thread ends once the child runs.
    std::thread([&] {
        pid = SpawnCaptured({"/bin/sh", "-c", "sleep 6031 & echo up; wait"}, -1, &out);
        while (pid > 0 && seen.find('\n') == std::string::npos) {
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
        }
    }).join();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(seen, "up\n");
    pollfd pfd{out, POLLIN, 0};
    for (;;) {
        // A bound only against a hang: the end comes at once.
        ASSERT_EQ(poll(&pfd, 1, 60000), 1) << "the program outlived the thread that started it";
        const ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
    close(out);
    EXPECT_EQ(seen, "up\n");
    const int status = pclose_mtsafe(pid, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
