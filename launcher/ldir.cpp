// System-file discovery and directory monitoring: a small polling directory
// reader, the walk of the systems directory, the change detection that
// watches a directory by polling it, and the directory-monitor child.
#include "ldir.h"
#include "lthread.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <search.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "writeall.h"

// Reads directories through one FILEINFO, which holds the open stream, the current entry and what
// earlier passes learned. fileInfo delivers one entry per call and wraps round at the end;
// findFile filters its entries by pattern for the start-up walk, while scanDir compares them with
// a tree of known files and reports one change per call. Tree nodes and list entries come in
// pairs, the tree for lookup by name and the list for finding files a pass did not meet.
// Separately, getChangedDir starts a child process, sends it directories over a pipe and reads its
// answers from another, through the global descriptors. It must be started before it is asked.
extern char** environ;

namespace {
constexpr const char* kSrc = "ldir";

void trace(int line, long err, const char* text, const char* data = nullptr) {
  fnDoDebug(kSrc, line, err, text, data, 1);
}

// Names with this ending are skipped by fileInfo, so a file written as a.tmp and renamed to a
// first shows up as a new file. The length test keeps the pointer from starting before a short
// name.
bool endsInTmp(const char* name) {
  size_t n = strlen(name);
  return n >= 4 && strcmp(name + n - 4, ".tmp") == 0;
}

// The scan delay at the end of a directory, cut short by a stop: the start-up
// reads the systems directory with it, and a stop then ends the launcher at
// once.
void scanDelay() {
  long left = gnDirmonScanDelay > 0 ? gnDirmonScanDelay : 0;
  while (left > 0 && lnchGet(gnStopLauncher) == 0) {
    // Sleeps in slices of at most 50 ms so that the stop flag is looked at between them: a delay
    // of 120 runs as 50, 50 and 20.
    const long step = left < 50 ? left : 50;
    struct timespec ts {0, step * 1000000L};
    nanosleep(&ts, nullptr);
    left -= step;
  }
}

// Frees only what opening made; the tree and the list stay until doCleanup. The name must go back
// to null, since createFileName refuses to replace one and the reader could not be opened again.
void closeReader(FILEINFO* fi) {
  if (fi->hDir != nullptr) closedir(fi->hDir);
  free(fi->pszFileName);
  fi->hDir = nullptr;
  fi->pszFileName = nullptr;
  fi->bOpen = 0;
}
}  // namespace

int tCnt;
int gnDirMonShutdown;

// Returns 0 with the next entry in fi, -1 on failure; a null dir closes the reader. The stream is
// opened on the first call only, so the same dir must be passed until it is closed. At the end of
// the directory it waits, rewinds and returns the first entry of the next pass with bEndOfDir set.
// That flag stays set until the caller clears it or asks for a rewind.
int fileInfo(FILEINFO* fi, const char* dir, int rewind) {
  if (dir == nullptr) {
    closeReader(fi);
    return 0;
  }
  if (!fi->bOpen) {
    long nm = pathconf(dir, _PC_NAME_MAX);
    fi->nNameMax = nm > 0 ? static_cast<int>(nm) : 255;
    if (createFileName(fi) != 0) {
      trace(__LINE__, errno, "Error: fileInfo() - Unable To Create FileName String.");
      return -1;
    }
    fi->hDir = opendir(dir);
    if (fi->hDir == nullptr) {
      fnDoDebug(kSrc, __LINE__, errno, "Error: fileInfo() - Unable To Open Dir - %s", dir, 1);
      closeReader(fi);
      return -1;
    }
    fi->bOpen = 1;
    fi->bEndOfDir = 0;
  }
  bool rewound = false;
  if (rewind) {
    scanDelay();
    rewinddir(fi->hDir);
    fi->bEndOfDir = 0;
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each read.
    errno = 0;
    struct dirent* e = readdir(fi->hDir);
    if (e == nullptr) {
      if (errno == EINTR) continue;
      // A second end after the rewind means that no entry was usable in a whole pass; without this
      // test such a directory would loop here for good.
      if (errno != 0 || rewound) {
        fi->nErrStatus = errno;
        if (rewound && errno == 0) {
          // An empty directory: nothing comes after a rewind either.
          fi->bEndOfDir = 1;
          fi->pszFileName[0] = '\0';
          fi->bIsFile = 0;
          return 0;
        }
        fnDoDebug(kSrc, __LINE__, errno, "Error: fileInfo() - Exiting Processing.", nullptr, 1);
        return -1;
      }
      fi->nErrStatus = FOUND_EndOfDir;
      scanDelay();
      rewinddir(fi->hDir);
      fi->bEndOfDir = 1;
      rewound = true;
      continue;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || endsInTmp(e->d_name)) continue;
    snprintf(fi->pszFileName, static_cast<size_t>(fi->nNameMax) + 1, "%s", e->d_name);
    // An entry that can't be examined, such as a file removed since readdir named it, is passed
    // over and does not fail the read.
    if (getFileStat(fi, dir) != 0) continue;
    fi->bIsFile = S_ISREG(fi->statInfo.st_mode);
    fi->nErrStatus = 0;
    return 0;
  }
}

