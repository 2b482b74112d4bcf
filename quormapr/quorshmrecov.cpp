// quorshmrecov.cpp - verification of the process registry and its
// recovery: a registry left marked in use, records of processes that ended,
// a .quorShm that names a segment that is gone or is no registry of this
// directory, a segment grown, replaced or damaged under an attached process,
// retired segments and their clean-up, and the stand-alone viewer
// quorViewShmList.
//
// Recovery keeps the living.  Nothing is retired while processes that live
// use it: a registry left marked in use is checked and repaired in place
// (the records and grants of live processes kept, a dead process's dropped);
// a .quorShm that names nothing usable is pointed again at the registry the
// running processes share (found by its control block, which names the
// temporary directory); a damaged segment is rebuilt with every plausible
// entry of a live process; and a process whose segment was replaced rejoins
// the current one and registers again what it holds.  Everything here runs
// under the registry lock.
#include "quorshm_int.h"

#include "lnchlog.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

using namespace quorshm;

namespace quorshm {

void logRegistry(long line, int nNumber, const char *fmt, ...)
{
    char text[768];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    trace(line, 0, "Registry: ", text);
    QKLogMsg(nNumber, text, -1, kSource, static_cast<int>(line));
}

int quorCleanupShmSlot(int nId, int nUid, int nReason, int *pnSlot)
{
    *pnSlot = -1;
    if (nId == -1) {
        QTRACE(0, "Error - quorCleanupShm(): Invalid Shm ID -1.");
        return 0;
    }
    int removed = 0;
    if (!quorRemoveShm(-1, nId, nUid, &removed))
        return 0;
    if (removed)
        return 1;
    int slot = quorSaveStaleInfo(ShmRecord{'N', nReason, nUid, nId});
    if (slot < 0)
        return 0;
    if (!quorMovePidInfo(slot)) {
        int fd = openRecordFile(kOldShmFile);
        if (fd >= 0) {
            quorWriteStaleInfo(fd, QUOR_EMPTY_SHMREC, slot);
            closeRecordFile(&fd);
        }
        return 0;
    }
    *pnSlot = slot;
    return 1;
}

}  // namespace quorshm

namespace {

constexpr int kReconcileRounds = 8;

int ownerOf(int id)
{
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0 ? static_cast<int>(ds.shm_perm.uid) : -1;
}

// What .quorShm named, for a message: "segment 12, which does not exist".
std::string named(int id, SegKind kind)
{
    if (id == -1)
        return "no segment";
    return "segment " + std::to_string(id) + ", which " + segKindText(kind);
}

// .quorShm made to name segment id of owner uid (the in-use flag as this
// process holds it).
bool recordSegment(int id, int uid)
{
    ShmRecord rec{'N', 0, uid, id};
    if (!quorIOShm(0, &rec)) {
        QTRACEF(0, "Error - quorshm: Unable To Record Segment %d In %s.", id, kShmFile);
        return false;
    }
    return true;
}

// Segment id is listed in .quorOldShm.
bool isRetired(int id)
{
    int fd = openRecordFile(kOldShmFile);
    if (fd < 0)
        return false;
    std::vector<unsigned char> data;
    const bool ok = readAll(fd, data);
    closeRecordFile(&fd);
    if (!ok)
        return false;
    for (std::size_t off = 0; off + QUOR_SHMREC_SIZE <= data.size(); off += QUOR_SHMREC_SIZE)
        if (quorDecodeShmRecord(data.data() + off).nShmId == id)
            return true;
    return false;
}

// Calls fn(id, ds, info) for every segment of the system that is this
// temporary directory's registry, sound or damaged.
template <typename F>
void forEachRegistryOfDir(F fn)
{
    struct shm_info all;
    const int maxIdx = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds *>(&all));
    for (int idx = 0; idx <= maxIdx; ++idx) {
        struct shmid_ds ds;
        const int id = shmctl(idx, SHM_STAT, &ds);
        // Only a size a registry can have: 48 + 4P + 32F to the next
        // 128 bytes, the stripes and the control block, P a multiple of 256,
        // F of 512.
        if (id < 0 || ds.shm_segsz < quorShmSegmentSize(QUOR_SHM_PID_STEP, QUOR_SHM_FILE_STEP) ||
            (ds.shm_segsz - quorShmSegmentSize(0, 0)) % (4 * QUOR_SHM_PID_STEP) != 0 ||
            (ds.shm_perm.mode & SHM_DEST) != 0)
            continue;
        const SegInfo info = probeSegment(id);
        if (info.kind == SegKind::Sound || info.kind == SegKind::Damaged)
            fn(id, ds, info);
    }
}

