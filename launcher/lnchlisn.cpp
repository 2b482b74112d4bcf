// The services' listener threads: the listen addresses bound for each port,
// the accept loop with one thread per accepted connection, and the stop.
#include "lnchsock.h"
#include "lthread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lnchsock_int.h"
#include "quorthr.h"

using namespace lnchsock;

// ---- listener threads ---------------------------------------------------------------------
namespace {
struct Service {
  const char* name;        // "status", "monitor", "control" in the texts
  const char* thread;      // listener name in the texts
  const char* sockThread;  // connection-thread name
  const char* createError;
  const char* optionName;  // in the option-failure texts
  uint16_t* port;
  int* sockVar;
  void* (*conn)(void*);
  pthread_t* tid;
  bool linger;
  int* ready;
  int* clients;  // its connections now served (SvcConnStart)
  bool (*ends)();  // the service stops accepting
};

// The most connections a service serves at once: an eighth of the
// descriptors the process may open, so that clients of the three services
// together (each connection a descriptor and a thread) never take the
// descriptors the runs need.  Connections beyond it wait to be accepted
// until one ends.
long clientLimit() {
  struct rlimit r {};
  long most = 1L << 20;
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY && r.rlim_cur < static_cast<rlim_t>(most))
    most = static_cast<long>(r.rlim_cur);
  return most / 8 > 8 ? most / 8 : 8;
}

// One address a listener is bound to: what the setting named, and the
// address itself; `every` for the IPv6 any-address that takes IPv4 too.
struct Bound {
  std::string given;
  struct sockaddr_storage addr;
  bool every;
};

