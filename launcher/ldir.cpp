// System-file discovery: a small polling directory reader and the walk of
// the systems directory.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lnchglob.h"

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
    usleep(static_cast<useconds_t>(gnDirmonScanDelay) * 1000);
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
      usleep(static_cast<useconds_t>(gnDirmonScanDelay) * 1000);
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

int getChangedDir(int command, int, char**) {
  // The directory-monitor child is never started in this system (no
  // watched directories); every command reports that nothing changed.
  if (command < 0 || command > 2) {
    char text[64];
    snprintf(text, sizeof text, "getChangedDir - Error, Invalid Command: %d", command);
    fnDoDebug(kSrc, __LINE__, 0, text, nullptr, 1);
    return -1;
  }
  return command == 2 ? 0 : -1;
}