// The registry of this temporary directory that live processes share,
// looked for among all segments of the system (used when .quorShm names
// nothing usable): its id, or -1.
int findRegistryOfDir(int *pnUid)
{
    int best = -1;
    int bestLive = 0;
    forEachRegistryOfDir([&](int id, const struct shmid_ds &, const SegInfo &info) {
        if (info.kind == SegKind::Sound && info.nState == QUOR_SHM_STATE_CURRENT && info.nLivePids > bestLive) {
            best = id;
            bestLive = info.nLivePids;
            *pnUid = info.nOwnerUid;
        }
    });
    return best;
}

// Segments of this directory's registry that a process which died while it
// changed the registry made and never recorded: neither the recorded one nor
// retired, nobody alive in them.  Removed.  Who is attached does not count:
// every process that looks for its directory's registry attaches each
// registry of the machine for a moment, and a segment of this directory is
// made, laid out and given its maker's pid under the registry lock, which
// the caller holds, so one that lists nobody alive is used by nobody.
void removeUnrecordedSegments(int recorded)
{
    forEachRegistryOfDir([&](int id, const struct shmid_ds &, const SegInfo &info) {
        if (id == recorded || info.nLivePids > 0 || info.nOwnerUid != gnUidNo || isRetired(id))
            return;
        if (shmctl(id, IPC_RMID, nullptr) == 0)
            QTRACEF(0, "Info - quorshm: Unrecorded Segment %d Of A Process That Ended Removed.", id);
    });
}

// The processes of segment id (sound) that are no longer alive dropped from
// its pid list with their file entries, as their records leave .quorPid;
// the segment is attached for it when it is not the attached one.  The
// number of processes dropped.
int sweepSegment(int id)
{
    const bool attached = gpShm != nullptr && gnShmID == id;
    std::size_t size = 0;
    void *p = attached ? gpShm : attachSegment(id, &size);
    if (attached)
        size = gnShmSize;
    if (p == nullptr)
        return 0;
    int dropped = 0;
    {
        SegmentLock lock;
        if (lock.take(p, size) == 0)
            dropped = sweepDeadPids(p, lock.pCtl, lock.pStripes);
    }
    if (!attached)
        shmdt(p);
    return dropped;
}

// A registry found marked in use (its marker has ended: the registry lock is
// ours): the record files and the recorded segment are checked in place.
void repairMarkedRegistry(const ShmRecord &rec)
{
    quorSweepPidFile(nullptr);
    int dropped = 0;
    const char *what = "no segment recorded";
    if (rec.nShmId != -1) {
        const SegInfo info = probeSegment(rec.nShmId);
        what = segKindText(info.kind);
        if (info.kind == SegKind::Sound)
            dropped = sweepSegment(rec.nShmId);
    }
    removeUnrecordedSegments(rec.nShmId);
    int zero = 0;
    gbShmIsLocked = 0;
    quorIOShmUpdate(0, &zero);
    QLOG(3119, "%s/%s: segment %d %s; processes that ended dropped: %d", gszQuorTmpDir, kShmFile, rec.nShmId, what,
         dropped);
}

// The attached segment made to follow its successor after a growth.
bool followGrowth(int next)
{
    std::size_t size = 0;
    void *p = next >= 0 ? attachSegment(next, &size) : nullptr;
    if (p == nullptr) {
        QTRACEF(errno, "Error - quorshm: Cannot Attach Successor Segment %d.", next);
        return false;
    }
    if (shmdt(gpShm) != 0)
        QTRACE(errno, "Error - quorshm: shmdt Of A Grown Segment Failed.");
    QTRACEF(0, "Info - quorshm: Followed Grown Segment %d To %d.", gnShmID, next);
    adoptSegment(next, p, size);
    return true;
}