// Returns 0 both for a match and at the end of the directory, so callers must test bEndOfDir
// before using the name. Matching uses no fnmatch flags, so a leading '*' also takes names that
// begin with a dot.
int findFile(FILEINFO* fi, const char* dir, const char* pattern) {
  if (dir == nullptr) return fileInfo(fi, nullptr, 0);
  for (;;) {
    if (fileInfo(fi, dir, 0) != 0) return -1;
    if (fi->bEndOfDir) return 0;
    if (!fi->bIsFile) continue;
    int m = fnmatch(pattern, fi->pszFileName, 0);
    if (m == 0) return 0;
    if (m != FNM_NOMATCH) {
      fnDoDebug(kSrc, __LINE__, 0, "Error: fileFile() - File Matching On File: %s", fi->pszFileName, 1);
      return -1;
    }
  }
}

// Stops at the first file that processZpfFile does not answer with 1. The reader is local, so each
// way out closes it through findFile with a null directory. Having processed no file at all counts
// as a failure and is noted in the start-up log.
int quorFindZpfFiles(const char* dir, const char* pattern, SYSTEM_EVENTS* se) {
  FILEINFO fi{};
  int processed = 0;
  for (;;) {
    int r = findFile(&fi, dir, pattern);
    if (r != 0) {
      if (!fi.bOpen) break;  // the directory could not be opened
      break;
    }
    if (fi.bEndOfDir) break;
    if (processZpfFile(dir, fi.pszFileName, se) != 1) {
      fnDoDebug(kSrc, __LINE__, 0, "quorFindZpfFiles() - Error Detected In Processing '.zpf' File: ",
                fi.pszFileName, 1);
      findFile(&fi, nullptr, nullptr);
      return -1;
    }
    ++processed;
  }
  findFile(&fi, nullptr, nullptr);
  if (processed == 0) {
    fnDoDebug(kSrc, __LINE__, 0, "Warning- quorFindZpfFiles(): No Zpf Files Found.", nullptr, 1);
    LLogAddNoSystemsErrorToStartup();
    LLogConfigEnd();
    return -1;
  }
  return 0;
}

// ---- the reader's steps ------------------------------------------------------------

int createFileName(FILEINFO* fi) {
  if (fi->pszFileName != nullptr) {
    trace(__LINE__, 0, "Error: createFileName() -  pszFileName: Detected Non-Null File Name Argument.");
    return -1;
  }
  if (fi->nNameMax <= 0) fi->nNameMax = 255;
  // One buffer, sized for the longest name plus its zero, serves all entries: each read overwrites
  // the name before it.
  fi->pszFileName = static_cast<char*>(calloc(static_cast<size_t>(fi->nNameMax) + 1, 1));
  return fi->pszFileName != nullptr ? 0 : -1;
}

int getFileStat(FILEINFO* fi, const char* dir) {
  if (fi->pszFileName == nullptr) return -1;
  std::string full;
  try {
    // A null or empty directory means the current one. stat follows symbolic links, so a link to a
    // regular file counts as a file.
    full = (dir != nullptr && dir[0] ? std::string(dir) : std::string(".")) + "/" + fi->pszFileName;
  } catch (const std::bad_alloc&) {
    trace(__LINE__, ENOMEM, "Error: getFileStat() -  pszFullPathName: Memory Allocation Error.");
    return -1;
  }
  return stat(full.c_str(), &fi->statInfo) == 0 ? 0 : -1;
}

