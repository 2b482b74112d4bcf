// The file adapter's entries: the journal of the trigger files and outputs
// of each run, the recovery that completes or undoes the runs a killed
// launcher left open in its journal, and deleting files.
//
// The journal is one text file per launcher process in the journal
// directory, "q7file_<process-and-time>.jnl" (the process id alone until the
// settings bring that text), appended one whole record per write; every line
// ends with the CRC-32 of what stands before it, so that a journal cut or
// damaged by a crash is read up to its last whole record:
//   <time> OPEN instance=<n> inputs=<i> outputs=<o> crc=<x>
//   <time>   IN <k> size=<bytes> mtime=<seconds> dev=<d> ino=<i> name=<file> crc=<x>
//   <time>   OUT <k> state=<v> onsuccess=<v> flags=<f> name=<file> shadow=<file> crc=<x>
//   <time> UPDATE instance=<n> output=<k> state=<v> size=<bytes> name=<file> crc=<x>
//   <time> CLOSE instance=<n> crc=<x>
// Control characters, blanks and backslashes in names are written as \xHH,
// so every record stays on its own line.  An update that begins an append
// reaches the disk before the append does; its size is the target's size
// before it.  A journal grown past
// 1 MiB is written anew, when a run closes, with the records of the runs
// still open.
#include "q7file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fileappend.h"
#include "writeall.h"