std::string numericHost(const struct sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = "?";
  getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

bool anyAddress(const struct sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  return a.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

bool sameAddress(const struct sockaddr_storage& a, const struct sockaddr* b) {
  if (a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

// The bound address that already takes what ai names on the port (the same
// address, or an any-address of its family or of both), else null: two
// sockets on one port cannot both listen there.
const Bound* coveredBy(const std::vector<Bound>& bound, const struct addrinfo* ai) {
  for (const Bound& b : bound)
    if (b.every || sameAddress(b.addr, ai->ai_addr) || (anyAddress(b.addr) && b.addr.ss_family == ai->ai_family))
      return &b;
  return nullptr;
}

// An address that could not be bound (or listened on) at the start: it is
// tried again while the launcher runs, so that the service takes it up once
// the program that holds it lets it go (and no second launcher takes it).
struct Unbound {
  struct sockaddr_storage addr;
  socklen_t length;
  int family, socktype, protocol;
  bool every;
  std::string host;
};

constexpr long kRebindMs = 1000;  // how often an unbound address is tried again

// Binds one address, trying `attempts` times while it is in use; the
// descriptor, -1 when it cannot be bound, -2 when the launcher stops
// meanwhile.  *err: why it failed.
int bindOne(const Service& s, const struct addrinfo* ai, bool every, int* err, int attempts = 10) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  if (ai->ai_family == AF_INET6) {
    // The wildcard IPv6 socket also takes IPv4 clients; a named IPv6
    // address keeps to IPv6 so its IPv4 twin can be bound beside it.
    int only = every ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  char text[160];
  if (s.linger) {
    struct linger l {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
      snprintf(text, sizeof text, "Error- %s(): Unable To Set Linger Option.", s.optionName);
      trace(__LINE__, text, nullptr, errno);
    }
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    snprintf(text, sizeof text, "Error- %s(): Unable To Set Port Addr. Reuse Option.", s.optionName);
    trace(__LINE__, text, nullptr, errno);
  }
  for (int attempt = 0;; ++attempt) {
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EADDRINUSE || attempt + 1 >= attempts) break;
    sleepMs(500);
    if (lnchLauncherStopping()) {
      close(fd);
      return -2;
    }
  }
  *err = errno;
  if (attempts > 1) {
    snprintf(text, sizeof text, "SOCKET: %s(); bind failed", s.thread);
    trace(__LINE__, text, nullptr, *err);
  }
  close(fd);
  return -1;
}

// Whether an address that failed so is tried again: one of a family the
// host does not have never comes.
bool retried(int err) { return err != EAFNOSUPPORT; }

// An address that cannot be listened on: logged once, with the port, the
// address and why, and told on standard error (listeners are made once, at
// the start), where the operator starting the launcher sees it; a host
// without the address's family (IPv6) is only logged.
void reportUnbound(const Service& s, unsigned port, const std::string& host, int err) {
  const char* again = retried(err) ? "; tried again every second while the launcher runs" : "";
  logMsg(4105, __LINE__, "port %u on %s cannot be bound: %s%s", port, host.c_str(), strerror(err), again);
  if (retried(err))
    fprintf(stderr, "launcher: the %s service cannot listen on %s port %u: %s%s\n", s.name, host.c_str(), port,
            strerror(err), again);
}

Unbound unboundOf(const struct sockaddr* addr, socklen_t length, int socktype, int protocol, bool every,
                  const std::string& host) {
  Unbound u{};
  memcpy(&u.addr, addr, length < sizeof u.addr ? length : sizeof u.addr);
  u.length = length;
  u.family = addr->sa_family;
  u.socktype = socktype;
  u.protocol = protocol;
  u.every = every;
  u.host = host;
  return u;
}

// Lookups of a listen address that may succeed later: the name server was
// not reached or does not know the name yet, the host has no address of the
// name yet.  A malformed request never does.
bool resolvedLater(int rc) {
  return rc != EAI_BADFLAGS && rc != EAI_FAMILY && rc != EAI_SERVICE && rc != EAI_SOCKTYPE;
}

// The addresses a listen host (null: the wildcard) names on the port, of
// the family asked for: getaddrinfo's code, and *list to be freed.
int lookUp(const char* host, int family, uint16_t port, struct addrinfo** list) {
  struct addrinfo hints {};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  char service[8];
  snprintf(service, sizeof service, "%u", port);
  *list = nullptr;
  return getaddrinfo(host, service, &hints, list);
}

// What the listener holds of its configured addresses: the sockets, the
// addresses they are bound to, the port (chosen by the system at the first
// bind when it was 0, and used for the others), the addresses that could
// not be bound and the names that did not resolve, both tried again.
struct Listening {
  std::vector<int> fds;
  std::vector<Bound> bound;
  uint16_t port = 0;
  std::vector<Unbound> unbound;
  std::vector<std::string> unresolved;
  bool stopped = false;  // the launcher stops
};

// Binds the configured address a: one socket for it, skipped with a warning
// when an address bound already takes it in, or its address kept to be tried
// again when it cannot be bound now.  A name that does not resolve is told
// (at the start; `later`: once it was, it is not told again) and kept to be
// looked up again, unless it never can.  false: it did not resolve.
bool bindName(const Service& s, const std::string& a, Listening& l, bool later) {
  const bool every = a == "*";
  bool done = false;
  bool resolved = false;
  int gai = 0;
  const char* why = "";
  // The wildcard is asked for as IPv6 first; where IPv6 is not available
  // the IPv4 wildcard serves.
  for (int family : every ? std::vector<int>{AF_INET6, AF_INET} : std::vector<int>{AF_UNSPEC}) {
    struct addrinfo* list;
    const int rc = lookUp(every ? nullptr : a.c_str(), family, l.port, &list);
    if (rc != 0) {
      gai = rc;
      why = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
      continue;
    }
    resolved = true;
    const Bound* cover = nullptr;
    int err = 0;
    std::string failedHost;
    Unbound failed{};
    for (struct addrinfo* ai = list; ai != nullptr && !done; ai = ai->ai_next) {
      if (!every && (cover = coveredBy(l.bound, ai)) != nullptr) continue;
      const std::string host = every && family == AF_INET6 ? "*" : numericHost(ai->ai_addr, ai->ai_addrlen);
      // A name resolved since the start is bound by the running listener:
      // one try, as the rebind of an address in use is, so that its clients
      // are not kept waiting while it is in use (the rebind tries it again).
      int fd = bindOne(s, ai, every && family == AF_INET6, &err, later ? 1 : 10);
      if (fd == -2) {
        l.stopped = true;
        break;
      }
      if (fd < 0) {
        failedHost = host;
        failed = unboundOf(ai->ai_addr, ai->ai_addrlen, ai->ai_socktype, ai->ai_protocol, every && family == AF_INET6,
                           host);
        continue;
      }
      struct sockaddr_storage ss {};
      socklen_t len = sizeof ss;
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len);
      if (l.port == 0)
        l.port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      l.bound.push_back(Bound{a, ss, every && family == AF_INET6});
      l.fds.push_back(fd);
      if (later)
        logMsg(2174, __LINE__, "%s port %u on %s, the address of %s, resolved since the start", s.name, l.port,
               host.c_str(), a.c_str());
      else
        logMsg(2174, __LINE__, "%s port %u on %s", s.name, l.port, host.c_str());
      done = true;  // one socket per configured address
    }
    freeaddrinfo(list);
    if (l.stopped || done) break;  // the wildcard: IPv4 only when IPv6 failed
    if (cover != nullptr && failedHost.empty()) {
      // Every address it names is bound already.
      if (cover->given == a)
        logMsg(3127, __LINE__, "%s port %u: %s skipped, given twice", s.name, l.port, a.c_str());
      else
        logMsg(3127, __LINE__, "%s port %u: %s skipped, bound already through %s", s.name, l.port, a.c_str(),
               cover->given.c_str());
      break;
    }
    if (!failedHost.empty() && !(every && family == AF_INET6)) {
      reportUnbound(s, l.port, failedHost, err);
      if (retried(err)) l.unbound.push_back(failed);
    }
  }
  if (resolved) return true;
  if (later) return false;
  // A name that names no address: said with the name, at the start, as an
  // address that cannot be bound is, and looked up again while the
  // launcher runs.
  const char* again = resolvedLater(gai) ? "; tried again every second while the launcher runs" : "";
  logMsg(4105, __LINE__, "%s port %u: the listen address %s cannot be resolved: %s%s", s.name, l.port, a.c_str(), why,
         again);
  fprintf(stderr, "launcher: the %s service cannot listen on %s port %u: it cannot be resolved: %s%s\n", s.name,
          a.c_str(), l.port, why, again);
  trace(__LINE__, "SOCKET: address not resolved", a.c_str(), gai);
  if (*again) l.unresolved.push_back(a);
  return false;
}

// The listening sockets of every configured address, each address bound
// once.  The addresses that take others in (* first, then the any-address
// of one family) are bound before the rest, so that an address they
// already take is skipped with a warning instead of failing them all.
void bindAll(const Service& s, Listening& l) {
  l.port = *s.port;
  std::vector<std::string> order;
  for (int pass = 0; pass < 3; ++pass)
    for (const std::string& a : gListenAddresses) {
      const int rank = a == "*" ? 0 : (a == "::" || a == "0.0.0.0") ? 1 : 2;
      if (rank == pass) order.push_back(a);
    }
  for (const std::string& a : order) {
    bindName(s, a, l, false);
    if (l.stopped) break;
  }
  if (l.stopped) {
    for (int fd : l.fds) close(fd);
    l.fds.clear();
  }
  if (*s.port == 0 && l.port != 0) logMsg(2106, __LINE__, "%s %u, chosen by the system", s.name, l.port);
  *s.port = l.port;
}

// The names of a listener that did not resolve at the start, looked up
// again every second on a thread of their own, so that a lookup that waits
// long for a name server never holds up the service's clients.  One that
// resolves is handed to the listener, which binds it.  The thread ends
// when none is left or the listener has ended.
struct Resolver {
  std::mutex m;
  std::vector<std::string> waiting;   // not resolved yet
  std::vector<std::string> resolved;  // for the listener to bind
  bool over = false;                  // the listener has ended
  uint16_t port = 0;
};

void* resolveLater(void* arg) {
  const std::shared_ptr<Resolver> r(*static_cast<std::shared_ptr<Resolver>*>(arg));
  delete static_cast<std::shared_ptr<Resolver>*>(arg);
  for (;;) {
    sleepMs(kRebindMs);
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> g(r->m);
      if (r->over || r->waiting.empty()) return nullptr;
      names = r->waiting;
    }
    for (const std::string& a : names) {
      struct addrinfo* list;
      if (lookUp(a.c_str(), AF_UNSPEC, r->port, &list) != 0) continue;
      freeaddrinfo(list);
      std::lock_guard<std::mutex> g(r->m);
      r->waiting.erase(std::find(r->waiting.begin(), r->waiting.end(), a));
      r->resolved.push_back(a);
    }
  }
}

// The resolver of the listener's names that did not resolve; null when
// there are none, or no thread to be had (they are not tried again then).
std::shared_ptr<Resolver> startResolver(const Listening& l) {
  if (l.unresolved.empty()) return nullptr;
  auto r = std::make_shared<Resolver>();
  r->waiting = l.unresolved;
  r->port = l.port;
  auto* arg = new std::shared_ptr<Resolver>(r);
  pthread_t t;
  if (pthread_create(&t, nullptr, resolveLater, arg) != 0) {
    delete arg;
    return nullptr;
  }
  pthread_detach(t);
  return r;
}

void closeListeners(const Service& s, std::vector<int>& fds) {
  std::lock_guard<std::mutex> g(gListenLock);
  for (int fd : fds)
    if (fd != *s.sockVar) close(fd);
  if (*s.sockVar >= 0) close(*s.sockVar);
  *s.sockVar = -1;
  fds.clear();
}

// accept failures that say the process or the system is short of
// descriptors or memory: they last until some are freed.
bool shortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// accept failures after which the service goes on.
bool passingAcceptError(int e) {
  return e == EINTR || e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ||
         e == EPROTO || e == EAGAIN || e == EWOULDBLOCK || e == EPERM || e == ENETDOWN || e == EHOSTUNREACH ||
         e == ENETUNREACH || e == ETIMEDOUT;
}

// The first listening socket is the service's socket variable.
void serving(const Service& s, int fd) {
  std::lock_guard<std::mutex> g(gListenLock);
  if (*s.sockVar < 0) *s.sockVar = fd;
}

// One more try of each address not bound yet; those bound now serve.
void rebind(const Service& s, Listening& l) {
  std::vector<Unbound>& unbound = l.unbound;
  for (size_t i = 0; i < unbound.size();) {
    Unbound& u = unbound[i];
    // A port the system chose for the others is this one's too.
    const uint16_t port = htons(*s.port);
    if (u.family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&u.addr)->sin6_port = port;
    else reinterpret_cast<sockaddr_in*>(&u.addr)->sin_port = port;
    struct addrinfo ai {};
    ai.ai_family = u.family;
    ai.ai_socktype = u.socktype;
    ai.ai_protocol = u.protocol;
    ai.ai_addr = reinterpret_cast<struct sockaddr*>(&u.addr);
    ai.ai_addrlen = u.length;
    int err = 0;
    const int fd = bindOne(s, &ai, u.every, &err, 1);
    if (fd < 0) {
      ++i;
      continue;
    }
    if (listen(fd, 10) != 0) {
      close(fd);
      ++i;
      continue;
    }
    l.fds.push_back(fd);
    l.bound.push_back(Bound{u.host, u.addr, u.every});
    serving(s, fd);
    logMsg(2174, __LINE__, "%s port %u on %s, free again since the start", s.name, *s.port, u.host.c_str());
    unbound.erase(unbound.begin() + static_cast<long>(i));
  }
}

// Listens on the sockets fds[from...]: one that cannot listen is closed and
// tried again later; the others serve.
void listenFrom(const Service& s, Listening& l, size_t from) {
  for (size_t i = from; i < l.fds.size();) {
    if (listen(l.fds[i], 10) == 0) {
      serving(s, l.fds[i]);
      ++i;
      continue;
    }
    const int err = errno;
    struct sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    getsockname(l.fds[i], reinterpret_cast<struct sockaddr*>(&ss), &len);
    const std::string host = numericHost(reinterpret_cast<struct sockaddr*>(&ss), len);
    reportUnbound(s, *s.port, host, err);
    if (retried(err))
      l.unbound.push_back(unboundOf(reinterpret_cast<struct sockaddr*>(&ss), len, SOCK_STREAM, IPPROTO_TCP,
                                    ss.ss_family == AF_INET6 && anyAddress(ss), host));
    close(l.fds[i]);
    l.fds.erase(l.fds.begin() + static_cast<long>(i));
  }
}

// The names the resolver has found since the last look, bound now; one
// that does not resolve again goes back to it.
void bindResolved(const Service& s, Listening& l, Resolver& r) {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> g(r.m);
    names.swap(r.resolved);
  }
  for (const std::string& a : names) {
    const size_t from = l.fds.size();
    if (!bindName(s, a, l, true)) {
      std::lock_guard<std::mutex> g(r.m);
      r.waiting.push_back(a);
      continue;
    }
    listenFrom(s, l, from);
    if (*s.port == 0 && l.port != 0) {
      logMsg(2106, __LINE__, "%s %u, chosen by the system", s.name, l.port);
      *s.port = l.port;
    }
  }
}