// This process moves from the attached segment to the registry target,
// which replaced it: its pid and the files it holds are registered there,
// and the old segment is marked stale so that the others attached to it
// follow.
bool rejoin(int target)
{
    std::size_t size = 0;
    void *p = attachSegment(target, &size);
    if (p == nullptr) {
        QTRACEF(errno, "Error - quorshm: Cannot Attach Registry Segment %d.", target);
        return false;
    }
    const int oldId = gnShmID;
    void *const oldP = gpShm;
    const std::size_t oldSize = gnShmSize;
    adoptSegment(target, p, size);
    if (quorUpdateShmList(1) != 0) {
        QTRACE(0, "Error - quorshm: Unable To Register In The Replacing Segment.");
        return false;
    }
    int conflicts = 0;
    {
        SegmentLock lock;
        if (lock.take(gpShm, gnShmSize) == 0) {
            sweepDeadPids(gpShm, lock.pCtl, lock.pStripes);
            conflicts = registerHeldFiles(gpShm, lock.pStripes);
        }
    }
    if (oldP != nullptr) {
        // Marked under every lock of it, so that no request decides in it
        // meanwhile; one whose lists are damaged under its control lock.
        SegmentLock lock;
        if (lock.takeForState(oldP, oldSize) == 0 && lock.pCtl->nState == QUOR_SHM_STATE_CURRENT) {
            __atomic_store_n(&lock.pCtl->nNext, gnShmID, __ATOMIC_RELEASE);
            __atomic_store_n(&lock.pCtl->nState, QUOR_SHM_STATE_STALE, __ATOMIC_RELEASE);
        }
        lock.release();
        shmdt(oldP);
    }
    QLOG(3121, "%s: segment %d replaced by segment %d; %zu held files registered again, %d in conflict",
         gszQuorTmpDir, oldId, gnShmID, gHeldFiles.size(), conflicts);
    return true;
}

// Plausible entries of a damaged segment: of a live process, with a known
// mode.
bool plausible(const FileEntry &e)
{
    return e.nPid > 0 && e.nPid != gpidNo && quorPidIsAliveOther(e.nPid) &&
           (e.nMode == QUOR_FAC_MODE_SHARED || e.nMode == QUOR_FAC_MODE_EXCLUSIVE) && e.nReaders >= 0;
}

// The damaged segment at p (id, size bytes) replaced by a new registry with
// this process, every live process and every plausible entry that can
// still be read from it, and the files this process holds: recorded in
// .quorShm, the old one marked stale and retired.  The new one becomes the
// attached one, and p is detached.  false on failure (nothing changed then).
bool rebuildFrom(int id, void *p, std::size_t size)
{
    // Its locks held from the first look to the mark, so that no request
    // grants in it meanwhile (a request looks at the mark under its lock).
    SegmentLock hold;
    if (p != nullptr && controlOf(p, size) != nullptr)
        hold.takeForRebuild(p, size);
    // This process is in it when it was attached to the damaged one (a
    // member); a process that only verifies is not.
    std::vector<int32_t> pids;
    if (gpShm == p)
        pids.push_back(gpidNo);
    std::vector<FileEntry> files;
    ShmCounts c{};
    if (p != nullptr && boundedCounts(p, size, &c) && c.nPidCap > 0) {
        for (int i = 0; i < c.nPidCount && i < c.nPidCap && quorShmPidListOff() + 4u * (i + 1u) <= size; ++i) {
            const int32_t pid = quorShmPidList(p)[i];
            bool seen = false;
            for (int32_t q : pids)
                seen = seen || q == pid;
            if (!seen && quorPidIsAliveOther(pid))
                pids.push_back(pid);
        }
        // Every place of the list is looked at: the stripes' counts are
        // not trusted, and a free place (pid 0) is not plausible.
        const std::size_t list = quorShmFileListOff(c.nPidCap);
        for (int i = 0; i < c.nFileCap && list + static_cast<std::size_t>(i + 1) * QUOR_FILEENTRY_SIZE <= size;
             ++i) {
            const FileEntry e = quorShmGetFile(p, i);
            if (plausible(e))
                files.push_back(e);
        }
    }
    auto steps = [](std::size_t n, int step) {
        return static_cast<int>((n / static_cast<std::size_t>(step) + 1) * static_cast<std::size_t>(step));
    };
    // Room in every stripe for what lands in it, and one place more.
    std::size_t perStripe[QUOR_SHM_STRIPES] = {};
    for (const FileEntry &e : files)
        ++perStripe[stripeOfEntry(e)];
    for (const HeldFile &h : gHeldFiles)
        ++perStripe[quorShmStripeOf(h.dwDev, h.dwIno)];
    std::size_t most = 0;
    for (std::size_t n : perStripe)
        most = n > most ? n : most;
    const int newP = steps(pids.size(), QUOR_SHM_PID_STEP);
    const int newF = steps(most * QUOR_SHM_STRIPES, QUOR_SHM_FILE_STEP);
    void *np = nullptr;
    std::size_t nsize = 0;
    const int newId = makeRegistrySegment(newP, newF, &np, &nsize);
    if (newId < 0)
        return false;
    for (int32_t pid : pids)
        appendPid(np, pid);
    ShmStripe *stripes = stripesOf(np, nsize);
    for (const FileEntry &e : files)
        appendFile(np, stripes, e);
    registerHeldFiles(np, stripes);
    if (!recordSegment(newId, gnUidNo)) {
        shmdt(np);
        shmctl(newId, IPC_RMID, nullptr);
        return false;
    }
    if (ShmControl *ctl = p != nullptr ? controlOf(p, size) : nullptr; ctl != nullptr) {
        __atomic_store_n(&ctl->nNext, newId, __ATOMIC_RELEASE);
        __atomic_store_n(&ctl->nState, QUOR_SHM_STATE_STALE, __ATOMIC_RELEASE);
    }
    hold.release();
    int slot = -1;
    const int owner = ownerOf(id);
    if (owner != -1 && !quorCleanupShmSlot(id, owner, QUOR_RETIRED_STALE, &slot))
        QTRACEF(0, "Error - quorshm: Damaged Segment %d Not Retired.", id);
    if (p != nullptr)
        shmdt(p);
    adoptSegment(newId, np, nsize);
    QLOG(4145, "%s: segment %d rebuilt as segment %d with %zu processes and %zu entries of living processes",
         gszQuorTmpDir, id, newId, pids.size(), files.size() + gHeldFiles.size());
    return true;
}

