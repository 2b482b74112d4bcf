// q7file_int.h - what the units of the file adapter share: the journal's
// lines (q7jrecord: written and read back), its directory (q7file), and the
// recovery (q7jrecover).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "q7file.h"

namespace q7j {

// The answer of an entry: 0, or a negative code with its reason.
inline void fail(EXIT_CALL_BLOCK* b, int code, const char* what) {
  b->nReturnCode = code;
  // As much of the reason as the message holds, cut at its room.
  const size_t n = strnlen(what, sizeof b->szMessage - 1);
  memcpy(b->szMessage, what, n);
  b->szMessage[n] = '\0';
}

inline void ok(EXIT_CALL_BLOCK* b) {
  b->nReturnCode = 0;
  b->szMessage[0] = '\0';
}

inline bool sane(const EXIT_CALL_BLOCK* b) { return b != nullptr && b->dwSize == EXIT_CALL_BLOCK_SIZE; }

// ---- lines (q7jrecord) ----------------------------------------------------------
// A name as the journal writes it (\xHH for control characters, blanks and
// backslashes; "-" for none), and back.
std::string escaped(const char* s);
std::string unescaped(std::string_view s);
// One line of the journal: the time, the record, its checksum.
std::string line(const std::string& record);
// The records of a run's open request, and of an update of output k.
std::string openRecords(int32_t instance, uint16_t nIn, const JOURNALINPUT* ins, uint16_t nOut,
                        const JOURNALOUTPUT* outs);
// A shadow as it stands when a commit of it is about to begin: its file
// (device, inode) and its size; ino 0 when it cannot be read.
struct ShadowId {
  unsigned long long dev = 0, ino = 0;
  long long size = -1;
};
ShadowId shadowId(const char* path);
// An update that begins a rename or an append carries its shadow's identity
// after the name, so that recovery can tell a rename made from one never
// made once the shadow is gone, and the length of an append it undoes.
std::string updateRecord(int32_t instance, unsigned k, unsigned state, long long size, const char* name,
                         const ShadowId* shadow = nullptr);
// The record of the shadow of output k as it stands: its length and CRC-32.
std::string checkRecord(int32_t instance, unsigned k, long long length, uint32_t sum);
// The length and CRC-32 of a file's bytes; false when it cannot be read.
bool fileSum(const char* path, long long* length, uint32_t* sum);
// The CRC-32 of `length` bytes of fd from `from`; false when they are not all
// there or cannot be read.
bool rangeSum(int fd, long long from, long long length, uint32_t* sum);
// Writes the records whole at the end of the journal fd; with sync they are
// on the disk when it returns.  A write that fails part way is taken back,
// so that the records after it are still read.  end: the file's size when
// the caller knows it (-1: looked at first).  0 or -errno.
int writeRecords(int fd, const std::string& records, bool sync, off_t end = -1);
// The size of a file, -1 when it cannot be read.
long long sizeOf(const char* path);

// A run as its journal tells it.
struct InputEntry {
  std::string name;
  uint32_t size = 0;
  long long mtime = 0;
  unsigned long long dev = 0, ino = 0;  // 0: not recorded
};

struct OutputEntry {
  std::string name, shadow;
  unsigned onSuccess = 0, flags = 0, state = 0;
  long long sizeBefore = -1;  // of an append that has begun
  ShadowId shadowAtCommit;    // the shadow as its rename or append began (ino 0: not recorded)
  // The shadow as the run's commit found it (a check record), when the
  // journal says: its length and CRC-32.
  bool checked = false;
  long long length = -1;
  uint32_t sum = 0;
};

struct JournaledRun {
  int32_t instance = 0;
  std::vector<InputEntry> inputs;
  std::vector<OutputEntry> outputs;
  bool closed = false;
};

// The runs of a journal's text, read up to its last whole record; an open
// request whose entries are not all there is dropped (nothing of that run
// was committed: its updates would come after them).
std::vector<JournaledRun> parseJournal(std::string_view text);

// The stamp of a journal's name, "q7file_<process-and-time>.jnl": its digits
// (process id and start time), or empty for any other name.
std::string journalStamp(std::string_view name);

// ---- the journal directory (q7file) ------------------------------------------------
std::string journalDirectory();
// Why `dir` cannot hold journals that recovery acts on (it cannot be read,
// is no directory, or a user other than this one can write it), or empty.
std::string unsafeJournalDir(const char* dir);

}  // namespace q7j