namespace {

// A journal grown past this is written anew with the open runs' records only.
constexpr off_t kCompactAt = 1 << 20;

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
std::string gJournalDir;
std::string gPidAndTime;
std::string gLogFile;
Q7FILEEXTRAS gExtras{};
// The journal of this process and the records of its runs still open (all
// that recovery could need of it), under gLock.
int gJournalFd = -1;
std::string gJournalPath;
std::map<int32_t, std::string> gOpenRuns;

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

// ---- records ------------------------------------------------------------------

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

std::string unescaped(std::string_view s) {
  if (s == "-") return {};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::strtoul(std::string(s.substr(i + 2, 2)).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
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

uint32_t checksum(std::string_view text) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// One line of the journal: the time, the record, its checksum.
std::string line(const std::string& record) {
  std::string text = stamp() + " " + record;
  char crc[24];
  snprintf(crc, sizeof crc, " crc=%08x\n", checksum(text));
  return text + crc;
}

// Writes the records whole at the end of the journal fd; with sync they are
// on the disk when it returns.  A write that fails part way is taken back,
// so that the records after it are still read.  0 or -errno.
int writeRecords(int fd, const std::string& records, bool sync) {
  struct stat st {};
  const bool sized = fstat(fd, &st) == 0;
  errno = 0;
  if (!writeAll(fd, records.data(), records.size())) {
    const int err = errno ? errno : EIO;
    if (sized && ftruncate(fd, st.st_size) != 0) {
      // The cut line stays; the reader stops there.
    }
    return -err;
  }
  if (sync && fdatasync(fd) != 0) return -errno;
  return 0;
}

// This process's journal, opened on first use; -errno when it cannot be.
int journalFd() {
  if (gJournalFd >= 0) return gJournalFd;
  if (gJournalDir.empty()) return -ENOENT;
  const std::string tag = gPidAndTime.empty() ? std::to_string(getpid()) : gPidAndTime;
  gJournalPath = gJournalDir + "/q7file_" + tag + ".jnl";
  // Owner and group, less what the umask takes away.
  gJournalFd = open(gJournalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  return gJournalFd >= 0 ? gJournalFd : -errno;
}

// A journal past kCompactAt is replaced, in one rename, by one that holds the
// records of the runs still open: whatever moment a crash picks, the journal
// is the old one or the new one, whole.  A journal that cannot be replaced
// goes on growing.
void compactJournal() {
  struct stat st {};
  if (gJournalFd < 0 || fstat(gJournalFd, &st) != 0 || st.st_size <= kCompactAt) return;
  std::string records;
  for (const auto& [instance, text] : gOpenRuns) records += text;
  const std::string fresh = gJournalPath + ".new";
  const int fd = open(fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return;
  if (writeRecords(fd, records, true) != 0 || rename(fresh.c_str(), gJournalPath.c_str()) != 0) {
    close(fd);
    unlink(fresh.c_str());
    return;
  }
  close(gJournalFd);
  gJournalFd = fd;
}

template <typename T>
T field(const void* base, size_t offset) {
  T v;
  memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
  return v;
}

std::string openRecords(const EXIT_CALL_BLOCK* b, uint16_t nIn, const JOURNALINPUT* ins, uint16_t nOut,
                        const JOURNALOUTPUT* outs) {
  std::string rec = line("OPEN instance=" + std::to_string(b->nInstance) + " inputs=" + std::to_string(nIn) +
                         " outputs=" + std::to_string(nOut));
  for (unsigned i = 0; i < nIn; ++i) {
    // The identity of the file as it is now, when it is the one the launcher
    // saw (its size and time): recovery deletes that very file only.
    struct stat st {};
    const bool same = ins[i].pszName && stat(ins[i].pszName, &st) == 0 &&
                      static_cast<uint32_t>(st.st_size) == ins[i].dwSize &&
                      (st.st_mtime == ins[i].tModified || st.st_ctime == ins[i].tModified);
    rec += line("  IN " + std::to_string(i) + " size=" + std::to_string(ins[i].dwSize) +
                " mtime=" + std::to_string(ins[i].tModified) + " dev=" + std::to_string(same ? st.st_dev : 0) +
                " ino=" + std::to_string(same ? st.st_ino : 0) + " name=" + escaped(ins[i].pszName));
  }
  for (unsigned i = 0; i < nOut; ++i)
    rec += line("  OUT " + std::to_string(i) + " state=" + std::to_string(outs[i].usState) +
                " onsuccess=" + std::to_string(outs[i].usOnSuccess) + " flags=" + std::to_string(outs[i].dwFlags) +
                " name=" + escaped(outs[i].pszName) + " shadow=" + escaped(outs[i].pszShadow));
  return rec;
}

std::string updateRecord(int32_t instance, unsigned k, unsigned state, long long size, const char* name) {
  return line("UPDATE instance=" + std::to_string(instance) + " output=" + std::to_string(k) +
              " state=" + std::to_string(state) + " size=" + std::to_string(size) + " name=" + escaped(name));
}

long long sizeOf(const char* path) {
  struct stat st {};
  return path && stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// ---- reading a journal -----------------------------------------------------------

struct InputEntry {
  std::string name;
  uint32_t size = 0;
  long long mtime = 0;
  unsigned long long dev = 0, ino = 0;
};

struct OutputEntry {
  std::string name, shadow;
  unsigned onSuccess = 0, flags = 0, state = 0;
  long long sizeBefore = -1;
};

struct JournaledRun {
  int32_t instance = 0;
  std::vector<InputEntry> inputs;
  std::vector<OutputEntry> outputs;
  bool closed = false;
};

// key=value fields of a record, after its time.
struct Fields {
  std::string kind;
  std::vector<std::string> words;
  std::map<std::string, std::string> values;

  long long number(const char* key) const {
    auto it = values.find(key);
    return it == values.end() ? -1 : std::atoll(it->second.c_str());
  }
  std::string text(const char* key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : unescaped(it->second);
  }
};

// A whole line: its checksum holds.  false for a cut or damaged one.
bool parseLine(std::string_view text, Fields* out) {
  const size_t at = text.rfind(" crc=");
  if (at == std::string_view::npos || text.size() - at != 13) return false;
  if (std::strtoul(std::string(text.substr(at + 5)).c_str(), nullptr, 16) != checksum(text.substr(0, at)))
    return false;
  std::vector<std::string> words;
  for (size_t i = 0; i < at;) {
    while (i < at && text[i] == ' ') ++i;
    size_t j = i;
    while (j < at && text[j] != ' ') ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  if (words.size() < 3) return false;
  out->kind = words[2];
  for (size_t w = 3; w < words.size(); ++w) {
    const size_t eq = words[w].find('=');
    if (eq == std::string::npos)
      out->words.push_back(words[w]);
    else
      out->values[words[w].substr(0, eq)] = words[w].substr(eq + 1);
  }
  return true;
}

// The runs of a journal, read up to its last whole record; an OPEN whose
// entries are not all there is dropped (nothing of that run was committed:
// its updates would come after them).
std::vector<JournaledRun> readJournal(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  std::vector<JournaledRun> runs;
  std::map<int32_t, size_t> live;  // instance -> open run
  size_t pendingIn = 0, pendingOut = 0;
  for (size_t pos = 0; pos < all.size();) {
    const size_t end = all.find('\n', pos);
    if (end == std::string::npos) break;  // cut
    Fields f;
    if (!parseLine(std::string_view(all).substr(pos, end - pos), &f)) break;
    pos = end + 1;
    if (pendingIn + pendingOut > 0) {
      JournaledRun& r = runs.back();
      if (f.kind == "IN" && pendingIn > 0) {
        InputEntry e;
        e.name = f.text("name");
        e.size = static_cast<uint32_t>(f.number("size"));
        e.mtime = f.number("mtime");
        e.dev = static_cast<unsigned long long>(std::max(0LL, f.number("dev")));
        e.ino = static_cast<unsigned long long>(std::max(0LL, f.number("ino")));
        r.inputs.push_back(e);
        --pendingIn;
        continue;
      }
      if (f.kind == "OUT" && pendingIn == 0 && pendingOut > 0) {
        OutputEntry e;
        e.name = f.text("name");
        e.shadow = f.text("shadow");
        e.onSuccess = static_cast<unsigned>(f.number("onsuccess"));
        e.flags = static_cast<unsigned>(f.number("flags"));
        r.outputs.push_back(e);
        if (--pendingOut == 0) live[r.instance] = runs.size() - 1;
        continue;
      }
      break;  // not what the OPEN announced: damaged
    }
    const int32_t instance = static_cast<int32_t>(f.number("instance"));
    if (f.kind == "OPEN") {
      JournaledRun r;
      r.instance = instance;
      pendingIn = static_cast<size_t>(std::max(0LL, f.number("inputs")));
      pendingOut = static_cast<size_t>(std::max(0LL, f.number("outputs")));
      runs.push_back(r);
      if (pendingIn + pendingOut == 0) live[instance] = runs.size() - 1;
    } else if (f.kind == "UPDATE" || f.kind == "CLOSE") {
      auto it = live.find(instance);
      if (it == live.end()) continue;
      JournaledRun& r = runs[it->second];
      if (f.kind == "CLOSE") {
        r.closed = true;
        live.erase(it);
        continue;
      }
      const long long k = f.number("output");
      if (k < 0 || static_cast<size_t>(k) >= r.outputs.size()) continue;
      r.outputs[k].state = static_cast<unsigned>(f.number("state"));
      if (r.outputs[k].state == JOURNAL_STATE_APPEND) r.outputs[k].sizeBefore = f.number("size");
    }
  }
  if (pendingIn + pendingOut > 0) runs.pop_back();
  return runs;
}

// ---- recovery --------------------------------------------------------------------------

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string errorText(int err) { return strerror(err); }

class Recovery {
public:
  Recovery(const Q7RECOVERY* r, int journal, std::string path) : r_(r), journal_(journal), path_(std::move(path)) {}

  void run(JournaledRun& run);
  unsigned completed = 0, again = 0;

private:
  // The target locked against other committers (flock) and granted
  // exclusively in the registry, for one commit.
  class TargetHold {
  public:
    TargetHold(const Recovery& rec, const std::string& target, int flags) : access_(rec.r_->lpfnAccess) {
      fd_ = open(target.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
      if (fd_ < 0) {
        err_ = errno;
        return;
      }
      int rc;
      while ((rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (!access_) return;
      for (unsigned waited = 0;; ++waited) {
        int result = 0;
        if (access_(fd_, 2, &result, target.c_str()) != 0) break;
        if (result == 4) {
          granted_ = true;
          return;
        }
        if (waited >= rec.r_->dwWaitSeconds) break;
        sleep(1);
      }
      err_ = EBUSY;
      close(fd_);
      fd_ = -1;
    }
    ~TargetHold() {
      if (fd_ < 0) return;
      int result = 0;
      if (granted_) access_(fd_, 3, &result, nullptr);
      close(fd_);
    }
    int fd() const { return fd_; }
    int error() const { return err_; }

  private:
    int (*access_)(int, int, int*, const char*);
    int fd_ = -1;
    int err_ = 0;
    bool granted_ = false;
  };

  void report(int what, int32_t instance, const std::string& detail) const {
    if (r_->lpfnReport) r_->lpfnReport(what, instance, detail.c_str());
  }
  // What recovery does next is in the journal before it does it.
  bool note(const std::string& records) {
    const int rc = writeRecords(journal_, records, true);
    if (rc != 0) why_ = "the journal " + path_ + " cannot be written: " + errorText(-rc);
    return rc == 0;
  }
  enum class AppendLeft;
  AppendLeft appendLeft(const JournaledRun& run, const OutputEntry& out);
  bool commit(const JournaledRun& run, unsigned k, OutputEntry& out);
  bool append(const JournaledRun& run, unsigned k, const OutputEntry& out);
  bool rename(const JournaledRun& run, unsigned k, const OutputEntry& out, bool keepTarget, bool* exists);
  void deleteInputs(const JournaledRun& run);

  const Q7RECOVERY* r_;
  int journal_;
  std::string path_;
  std::string why_;
};

// An append whose shadow is still there, as the crash left it: complete (the
// whole shadow stands after the size the journal recorded; the crash came
// before the shadow went), cut short (a part of it stands there: the target
// is cut back to that size), or unknown (something else stands there, the
// target was cut or appended to by somebody else since: left alone).
enum class Recovery::AppendLeft { Complete, CutBack, Unknown };

Recovery::AppendLeft Recovery::appendLeft(const JournaledRun& run, const OutputEntry& out) {
  TargetHold hold(*this, out.name, O_RDWR);
  const int shadow = open(out.shadow.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {}, sh {};
  if (hold.fd() < 0 || shadow < 0 || fstat(hold.fd(), &st) != 0 || fstat(shadow, &sh) != 0 || out.sizeBefore < 0 ||
      st.st_size < out.sizeBefore) {
    why_ = out.name + ": " + (hold.fd() < 0 ? errorText(hold.error()) : "the target is shorter than before the append");
    if (shadow >= 0) close(shadow);
    report(Q7R_NOT_UNDONE, run.instance, out.name);
    return AppendLeft::Unknown;
  }
  const long long added = static_cast<long long>(st.st_size) - out.sizeBefore;
  const long long compared = std::min<long long>(added, static_cast<long long>(sh.st_size));
  bool same = true;
  std::vector<char> a(65536), b(65536);
  for (long long done = 0; same && done < compared;) {
    const size_t want = static_cast<size_t>(std::min<long long>(compared - done, static_cast<long long>(a.size())));
    const ssize_t got = pread(hold.fd(), a.data(), want, out.sizeBefore + done);
    const ssize_t had = pread(shadow, b.data(), want, done);
    same = got == static_cast<ssize_t>(want) && had == got && memcmp(a.data(), b.data(), want) == 0;
    done += static_cast<long long>(want);
  }
  close(shadow);
  if (!same) {
    why_ = out.name + ": the target has changed since the append";
    report(Q7R_NOT_UNDONE, run.instance, out.name);
    return AppendLeft::Unknown;
  }
  if (added >= static_cast<long long>(sh.st_size)) return AppendLeft::Complete;
  if (ftruncate(hold.fd(), out.sizeBefore) != 0 || fdatasync(hold.fd()) != 0) {
    why_ = out.name + ": " + errorText(errno);
    return AppendLeft::Unknown;
  }
  report(Q7R_CUT_BACK, run.instance, out.name + " (" + std::to_string(out.sizeBefore) + " bytes)");
  return AppendLeft::CutBack;
}

bool Recovery::append(const JournaledRun& run, unsigned k, const OutputEntry& out) {
  TargetHold hold(*this, out.name, O_RDWR | O_APPEND);
  if (hold.fd() < 0) {
    why_ = out.name + ": " + errorText(hold.error());
    return false;
  }
  struct stat st {};
  if (fstat(hold.fd(), &st) != 0) {
    why_ = out.name + ": " + errorText(errno);
    return false;
  }
  if (!note(updateRecord(run.instance, k, JOURNAL_STATE_APPEND, st.st_size, out.name.c_str()))) return false;
  bool restored = true;
  const int err = appendFileTo(hold.fd(), out.shadow.c_str(), st.st_size, true, &restored);
  if (err != 0) {
    why_ = out.name + ": " + errorText(err) + (restored ? "" : " (the target keeps a part of the append)");
    return false;
  }
  unlink(out.shadow.c_str());
  note(updateRecord(run.instance, k, JOURNAL_STATE_APPENDED, -1, out.name.c_str()));
  return true;
}

// The directory of path is flushed, so that a rename in it is on the disk.
void syncDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool Recovery::rename(const JournaledRun& run, unsigned k, const OutputEntry& out, bool keepTarget, bool* exists) {
  *exists = false;
  TargetHold hold(*this, out.name, O_RDONLY);
  if (hold.fd() < 0 && hold.error() != ENOENT) {
    why_ = out.name + ": " + errorText(hold.error());
    return false;
  }
  if (hold.fd() >= 0 && keepTarget) {
    *exists = true;
    return false;
  }
  if (!note(updateRecord(run.instance, k, JOURNAL_STATE_RENAME, -1, out.name.c_str()))) return false;
  int rc;
  while ((rc = renameat2(AT_FDCWD, out.shadow.c_str(), AT_FDCWD, out.name.c_str(), keepTarget ? RENAME_NOREPLACE : 0)) !=
             0 &&
         errno == EINTR) {
  }
  if (rc != 0) {
    *exists = keepTarget && errno == EEXIST;
    why_ = out.name + ": " + errorText(errno);
    return false;
  }
  syncDirectory(out.name);
  note(updateRecord(run.instance, k, JOURNAL_STATE_RENAMED, -1, out.name.c_str()));
  return true;
}

// The commit the run would have made of output k, by its on-success code.
bool Recovery::commit(const JournaledRun& run, unsigned k, OutputEntry& out) {
  const long long size = sizeOf(out.shadow.c_str());
  if (size < 0) return true;  // removed by the run itself (kept nothing, or committed)
  if (out.onSuccess == 1 || (out.onSuccess == 2 && size == 0)) {
    unlink(out.shadow.c_str());
    return true;
  }
  bool done = false;
  for (int tries = 0; tries < 8 && !done; ++tries) {
    bool targetThere = false;
    if ((out.flags & JOURNAL_OUT_APPEND) && exists(out.name))
      done = append(run, k, out);
    else if (rename(run, k, out, (out.flags & JOURNAL_OUT_APPEND) != 0, &targetThere))
      done = true;
    if (!done && !targetThere) return false;  // else: made meanwhile, append to it
  }
  if (done) report(Q7R_COMMITTED, run.instance, out.name);
  return done;
}

void Recovery::deleteInputs(const JournaledRun& run) {
  for (const InputEntry& in : run.inputs) {
    struct stat st {};
    if (in.name.empty() || lstat(in.name.c_str(), &st) != 0) continue;  // gone already
    const bool same = static_cast<uint32_t>(st.st_size) == in.size &&
                      (st.st_mtime == in.mtime || st.st_ctime == in.mtime) &&
                      (in.ino == 0 || (st.st_dev == in.dev && st.st_ino == in.ino));
    if (!same) {
      report(Q7R_INPUT_CHANGED, run.instance, in.name);
      continue;
    }
    if (unlink(in.name.c_str()) == 0) report(Q7R_INPUT_DELETED, run.instance, in.name);
  }
}

// One run opened and never closed: when any of its outputs was committed the
// run had succeeded, and what is left of its commit and its inputs'
// deletion is done now; otherwise it is left as it was and its input runs
// again.  An append cut short is undone first in either case.
void Recovery::run(JournaledRun& run) {
  if (run.closed) return;
  const std::string which = "instance " + std::to_string(run.instance) + " of " + path_;
  bool committed = false, failed = false, undone = true;
  for (OutputEntry& out : run.outputs) {
    if (out.flags & JOURNAL_OUT_AUDIT) continue;
    const bool shadowThere = !out.shadow.empty() && exists(out.shadow);
    switch (out.state) {
      case JOURNAL_STATE_FAILED: failed = true; break;
      case JOURNAL_STATE_RENAMED:
      case JOURNAL_STATE_APPENDED: committed = true; break;
      case JOURNAL_STATE_RENAME: committed = committed || !shadowThere; break;
      case JOURNAL_STATE_APPEND:
        if (!shadowThere) {
          committed = true;
          break;
        }
        switch (appendLeft(run, out)) {
          case AppendLeft::Complete:
            unlink(out.shadow.c_str());
            out.state = JOURNAL_STATE_APPENDED;
            committed = true;
            break;
          case AppendLeft::CutBack: break;
          case AppendLeft::Unknown: undone = false; break;
        }
        break;
      default: break;
    }
  }
  if (!undone) {
    report(Q7R_NOT_COMPLETED, run.instance, which + ": " + why_);
    ++again;
    return;
  }
  if (!committed || failed) {
    report(Q7R_RUN_AGAIN, run.instance, which);
    ++again;
    return;
  }
  for (unsigned k = 0; k < run.outputs.size(); ++k) {
    OutputEntry& out = run.outputs[k];
    if (out.flags & JOURNAL_OUT_AUDIT) continue;
    if (out.state == JOURNAL_STATE_RENAMED || out.state == JOURNAL_STATE_APPENDED) continue;
    if (!commit(run, k, out)) {
      report(Q7R_NOT_COMPLETED, run.instance, which + ": " + why_);
      ++again;
      return;
    }
  }
  deleteInputs(run);
  note(line("CLOSE instance=" + std::to_string(run.instance)));
  report(Q7R_COMPLETED, run.instance, which);
  ++completed;
}

// The stamp of a journal's name, "q7file_<process-and-time>.jnl": its digits
// (process id and start time), or empty for any other name.
std::string journalStamp(std::string_view name) {
  constexpr std::string_view kHead = "q7file_", kTail = ".jnl";
  if (name.size() <= kHead.size() + kTail.size() || name.substr(0, kHead.size()) != kHead ||
      name.substr(name.size() - kTail.size()) != kTail)
    return {};
  std::string digits;
  for (char c : name.substr(kHead.size(), name.size() - kHead.size() - kTail.size())) {
    if (c >= '0' && c <= '9')
      digits += c;
    else if (c != '_')
      return {};
  }
  return digits;
}

}  // namespace

extern "C" {

void SetJournalDir(EXIT_CALL_BLOCK* b) {
  if (!sane(b)) return;
  const char* dir = b->pszMapName;
  if (dir == nullptr || *dir == '\0') return fail(b, -1, "no journal directory");
  struct stat st {};
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    char why[99];
    snprintf(why, sizeof why, "%s", stat(dir, &st) != 0 ? strerror(errno) : "not a directory");
    return fail(b, -2, why);
  }
  // A journal that cannot be written is no journal: tried with a file of
  // our own, at once.
  std::string probe = std::string(dir) + "/.q7file_XXXXXX";
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    char why[99];
    snprintf(why, sizeof why, "cannot be written: %s", strerror(errno));
    return fail(b, -3, why);
  }
  close(fd);
  unlink(probe.c_str());
  // Kept absolute: runs move the process's working directory.
  char* absolute = realpath(dir, nullptr);
  Locked g;
  gJournalDir = absolute ? absolute : dir;
  free(absolute);
  while (gJournalDir.size() > 1 && gJournalDir.back() == '/') gJournalDir.pop_back();
  if (gJournalFd >= 0) close(gJournalFd);
  gJournalFd = -1;
  gOpenRuns.clear();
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
  const auto* ins = field<const JOURNALINPUT*>(jb, Q7JB_PINPUTS);
  const auto* outs = field<const JOURNALOUTPUT*>(jb, Q7JB_POUTPUTS);
  std::string rec;
  bool sync = false;
  switch (b->nScope) {
    case JOURNAL_OPEN:
      rec = openRecords(b, ins ? nIn : 0, ins, outs ? nOut : 0, outs);
      break;
    case JOURNAL_UPDATE: {
      const auto k = static_cast<uint16_t>(b->nCard);
      if (outs == nullptr || k >= nOut) return fail(b, -3, "output index outside the journal");
      const unsigned state = outs[k].usState;
      // The update that begins an append is on the disk before the append:
      // after the machine went down, recovery knows what to cut back.  A
      // rename leaves nothing half done to undo.
      sync = state == JOURNAL_STATE_APPEND;
      rec = updateRecord(b->nInstance, k, state, state == JOURNAL_STATE_APPEND ? sizeOf(outs[k].pszName) : -1,
                         outs[k].pszName);
      break;
    }
    case JOURNAL_CLOSE:
      rec = line("CLOSE instance=" + std::to_string(b->nInstance));
      break;
    default:
      return fail(b, -2, "unknown journal operation");
  }
  Locked g;
  int rc = journalFd();
  if (rc >= 0) rc = writeRecords(rc, rec, sync);
  if (rc == 0) {
    if (b->nScope == JOURNAL_CLOSE) {
      gOpenRuns.erase(b->nInstance);
      compactJournal();
    } else {
      gOpenRuns[b->nInstance] += rec;
    }
  }
  if (rc != 0) {
    char why[99];
    snprintf(why, sizeof why, "journal not written: %s", strerror(-rc));
    return fail(b, -4, why);
  }
  ok(b);
}

void RecoverJournals(EXIT_CALL_BLOCK* b) {
  if (!sane(b)) return;
  const auto* r = static_cast<const Q7RECOVERY*>(b->pContext);
  if (r == nullptr || r->dwSize != sizeof(Q7RECOVERY) || r->lpfnIsStale == nullptr)
    return fail(b, -1, "no recovery settings");
  std::string dir;
  {
    Locked g;
    dir = gJournalDir;
  }
  if (dir.empty()) return fail(b, -2, "no journal directory");
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return fail(b, -3, "the journal directory cannot be read");
  // Oldest first: a later launcher's runs come after an earlier one's.
  std::vector<std::pair<long long, std::string>> journals;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // A journal being written anew when its launcher was killed: the old
    // one is still there, whole.
    const bool leftover = name.size() > 4 && name.substr(name.size() - 4) == ".new";
    if (leftover) name.remove_suffix(4);
    const std::string digits = journalStamp(name);
    if (digits.empty() || !r->lpfnIsStale(digits.c_str())) continue;
    const std::string path = dir + "/" + e->d_name;
    if (leftover) {
      unlink(path.c_str());
      continue;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      journals.emplace_back(static_cast<long long>(st.st_mtime), path);
  }
  closedir(d);
  std::sort(journals.begin(), journals.end());
  for (const auto& [when, path] : journals) {
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    // Another launcher starting on the same directory recovers it.
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (fd < 0 && r->lpfnReport) r->lpfnReport(Q7R_UNREADABLE, -1, (path + ": " + strerror(errno)).c_str());
      if (fd >= 0) close(fd);
      continue;
    }
    std::vector<JournaledRun> runs = readJournal(fd);
    Recovery rec(r, fd, path);
    for (JournaledRun& run : runs) rec.run(run);
    unlink(path.c_str());
    close(fd);
    if (r->lpfnReport) {
      const std::string text = path + " (" + std::to_string(rec.completed) + " runs completed, " +
                               std::to_string(rec.again) + " left to run again)";
      r->lpfnReport(Q7R_JOURNAL, -1, text.c_str());
    }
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