// The registry id (owner uid) of .quorShm as a process that is not attached
// finds it: kept, replaced by the registry the live processes share,
// rebuilt, or given up (id -1) when nobody uses it.  1, or 0 when the
// registry cannot be joined.
int verifyNotAttached(const ShmRecord &rec, int *pnId, int *pnUid)
{
    *pnId = -1;
    *pnUid = -1;
    // The live processes .quorPid lists (an empty file lists none).
    int listed = 0;
    if (fileSize(ghQuorPid) != 0 && !quorPidsAreAlive(ghQuorPid, -1, &listed))
        return 0;
    // No registry yet, unless running processes share one that the record
    // files no longer name (they go by their segment, not by the files).
    int liveUid = -1;
    if (rec.nShmId == -1 && rec.nUid == -1 && !listed && findRegistryOfDir(&liveUid) < 0)
        return 1;
    const SegInfo info = probeSegment(rec.nShmId);
    const bool used = info.nLivePids > 0 || listed;
    switch (info.kind) {
    case SegKind::Sound:
        if (info.nState != QUOR_SHM_STATE_CURRENT)
            break;  // .quorShm names a replaced segment: looked for below
        if (info.nOwnerUid != rec.nUid) {
            QTRACEF(0, "Info - quorVerifyShm(): Owner Uid Recorded Again: %d", info.nOwnerUid);
            if (!quorUpdUidInShmFile(info.nOwnerUid))
                return 0;
        }
        if (used) {
            sweepSegment(rec.nShmId);
            *pnId = rec.nShmId;
            *pnUid = info.nOwnerUid;
            return 1;
        }
        // Stale: nobody uses it.
        if (!quorCleanupShm(rec.nShmId, info.nOwnerUid, QUOR_RETIRED_STALE) || !quorResetCurrShmFiles())
            return 0;
        return 1;
    case SegKind::OldBuild:
        if (used) {
            QLOG(5123, "%s: segment %d (%s) is used by running processes of another build (registry layout %d, "
                       "this build's %d)",
                 gszQuorTmpDir, rec.nShmId, kShmFile, info.nLayout, QUOR_SHM_CONTROL_VERSION);
            std::fprintf(stderr,
                         "%s: the registry of %s (segment %d) is in use by running processes of another build "
                         "(registry layout %d, this build's %d); stop them, or give this process another "
                         "ZYR_TMP_DIR\n",
                         program_invocation_short_name, gszQuorTmpDir, rec.nShmId, info.nLayout,
                         QUOR_SHM_CONTROL_VERSION);
            return 0;
        }
        if (!quorCleanupShm(rec.nShmId, info.nOwnerUid, QUOR_RETIRED_STALE) || !quorResetCurrShmFiles())
            return 0;
        return 1;
    case SegKind::Damaged:
        if (info.nLivePids > 0) {
            std::size_t size = 0;
            void *p = attachSegment(rec.nShmId, &size);
            const bool ok = rebuildFrom(rec.nShmId, p, size);
            if (!ok && p != nullptr)
                shmdt(p);
            if (!ok)
                return 0;
            *pnId = gnShmID;
            *pnUid = gnUidNo;
            return 1;
        }
        if (!quorCleanupShm(rec.nShmId, info.nOwnerUid, QUOR_RETIRED_STALE) || !quorResetCurrShmFiles())
            return 0;
        return 1;
    case SegKind::Vanished:
    case SegKind::Foreign:
    case SegKind::OtherDir:
        break;
    }
    if (rec.nShmId == -1 && rec.nUid != -1)
        QTRACEF(0, "Error - quorVerifyShm(): Uid Without Shm ID In File: %s", kShmFile);
    // .quorShm names nothing this directory's processes can use.
    int uid = -1;
    const int found = findRegistryOfDir(&uid);
    if (found >= 0) {
        if (!recordSegment(found, uid))
            return 0;
        QLOG(3120, "%s/%s named %s; segment %d of the running processes recorded again", gszQuorTmpDir, kShmFile,
             named(rec.nShmId, info.kind).c_str(), found);
        *pnId = found;
        *pnUid = uid;
        return 1;
    }
    if (info.kind == SegKind::Vanished && !listed)
        QTRACEF(0, "Info - doOpenShm(); Reboot?; Invalid Shm ID In File: %s.", kShmFile);
    else
        QLOG(3120, "%s/%s named %s; no registry of running processes found: a new one is made", gszQuorTmpDir,
             kShmFile, named(rec.nShmId, info.kind).c_str());
    return quorResetCurrShmFiles();
}

}  // namespace

