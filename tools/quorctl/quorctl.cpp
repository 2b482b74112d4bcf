// quorctl - pauses, resumes and stops a running launcher and shows its state,
// through the launcher's control service (one command, one answer word).
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lnchwire.h"

namespace {

const char kUsage[] =
    "usage: quorctl [--host HOST] [--port PORT] COMMAND\n"
    "\n"
    "Sends one command to a running launcher's control service.\n"
    "\n"
    "commands:\n"
    "  state    print the launcher's state: starting, running, pausing, paused,\n"
    "           stopping, stopped or error\n"
    "  pause    pause the launcher: no new map run starts until it is resumed\n"
    "  resume   resume a paused launcher\n"
    "  stop     stop the launcher (also while it is paused)\n"
    "\n"
    "options:\n"
    "  --host HOST   where the launcher runs (default 127.0.0.1)\n"
    "  --port PORT   its control port (default 2224; the launcher's -S option\n"
    "                names another)\n"
    "  --help        this text\n"
    "\n"
    "Exit status: 0 done, 1 the launcher could not be reached or did not answer,\n"
    "2 the command line was not understood.\n";

const char* stateName(uint32_t s) {
  switch (s) {
    case 0: return "stopped";
    case 1: return "stopping";
    case 2: return "pausing";
    case 3: return "paused";
    case 4: return "running";
    case 5: return "starting";
    case 7: return "error";
    default: return "unknown";
  }
}

int usage(const char* problem) {
  if (problem != nullptr) fprintf(stderr, "quorctl: %s\n", problem);
  fputs(kUsage, stderr);
  return 2;
}

int connectTo(const std::string& host, const std::string& port) {
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    fprintf(stderr, "quorctl: %s:%s: %s\n", host.c_str(), port.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = -1, err = 0;
  for (struct addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) fprintf(stderr, "quorctl: no launcher at %s:%s: %s\n", host.c_str(), port.c_str(), strerror(err));
  return fd;
}

// One command word out, one answer word back (within 30 seconds).
bool ask(int fd, uint32_t code, uint32_t* answer) {
  uint8_t word[4];
  lnchwire::put32(word, code);
  if (send(fd, word, sizeof word, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof word)) return false;
  size_t got = 0;
  while (got < sizeof word) {
    struct pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return false;
    ssize_t n = recv(fd, word + got, sizeof word - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  *answer = lnchwire::get32(word);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port = "2224", command;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if ((a == "--host" || a == "--port") && i + 1 < argc) {
      (a == "--host" ? host : port) = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      return usage(("unknown option " + a).c_str());
    } else if (command.empty()) {
      command = a;
    } else {
      return usage("one command at a time");
    }
  }
  uint32_t code;
  if (command == "stop")
    code = lnchwire::CTL_STOP;
  else if (command == "pause")
    code = lnchwire::CTL_PAUSE;
  else if (command == "resume")
    code = lnchwire::CTL_RESUME;
  else if (command == "state")
    code = lnchwire::CTL_STATE;
  else
    return usage(command.empty() ? "no command given" : ("unknown command " + command).c_str());

  // A port is a number: a service name would be looked up as one.
  const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535)
    return usage(("--port " + port + " is not a port number (1 to 65535)").c_str());

  int fd = connectTo(host, port);
  if (fd < 0) return 1;
  uint32_t answer = 0;
  bool ok = ask(fd, code, &answer);
  close(fd);
  if (!ok || (code != lnchwire::CTL_STATE && answer != code)) {
    fprintf(stderr, "quorctl: the launcher at %s:%s did not answer the %s command\n", host.c_str(), port.c_str(),
            command.c_str());
    return 1;
  }
  if (code == lnchwire::CTL_STATE) printf("%s\n", stateName(answer));
  return 0;
}