int quorFindFiles(FILEINFO* fi, const char* dir, const char* pattern, int cut) {
  fi->bFound = 0;
  if (dir == nullptr) return fileInfo(fi, nullptr, 0);
  std::string directory = dir, mask = pattern != nullptr ? pattern : "";
  if (mask.empty()) {
    // The pattern is the last component of the directory's name.
    const size_t slash = directory.rfind('/');
    if (slash == std::string::npos) {
      trace(__LINE__, 0, "quorFileFiles - Error; Unable To Find End Dir Delimiter.", dir);
      return -1;
    }
    if (slash + 1 == directory.size()) {
      trace(__LINE__, 0, "quorFileFiles - Error; Template Not Found In pszDirName.", dir);
      return -1;
    }
    mask = directory.substr(slash + 1);
    if (cut) directory = slash == 0 ? "/" : directory.substr(0, slash);
  }
  const int rc = findFile(fi, directory.c_str(), mask.c_str());
  // findFile also returns 0 at the end of the directory, so bFound is what tells a match from no
  // match.
  fi->bFound = rc == 0 && !fi->bEndOfDir && fi->bIsFile ? 1 : 0;
  return rc;
}

// Returns a copy of the name that the caller must free, or null when the directory is missing,
// unreadable or can't be searched.
char* dirMonitorCheck(const char* dir) {
  if (dir == nullptr || dir[0] == '\0') {
    trace(__LINE__, 0, "dirMonitorCheck - Error, Dir For Monitoring Is NULL.");
    return nullptr;
  }
  struct stat st {};
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || access(dir, R_OK | X_OK) != 0) {
    trace(__LINE__, errno, "dirMonitorCheck - Error, Unable To Access Dir For Monitoring.", dir);
    return nullptr;
  }
  char* copy = strdup(dir);
  if (copy == nullptr) trace(__LINE__, errno, "dirMonitorCheck - Error, Unable To Malloc Memory For: ", dir);
  return copy;
}

// ---- change detection --------------------------------------------------------------

int quorCompareFileTime(const struct timespec* a, const struct timespec* b) {
  if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec ? -1 : 1;
  if (a->tv_nsec != b->tv_nsec) return a->tv_nsec < b->tv_nsec ? -1 : 1;
  return 0;
}

// Reads nothing but pszName, so a lookup key needs no other field. A node's name must not change
// while it is in the tree.
int fileNodeCompare(const void* a, const void* b) {
  return strcmp(static_cast<const FILENODE*>(a)->pszName, static_cast<const FILENODE*>(b)->pszName);
}

void updateFileData(FILENODE* node, const struct stat* st) {
  node->size = st->st_size;
  node->tModified = st->st_mtim;
}

int checkFileChange(const FILENODE* node, const struct stat* st) {
  // Only a later modification time counts: 100 s stored and 100 s plus 1 ns found gives 1, an
  // equal or earlier time gives 0. The stored size is not compared.
  return quorCompareFileTime(&node->tModified, &st->st_mtim) < 0 ? 1 : 0;
}

FILENODE* addNode(FILEINFO* fi, const char* name, const struct stat* st) {
  auto* node = static_cast<FILENODE*>(calloc(1, sizeof(FILENODE)));
  if (node == nullptr || (node->pszName = strdup(name)) == nullptr) {
    free(node);
    trace(__LINE__, ENOMEM, "Error: addNode() - Memory Allocation Error: ", name);
    return nullptr;
  }
  updateFileData(node, st);
  void* placed = tsearch(node, &fi->pNodeRoot, fileNodeCompare);
  // tsearch returns the place of the node already there when the name is known. The new one is
  // then dropped and the existing node returned, so a name never has two nodes.
  if (placed == nullptr || *static_cast<FILENODE**>(placed) != node) {
    // No room in the tree, or the name is there already.
    free(node->pszName);
    free(node);
    return placed != nullptr ? *static_cast<FILENODE**>(placed) : nullptr;
  }
  fi->pFoundNode = node;
  return node;
}

int addToFileList(FILEINFO* fi, FILENODE* node) {
  auto* e = static_cast<FILEENTRY*>(calloc(1, sizeof(FILEENTRY)));
  if (e == nullptr) return -1;
  // The entry borrows the node's name and does not own it, so the entry has to be deleted before
  // its node.
  e->pszName = node->pszName;
  e->pNode = node;
  e->pPrev = fi->pFileTail;
  if (fi->pFileTail != nullptr) fi->pFileTail->pNext = e;
  else fi->pFileHead = e;
  fi->pFileTail = e;
  node->pEntry = e;
  return 0;
}