namespace quorshm {

int finishInterruptedGrowth()
{
    if (gpShm == nullptr || controlOf(gpShm, gnShmSize) == nullptr)
        return 1;
    SegmentLock lock;
    if (lock.takeForState(gpShm, gnShmSize) != 0)
        return 0;
    ShmControl *ctl = lock.pCtl;
    const int building = __atomic_load_n(&ctl->nBuilding, __ATOMIC_ACQUIRE);
    if (building == -1)
        return 1;
    // Whoever set the mark held this lock throughout: it has ended.
    if (ctl->nState == QUOR_SHM_STATE_CURRENT) {
        ShmRecord rec;
        if (!quorIOShm(1, &rec))
            return 0;
        if (rec.nShmId == building) {
            int slot = -1;
            if (!isRetired(gnShmID) && !quorCleanupShmSlot(gnShmID, ownerOf(gnShmID), QUOR_RETIRED_GROWN, &slot))
                return 0;
            __atomic_store_n(&ctl->nNext, building, __ATOMIC_RELEASE);
            __atomic_store_n(&ctl->nState, QUOR_SHM_STATE_GROWN, __ATOMIC_RELEASE);
            QTRACEF(0, "Info - quorshm: Growth Of Segment %d Into %d Finished For A Process That Ended.", gnShmID,
                    building);
        } else {
            if (ownerOf(building) == gnUidNo)
                shmctl(building, IPC_RMID, nullptr);
            QTRACEF(0, "Info - quorshm: Growth Of Segment %d Undone For A Process That Ended; %d Removed.", gnShmID,
                    building);
        }
    }
    __atomic_store_n(&ctl->nBuilding, -1, __ATOMIC_RELEASE);
    return 1;
}

int reconcileAttached()
{
    for (int round = 0; round < kReconcileRounds; ++round) {
        ShmRecord rec;
        if (!quorIOShm(1, &rec))
            return 0;
        if (gpShm == nullptr) {
            // Not joined: the recorded segment is attached for the request.
            if (rec.nShmId == -1) {
                QTRACE(0, "Error - quorFAC(); .quorShm Found To Be Empty.");
                return 0;
            }
            const SegInfo seg = probeSegment(rec.nShmId);
            if (seg.kind != SegKind::Sound) {
                QTRACEF(0, "Error - quorshm: Recorded Segment %d %s.", rec.nShmId, segKindText(seg.kind));
                return 0;
            }
            std::size_t size = 0;
            void *p = attachSegment(rec.nShmId, &size);
            if (p == nullptr) {
                QTRACE(errno, "Error - quorFAC() - Cannot Attach To New Shared Memory.");
                gnShmID = -1;
                return 0;
            }
            adoptSegment(rec.nShmId, p, size);
            continue;
        }
        ShmControl *ctl = controlOf(gpShm, gnShmSize);
        if (ctl == nullptr || !segmentSound(gpShm, gnShmSize)) {
            if (rec.nShmId != gnShmID && probeSegment(rec.nShmId).kind == SegKind::Sound) {
                if (!rejoin(rec.nShmId))
                    return 0;
                continue;
            }
            if (!rebuildFrom(gnShmID, gpShm, gnShmSize))
                return 0;
            continue;
        }
        if (!finishInterruptedGrowth())
            return 0;
        const int state = __atomic_load_n(&ctl->nState, __ATOMIC_ACQUIRE);
        const int next = __atomic_load_n(&ctl->nNext, __ATOMIC_ACQUIRE);
        if (state == QUOR_SHM_STATE_GROWN) {
            if (followGrowth(next))
                continue;
            // The successor is gone already: the recorded registry is joined.
            if (rec.nShmId == gnShmID || probeSegment(rec.nShmId).kind != SegKind::Sound || !rejoin(rec.nShmId))
                return 0;
            continue;
        }
        if (state == QUOR_SHM_STATE_STALE) {
            const int target = probeSegment(next).kind == SegKind::Sound ? next : rec.nShmId;
            if (target != gnShmID && probeSegment(target).kind == SegKind::Sound) {
                if (!rejoin(target))
                    return 0;
                continue;
            }
            // Its replacement is gone: it is the registry again.
            __atomic_store_n(&ctl->nState, QUOR_SHM_STATE_CURRENT, __ATOMIC_RELEASE);
            __atomic_store_n(&ctl->nNext, -1, __ATOMIC_RELEASE);
        }
        if (rec.nShmId == gnShmID) {
            const int owner = ownerOf(gnShmID);
            if (owner != -1 && owner != rec.nUid && !quorUpdUidInShmFile(owner))
                return 0;
            sweepSegment(gnShmID);
            return 1;
        }
        const SegInfo seg = probeSegment(rec.nShmId);
        if (seg.kind == SegKind::Sound && seg.nState == QUOR_SHM_STATE_CURRENT) {
            if (!rejoin(rec.nShmId))
                return 0;
            continue;
        }
        // .quorShm names nothing usable: the attached registry is recorded again.
        const int owner = ownerOf(gnShmID);
        if (!recordSegment(gnShmID, owner != -1 ? owner : gnUidNo))
            return 0;
        QLOG(3120, "%s/%s named %s; segment %d of the running processes recorded again", gszQuorTmpDir, kShmFile,
             named(rec.nShmId, seg.kind).c_str(), gnShmID);
        if (seg.kind == SegKind::Damaged && seg.nLivePids == 0)
            quorCleanupShm(rec.nShmId, seg.nOwnerUid, QUOR_RETIRED_STALE);
        return 1;
    }
    QTRACE(0, "Error - quorshm: The Registry Kept Changing During Verification.");
    return 0;
}

}  // namespace quorshm