// The listener is over: its resolver ends at its next look.
struct ResolverEnd {
  std::shared_ptr<Resolver> r;
  ~ResolverEnd() {
    if (!r) return;
    std::lock_guard<std::mutex> g(r->m);
    r->over = true;
  }
};

void* runListener(const Service& s) {
  initThreadSpecificData(nullptr);
  Listening l;
  bindAll(s, l);
  if (s.ready != nullptr) __atomic_store_n(s.ready, 1, __ATOMIC_RELEASE);
  listenFrom(s, l, 0);
  if (l.stopped || (l.fds.empty() && l.unbound.empty() && l.unresolved.empty())) {
    countServiceThread(-1);
    return nullptr;
  }
  const ResolverEnd resolver{startResolver(l)};
  std::vector<int>& fds = l.fds;
  std::vector<struct pollfd> polls;
  long shortSince = -1;  // when the descriptor shortage began, -1: none
  bool atMost = false;   // the service has reached its most clients
  long rebindAt = monotonicMs() + kRebindMs;
  while (!s.ends()) {
    // Taken at each look: a limit lowered while the launcher runs counts.
    const long most = clientLimit();
    if ((!l.unbound.empty() || resolver.r) && monotonicMs() >= rebindAt) {
      if (resolver.r) bindResolved(s, l, *resolver.r);
      rebind(s, l);
      rebindAt = monotonicMs() + kRebindMs;
    }
    const int clients = __atomic_load_n(s.clients, __ATOMIC_SEQ_CST);
    if (clients >= most) {
      // Logged once each time the service reaches it, not at every look.
      if (!atMost) {
        atMost = true;
        logMsg(3143, __LINE__, "%s port %u: %d clients, the most it serves at once (an eighth of the open-file limit)",
               s.name, *s.port, clients);
      }
      sleepMs(50);
      continue;
    }
    // Over once a quarter of the clients have gone: a steady stream of
    // clients at the limit is told once.
    if (clients <= most - most / 4) atMost = false;
    polls.resize(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) polls[i] = {fds[i], POLLIN, 0};
    // A stop is noticed within a quarter of a second.
    int rc = poll(polls.data(), polls.size(), 250);
    if (rc < 0) {
      if (errno == EINTR) continue;
      logMsg(4105, __LINE__, "error %d", errno);
      char text[96];
      snprintf(text, sizeof text, "Error: %s()- Failed Select.", s.thread);
      trace(__LINE__, text, nullptr, errno);
      break;
    }
    for (size_t i = 0; rc > 0 && i < polls.size() && !s.ends() &&
                       __atomic_load_n(s.clients, __ATOMIC_SEQ_CST) < most;
         ++i) {
      if ((polls[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      int fd = accept4(polls[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (shortage(e)) {
          // Logged once for the whole shortage, not at every try.
          if (shortSince < 0) {
            shortSince = monotonicMs();
            logMsg(4155, __LINE__, "error %d (%s): %s port %u; new connections wait until descriptors are free", e,
                   strerror(e), s.name, *s.port);
          }
        } else if (e != EINTR && e != EAGAIN && e != EWOULDBLOCK && e != ECONNABORTED) {
          // A client that went before it was accepted is no error.
          logMsg(4105, __LINE__, "error %d", e);
        }
        if (!passingAcceptError(e)) {
          closeListeners(s, fds);
          countServiceThread(-1);
          return nullptr;
        }
        // Too many open files, an aborted connection or a signal: pause
        // briefly and go on serving.
        if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) sleepMs(200);
        continue;
      }
      if (shortSince >= 0) {
        logMsg(2175, __LINE__, "%s port %u: connections accepted again after %ld ms", s.name, *s.port,
               monotonicMs() - shortSince);
        shortSince = -1;
      }
      logMsg(2130, __LINE__, "socket %d", fd);
      auto* block = static_cast<SvcConnStart*>(malloc(sizeof(SvcConnStart)));
      THREADSTART t{};
      snprintf(t.szName, sizeof t.szName, "%s", s.sockThread);
      t.start = s.conn;
      t.arg = block;
      t.usPriority = static_cast<uint16_t>(nThreadPriority[0]);
      t.usReserved = 1;
      t.pTid = s.tid;
      // Counted before it starts, so its end can never come first.
      countServiceThread(1);
      __atomic_add_fetch(s.clients, 1, __ATOMIC_SEQ_CST);
      if (block == nullptr || (*block = SvcConnStart{fd, s.clients}, CreateThread(&t) != 0)) {
        __atomic_sub_fetch(s.clients, 1, __ATOMIC_SEQ_CST);
        countServiceThread(-1);
        free(block);
        close(fd);
        trace(__LINE__, s.createError, nullptr, errno);
        // This client is refused; the service goes on for the next.
        sleepMs(200);
      }
    }
  }
  closeListeners(s, fds);
  countServiceThread(-1);
  return nullptr;
}

// The listener threads are counted in gnAdminThreadNo by the main thread;
// they are counted here as service threads when they start.
void startedListener() {
  std::lock_guard<std::mutex> g(gServiceLock);
  gnServiceThreads = gnServiceThreads + 1;
}
}  // namespace

void* QuorControlProcThread(void*) {
  startedListener();
  InitMapAdapterTraceFlags();
  static int clients;
  static const Service s{"control", "QuorControlProcThread", "ControlSockThread",
                         "Error: In Creating ControlSockThread.", "QuorControlSockThread", &portnoCtrl, &sockCtrl, ControlSockThread, &tidControlSockThread, false, nullptr, &clients,
                         lnchControlEnds};
  return runListener(s);
}

void* QuorStatProcThread(void*) {
  startedListener();
  static int clients;
  static const Service s{"status", "QuorStatProcThread", "StatSockThread", "Error: In Creating StatSock Thread.",
                         "QuorStatSockThread", &portno, &gSock, StatSockThread, &tidStatSockThread, true, nullptr, &clients,
                         lnchLauncherStopping};
  return runListener(s);
}

void* QuorMonProcThread(void*) {
  startedListener();
  static int clients;
  static const Service s{"monitor", "QuorMonProcThread", "MonitorSockThread",
                         "Error: In Creating MonitorSockThread.", "QuorMonSockThread", &portnoMon, &gSockMon, MonitorSockThread, &tidMonitorSockThread, false,
                         &gbQuorMonProcIsReady, &clients, lnchLauncherStopping};
  return runListener(s);
}
