// quorshmview - prints the shared-memory registry of the temporary directory
// named by ZYR_TMP_DIR (/tmp when unset): the record files, the retired
// segments and the current segment's pid and file lists.  Then it writes
// the four list counts to quorshm.log in that directory and verifies the
// registry, as quorViewShmList does: what a process that ended left behind
// (a registry marked in use, records and entries of the dead) is repaired in
// place, a segment nobody uses any more is retired.
//
// Usage: ZYR_TMP_DIR=<dir> quorshmview
#include "ldebug.h"
#include "quorsem.h"
#include "quorshm.h"
#include "quorutil.h"
#include "stdfds.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Takes the size once from fstat and reads up to it, so bytes appended later are left out and a
// file that shrinks meanwhile gives false. An empty file succeeds with an empty vector. pread
// leaves the descriptor's own offset where it was, which matters for the shared ghQuorPid and
// ghQuorShm.
bool readAll(int fd, std::vector<unsigned char> &out)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    out.assign(static_cast<std::size_t>(st.st_size), 0);
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        // errno means something only after a negative return; an interrupted read is repeated from
        // the same offset because done has not moved.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

const char *liveness(int pid)
{
    if (pid == -1)
        return "none";
    // Must come before kill: 0 or a negative number addresses process groups there, so pid 0 would
    // test this program's own group and look alive.
    if (pid <= 0)
        return "invalid";
    // Signal 0 delivers nothing and only checks that the target exists. EPERM also proves
    // existence, since the process merely belongs to another user; a pid the system has reused
    // counts as alive too.
    if (kill(pid, 0) == 0 || errno == EPERM)
        return "alive";
    return "dead";
}

// Leaves fd open: main passes the global ghQuorPid, while printRetired closes the descriptors it
// opens itself.
void printPidFile(const char *label, int fd)
{
    std::vector<unsigned char> data;
    if (!readAll(fd, data)) {
        std::printf("%s: unreadable (%s)\n", label, std::strerror(errno));
        return;
    }
    std::printf("%s: %zu record(s)\n", label, data.size() / QUOR_PIDREC_SIZE);
    // A trailing partial record is never decoded: with two and a half records the heading says 2
    // and the loop ends after the second.
    for (std::size_t i = 0; i + QUOR_PIDREC_SIZE <= data.size(); i += QUOR_PIDREC_SIZE) {
        PidRecord r = quorDecodePidRecord(data.data() + i);
        std::printf("  uid %d pid %d (%s)\n", r.nUid, r.nPid, liveness(r.nPid));
    }
}

// Walks the table of retired segments; a record's position is its slot number, and that number
// names the slot's pid file, so slot 3 goes with .quorPid3. main calls this with the registry lock
// held.
void printRetired()
{
    int fd = fnOpenShmFile(".quorOldShm");
    std::vector<unsigned char> data;
    if (fd < 0 || !readAll(fd, data)) {
        std::printf(".quorOldShm: unreadable\n");
        // Either the open or the read may have failed; only after a failed read is there a
        // descriptor to close.
        if (fd >= 0)
            fnCloseShmFile(&fd);
        return;
    }
    fnCloseShmFile(&fd);
    std::printf(".quorOldShm: %zu slot(s)\n", data.size() / QUOR_SHMREC_SIZE);
    for (std::size_t i = 0; i + QUOR_SHMREC_SIZE <= data.size(); i += QUOR_SHMREC_SIZE) {
        ShmRecord r = quorDecodeShmRecord(data.data() + i);
        const int slot = static_cast<int>(i / QUOR_SHMREC_SIZE);
        // A free slot keeps its place in the table, so it is still counted and the numbers of
        // later slots do not shift.
        if (r.nShmId == -1) {
            std::printf("  slot %d: free\n", slot);
            continue;
        }
        std::printf("  slot %d: segment %d, uid %d, retired %s\n", slot, r.nShmId, r.nUid,
                    r.nValue == QUOR_RETIRED_GROWN ? "(grown)" : "(stale or corrupt)");
        char name[32], label[40];
        // The longest int takes 11 characters, so the name needs at most 20 bytes with its
        // terminator and the label 22.
        std::snprintf(name, sizeof name, ".quorPid%d", slot);
        std::snprintf(label, sizeof label, "  %s", name);
        int pf = fnOpenShmFile(name);
        if (pf >= 0) {
            printPidFile(label, pf);
            fnCloseShmFile(&pf);
        }
    }
}