int quorVerifyShm(int *pnId, int *pnUid)
{
    if (pnId == nullptr || pnUid == nullptr)
        return 0;
    ShmRecord rec;
    if (!quorIOShm(1, &rec))
        return 0;
    if (gbShmIsLocked == 1) {
        repairMarkedRegistry(rec);
        if (!quorIOShm(1, &rec))
            return 0;
    }
    int removed = 0;
    if (!quorSweepPidFile(&removed))
        return 0;
    if (removed > 0)
        QLOG(2164, "%s/%s: %d", gszQuorTmpDir, kPidFile, removed);
    if (gpShm == nullptr)
        return verifyNotAttached(rec, pnId, pnUid);
    if (!reconcileAttached() || !quorIOShm(1, &rec))
        return 0;
    *pnId = rec.nShmId;
    *pnUid = rec.nUid;
    return 1;
}

// The runtime check of an attached process: the attached segment brought in
// line with the registry (grown, replaced, damaged or no longer recorded).
int quorVerifyShmRuntime(int bCorrupt, int nId, int nUid)
{
    (void)bCorrupt;
    (void)nId;
    (void)nUid;
    return reconcileAttached();
}

int quorCleanupCorruptedShm(int nId, int nUid)
{
    if (nId == -1) {
        int zero = 0;
        gbShmIsLocked = 0;
        return quorIOShmUpdate(0, &zero);
    }
    if (!quorCleanupShm(nId, nUid, QUOR_RETIRED_STALE))
        return 0;
    return quorResetCurrShmFiles();
}

int quorCleanupShm(int nId, int nUid, int nReason)
{
    int slot = -1;
    return quorCleanupShmSlot(nId, nUid, nReason, &slot);
}

