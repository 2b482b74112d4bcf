// quorshm_int.h - helpers shared by the units of the shared-memory registry
// (quorshm, quorshmio, quorshmjoin, quorshmrecov, quorfac).  Not part of any
// interface.
//
// Every function of those units runs under the registry lock (gmtShm, then
// the process semaphore of project 711); openShm, closeShm and quorFAC take it.
#ifndef QUORSHM_INT_H
#define QUORSHM_INT_H

#include "quorshm.h"

#include "ldebug.h"
#include "quorsem.h"
#include "quorutil.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <vector>

namespace quorshm {

inline constexpr char kSource[] = "quorshm";
inline constexpr char kShmFile[] = ".quorShm";
inline constexpr char kPidFile[] = ".quorPid";
inline constexpr char kOldShmFile[] = ".quorOldShm";

// Size of the attached segment (from IPC_STAT at attach time); every access
// to the segment is bounded by it.
extern std::size_t gnShmSize;
// The own PidRecord is in .quorPid (added at the first join, removed at leave).
extern int gbShmPidRecorded;

inline void trace(long line, long error, const char *message, const char *data = nullptr)
{
    fnDoDebug(kSource, line, error, message, data, 1);
}
#define QTRACE(err, msg) quorshm::trace(__LINE__, (err), (msg))
#define QTRACED(err, msg, data) quorshm::trace(__LINE__, (err), (msg), (data))

template <typename... A>
void tracef(long line, long error, const char *fmt, A... args)
{
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    trace(line, error, text);
}
#define QTRACEF(err, ...) quorshm::tracef(__LINE__, (err), __VA_ARGS__)

// ---- raw file I/O (quorshmio) ----------------------------------------------
long fileSize(int fd);
// Reads exactly len bytes at off; interrupted reads are retried.
bool readFull(int fd, void *buf, std::size_t len, off_t off);
bool writeFull(int fd, const void *buf, std::size_t len, off_t off);
// The whole file; false when it cannot be stat'ed or read.
bool readAll(int fd, std::vector<unsigned char> &out);
int openRecordFile(const char *name);
void closeRecordFile(int *fd);

// ---- segment access (quorshm) ----------------------------------------------
int32_t getI32(const void *base, std::size_t off);
void putI32(void *base, std::size_t off, int32_t v);
// The header values of a segment of size bytes, read only where they lie
// inside it; false when the pid capacity puts them outside.
bool boundedCounts(const void *pShm, std::size_t size, ShmCounts *pc);
// Capacities and counts that fit a segment of size bytes.
bool countsFit(const ShmCounts &c, std::size_t size);
std::size_t segmentSize(int id);
// Attaches segment id; the size comes from the system.  nullptr on failure.
void *attachSegment(int id, std::size_t *pnSize);
void detachCurrent();
bool isVanished(int err);
// The attached segment passes the guard test and its counts fit; traces otherwise.
bool attachedSound(const char *who);
// Removes pid from the pid list at index i: the last pid moves into its place.
void removePidAt(void *pShm, int i);
// Drops every listed process that is not alive, with its file entries.
// Returns the number of processes dropped.
int sweepDeadPids(void *pShm);

// ---- recovery (quorshmrecov) -----------------------------------------------
// quorCleanupShm, also reporting the slot it used (-1 when removed at once).
// A slot written for a retirement that could not be completed is freed again.
int quorCleanupShmSlot(int nId, int nUid, int nReason, int *pnSlot);

}  // namespace quorshm

#endif  // QUORSHM_INT_H
