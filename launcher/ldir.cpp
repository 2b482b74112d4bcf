// System-file discovery: a small polling directory reader and the walk of
// the systems directory.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldispatch.h"
#include "lnchglob.h"
#include "writeall.h"

extern char** environ;

struct FILEINFO {
  int bOpen;
  int bIsFile;
  int nNameMax;
  int nErrStatus;
  DIR* hDir;
  struct stat statInfo;
  char* pszFileName;
  int bEndOfDir;
  int bFound;
};

namespace {
constexpr const char* kSrc = "ldir";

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
    const long step = left < 50 ? left : 50;
    struct timespec ts {0, step * 1000000L};
    nanosleep(&ts, nullptr);
    left -= step;
  }
}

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

int fileInfo(FILEINFO* fi, const char* dir, int rewind) {
  if (dir == nullptr) {
    closeReader(fi);
    return 0;
  }
  if (!fi->bOpen) {
    long nm = pathconf(dir, _PC_NAME_MAX);
    fi->nNameMax = nm > 0 ? static_cast<int>(nm) : 255;
    if (fi->pszFileName != nullptr) {
      fnDoDebug(kSrc, __LINE__, 0, "Error: createFileName() -  pszFileName: Detected Non-Null File Name Argument.",
                nullptr, 1);
      return -1;
    }
    fi->pszFileName = static_cast<char*>(calloc(static_cast<size_t>(fi->nNameMax) + 1, 1));
    if (fi->pszFileName == nullptr) {
      fnDoDebug(kSrc, __LINE__, errno, "Error: fileInfo() - Unable To Create FileName String.", nullptr, 1);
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
    errno = 0;
    struct dirent* e = readdir(fi->hDir);
    if (e == nullptr) {
      if (errno == EINTR) continue;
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
    std::string full = (dir[0] ? std::string(dir) : std::string(".")) + "/" + e->d_name;
    if (stat(full.c_str(), &fi->statInfo) != 0) continue;
    fi->bIsFile = S_ISREG(fi->statInfo.st_mode);
    fi->nErrStatus = 0;
    return 0;
  }
}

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

namespace {
// One message on the pipes to and from the directory monitor (native byte
// order).
struct DIRMONMSG {
  int32_t nType;
  int32_t nValue;
  char szText[1000];
};
static_assert(sizeof(DIRMONMSG) == 1008);

bool sendMsg(int type, int value, const char* text) {
  DIRMONMSG m{};
  m.nType = type;
  m.nValue = value;
  if (text != nullptr) snprintf(m.szText, sizeof m.szText, "%s", text);
  return writeAll(gfdToMon, &m, sizeof m);
}

void closePipes() {
  if (gfdToMon >= 0) close(gfdToMon);
  if (gfdFromMon >= 0) close(gfdFromMon);
  gfdToMon = gfdFromMon = -1;
}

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
  close(toMon[0]);
  close(fromMon[1]);
  if (rc != 0) {
    fnDoDebug(kSrc, __LINE__, rc, "getChangedDir - Error: exec error.", nullptr, 1);
    close(toMon[1]);
    close(fromMon[0]);
    return -1;
  }
  gpidChildNo = pid;
  gfdToMon = toMon[1];
  gfdFromMon = fromMon[0];
  if (!sendMsg(5, gnDirmonScanDelay, "")) {
    fnDoDebug(kSrc, __LINE__, errno, "getChangedDir - Error: Writing Scan Delay Info To DirMon Pipe.", nullptr, 1);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const char* d = dirs[i] ? dirs[i] : "";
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
