// lnchcrash.cpp - the previous launcher of the home found at start-up: when
// it ended by a fatal signal its abort report is named in the message log,
// and the file inputs of the run it crashed in are held until they change,
// so that an input that crashes the launcher does not crash it again at
// every start; so are those of a run during which a library ended the
// process (exit).  A launcher killed from outside (SIGKILL) leaves no report:
// its runs' inputs run again at once.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lnchglob.h"
#include "quorrmgr.h"

namespace {

constexpr const char* kSrc = "lnchcrash";
constexpr size_t kReportLimit = 1u << 20;  // more than any abort report holds

// The launcher whose PID file this one took over: its process id and when
// it wrote the file (its start).
long gnPreviousPid = 0;
time_t gtPreviousStart = 0;

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

void lnchNotePreviousLauncher(long pid, time_t started) {
  gnPreviousPid = pid;
  gtPreviousStart = started;
}

std::vector<CrashedInput> lnchCrashedInputs(const std::string& report, std::string& signal) {
  std::vector<CrashedInput> inputs;
  std::istringstream in(report);
  std::string line;
  signal.clear();
  bool lastIsFile = false;
  while (std::getline(in, line)) {
    if (startsWith(line, "Signal Received: ")) signal = line.substr(17);
    // The run's own cards end where the exit type and the RUN sub-map begin.
    if (startsWith(line, "EXIT type: ")) break;
    // "          identity: dev=<d> ino=<i> size=<s> mtime_ns=<t>" after the
    // card of a file input that could be read at the crash.
    if (lastIsFile && startsWith(line, "          identity: ")) {
      CrashedInput& last = inputs.back();
      unsigned long long dev = 0, ino = 0;
      long long size = 0, mtime = 0;
      if (std::sscanf(line.c_str() + 20, "dev=%llu ino=%llu size=%lld mtime_ns=%lld", &dev, &ino, &size, &mtime) ==
          4) {
        last.known = true;
        last.dev = dev;
        last.ino = ino;
        last.size = size;
        last.mtimeNs = mtime;
      }
      lastIsFile = false;
      continue;
    }
    lastIsFile = false;
    // " ACTIVE-> Input Card 1:    0 /path" (state, number, type in three
    // places, the card's source).
    const bool card = startsWith(line, " ACTIVE-> Input Card ") || startsWith(line, " INACTIVE Input Card ");
    const size_t colon = card ? line.find(":  ") : std::string::npos;
    if (colon == std::string::npos || line.size() < colon + 3 + 4) continue;
    const std::string type = line.substr(colon + 3, 3);
    if (std::atoi(type.c_str()) != CARD_KIND_FILE || type.find_first_not_of(' ') == std::string::npos ||
        line[colon + 6] != ' ')
      continue;
    inputs.push_back(CrashedInput{line.substr(colon + 7)});
    lastIsFile = true;
  }
  return inputs;
}

int lnchHoldCrashedInputs() {
  if (gnPreviousPid <= 0) return 0;
  char name[64];
  std::snprintf(name, sizeof name, "/ABORT-%ld.txt", gnPreviousPid);
  const std::string report = std::string(gszQuorHomeDir) + name;
  // The report of that launcher, written after it started: a report of an
  // older process that had the same number does not count.
  struct stat st {};
  if (stat(report.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime < gtPreviousStart) return 0;
  std::ifstream file(report, std::ios::binary);
  std::string text(kReportLimit, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(file.gcount()));

  std::string signal;
  const std::vector<CrashedInput> inputs = lnchCrashedInputs(text, signal);
  // A launcher that a library ended (exit) during a run says how instead
  // of a signal; its run is held as a crashed one.
  const size_t ended = text.find("\nEnded By: ");
  if (ended != std::string::npos && signal.empty())
    signal = text.substr(ended + 11, text.find('\n', ended + 1) - (ended + 11));
  char detail[1400];
  std::snprintf(detail, sizeof detail, "process %ld%s%s%s: report %s", gnPreviousPid, signal.empty() ? "" : " (",
                signal.c_str(), signal.empty() ? "" : ")", report.c_str());
  QKLogMsg(ended != std::string::npos ? 4164 : 3115, detail, -1, kSrc, __LINE__);
  int held = 0;
  for (const CrashedInput& input : inputs) {
    // The very file the run crashed on; a file put under its name since is
    // another input and runs.  A report without the identity (it could not
    // be read at the crash) holds what has the name now.
    const int rc = input.known ? RMHoldInputAs(hrm, input.name.c_str(), input.dev, input.ino, input.size,
                                               input.mtimeNs)
                               : RMHoldInput(hrm, input.name.c_str());
    if (rc != 0) continue;  // gone, replaced, or no file
    const std::string what = input.name + " (named by " + report + ")";
    QKLogMsg(3116, what.c_str(), -1, kSrc, __LINE__);
    ++held;
  }
  return held;
}
