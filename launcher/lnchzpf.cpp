// System-file reader: loads every watch of the system files (*.zpf) into
// the watch table, converting older record versions.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lnchglob.h"
#include "quormask.h"
#include "sourcefile.h"

namespace {
constexpr const char* kSrc = "lnchzpf";
constexpr size_t kMaxExeName = 259;  // longest audit, trace or work name

// Report a refusal: the resource text of `key` through ReportError, the
// specifics in the debug trace; both kept in gszZpfError.
int refuse(const char* key, const std::string& detail) {
  char text[2000] = "";
  GetStringFromResource(0, key, text, sizeof text);
  // The message says which file and what is wrong with it.
  const std::string message = std::string(text[0] != '\0' ? text : key) + ": " + detail;
  ReportError(message.c_str());
  fnDoDebug(kSrc, __LINE__, 0, key, detail.c_str(), 1);
  snprintf(gszZpfError, sizeof gszZpfError, "%s: %s", key, detail.c_str());
  if (gszZpfMessage[0] == '\0') snprintf(gszZpfMessage, sizeof gszZpfMessage, "%s", message.c_str());
  return 0;
}

// Read exactly `size` bytes; a short read is an error.
bool readAll(int fd, uint8_t* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

std::string mapDirOf(const char* map) {
  const char* slash = strrchr(map, '/');
  return slash == nullptr ? std::string() : std::string(map, static_cast<size_t>(slash - map));
}

bool isAbsolute(const char* name) { return name[0] == '/' || (name[0] != '\0' && name[1] == ':'); }

// Make `name` (a buffer of `size` bytes) absolute against the map's
// directory; false when the result does not fit in `limit` characters.
bool makeAbsolute(const char* map, char* name, size_t size, size_t limit) {
  if (name[0] == '\0' || isAbsolute(name)) return true;
  std::string full = mapDirOf(map) + "/" + name;
  if (full.size() > limit || full.size() >= size) return false;
  memcpy(name, full.c_str(), full.size() + 1);
  return true;
}

// Resolve resource-name aliases in `name` when a table is loaded; the
// display form, when there is one, is returned as a heap copy.
char* resolveAlias(char* name, int size, const char* systemFile, bool* resolvedOut) {
  *resolvedOut = false;
  if (mrah == nullptr || systemFile == nullptr || name[0] == '\0') return nullptr;
  std::vector<char> out(static_cast<size_t>(size) + 1, '\0'), masked(static_cast<size_t>(size) + 1, '\0');
  int failed = 0, resolved = 0;
  unsigned short kind = 0;
  ResolveCommandLineAlias(mrah, systemFile, name, out.data(), masked.data(), size, &kind, &failed, &resolved);
  if (resolved) {
    snprintf(name, static_cast<size_t>(size), "%s", out.data());
    *resolvedOut = true;
  }
  return masked[0] != '\0' ? strdup(masked.data()) : nullptr;
}

// How a name after alias resolution may be shown: its display form (the
// values of secret aliases masked), else the name with its password
// settings masked.
std::string displayOf(const char* masked, const char* name) {
  return masked != nullptr && masked[0] != '\0' ? std::string(masked) : MaskSecretsText(name);
}

bool endsInTmp(const char* name) {
  size_t n = strlen(name);
  return n > 4 && strcasecmp(name + n - 4, ".tmp") == 0;
}

// Finish one card: aliases, absolute name, ".tmp" triggers, log lines.  The
// name is worked on in a buffer of its file field's size and held at its
// length again.
bool finishCard(EVENT_TRIGGER* w, int i, int k, bool input, const char* systemFile) {
  MAPINPUTCARDS* in = input ? &w->pInputCards[k] : nullptr;
  MAPOUTPUTCARDS* out = input ? nullptr : &w->pOutputCards[k];
  CardName& held = input ? in->szSource : out->szTarget;
  uint16_t type = input ? in->usType : out->usType;
  char* masked = nullptr;
  if (type == 0) {
    char name[kCardSourceSize];
    snprintf(name, sizeof name, "%s", held.c_str());
    bool resolved = false;
    masked = resolveAlias(name, sizeof name, systemFile, &resolved);
    if (resolved) QKLogMsg(3106, displayOf(masked, name).c_str(), i, kSrc, __LINE__);
    // The ".tmp" rule looks at the name as configured: a name that is only
    // ".tmp" keeps its trigger.
    const bool tmpName = endsInTmp(name);
    if (!makeAbsolute(w->mapFile(), name, sizeof name, sizeof name - 1)) {
      const std::string shown = displayOf(masked, name);
      free(masked);
      return refuse("InvalidLDF", "card name does not fit its buffer: " + shown);
    }
    if (!held.set(name)) {
      free(masked);
      return refuse("LauncherMemoryAllocationError", "card names");
    }
    if (input && tmpName) in->bTrigger = 0;
    if (masked != nullptr && ttr[i].pCardNames != nullptr)
      ttr[i].pCardNames[input ? k : w->usInputs + k].pszMasked = masked;
    else
      free(masked);
  }
  const char* name = held.c_str();
  char line[160];
  if (input)
    snprintf(line, sizeof line, "Watch %d, input %d: type = %d, trigger = %d, delete = %d", i, k + 1, in->usType,
             in->bTrigger, in->usDelete);
  else
    snprintf(line, sizeof line, "Watch %d, output %d: type = %d, delete = %d", i, k + 1, out->usType,
             out->usDelete);
  QKLogMsg(2111, line, i, kSrc, __LINE__);
  const CARDNAME* cn = ttr[i].pCardNames ? &ttr[i].pCardNames[input ? k : w->usInputs + k] : nullptr;
  // The card's display form; an adapter or database command with its
  // secrets masked.
  QKLogMsg(2111, cn && cn->pszMasked ? cn->pszMasked : MaskSecretsText(name).c_str(), i, kSrc, __LINE__);
  return true;
}

// The execution options the watches hold, one copy of each distinct set;
// filled as the system files are read, emptied with the watch table.
struct SharedExeOpts {
  std::deque<EXEOPTS> held;  // addresses stay as it grows
  std::unordered_map<std::string_view, const EXEOPTS*> byBytes;  // keys view `held`
};
SharedExeOpts gSharedExeOpts;
// The full names of the system files read, each once for all its watches,
// and of the watches' maps, each once for the watches naming it; emptied
// with the watch table.
std::deque<std::string> gSystemFileNames;
std::unordered_set<std::string> gMapFileNames;

// The shared copy of map name `name`; null when memory runs out.
const char* shareMapFile(const char* name) {
  try {
    return gMapFileNames.emplace(name).first->c_str();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The shared copy of `opts`; null when memory runs out.
const EXEOPTS* shareExeOpts(const EXEOPTS& opts) {
  const std::string_view bytes(reinterpret_cast<const char*>(&opts), sizeof opts);
  if (auto found = gSharedExeOpts.byBytes.find(bytes); found != gSharedExeOpts.byBytes.end()) return found->second;
  try {
    const EXEOPTS& kept = gSharedExeOpts.held.emplace_back(opts);
    try {
      gSharedExeOpts.byBytes.emplace(std::string_view(reinterpret_cast<const char*>(&kept), sizeof kept), &kept);
    } catch (const std::bad_alloc&) {
      gSharedExeOpts.held.pop_back();
      return nullptr;
    }
    return &kept;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The watch's fields of its file record but its map's name and its
// execution options.
void takeWatch(const ZPFWATCH& rec, EVENT_TRIGGER* w) {
  w->nMapRetries = rec.nMapRetries;
  w->nMapRetryInterval = rec.nMapRetryInterval;
  w->nMapDelay = rec.nMapDelay;
  w->dwPendingExpiry = rec.dwPendingExpiry;
  w->dwWatchFlags = rec.dwWatchFlags;
  w->usInputs = rec.usInputs;
  w->usOutputs = rec.usOutputs;
  w->usPriority = rec.usPriority;
  w->usReserved58 = rec.usReserved58;
  w->usMaxInstances = rec.usMaxInstances;
  w->usReserved62 = rec.usReserved62;
  memcpy(w->szComponent, rec.szComponent, sizeof w->szComponent);
  w->timeTrigger = rec.timeTrigger;
  w->nPendingHigh = rec.nPendingHigh;
  w->nPendingLow = rec.nPendingLow;
}
static_assert(sizeof(EVENT_TRIGGER::szComponent) == sizeof(ZPFWATCH::szComponent));

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};
}  // namespace

void freeCardNames(TIMETORUN* t, unsigned cards) {
  if (t->pCardNames != nullptr) {
    for (unsigned c = 0; c < cards; ++c) {
      free(t->pCardNames[c].pszMasked);
      free(t->pCardNames[c].pszSecond);
    }
    free(t->pCardNames);
    t->pCardNames = nullptr;
  }
  free(t->pszAuditAlias);
  free(t->pszTraceAlias);
  free(t->pszWorkAlias);
  t->pszAuditAlias = t->pszTraceAlias = t->pszWorkAlias = nullptr;
}

uint32_t gnZpfWatchIndex;

int processZpfInput(EVENT_TRIGGER* w, int i, int k, const char* systemFile) {
  return finishCard(w, i, k, true, systemFile) ? 1 : 0;
}

int processZpfOutput(EVENT_TRIGGER* w, int i, int k, const char* systemFile) {
  return finishCard(w, i, k, false, systemFile) ? 1 : 0;
}

int GetFullPathFromMap(const char* map, char* name, char* masked, int size, const char* systemFile) {
  if (masked != nullptr) masked[0] = '\0';
  bool resolved = false;
  char* display = resolveAlias(name, size, systemFile, &resolved);
  if (display != nullptr && masked != nullptr) snprintf(masked, static_cast<size_t>(size), "%s", display);
  free(display);
  if (name[0] == '\0' || isAbsolute(name)) return 1;
  std::string full = mapDirOf(map) + "/" + name;
  // A name that would not fit is left as it is rather than cut.
  if (full.size() >= static_cast<size_t>(size)) return 0;
  memcpy(name, full.c_str(), full.size() + 1);
  return 1;
}
char gszZpfError[512];
char gszZpfMessage[1024];

int processZpfWatch(ZPFWATCH* rec, EVENT_TRIGGER* w, const char* systemFile, int i) {
  char line[256];
  const TIME_TRIGGER& tt = rec->timeTrigger;
  snprintf(line, sizeof line, "Watch %d (%s) - %d inputs, %d outputs, wft=%d, tt=%d, %d,%d,%x,%d", i,
           rec->szComponent, rec->usInputs, rec->usOutputs, rec->exeOpts.nWorkFileType, tt.bTimeOn, tt.usInterval,
           tt.usUnit, tt.dwTimeOptions, tt.bSkipIfBusy);
  QKLogMsg(2110, line, i, kSrc, __LINE__);
  // A repeating time trigger without a unit the schedule knows is switched
  // off for this watch alone: its other triggers and every other watch run.
  if (const char* problem = lnchTimeUnitProblem(tt)) {
    const std::string why = std::string(systemFile) + ": watch " + std::to_string(i) + " (" + rec->szComponent +
                            "): " + problem + ": its time trigger is off";
    QKLogWarning(3135, why.c_str(), i, kSrc, __LINE__);
    rec->timeTrigger.bTimeOn = 0;
  }
  // The same values in words.
  static const char* const kWork[] = {"normal", "unique", "in memory"};
  static const char* const kUnit[] = {"?", "minutes", "hours", "days", "seconds"};
  const char* work = rec->exeOpts.nWorkFileType < 3 ? kWork[rec->exeOpts.nWorkFileType] : "?";
  if (tt.bTimeOn)
    snprintf(line, sizeof line,
             "watch %d (%s): work files %s; runs every %d %s%s%s%s", i, rec->szComponent, work, tt.usInterval,
             tt.usUnit <= 4 ? kUnit[tt.usUnit] : "?", (tt.dwTimeOptions & 0x1) ? ", once" : "",
             (tt.dwTimeOptions & 0x10) ? ", all inputs or none" : "", tt.bSkipIfBusy ? ", skipped when busy" : "");
  else
    snprintf(line, sizeof line, "watch %d (%s): work files %s; no time trigger", i, rec->szComponent, work);
  QKLogMsg(2113, line, i, kSrc, __LINE__);
  if (rec->timeTrigger.bTimeOn == 0) {
    rec->timeTrigger.dwTimeOptions = 0;
    rec->timeTrigger.usInterval = 0;
  }
  TIMETORUN* t = &ttr[i];
  t->pszAuditAlias = t->pszTraceAlias = t->pszWorkAlias = nullptr;
  char* names[] = {rec->exeOpts.szAuditFile, rec->exeOpts.szTraceFile, rec->exeOpts.szWorkDir};
  char** aliases[] = {&t->pszAuditAlias, &t->pszTraceAlias, &t->pszWorkAlias};
  for (int n = 0; n < 3; ++n) {
    if (names[n][0] == '\0') continue;
    bool resolved = false;
    char* masked = resolveAlias(names[n], 261, systemFile, &resolved);
    if (resolved) QKLogMsg(3106, displayOf(masked, names[n]).c_str(), i, kSrc, __LINE__);
    *aliases[n] = masked;
    if (!makeAbsolute(rec->szMapFile, names[n], sizeof(EXEOPTS::szAuditFile), kMaxExeName))
      return refuse("InvalidLDF", "execution-option name does not fit its buffer: " + displayOf(masked, names[n]));
  }
  takeWatch(*rec, w);
  w->pszMapFile = shareMapFile(rec->szMapFile);
  w->pExeOpts = shareExeOpts(rec->exeOpts);
  if (w->pszMapFile == nullptr || w->pExeOpts == nullptr)
    return refuse("LauncherMemoryAllocationError", "map name and execution options");
  if (w->pExeOpts->bMapRetry) {
    w->nMapRetries = w->pExeOpts->usRetryCount;
    w->nMapRetryInterval = w->pExeOpts->usRetryInterval;
  } else {
    w->nMapRetries = w->nMapRetryInterval = 0;
  }
  w->pInputCards = nullptr;
  w->pOutputCards = nullptr;
  if (w->usInputs > 0) {
    w->pInputCards = new (std::nothrow) MAPINPUTCARDS[w->usInputs]();
    if (w->pInputCards == nullptr) return refuse("LauncherMemoryAllocationError", "input cards");
  }
  if (w->usOutputs > 0) {
    w->pOutputCards = new (std::nothrow) MAPOUTPUTCARDS[w->usOutputs]();
    if (w->pOutputCards == nullptr) return refuse("LauncherMemoryAllocationError", "output cards");
  }
  unsigned cards = w->usInputs + w->usOutputs;
  if (cards > 0) {
    t->pCardNames = static_cast<CARDNAME*>(calloc(cards, sizeof(CARDNAME)));
    if (t->pCardNames == nullptr) return refuse("LauncherMemoryAllocationError", "card names");
  }
  return 1;
}

int processZpfFile(const char* directory, const char* name, SYSTEM_EVENTS* se) {
  std::string path = (directory && directory[0]) ? std::string(directory) + "/" + name : std::string(name);
  // Not blocking, and only a regular file: a FIFO in a system file's place
  // would hold the start (and its stop) until a writer came, a device would
  // be read for ever.
  std::string why;
  Fd f{openRegularFile(path.c_str(), &why)};
  if (f.fd < 0) {
    LLogAddCantOpenZPFErrorToStartup(name);
    LLogConfiguration(se);
    return refuse("UnableToOpenLDF", path + ": " + why);
  }
  char fullPath[PATH_MAX];
  if (realpath(path.c_str(), fullPath) == nullptr) snprintf(fullPath, sizeof fullPath, "%s", path.c_str());
  if (strlen(fullPath) >= kSystemFileNameSize)
    return refuse("UnableToOpenLDF", std::string(fullPath) + ": path does not fit its buffer");
  const char* systemFile = nullptr;
  try {
    systemFile = gSystemFileNames.emplace_back(fullPath).c_str();
  } catch (const std::bad_alloc&) {
    return refuse("LauncherMemoryAllocationError", path);
  }
  QKLogMsg(2109, name, -1, kSrc, __LINE__);
  QKLogMsg(1104, name, -1, kSrc, __LINE__);
  QKLogMsg(104, name, -1, kSrc, __LINE__);
  off_t size = lseek(f.fd, 0, SEEK_END);
  if (size < 0) return refuse("SeekErrorLDF", path);
  if (size == 0) return 1;
  off_t offset = 0;
  for (;;) {
    if (lseek(f.fd, offset, SEEK_SET) != offset) return refuse("SeekErrorLDF", path);
    uint8_t hb[kZpfHeaderSize];
    if (!readAll(f.fd, hb, sizeof hb)) {
      LLogAddCantReadZPFErrorToStartup(name);
      LLogConfiguration(se);
      return refuse("UnableToReadLDF", path + ": block header cut short");
    }
    ZPFHEADER h;
    zpfDecodeHeader(hb, &h);
    if (memcmp(h.szMagic, kZpfMagic, sizeof kZpfMagic) != 0) {
      LLogAddInvalidZPFErrorToStartup(name);
      LLogConfiguration(se);
      return refuse("InvalidLDF", path + ": not a system file");
    }
    ZpfSizes sz{};
    if (!zpfRecordSizes(h.usVersion, &sz)) {
      LLogAddVerErrorToStartup(name);
      LLogConfiguration(se);
      return refuse("LDFVersionMismatch", path + ": record version " + std::to_string(h.usVersion));
    }
    // A chain that does not move forward, or points past the end, would
    // make the reader loop or read nonsense.
    if (h.nNextBlock > size) {
      LLogAddCantReadZPFErrorToStartup(name);
      LLogConfiguration(se);
      return refuse("UnableToReadLDF", path + ": cut short, the block at offset " + std::to_string(offset) +
                                           " ends at " + std::to_string(h.nNextBlock) + " of " +
                                           std::to_string(size) + " bytes");
    }
    if (h.nNextBlock <= offset || h.nWatches < 0) {
      LLogAddInvalidZPFErrorToStartup(name);
      LLogConfiguration(se);
      return refuse("InvalidLDF", path + ": bad block chain at offset " + std::to_string(offset));
    }
    if (static_cast<uint64_t>(se->dwWatchCount) + static_cast<uint64_t>(h.nWatches) > kMaxWatches) {
      LLogAddInvalidZPFErrorToStartup(name);
      LLogConfiguration(se);
      return refuse("InvalidLDF", path + ": more than " + std::to_string(kMaxWatches) + " watches");
    }
    if (h.nWatches > 0) {
      size_t want = static_cast<size_t>(se->dwWatchCount) + static_cast<size_t>(h.nWatches);
      auto* grown = static_cast<EVENT_TRIGGER*>(realloc(*se->pWatches, want * sizeof(EVENT_TRIGGER)));
      if (grown == nullptr) return refuse("LauncherMemoryAllocationError", path);
      *se->pWatches = grown;
    }
    std::vector<uint8_t> rec(std::max({kZpfWatchGap + sz.et, sz.in, sz.out})), v25(sizeof(ZPFINPUTCARD));
    for (int32_t n = 0; n < h.nWatches; ++n) {
      const int i = static_cast<int>(se->dwWatchCount);
      EVENT_TRIGGER* w = &(*se->pWatches)[i];
      memset(w, 0, sizeof *w);
      ZPFWATCH wr;
      if (!readAll(f.fd, rec.data(), kZpfWatchGap + sz.et)) {
        LLogAddCantReadZPFErrorToStartup(name);
        LLogConfiguration(se);
        return refuse("UnableToReadLDF", path + ": watch record cut short");
      }
      zpfUpgradeRecord(ZPF_WATCH, h.usVersion, rec.data() + kZpfWatchGap, v25.data());
      if (!zpfDecodeWatch(v25.data(), &wr)) {
        LLogAddInvalidZPFErrorToStartup(name);
        LLogConfiguration(se);
        return refuse("InvalidLDF", path + ": a name of watch " + std::to_string(i) + " does not fit its buffer");
      }
      if (wr.szMapFile[0] != '/') {
        const char* rel = strncmp(wr.szMapFile, "./", 2) == 0 ? wr.szMapFile + 2 : wr.szMapFile;
        std::string full = std::string(gszQuorHomeDir) + "/" + rel;
        if (full.size() >= sizeof wr.szMapFile)
          return refuse("InvalidLDF", path + ": map path does not fit its buffer: " + full);
        memcpy(wr.szMapFile, full.c_str(), full.size() + 1);
      }
      bool ok = processZpfWatch(&wr, w, fullPath, i) != 0;
      for (int k = 0; ok && k < w->usInputs; ++k) {
        ok = readAll(f.fd, rec.data(), sz.in);
        if (!ok) {
          LLogAddCantReadZPFErrorToStartup(name);
          refuse("UnableToReadLDF", path + ": input card cut short");
          break;
        }
        zpfUpgradeRecord(ZPF_INPUT, h.usVersion, rec.data(), v25.data());
        ok = zpfDecodeInput(v25.data(), &w->pInputCards[k]);
        if (!ok) refuse("InvalidLDF", path + ": an input-card name does not fit its buffer or finds no memory");
        ok = ok && processZpfInput(w, i, k, fullPath) == 1;
      }
      for (int k = 0; ok && k < w->usOutputs; ++k) {
        ok = readAll(f.fd, rec.data(), sz.out);
        if (!ok) {
          LLogAddCantReadZPFErrorToStartup(name);
          refuse("UnableToReadLDF", path + ": output card cut short");
          break;
        }
        zpfUpgradeRecord(ZPF_OUTPUT, h.usVersion, rec.data(), v25.data());
        ok = zpfDecodeOutput(v25.data(), &w->pOutputCards[k]);
        if (!ok) refuse("InvalidLDF", path + ": an output-card name does not fit its buffer or finds no memory");
        ok = ok && processZpfOutput(w, i, k, fullPath) == 1;
      }
      if (!ok) {
        // The watch is not counted: give back what it holds now.
        freeCardNames(&ttr[i], 0u + w->usInputs + w->usOutputs);
        DestroyCardSpace(w, 1);
        LLogConfiguration(se);
        return 0;
      }
      TIMETORUN* t = &ttr[i];
      InitializeCriticalSection(&t->csPending);
      InitializeCriticalSection(&t->csRequests);
      t->bLocksCreated = 1;
      snprintf(t->szSystem, sizeof t->szSystem, "%s", h.szSystem);
      t->pszSystemFile = systemFile;
      snprintf(se->szLastSystem, sizeof se->szLastSystem, "%s", h.szSystem);
      ++gnZpfWatchIndex;
      ++se->dwWatchCount;
    }
    if (h.nNextBlock == size) return 1;
    offset = h.nNextBlock;
  }
}

int ReadLauncherFile(SYSTEM_EVENTS* se) {
  se->dwWatchCount = 0;
  gszZpfError[0] = '\0';
  gszZpfMessage[0] = '\0';
  se->pWatches = static_cast<EVENT_TRIGGER**>(calloc(1, sizeof(EVENT_TRIGGER*)));
  if (se->pWatches == nullptr) return refuse("LauncherMemoryAllocationError", "watch table");
  if (gnZpfNamesTooLong > 0) {
    LLogConfigEnd();
    return refuse("UnableToProcessSystemDir", "a system-file name on the command line is too long");
  }
  if (nNumZPFs > 0) {
    for (int n = 0; n < nNumZPFs; ++n) {
      if (processZpfFile("", pszZPF[n], se) != 1) {
        std::string why = gszZpfError;
        return refuse("UnableToProcessSystemDir", why);
      }
    }
    return 1;
  }
  std::string dir = std::string(gszQuorHomeDir) + "/systems";
  if (quorFindZpfFiles(dir.c_str(), "*.zpf", se) == -1) {
    if (gszZpfError[0]) return refuse("UnableToProcessSystemDir", gszZpfError);
    struct stat st {};
    const std::string why = stat(dir.c_str(), &st) != 0 ? dir + ": " + strerror(errno)
                            : !S_ISDIR(st.st_mode)      ? dir + ": not a directory"
                                                        : "no system files (*.zpf) found in " + dir;
    return refuse("UnableToProcessSystemDir", why);
  }
  return 1;
}

int DestroyCardSpace(EVENT_TRIGGER* watches, uint32_t count) {
  for (uint32_t i = 0; watches != nullptr && i < count; ++i) {
    delete[] watches[i].pInputCards;
    delete[] watches[i].pOutputCards;
    watches[i].pInputCards = nullptr;
    watches[i].pOutputCards = nullptr;
    watches[i].usInputs = watches[i].usOutputs = 0;
  }
  return 1;
}

int FreePET(EVENT_TRIGGER** cell, uint32_t count) {
  if (cell == nullptr) return 1;
  DestroyCardSpace(*cell, count);
  free(*cell);
  free(cell);
  // The options went with the watches that shared them.
  gSharedExeOpts.byBytes.clear();
  gSharedExeOpts.held.clear();
  gSystemFileNames.clear();
  gMapFileNames.clear();
  return 1;
}
