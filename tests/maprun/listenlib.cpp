// A test library that listens on adapters from inside the launcher: maps
// load it through an exit call, and its exit function Listen takes one
// command per call:
//   register ADAPTER COMMAND LOGFILE   -> "id=N" (N 0: refused)
//   pause ID | resume ID | unregister ID -> "rc=N"
// Every event a listener hears is appended to its log file as one line
// "ID ADAPTER EVENT".  The first call starts the platform API and the
// listeners; the library then stays loaded for the life of the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "exitcall.h"
#include "quorlstn.h"
#include "quorpapi.h"

namespace {

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
bool gStarted;
std::map<int, std::string> gLogs;  // listener id -> its log file

void heard(int id, const char *adapter, const char *event) {
    pthread_mutex_lock(&gLock);
    auto it = gLogs.find(id);
    const std::string path = it == gLogs.end() ? std::string() : it->second;
    pthread_mutex_unlock(&gLock);
    if (path.empty()) return;
    const std::string line = std::to_string(id) + " " + adapter + " " + event + "\n";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
    close(fd);
}

// Callbacks must outlive every listener: the library is never unloaded.
bool pinned() {
    Dl_info info;
    return dladdr(reinterpret_cast<void *>(&heard), &info) && info.dli_fname &&
           dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

bool start() {
    if (gStarted) return true;
    gStarted = pinned() && InitPAPI(nullptr) == 0 && InitListeners() == 0;
    return gStarted;
}

std::string run(const std::string &command) {
    std::istringstream in(command);
    std::string verb;
    in >> verb;
    if (verb == "register") {
        std::string adapter, listened, log;
        in >> adapter >> listened >> log;
        pthread_mutex_lock(&gLock);
        const bool ok = start();
        pthread_mutex_unlock(&gLock);
        if (!ok) return "id=0 (no listeners)";
        // Registered outside the lock: the callback takes it.
        const int id = RegisterAdapterListener(adapter.c_str(), listened.c_str(), heard);
        pthread_mutex_lock(&gLock);
        if (id) gLogs[id] = log;
        pthread_mutex_unlock(&gLock);
        return "id=" + std::to_string(id);
    }
    int id = 0;
    in >> id;
    if (verb == "pause") return "rc=" + std::to_string(PauseAdapterListener(id));
    if (verb == "resume") return "rc=" + std::to_string(ResumeAdapterListener(id));
    if (verb == "unregister") return "rc=" + std::to_string(UnregisterAdapterListener(id));
    return "unknown command";
}

}  // namespace

extern "C" void Listen(EXIT_CALL_BLOCK *b) {
    const std::string result = run(std::string(b->pInput ? b->pInput : "", b->dwInputLen));
    b->pResult = static_cast<char *>(std::malloc(result.size()));
    if (!b->pResult) {
        b->nReturnCode = -2;
        return;
    }
    std::memcpy(b->pResult, result.data(), result.size());
    b->dwResultLen = static_cast<uint32_t>(result.size());
}
