// shm_helper - one registry participant driven line by line over stdin.
// Started by the registry tests with ZYR_TMP_DIR naming the test's own
// temporary directory; it sets itself up as a process with file locking on
// and answers each command with one line on stdout.
//
//   join | leave | verify            openShm(), closeShm(1), closeShm(0) -> rc
//   open r|w|c PATH                  -> slot index, or "-1 errno"
//   fac SLOT CMD                     quorFAC -> "rc result"
//   many DIR FIRST COUNT CMD         create DIR/fN files N=FIRST.., quorFAC each
//                                    -> "granted failedrc"
//   close SLOT                       -> 0
//   state                            -> "id P pids F files" of the attached segment
//   fill PID COUNT                   append PID COUNT times to the pid list -> count
//   stress PATH ROUNDS SENTINEL [UNTIL]
//                                    exclusive grant/release loop -> "grants busy violations errors";
//                                    with UNTIL: after its first grant it creates UNTIL.ready.<pid>,
//                                    and goes on past ROUNDS until the file UNTIL exists
//   threads PATH N                   N threads read PATH on their own descriptors at
//                                    once -> "entries readers entriesAfterRelease failures"
//   churn COMMON OWN MS              for MS milliseconds: read COMMON, write OWN, release
//                                    both, now and then verify, leave and join again
//                                    -> "rounds errors" (meant to be killed at any moment)
//   die-mid-removal STEP             takes the segment lock and removes its first file
//                                    entry step by step as the registry does (1 intent,
//                                    2 last entry moved into the gap, 3 count lowered,
//                                    4 last slot cleared), then SIGKILLs itself after STEP
//   die-mid-create                   marks the registry in use and makes a new segment as a
//                                    first join does, prints its id and SIGKILLs itself
//                                    before recording it
//   die-mid-growth STEP              grows the file list as the registry does and SIGKILLs
//                                    itself after STEP (1 successor built, 2 recorded in
//                                    .quorShm, 3 old one retired, 4 old one marked grown)
//   quit                             leave the semaphore set and exit
// With QUOR_TEST_TRACE=1 the debug trace <tmp>/ioDebug.log is on.
#include "quorshm.h"
#include "quorshm_int.h"
#include "ldebug.h"
#include "quorsem.h"
#include "quorutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<int> gFds;

int openSlot(const std::string &how, const std::string &path)
{
    int flags = O_CLOEXEC;
    if (how == "r")
        flags |= O_RDONLY;
    else if (how == "w")
        flags |= O_RDWR;
    else
        flags |= O_RDWR | O_CREAT;
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0)
        return -1;
    gFds.push_back(fd);
    return static_cast<int>(gFds.size()) - 1;
}

std::string state()
{
    if (gpShm == nullptr)
        return "-1";
    ShmCounts c = quorShmCounts(gpShm);
    std::ostringstream o;
    o << gnShmID << ' ' << c.nPidCap << ' ' << c.nPidCount << ' ' << c.nFileCap << ' '
      << quorShmFilesInUse(gpShm, quorshm::gnShmSize);
    return o.str();
}

std::string fill(int pid, int count)
{
    if (lockProcessResource(&gmtShm, gpnShmSemID) != 0)
        return "-1";
    int n = -1;
    if (gpShm != nullptr) {
        ShmCounts c = quorShmCounts(gpShm);
        int32_t *pids = quorShmPidList(gpShm);
        int32_t *cnt = quorShmPidCountPtr(gpShm);
        for (int i = 0; i < count && *cnt < c.nPidCap; ++i)
            pids[(*cnt)++] = pid;
        n = *cnt;
    }
    unlockProcessResource(&gmtShm, gpnShmSemID);
    return std::to_string(n);
}