// Works in stages, each relying on the one before: the system's data give the size, the size
// bounds the guard check, and control block and lists are read only when the guards hold.
void printSegment(int id)
{
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        std::printf("segment %d: not in the system (%s)\n", id, std::strerror(errno));
        return;
    }
    // The mapping is read-only, so a write through p would fault. The attach count printed below
    // was taken before this call and leaves this attachment out.
    void *p = shmat(id, nullptr, SHM_RDONLY);
    // shmat reports failure as -1 cast to a pointer, not as null.
    if (p == reinterpret_cast<void *>(-1)) {
        std::printf("segment %d: cannot attach (%s)\n", id, std::strerror(errno));
        return;
    }
    const bool sound = quorShmGuardsOk(p, ds.shm_segsz) == 1;
    std::printf("segment %d: %zu bytes, owner uid %u, %lu attached, %s\n", id,
                static_cast<std::size_t>(ds.shm_segsz), static_cast<unsigned>(ds.shm_perm.uid),
                static_cast<unsigned long>(ds.shm_nattch), sound ? "guards sound" : "CORRUPT");
    if (const ShmControl *ctl = sound ? quorShmControl(p, ds.shm_segsz) : nullptr; ctl != nullptr) {
        static const char *const states[] = {"current", "grown", "stale"};
        // Copied to a local so that the value checked against 0 to 2 is the one that indexes the
        // table.
        const int state = ctl->nState;
        std::printf("  control: %s", state >= 0 && state <= 2 ? states[state] : "unknown state");
        // Segment ids use -1 for none because 0 can be a real id; the holder and the pending
        // operation use 0 instead.
        if (ctl->nNext != -1)
            std::printf(", successor %d", ctl->nNext);
        if (ctl->nBuilding != -1)
            std::printf(", successor %d being built", ctl->nBuilding);
        if (ctl->nHolder != 0)
            std::printf(", lock held by %d (%s)", ctl->nHolder, liveness(ctl->nHolder));
        if (ctl->nIntentOp != 0)
            std::printf(", removal %d of list %d pending", ctl->nIntentIndex, ctl->nIntentOp);
        std::printf(", %d repair(s)\n", ctl->nRepairs);
    } else if (sound) {
        std::printf("  no control block of this build's layout: a registry of another build\n");
    }
    if (sound) {
        ShmCounts c = quorShmCounts(p);
        std::printf("  pids %d of %d:\n", c.nPidCount, c.nPidCap);
        const int32_t *pids = quorShmPidList(p);
        for (int i = 0; i < c.nPidCount; ++i)
            std::printf("    %d (%s)\n", pids[i], liveness(pids[i]));
        // By stripe: each one's entries from the start of its places.
        const ShmStripe *stripes = quorShmStripes(p, ds.shm_segsz);
        // Each stripe owns an equal run of places: were there 100 places and 4 stripes, cap would
        // be 25 and stripe 2 would start at index 50.
        const int cap = c.nFileCap / QUOR_SHM_STRIPES;
        std::printf("  files %d of %d:\n", stripes != nullptr ? quorShmFilesInUse(p, ds.shm_segsz) : 0, c.nFileCap);
        for (int s = 0; stripes != nullptr && s < QUOR_SHM_STRIPES; ++s) {
            if (stripes[s].nHolder != 0)
                std::printf("    stripe %d: lock held by %d (%s)\n", s, stripes[s].nHolder,
                            liveness(stripes[s].nHolder));
            if (stripes[s].nIntentOp != 0)
                std::printf("    stripe %d: removal %d pending\n", s, stripes[s].nIntentIndex);
            // The last condition keeps a count larger than cap from running into the next stripe:
            // with cap 25, stripe 2 stops before 75 whatever its count says.
            for (int i = s * cap; i < s * cap + stripes[s].nCount && i < (s + 1) * cap; ++i) {
                FileEntry e = quorShmGetFile(p, i);
                std::printf("    pid %d device %#llx inode %llu %s readers %d\n", e.nPid,
                            static_cast<unsigned long long>(e.dwDev), static_cast<unsigned long long>(e.dwIno),
                            e.nMode == QUOR_FAC_MODE_EXCLUSIVE ? "exclusive" : "shared", e.nReaders);
            }
        }
    }
    shmdt(p);
}

}  // namespace