int quorRemoveShm(int nSlot, int nId, int nUid, int *pbRemoved)
{
    if (pbRemoved == nullptr)
        return 0;
    *pbRemoved = 0;
    int fd = -1;
    auto fail = [&]() {
        closeRecordFile(&fd);
        return 0;
    };
    auto done = [&](int rc) {
        closeRecordFile(&fd);
        return rc;
    };
    int alive = 0;
    if (nSlot == -1) {
        if (nUid != gnUidNo)
            return 1;
        // An empty .quorPid lists nobody.
        if (fileSize(ghQuorPid) != 0 && !quorPidsAreAlive(ghQuorPid, -1, &alive))
            return 0;
        if (alive)
            return 1;
    } else {
        if (!quorOpenPidRecno(nSlot, &fd))
            return 0;
        long size = fileSize(fd);
        if (size <= 0) {
            QTRACEF(errno, "Error - quorRemoveShm(): Empty Or Unreadable %s%d", kPidFile, nSlot);
            return fail();
        }
        if (nUid != gnUidNo)
            return done(1);
        if (!quorPidsAreAlive(fd, nSlot, &alive))
            return fail();
        if (alive)
            return done(1);
    }
    struct shmid_ds ds;
    if (shmctl(nId, IPC_STAT, &ds) != 0) {
        if (!isVanished(errno)) {
            QTRACE(errno, "Error - quorRemoveShm(): IPC_STAT Failed.");
            return fail();
        }
        QTRACE(0, "Info - quorRemoveShm(); System Reboot?; Found Invalid Old ShmId With No Live Pids.");
    } else {
        if (static_cast<int>(ds.shm_perm.uid) != gnUidNo) {
            QTRACE(0, "Error - quorRemoveShm(): Segment Owned By Another User.");
            return fail();
        }
        if (shmctl(nId, IPC_RMID, nullptr) != 0) {
            QTRACE(errno, "Error - quorRemoveShm(): IPC_RMID Failed.");
            return fail();
        }
    }
    *pbRemoved = 1;
    if (nSlot != -1) {
        unsigned char empty[QUOR_PIDREC_SIZE];
        quorEncodePidRecord(QUOR_EMPTY_PIDREC, empty);
        if (ftruncate(fd, 0) != 0 || !writeFull(fd, empty, sizeof empty, 0)) {
            QTRACEF(errno, "Error - quorRemoveShm(): Unable To Reset %s%d", kPidFile, nSlot);
            return fail();
        }
    }
    return done(1);
}

int quorCheckOldShm(int nMode, int *pnReason)
{
    if (pnReason == nullptr)
        return 0;
    *pnReason = -1;
    if ((nMode != 1 && nMode != 2) || (nMode == 2 && gpShm == nullptr)) {
        QTRACEF(0, "Error - quorCheckOldShm(): Invalid Mode: %d", nMode);
        return 0;
    }
    int fd = openRecordFile(kOldShmFile);
    if (fd < 0)
        return 0;
    std::vector<unsigned char> data;
    if (!readAll(fd, data)) {
        QTRACEF(errno, "Error - quorCheckOldShm(): Unable To Read %s", kOldShmFile);
        closeRecordFile(&fd);
        return 0;
    }
    if (data.empty()) {
        closeRecordFile(&fd);
        return nMode == 1 ? 1 : 0;
    }
    const int attachedId = gpShm != nullptr ? gnShmID : -1;
    bool seen = false;
    const int nSlots = static_cast<int>(data.size() / QUOR_SHMREC_SIZE);
    for (int slot = 0; slot < nSlots; ++slot) {
        ShmRecord r = quorDecodeShmRecord(data.data() + static_cast<std::size_t>(slot) * QUOR_SHMREC_SIZE);
        if (r.nShmId == -1)
            continue;
        if (attachedId != -1 && r.nShmId == attachedId) {
            if (seen) {
                QTRACEF(0, "Error - quorCheckOldShm(): Duplicate Old Shmid Values: %d.", r.nShmId);
                closeRecordFile(&fd);
                return 0;
            }
            seen = true;
            *pnReason = r.nValue;
            if (r.nValue == QUOR_RETIRED_GROWN && gpShm != nullptr) {
                if (shmdt(gpShm) != 0) {
                    QTRACE(errno, "Error - quorCheckOldShm(): shmdt Failed.");
                    closeRecordFile(&fd);
                    return 0;
                }
                gpShm = nullptr;
                gnShmSize = 0;
            }
            if (r.nUid != gnUidNo)
                continue;
        } else {
            if (r.nUid != gnUidNo)
                continue;
            if (nMode == 2 && !seen)
                continue;
        }
        int removed = 0;
        if (!quorRemoveShm(slot, r.nShmId, r.nUid, &removed)) {
            closeRecordFile(&fd);
            return 0;
        }
        if (removed && !quorWriteStaleInfo(fd, QUOR_EMPTY_SHMREC, slot)) {
            closeRecordFile(&fd);
            return 0;
        }
        if (nMode == 2 && seen)
            break;
    }
    closeRecordFile(&fd);
    if (nMode == 1 || !seen)
        return 1;
    if (*pnReason == QUOR_RETIRED_GROWN) {
        ShmRecord cur;
        if (!quorIOShm(1, &cur) || cur.nShmId == -1)
            return 0;
        std::size_t size = 0;
        void *p = attachSegment(cur.nShmId, &size);
        if (p == nullptr) {
            QTRACE(errno, "Error - quorCheckOldShm(): Unable To Attach Recorded Segment.");
            return 0;
        }
        gnShmID = cur.nShmId;
        gpShm = p;
        gnShmSize = size;
        return 1;
    }
    if (*pnReason == QUOR_RETIRED_STALE)
        gnShmID = -1;
    return 1;
}