int deleteFileData(FILEINFO* fi, FILEENTRY* e) {
  if (e == nullptr) return -1;
  if (e->pPrev != nullptr) e->pPrev->pNext = e->pNext;
  else fi->pFileHead = e->pNext;
  if (e->pNext != nullptr) e->pNext->pPrev = e->pPrev;
  else fi->pFileTail = e->pPrev;
  // A cursor on the removed entry moves on to the next one, so that it never points to freed
  // memory.
  if (fi->pFileCursor == e) fi->pFileCursor = e->pNext;
  if (e->pNode != nullptr) e->pNode->pEntry = nullptr;
  free(e);
  return 0;
}

int deleteNode(FILEINFO* fi, FILENODE* node) {
  if (node == nullptr) return -1;
  // Must come before the name is freed, because the comparison reads the names of the nodes it
  // passes.
  tdelete(node, &fi->pNodeRoot, fileNodeCompare);
  if (fi->pFoundNode == node) fi->pFoundNode = nullptr;
  free(node->pszName);
  free(node);
  return 0;
}

namespace {
// The change just found: its kind, its file and its directory.
void recordChange(FILEINFO* fi, int kind, const char* name, const char* dir) {
  // Kind 1 is a new file, 2 a changed one; doDeleteCheck sets 3 for a file that is gone.
  fi->nChangeKind = kind;
  free(fi->pszChangedFile);
  fi->pszChangedFile = strdup(name);
  if (fi->pChangedDir == nullptr || strcmp(fi->pChangedDir, dir) != 0) {
    free(fi->pChangedDir);
    fi->pChangedDir = strdup(dir);
  }
}

// A look at the reader's current entry: 1 when it is new or changed.
int lookAtEntry(FILEINFO* fi, const char* dir) {
  if (!fi->bIsFile) return 0;
  FILENODE key{};
  key.pszName = fi->pszFileName;
  void* found = tfind(&key, &fi->pNodeRoot, fileNodeCompare);
  if (found == nullptr) {
    FILENODE* node = addNode(fi, fi->pszFileName, &fi->statInfo);
    if (node == nullptr || addToFileList(fi, node) != 0) {
      // Takes the node out again when it got no list entry: doDeleteCheck walks the list only and
      // would never notice that file going.
      if (node != nullptr) deleteNode(fi, node);
      return -1;
    }
    node->pEntry->bSeen = 1;
    recordChange(fi, 1, node->pszName, dir);
    return 1;
  }
  FILENODE* node = *static_cast<FILENODE**>(found);
  // Marked before the time is compared, since an unchanged file must also count as seen or the end
  // of the pass would report it as deleted.
  if (node->pEntry != nullptr) node->pEntry->bSeen = 1;
  if (!checkFileChange(node, &fi->statInfo)) return 0;
  updateFileData(node, &fi->statInfo);
  recordChange(fi, 2, node->pszName, dir);
  return 1;
}
}  // namespace

// Removes at most one file per call and returns 1; the marks are cleared only when none is
// missing. With A, B and C known and B and C gone, the end of one pass reports B, the end of the
// next reports C, and the one after that clears the marks and returns 0.
int doDeleteCheck(FILEINFO* fi) {
  fi->bDeleteWalk = 1;
  for (FILEENTRY* e = fi->pFileHead; e != nullptr; e = e->pNext) {
    if (e->bSeen) continue;
    e->bDeleted = 1;
    fi->nChangeKind = 3;
    free(fi->pszChangedFile);
    fi->pszChangedFile = strdup(e->pszName);
    // Kept aside because deleteFileData frees the entry that holds it.
    FILENODE* node = e->pNode;
    deleteFileData(fi, e);
    deleteNode(fi, node);
    fi->bDeleteWalk = 0;
    return 1;
  }
  for (FILEENTRY* e = fi->pFileHead; e != nullptr; e = e->pNext) e->bSeen = 0;
  fi->bDeleteWalk = 0;
  return 0;
}