int main(int argc, char **argv)
{
    holdStandardDescriptors();
    if (argc > 1) {
        // Nothing is opened or made for the usage.
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                          std::strcmp(argv[1], "-?") == 0;
        std::fputs("usage: ZYR_TMP_DIR=DIR quorshmview\n"
                   "Prints the shared-memory registry of DIR (default /tmp): processes, held files,\n"
                   "retired segments; then verifies it (a stale segment may be retired) and writes\n"
                   "the list counts to DIR/quorshm.log.\n",
                   help ? stdout : stderr);
        return help ? 0 : 2;
    }
    gpidNo = static_cast<int>(getpid());
    gnUidNo = static_cast<int>(geteuid());
    if (quorGetEnvTmpDir("ZYR_TMP_DIR", gszQuorTmpDir) != 0) {
        std::fprintf(stderr, "quorshmview: ZYR_TMP_DIR does not name an existing directory\n");
        return 2;
    }
    gnQuorDoFileLocks = 1;
    ghQuorShm = fnOpenShmFile("/.quorShm");
    ghQuorPid = fnOpenShmFile("/.quorPid");
    if (ghQuorShm < 0 || ghQuorPid < 0 || initProcCriticalSection(QUOR_SEM_PROJECT_SHM, gpnShmSemID) != 0) {
        std::fprintf(stderr, "quorshmview: cannot open the registry of %s: %s\n", gszQuorTmpDir,
                     std::strerror(errno));
        return 2;
    }
    std::printf("registry of %s\n", gszQuorTmpDir);
    int rc = 0;
    // Held for the whole printout, so processes that take the same lock cannot change the registry
    // between the record files and the segment.
    if (lockProcessResource(&gmtShm, gpnShmSemID) != 0) {
        std::fprintf(stderr, "quorshmview: cannot take the registry lock\n");
        rc = 2;
    } else {
        std::vector<unsigned char> data;
        if (readAll(ghQuorShm, data) && data.size() >= QUOR_SHMREC_SIZE) {
            ShmRecord r = quorDecodeShmRecord(data.data());
            std::printf(".quorShm: in-use %c, owner uid %d, segment %d\n", r.cInUse == 'Y' ? 'Y' : 'N', r.nUid,
                        r.nShmId);
            printPidFile(".quorPid", ghQuorPid);
            printRetired();
            // -1 means the registry names no current segment.
            if (r.nShmId != -1)
                printSegment(r.nShmId);
        } else {
            std::printf(".quorShm: empty\n");
        }
        unlockProcessResource(&gmtShm, gpnShmSemID);
        // Runs after the printout, so the lines above show the registry as found; repairs made
        // here appear only in the next run.
        if (quorViewShmList() != 0) {
            std::printf("verification: FAILED (see the debug trace)\n");
            rc = 1;
        } else {
            std::printf("verification: sound; counts written to quorshm.log\n");
        }
    }
    fnCloseShmFile(&ghQuorShm);
    fnCloseShmFile(&ghQuorPid);
    deleteProcCriticalSection(gpnShmSemID);
    return rc;
}