int quorCheckForInvalidShm(int *pbCorrupt, int *pnId, int *pnUid)
{
    if (pbCorrupt == nullptr || pnId == nullptr || pnUid == nullptr)
        return 0;
    ShmRecord rec;
    if (!quorIOShm(1, &rec))
        return 0;
    *pnId = rec.nShmId;
    *pnUid = rec.nUid;
    *pbCorrupt = gbShmIsLocked == 1 ? 1 : 0;
    if (!*pbCorrupt && *pnId != -1) {
        int id = *pnId, uid = *pnUid;
        if (!quorCheckForShmCorruption(&id, &uid, pbCorrupt))
            return 0;
        *pnId = id;
        *pnUid = uid;
    }
    return 1;
}

int quorViewShmList()
{
    char dir[260];
    if (quorGetEnvTmpDir("ZYR_TMP_DIR", dir) != 0)
        return -1;
    std::snprintf(gszQuorTmpDir, sizeof gszQuorTmpDir, "%s", dir);
    gnQuorDoFileLocks = 1;

    int ownDebug = 0;
    if (gnQuorDoDebug && ghQuorDebugInfo == -1) {
        ghQuorDebugInfo = fnOpenDebug("/ioDebug.log");
        ownDebug = 1;
    }
    int log = openRecordFile("quorshm.log");
    int ownShm = 0, ownPid = 0, ownSem = 0;
    if (ghQuorShm == -1) {
        ghQuorShm = openRecordFile(kShmFile);
        ownShm = 1;
    }
    if (ghQuorPid == -1) {
        ghQuorPid = openRecordFile(kPidFile);
        ownPid = 1;
    }
    if (*gpnShmSemID == -1) {
        initProcCriticalSection(711, gpnShmSemID);
        ownSem = 1;
    }
    int rc = -1;
    if (log >= 0 && ghQuorShm >= 0 && ghQuorPid >= 0 && *gpnShmSemID != -1 &&
        lockProcessResource(&gmtShm, gpnShmSemID) == 0) {
        ShmRecord rec;
        ShmCounts c{0, 0, 0, 0};
        if (quorIOShm(1, &rec)) {
            rc = 0;
            if (rec.nShmId != -1) {
                struct shmid_ds ds;
                void *p = shmctl(rec.nShmId, IPC_STAT, &ds) == 0 ? shmat(rec.nShmId, nullptr, SHM_RDONLY)
                                                                  : reinterpret_cast<void *>(-1);
                if (p != reinterpret_cast<void *>(-1)) {
                    if (!quorShmGuardsOk(p, ds.shm_segsz) || !boundedCounts(p, ds.shm_segsz, &c))
                        c = ShmCounts{0, 0, 0, 0};
                    else
                        c.nFileCount = quorShmFilesInUse(p, ds.shm_segsz);
                    shmdt(p);
                }
            }
            char text[256];
            int n = std::snprintf(text, sizeof text,
                                  "Quantity In ID List:   %d\nSize Of ID List:       %d\n"
                                  "Quantity In File List: %d\nSize Of File List:     %d\n",
                                  c.nPidCount, c.nPidCap, c.nFileCount, c.nFileCap);
            lseek(log, 0, SEEK_END);
            if (quorIOWrite(log, text, static_cast<std::size_t>(n)) != n)
                rc = -1;
            int id = -1, uid = -1;
            if (!quorVerifyShm(&id, &uid))
                rc = -1;
        }
        unlockProcessResource(&gmtShm, gpnShmSemID);
    }
    closeRecordFile(&log);
    if (ownShm)
        closeRecordFile(&ghQuorShm);
    if (ownPid)
        closeRecordFile(&ghQuorPid);
    if (ownSem)
        deleteProcCriticalSection(gpnShmSemID);
    if (ownDebug)
        fnCloseDebug(&ghQuorDebugInfo);
    return rc;
}