// Returns 1 for a change described in fi, 0 when a pass ends with no file missing, -1 on failure.
// Call it again with the same fi to go on from there. On the first pass each regular file is
// reported as new, one per call.
int scanDir(FILEINFO* fi, const char* dir) {
  if (dir == nullptr) return -1;
  for (;;) {
    if (fi->bSecondPass) {
      // The entry that opened this pass, left when the last one ended in a
      // deletion.
      fi->bSecondPass = 0;
      // The name is empty when the directory had no usable entry, and null when the reader has
      // been closed since.
      if (fi->pszFileName != nullptr && fi->pszFileName[0] != '\0') {
        const int r = lookAtEntry(fi, dir);
        if (r != 0) return r;
      }
    }
    if (fileInfo(fi, dir, 0) != 0) return -1;
    if (fi->bEndOfDir) {
      // A pass is complete: files not seen in it are gone.  The entry read
      // now is the first of the next pass.
      fi->bEndOfDir = 0;
      // Runs before the new pass's first entry is looked at. Marked earlier, that entry would lose
      // its mark when the walk clears them, and the next pass would report it as deleted.
      if (doDeleteCheck(fi)) {
        if (fi->pChangedDir == nullptr || strcmp(fi->pChangedDir, dir) != 0) {
          free(fi->pChangedDir);
          fi->pChangedDir = strdup(dir);
        }
        fi->bSecondPass = 1;
        return 1;
      }
      // The entry that opens the next pass is looked at at the next step.
      fi->bSecondPass = 1;
      return 0;
    }
    const int r = lookAtEntry(fi, dir);
    if (r != 0) return r;
  }
}

// Forgets the known files and the last change but leaves the directory open; fileInfo with a null
// directory closes that.
void doCleanup(FILEINFO* fi) {
  while (fi->pFileHead != nullptr) {
    FILEENTRY* e = fi->pFileHead;
    FILENODE* node = e->pNode;
    deleteFileData(fi, e);
    deleteNode(fi, node);
  }
  // Nodes without an entry (an entry that could not be made).
  while (fi->pNodeRoot != nullptr) deleteNode(fi, *static_cast<FILENODE**>(fi->pNodeRoot));
  free(fi->pszChangedFile);
  free(fi->pChangedDir);
  fi->pszChangedFile = fi->pChangedDir = nullptr;
  fi->pFileCursor = nullptr;
  fi->pFoundNode = nullptr;
  fi->nChangeKind = 0;
}

void printFileList(const FILEINFO* fi) {
  for (const FILEENTRY* e = fi->pFileHead; e != nullptr; e = e->pNext) {
    char text[600];
    snprintf(text, sizeof text, "Info: printFileList() - File: [%s]", e->pszName);
    trace(__LINE__, 0, text);
  }
}

void setMFD(MODFILEDATA* out, const FILEINFO* fi) {
  // Borrowed from the reader: the next read overwrites this name and closing the reader frees it.
  out->pszName = fi->pszFileName;
  out->size = fi->statInfo.st_size;
  out->tModified = fi->statInfo.st_mtim;
}