bool exists(const std::string &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::string stress(const std::string &path, int rounds, const std::string &sentinel, const std::string &until)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return "-1";
    int grants = 0, busy = 0, violations = 0, errors = 0;
    for (int i = 0; i < rounds || (!until.empty() && !exists(until)); ++i) {
        int res = 0;
        if (quorFAC(fd, QUOR_FAC_EXCLUSIVE, &res, path.c_str()) != 0) {
            ++errors;
            continue;
        }
        if (res != QUOR_FAC_GRANTED) {
            ++busy;
            continue;
        }
        if (++grants == 1 && !until.empty())
            close(open((until + ".ready." + std::to_string(getpid())).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        // While the grant is held nobody else may hold it: the sentinel
        // must not exist.
        int s = open(sentinel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (s < 0) {
            ++violations;
        } else {
            close(s);
            unlink(sentinel.c_str());
        }
        if (quorFAC(fd, QUOR_FAC_RELEASE, &res, path.c_str()) != 0 || res != QUOR_FAC_RELEASED)
            ++errors;
    }
    close(fd);
    std::ostringstream o;
    o << grants << ' ' << busy << ' ' << violations << ' ' << errors;
    return o.str();
}

std::string many(const std::string &dir, int first, int count, int cmd)
{
    int granted = 0;
    int failed = 0;
    for (int i = first; i < first + count; ++i) {
        int slot = openSlot("c", dir + "/f" + std::to_string(i));
        if (slot < 0) {
            failed = -2;
            break;
        }
        int res = 0;
        int rc = quorFAC(gFds[static_cast<std::size_t>(slot)], cmd, &res, nullptr);
        if (rc != 0) {
            failed = -1;
            break;
        }
        if (res == QUOR_FAC_GRANTED)
            ++granted;
        else {
            failed = res;
            break;
        }
    }
    return std::to_string(granted) + " " + std::to_string(failed);
}

// N threads take a shared grant of one file at the same moment, then release it.
std::string threads(const std::string &path, int n)
{
    std::barrier sync(n + 1);
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < n; ++i) {
        pool.emplace_back([&] {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            int res = 0;
            if (fd < 0 || quorFAC(fd, QUOR_FAC_SHARED, &res, path.c_str()) != 0 || res != QUOR_FAC_GRANTED)
                ++failures;
            sync.arrive_and_wait();  // all granted
            sync.arrive_and_wait();  // looked at
            if (fd < 0 || quorFAC(fd, QUOR_FAC_RELEASE, &res, path.c_str()) != 0 || res != QUOR_FAC_RELEASED)
                ++failures;
            if (fd >= 0)
                close(fd);
        });
    }
    sync.arrive_and_wait();
    int entries = -1, readers = -1;
    if (lockProcessResource(&gmtShm, gpnShmSemID) == 0) {
        entries = quorShmFilesInUse(gpShm, quorshm::gnShmSize);
        readers = 0;
        struct stat st;
        if (entries > 0 && stat(path.c_str(), &st) == 0) {
            const int s = quorShmStripeOf(st.st_dev, st.st_ino);
            readers = quorShmGetFile(gpShm, s * (quorShmCounts(gpShm).nFileCap / QUOR_SHM_STRIPES)).nReaders;
        }
        unlockProcessResource(&gmtShm, gpnShmSemID);
    }
    sync.arrive_and_wait();
    for (auto &t : pool)
        t.join();
    int after = quorShmFilesInUse(gpShm, quorshm::gnShmSize);
    std::ostringstream o;
    o << entries << ' ' << readers << ' ' << after << ' ' << failures.load();
    return o.str();
}

std::string churn(const std::string &common, const std::string &own, int ms)
{
    int c = open(common.c_str(), O_RDONLY | O_CLOEXEC);
    int o = open(own.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (c < 0 || o < 0)
        return "-1";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int rounds = 0, errors = 0;
    while (std::chrono::steady_clock::now() < end) {
        int res = 0;
        errors += quorFAC(c, QUOR_FAC_SHARED, &res, nullptr) != 0 || res != QUOR_FAC_GRANTED;
        errors += quorFAC(o, QUOR_FAC_EXCLUSIVE, &res, nullptr) != 0 || res != QUOR_FAC_GRANTED;
        errors += quorFAC(o, QUOR_FAC_RELEASE, &res, nullptr) != 0 || res != QUOR_FAC_RELEASED;
        errors += quorFAC(c, QUOR_FAC_RELEASE, &res, nullptr) != 0 || res != QUOR_FAC_RELEASED;
        if (++rounds % 16 == 0)
            errors += closeShm(0) != 0;
        if (rounds % 64 == 0)
            errors += closeShm(1) != 0 || openShm() != 0;
    }
    close(c);
    close(o);
    return std::to_string(rounds) + " " + std::to_string(errors);
}

// Removes this process's first entry as a release does, holding the lock of
// its stripe, and is killed after the given step of it.
std::string dieMidRemoval(int step)
{
    EnterCriticalSection(&gmtShm);
    if (gpShm == nullptr)
        return "-1";
    quorshm::StripeLock lock;
    const int cap = quorShmCounts(gpShm).nFileCap / QUOR_SHM_STRIPES;
    int i = -1;
    for (int s = 0; s < QUOR_SHM_STRIPES && i < 0; ++s) {
        if (lock.take(gpShm, quorshm::gnShmSize, s) != 0)
            return "-1";
        for (int k = s * cap; k < s * cap + lock.pStripe->nCount && i < 0; ++k)
            if (quorShmGetFile(gpShm, k).nPid == gpidNo)
                i = k;
        if (i < 0)
            lock.release();
    }
    if (i < 0)
        return "-2";
    int32_t *count = &lock.pStripe->nCount;
    const int last = lock.nStripe * cap + *count - 1;
    ShmStripe *st = lock.pStripe;
    if (step >= 1) {
        st->nIntentIndex = i;
        st->nIntentLast = last;
        st->nIntentOp = QUOR_SHM_INTENT_FILE;
    }
    if (step >= 2 && i != last)
        quorShmPutFile(gpShm, i, quorShmGetFile(gpShm, last));
    if (step >= 3)
        *count = last - lock.nStripe * cap;
    if (step >= 4)
        quorShmPutFile(gpShm, last, FileEntry{});
    raise(SIGKILL);
    return "-3";
}

std::string dieMidCreate()
{
    if (lockProcessResource(&gmtShm, gpnShmSemID) != 0)
        return "-1";
    ShmRecord rec;
    int one = 1;
    std::size_t size = 0;
    if (quorIOShm(1, &rec) != 1 || quorIOShmUpdate(0, &one) != 1 || !quorMakeShm(&size) || !quorInitShm(size))
        return "-2";
    std::printf("%d\n", gnShmID);
    std::fflush(stdout);
    raise(SIGKILL);
    return "-3";
}

std::string dieMidGrowth(int step)
{
    if (lockProcessResource(&gmtShm, gpnShmSemID) != 0)
        return "-1";
    quorshm::SegmentLock lock;
    if (gpShm == nullptr || lock.take(gpShm, quorshm::gnShmSize) != 0)
        return "-2";
    quorshm::Growth g;
    if (quorshm::growthBuild(g, lock, QUOR_GROW_FILES, 0, nullptr) != 0)
        return "-3";
    if (step >= 2 && quorshm::growthRecord(g, lock) != 0)
        return "-4";
    if (step >= 3 && quorshm::growthRetire(g, lock) != 0)
        return "-5";
    if (step >= 4)
        quorshm::growthMarkGrown(g, lock);
    raise(SIGKILL);
    return "-6";
}

}  // namespace

int main()
{
    if (const char *u = std::getenv("QUOR_TEST_UID"); u != nullptr && *u != '\0') {
        uid_t uid = static_cast<uid_t>(std::atoi(u));
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
            std::printf("setuid-failed %d\n", errno);
            return 3;
        }
    }
    const char *tmp = std::getenv("ZYR_TMP_DIR");
    if (tmp == nullptr || std::strlen(tmp) >= sizeof gszQuorTmpDir) {
        std::printf("no-tmp\n");
        return 2;
    }
    std::snprintf(gszQuorTmpDir, sizeof gszQuorTmpDir, "%s", tmp);
    gpidNo = static_cast<int>(getpid());
    gnUidNo = static_cast<int>(geteuid());
    gnQuorDoFileLocks = 1;
    InitializeCriticalSection(&gmtShm);
    ghQuorShm = fnOpenShmFile("/.quorShm");
    ghQuorPid = fnOpenShmFile("/.quorPid");
    if (ghQuorShm < 0 || ghQuorPid < 0 || initProcCriticalSection(711, gpnShmSemID) != 0) {
        std::printf("setup-failed %d\n", errno);
        return 2;
    }
    if (const char *t = std::getenv("QUOR_TEST_TRACE"); t != nullptr && *t == '1') {
        gnQuorDoDebug = 1;
        initProcCriticalSection(QUOR_SEM_PROJECT_DEBUG, gpnDebugSemID);
        ghQuorDebugInfo = fnOpenDebug("/ioDebug.log");
    }
    std::printf("ready %d\n", gpidNo);
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string out;
        if (cmd == "join") {
            out = std::to_string(openShm());
        } else if (cmd == "leave") {
            out = std::to_string(closeShm(1));
        } else if (cmd == "verify") {
            out = std::to_string(closeShm(0));
        } else if (cmd == "open") {
            std::string how, path;
            in >> how >> path;
            int slot = openSlot(how, path);
            out = slot < 0 ? "-1 " + std::to_string(errno) : std::to_string(slot);
        } else if (cmd == "fac") {
            std::size_t slot = 0;
            int c = 0;
            in >> slot >> c;
            int res = -99;
            int rc = slot < gFds.size() ? quorFAC(gFds[slot], c, &res, nullptr) : -2;
            out = std::to_string(rc) + " " + std::to_string(res);
        } else if (cmd == "many") {
            std::string dir;
            int first = 0, count = 0, c = 0;
            in >> dir >> first >> count >> c;
            out = many(dir, first, count, c);
        } else if (cmd == "close") {
            std::size_t slot = 0;
            in >> slot;
            if (slot < gFds.size() && gFds[slot] >= 0) {
                close(gFds[slot]);
                gFds[slot] = -1;
            }
            out = "0";
        } else if (cmd == "state") {
            out = state();
        } else if (cmd == "fill") {
            int pid = 0, count = 0;
            in >> pid >> count;
            out = fill(pid, count);
        } else if (cmd == "stress") {
            std::string path, sentinel, until;
            int rounds = 0;
            in >> path >> rounds >> sentinel >> until;
            out = stress(path, rounds, sentinel, until);
        } else if (cmd == "threads") {
            std::string path;
            int n = 0;
            in >> path >> n;
            out = threads(path, n);
        } else if (cmd == "churn") {
            std::string common, own;
            int ms = 0;
            in >> common >> own >> ms;
            out = churn(common, own, ms);
        } else if (cmd == "die-mid-removal") {
            int step = 0;
            in >> step;
            out = dieMidRemoval(step);
        } else if (cmd == "die-mid-create") {
            out = dieMidCreate();
        } else if (cmd == "die-mid-growth") {
            int step = 0;
            in >> step;
            out = dieMidGrowth(step);
        } else if (cmd == "quit") {
            break;
        } else {
            out = "unknown";
        }
        std::printf("%s\n", out.c_str());
        std::fflush(stdout);
    }
    for (int fd : gFds)
        if (fd >= 0)
            close(fd);
    fnCloseShmFile(&ghQuorShm);
    fnCloseShmFile(&ghQuorPid);
    deleteProcCriticalSection(gpnShmSemID);
    if (gnQuorDoDebug) {
        fnCloseDebug(&ghQuorDebugInfo);
        deleteProcCriticalSection(gpnDebugSemID);
    }
    std::printf("bye\n");
    std::fflush(stdout);
    return 0;
}
