// The file adapter's entries: journal of the trigger files and outputs of
// each run, and deleting files.
//
// The journal is one text file per launcher process in the journal
// directory, "q7file_<process-and-time>.jnl" (the process id alone until the
// settings bring that text), appended one whole record per write:
//   <time> OPEN instance=<n> inputs=<i> outputs=<o>
//   <time>   IN <k> size=<bytes> mtime=<seconds> name=<file>
//   <time>   OUT <k> state=<v> onsuccess=<v> name=<file> shadow=<file>
//   <time> UPDATE instance=<n> output=<k> state=<v> name=<file>
//   <time> CLOSE instance=<n>
// Control characters and backslashes in names are written as \xHH, so every
// record stays on its own line.
#include "q7file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
std::string gJournalDir;
std::string gPidAndTime;
std::string gLogFile;
Q7FILEEXTRAS gExtras{};

struct Locked {
  Locked() { pthread_mutex_lock(&gLock); }
  ~Locked() { pthread_mutex_unlock(&gLock); }
};

void fail(EXIT_CALL_BLOCK* b, int code, const char* what) {
  b->nReturnCode = code;
  snprintf(b->szMessage, sizeof b->szMessage, "%s", what);
}

void ok(EXIT_CALL_BLOCK* b) {
  b->nReturnCode = 0;
  b->szMessage[0] = '\0';
}

bool sane(const EXIT_CALL_BLOCK* b) { return b != nullptr && b->dwSize == EXIT_CALL_BLOCK_SIZE; }

std::string escaped(const char* s) {
  if (s == nullptr) return "-";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p < 0x20 || *p == 0x7f || *p == '\\' || *p == ' ') {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02X", *p);
      out += hex;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out.empty() ? "-" : out;
}

std::string stamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

// Appends the records in one write; 0 or -errno.
int append(const std::string& records) {
  std::string dir, tag;
  {
    Locked g;
    dir = gJournalDir;
    tag = gPidAndTime.empty() ? std::to_string(getpid()) : gPidAndTime;
  }
  if (dir.empty()) return -ENOENT;
  std::string path = dir + "/q7file_" + tag + ".jnl";
  // Owner and group, less what the umask takes away.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return -errno;
  const char* p = records.data();
  size_t left = records.size();
  int rc = 0;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = -errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (close(fd) != 0 && rc == 0) rc = -errno;
  return rc;
}

template <typename T>
T field(const void* base, size_t offset) {
  T v;
  memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
  return v;
}

}  // namespace

extern "C" {

void SetJournalDir(EXIT_CALL_BLOCK* b) {
  if (!sane(b)) return;
  const char* dir = b->pszMapName;
  if (dir == nullptr || *dir == '\0') return fail(b, -1, "no journal directory");
  struct stat st {};
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return fail(b, -2, "journal directory does not exist");
  Locked g;
  gJournalDir = dir;
  while (gJournalDir.size() > 1 && gJournalDir.back() == '/') gJournalDir.pop_back();
  ok(b);
}

void SetQ7FileExtras(EXIT_CALL_BLOCK* b) {
  if (!sane(b)) return;
  const auto* x = static_cast<const Q7FILEEXTRAS*>(b->pContext);
  if (x == nullptr) return fail(b, -1, "no file-watch settings");
  Locked g;
  gExtras = *x;
  gLogFile = x->pszLog ? x->pszLog : "";
  gPidAndTime.clear();
  // The tag becomes part of a file name: only name-safe characters.
  for (const char* p = x->pszPIDandTIME; p && *p && gPidAndTime.size() < 64; ++p)
    if ((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || *p == '_' || *p == '-')
      gPidAndTime += *p;
  gExtras.pszLog = nullptr;
  gExtras.pszPIDandTIME = nullptr;
  ok(b);
}

void JournalFileTrigger(EXIT_CALL_BLOCK* b) {
  if (!sane(b)) return;
  const void* jb = b->pInput;
  if (jb == nullptr) return fail(b, -1, "no journal block");
  const uint16_t nIn = field<uint16_t>(jb, Q7JB_INPUTS);
  const uint16_t nOut = field<uint16_t>(jb, Q7JB_OUTPUTS);
  const auto* ins = field<const Q7JOURNALINPUT*>(jb, Q7JB_PINPUTS);
  auto* outs = field<const Q7JOURNALOUTPUT*>(jb, Q7JB_POUTPUTS);
  const std::string t = stamp();
  const std::string inst = std::to_string(b->nInstance);
  std::string rec;
  switch (b->nScope) {
    case 1:
      rec = t + " OPEN instance=" + inst + " inputs=" + std::to_string(nIn) + " outputs=" + std::to_string(nOut) + "\n";
      for (unsigned i = 0; ins && i < nIn; ++i)
        rec += t + "   IN " + std::to_string(i) + " size=" + std::to_string(ins[i].dwSize) + " mtime=" +
               std::to_string(ins[i].tModified) + " name=" + escaped(ins[i].pszName) + "\n";
      for (unsigned i = 0; outs && i < nOut; ++i)
        rec += t + "   OUT " + std::to_string(i) + " state=" + std::to_string(outs[i].wState) + " onsuccess=" +
               std::to_string(outs[i].wOnSuccess) + " name=" + escaped(outs[i].pszName) +
               " shadow=" + escaped(outs[i].pszShadow) + "\n";
      break;
    case 2: {
      const auto k = static_cast<uint16_t>(b->nCard);
      if (outs == nullptr || k >= nOut) return fail(b, -3, "output index outside the journal");
      rec = t + " UPDATE instance=" + inst + " output=" + std::to_string(k) + " state=" +
            std::to_string(outs[k].wState) + " name=" + escaped(outs[k].pszName) + "\n";
      break;
    }
    case 3:
      rec = t + " CLOSE instance=" + inst + "\n";
      break;
    default:
      return fail(b, -2, "unknown journal operation");
  }
  int rc = append(rec);
  if (rc != 0) {
    char why[99];
    snprintf(why, sizeof why, "journal not written: %s", strerror(-rc));
    return fail(b, -4, why);
  }
  ok(b);
}

void FileDelete(EXIT_CALL_BLOCK* b) {
  if (!sane(b)) return;
  const char* name = b->pszCommand;
  if (name == nullptr || *name == '\0') return fail(b, -1, "no file name");
  if (unlink(name) != 0 && errno != ENOENT) {
    char why[99];
    snprintf(why, sizeof why, "cannot delete: %s", strerror(errno));
    return fail(b, -2, why);
  }
  ok(b);
}

}  // extern "C"