namespace {
// One message on the pipes to and from the directory monitor (native byte
// order).
struct DIRMONMSG {
  int32_t nType;
  int32_t nValue;
  char szText[1000];
};
// Messages have no length prefix, so both ends must agree on this fixed size to find where the
// next one starts.
static_assert(sizeof(DIRMONMSG) == 1008);

bool sendMsg(int type, int value, const char* text) {
  // Zeroed first, so the unused rest of the text goes out as zeros. Text beyond 999 bytes is cut.
  DIRMONMSG m{};
  m.nType = type;
  m.nValue = value;
  if (text != nullptr) snprintf(m.szText, sizeof m.szText, "%s", text);
  return writeAll(gfdToMon, &m, sizeof m);
}

void closePipes() {
  if (gfdToMon >= 0) close(gfdToMon);
  if (gfdFromMon >= 0) close(gfdFromMon);
  // Marks both as closed, so a second call does not close descriptors that may since belong to
  // something else.
  gfdToMon = gfdFromMon = -1;
}

// Sends a request of type 4 and waits for one whole message. The result is the number written in
// its text, so "3" gives 3, or -1 on failure, stop or pause.
int askChangedDir() {
  if (!sendMsg(4, 0, "")) {
    fnDoDebug(kSrc, __LINE__, errno, "getChangedDir - Error: Writing Request For Dir Change Info To DirMon Pipe.",
              nullptr, 1);
    return -1;
  }
  if (quorReadyToRead(&gfdFromMon, 1) != 0) {
    if (gnStopLauncher || gnPauseLauncher) return -1;
    fnDoDebug(kSrc, __LINE__, errno, "Error: getChangedDir() - select Failed For Input.", nullptr, 1);
  }
  DIRMONMSG m{};
  char* p = reinterpret_cast<char*>(&m);
  size_t got = 0;
  // A pipe may deliver a message in pieces, so reading goes on until all 1008 bytes are in. A read
  // of 0 means that the monitor's end is closed.
  while (got < sizeof m) {
    ssize_t n = read(gfdFromMon, p + got, sizeof m - got);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || gnStopLauncher || gnPauseLauncher) return -1;
    if (n < 0) {
      fnDoDebug(kSrc, __LINE__, errno, "getChangedDir - Error, Reading Pipe.", nullptr, 1);
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  if (m.nType == 2) {
    fnDoDebug(kSrc, __LINE__, 0, "getChangedDir - Directory Monitor Is Shutting Down.", nullptr, 1);
    gnStopLauncher = 1;
    return -1;
  }
  m.szText[sizeof m.szText - 1] = '\0';
  return atoi(m.szText);
}

int startMonitor(int count, char** dirs) {
  std::string prog = std::string(gszQuorHomeDir) + "/bin/pathwatch";
  if (access(prog.c_str(), X_OK) != 0) {
    fnDoDebug(kSrc, __LINE__, errno, "getChangedDir - Error: Unable To Locate 'dirmon': ", prog.c_str(), 1);
    return -1;
  }
  int toMon[2], fromMon[2];
  // Close-on-exec keeps the pipe ends made here out of the child; the copies that dup2 places on 0
  // and 1 do not carry the flag.
  if (pipe2(toMon, O_CLOEXEC) != 0) {
    fnDoDebug(kSrc, __LINE__, errno, "getChangedDir - Error: creating pipe.", nullptr, 1);
    return -1;
  }
  if (pipe2(fromMon, O_CLOEXEC) != 0) {
    fnDoDebug(kSrc, __LINE__, errno, "getChangedDir - Error: creating pipe.", nullptr, 1);
    close(toMon[0]);
    close(toMon[1]);
    return -1;
  }
  // The child's standard input is the pipe to the monitor, its standard
  // output the pipe back.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toMon[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromMon[1], 1);
  char arg0[] = "pathwatch";
  char* argv[] = {arg0, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up the child's ends: while it held the write end of the return pipe, it
  // would never read an end of file after the child exits.
  close(toMon[0]);
  close(fromMon[1]);
  // posix_spawn returns its error code, so rc is logged and not errno.
  if (rc != 0) {
    fnDoDebug(kSrc, __LINE__, rc, "getChangedDir - Error: exec error.", nullptr, 1);
    close(toMon[1]);
    close(fromMon[0]);
    return -1;
  }
  gpidChildNo = pid;
  // Set before the first message, because sendMsg writes to this global.
  gfdToMon = toMon[1];
  gfdFromMon = fromMon[0];
  if (!sendMsg(5, gnDirmonScanDelay, "")) {
    fnDoDebug(kSrc, __LINE__, errno, "getChangedDir - Error: Writing Scan Delay Info To DirMon Pipe.", nullptr, 1);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const char* d = dirs[i] ? dirs[i] : "";
    // Type 1 marks the last directory, type 5 those before it. Three directories go out as 5, 5,
    // 1, after the message with the scan delay.
    if (!sendMsg(i == count - 1 ? 1 : 5, static_cast<int>(strlen(d)), d)) {
      fnDoDebug(kSrc, __LINE__, errno, "getChangedDir - Error: Writing Dir Info To DirMon Pipe.", nullptr, 1);
      return -1;
    }
  }
  return askChangedDir();
}
}  // namespace

int gfdToMon = -1;
int gfdFromMon = -1;

// Command 0 starts the monitor and waits for its first answer, 1 asks again, 2 tells it to end and
// closes the pipes. count and dirs matter only to command 0.
int getChangedDir(int command, int count, char** dirs) {
  switch (command) {
    case 0:
      return startMonitor(count, dirs);
    case 1:
      return askChangedDir();
    case 2:
      sendMsg(2, 0, "");
      closePipes();
      return 0;
    default: {
      char text[64];
      snprintf(text, sizeof text, "getChangedDir - Error, Invalid Command: %d", command);
      fnDoDebug(kSrc, __LINE__, 0, text, nullptr, 1);
      return -1;
    }
  }
}
