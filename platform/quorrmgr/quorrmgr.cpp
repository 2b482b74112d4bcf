// The resource manager's start-up and stop interface.  It keeps what the
// launcher hands it (initialisation-file name, log procedure, callbacks,
// trigger handles) so that a later stage can act on them; it detects no
// files and arbitrates no resources yet.
#include "quorrmgr.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Manager {
  std::string ini;
  RM_LOGPROC log = nullptr;
  int global = 0;
  RMCALLBACKS_B callbacks{};
};

struct Table {
  std::string ini;
  RM_LOGPROC log = nullptr;
  RMCALLBACKS_A callbacks{};
};

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
std::vector<void*> gTriggers;
std::vector<int> gTriggerPaused;
int gAllPaused = 0;

struct Guard {
  Guard() { pthread_mutex_lock(&gLock); }
  ~Guard() { pthread_mutex_unlock(&gLock); }
};

}  // namespace

extern "C" {

void* RMInit(const char* iniFile, RM_LOGPROC log, int, int global, int) {
  auto* m = new (std::nothrow) Manager;
  if (m == nullptr) return nullptr;
  m->ini = iniFile ? iniFile : "";
  m->log = log;
  m->global = global;
  return m;
}

void* InitTable(const char* iniFile, RM_LOGPROC log) {
  auto* t = new (std::nothrow) Table;
  if (t == nullptr) return nullptr;
  t->ini = iniFile ? iniFile : "";
  t->log = log;
  return t;
}

int RMSetCallbacks(void* hpt, const RMCALLBACKS_A* callbacks) {
  if (hpt == nullptr || callbacks == nullptr || callbacks->dwSize != sizeof(RMCALLBACKS_A)) return -1;
  static_cast<Table*>(hpt)->callbacks = *callbacks;
  return 0;
}

int RM_RMSetCallbacks(void* hrm, const RMCALLBACKS_B* callbacks) {
  if (hrm == nullptr || callbacks == nullptr || callbacks->dwSize != sizeof(RMCALLBACKS_B)) return -1;
  static_cast<Manager*>(hrm)->callbacks = *callbacks;
  return 0;
}

int RMInitTriggers(int count, void** triggers) {
  if (count < 0 || (count > 0 && triggers == nullptr)) return -1;
  Guard g;
  gTriggers.assign(triggers, triggers + count);
  gTriggerPaused.assign(static_cast<size_t>(count), 0);
  return 0;
}

static int setTrigger(void* trigger, int paused) {
  Guard g;
  for (size_t i = 0; i < gTriggers.size(); ++i)
    if (gTriggers[i] == trigger) {
      gTriggerPaused[i] = paused;
      return 0;
    }
  return -1;
}

int RMPauseTrigger(void* trigger) { return setTrigger(trigger, 1); }
int RMContinueTrigger(void* trigger) { return setTrigger(trigger, 0); }

int RMPauseTriggers(void) {
  Guard g;
  gAllPaused = 1;
  return 0;
}

int RMContinueTriggers(void) {
  Guard g;
  gAllPaused = 0;
  return 0;
}

int RMDestroy(void* hrm, int) {
  if (hrm == nullptr) return -1;
  delete static_cast<Manager*>(hrm);
  Guard g;
  gTriggers.clear();
  gTriggerPaused.clear();
  return 0;
}

int DestroyTable(void* hpt) {
  if (hpt == nullptr) return -1;
  delete static_cast<Table*>(hpt);
  return 0;
}

}  // extern "C"
