// crashprobe <how>: sets itself up as the launcher does (environment, program
// name, thread data, fatal-signal handlers), prints "ready" and then faults:
//   null      dereferences a null pointer while it runs a map-run request
//   null2     the same, with a second thread that waits
//   overflow  overflows the stack of a thread started as launcher threads are
//   abort     calls abort()
//   illegal   executes an illegal instruction
//   bus       reads a mapped page past the end of its file
//   wait      waits to be sent a signal
//   threads   starts and ends 200 threads as the launcher starts them and
//             prints its mappings before and after ("mappings B A")
// crashprobe signal <pid> <tid> <sig> sends sig to that one thread of the
// process pid (kill on a thread id is a signal to its whole process, which
// the kernel gives to any of its threads).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crashfixture.h"
#include "lthread.h"

// The faulting functions are exported so that the stack trace names them.
// The null pointer is read as the machine does it, not caught beforehand by
// the undefined-behaviour checks of a sanitizer build.
volatile int* volatile gpNowhere = nullptr;
extern "C" __attribute__((noinline, no_sanitize("undefined"))) int crashprobeNullDereference() { return *gpNowhere; }

extern "C" __attribute__((noinline)) int crashprobeRecurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: the stack ends first
  return crashprobeRecurse(depth + 1) + frame[0];
}

namespace {

void* idleThread(void*) {
  for (;;) pause();
}

void* overflowThread(void*) {
  crashprobeRecurse(0);
  return nullptr;
}

bool startThread(void* (*body)(void*)) {
  pthread_t tid;
  THREADSTART t{};
  std::snprintf(t.szName, sizeof t.szName, "%s", "probe");
  t.start = body;
  t.usPriority = 0;
  t.usReserved = 1;
  t.pTid = &tid;
  return CreateThread(&t) == 0;
}

int countLines(const char* path) {
  FILE* f = std::fopen(path, "r");
  int lines = 0;
  for (int c; f && (c = std::fgetc(f)) != EOF;) lines += c == '\n';
  if (f) std::fclose(f);
  return lines;
}

int countThreads() {
  DIR* d = opendir("/proc/self/task");
  int n = 0;
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n - 2;  // . and ..
}

// Threads that end at once: what each got at its start must go with it.
int startAndEndThreads() {
  const int before = countLines("/proc/self/maps");
  for (int i = 0; i < 200; ++i) {
    if (!startThread([](void*) -> void* { return nullptr; })) return 3;
    while (countThreads() > 1) usleep(1000);
  }
  std::printf("mappings %d %d\n", before, countLines("/proc/self/maps"));
  return 0;
}

int busFault() {
  char name[] = "/tmp/crashprobe_XXXXXX";
  const int fd = mkstemp(name);
  unlink(name);
  auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  return page[0];
}

void install() {
  const struct {
    int sig;
    void (*handler)(int, siginfo_t*, void*);
  } fatal[] = {{SIGSEGV, sigSegvHandler}, {SIGABRT, sigAbortHandler}, {SIGBUS, sigBusHandler}, {SIGILL, sigIllHandler}};
  for (const auto& f : fatal)
    if (quorSignal2(f.sig, f.handler) != 0) std::perror("quorSignal2");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "signal") == 0) {
    if (syscall(SYS_tgkill, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4])) == 0) return 0;
    std::perror("crashprobe: tgkill");
    return 1;
  }
  if (argc != 2 || quorEnvSetup(0) != 0) {
    std::fprintf(stderr, "usage: crashprobe null|overflow|abort|illegal|bus|wait (ZYR_HOME_DIR and ZYR_TMP_DIR set)\n");
    return 2;
  }
  quorProgramName(argv[0]);
  genTsdKeyCreate();
  initThreadSpecificData(nullptr);
  quorRegSigHandlers();
  install();
  const char* how = argv[1];

  THREADPARAM request{};
  crashtest::MapRun run("/maps/orders.kvb",
                     {{true, 0, "/data/in/a.txt", nullptr, true}, {false, 0, "/data/out/b.txt", nullptr, false}});
  const bool second = std::strcmp(how, "null2") == 0;
  if (second) how = "null";
  if (std::strcmp(how, "null") == 0) {
    crashtest::loadWatches();
    crashtest::claim(request, run);
    genTsdAlloc(&request);
  }
  if (second && !startThread(idleThread)) return 3;
  std::printf("ready\n");
  std::fflush(stdout);

  if (std::strcmp(how, "null") == 0) return crashprobeNullDereference();
  if (std::strcmp(how, "overflow") == 0) {
    if (!startThread(overflowThread)) return 3;
    for (;;) pause();
  }
  if (std::strcmp(how, "threads") == 0) return startAndEndThreads();
  if (std::strcmp(how, "abort") == 0) abort();
  if (std::strcmp(how, "illegal") == 0) __builtin_trap();
  if (std::strcmp(how, "bus") == 0) return busFault();
  if (std::strcmp(how, "wait") == 0)
    for (;;) pause();
  return 2;
}
