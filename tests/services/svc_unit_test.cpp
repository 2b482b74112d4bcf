// The send routine, the send time-out setting, the status-client table and
// the threshold crossings, on socket pairs within the test process.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lnchsock.h"
#include "lnchstat.h"
#include "lnchwire.h"

namespace {

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

// Every whole message waiting on fd (each starts with its size word).
std::vector<std::vector<uint8_t>> drain(int fd) {
  std::vector<uint8_t> all;
  uint8_t buf[4096];
  for (;;) {
    struct pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.insert(all.end(), buf, buf + n);
  }
  std::vector<std::vector<uint8_t>> out;
  size_t off = 0;
  while (off + 4 <= all.size()) {
    uint32_t n = lnchwire::get32(&all[off]);
    if (n < 4 || off + n > all.size()) break;
    out.emplace_back(all.begin() + static_cast<long>(off), all.begin() + static_cast<long>(off + n));
    off += n;
  }
  return out;
}

TEST(SendPacket, LargeMessageArrivesWholeThroughASmallBuffer) {
  Pair p;
  int small = 4096;
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  fcntl(p.a, F_SETFL, fcntl(p.a, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> data(3 * 1024 * 1024 + 17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t buf[1000];
    while (got.size() < data.size()) {
      ssize_t n = recv(p.b, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  EXPECT_EQ(Send_Packet(p.a, data.data(), data.size(), 0, __LINE__), 0);
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(SendPacket, PeerThatStopsReadingFailsTheSend) {
  Pair p;
  fcntl(p.a, F_SETFL, fcntl(p.a, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> data(16 * 1024 * 1024);
  EXPECT_EQ(Send_Packet(p.a, data.data(), data.size(), 0, __LINE__), -1);
  // A peer that went away fails it as well.
  close(p.b);
  p.b = -1;
  uint8_t word[4] = {0, 0, 0, 4};
  EXPECT_EQ(Send_Packet(p.a, word, sizeof word, 0, __LINE__), -1);
}

TEST(SendPacket, TimeoutSettingIsTakenOnlyInItsRange) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{nullptr, 5}, {"29", 5}, {"30", 30}, {"300", 300}, {"301", 5}, {"60s", 5}, {"", 5}, {"-40", 5}};
  for (const Case& c : cases) EXPECT_EQ(lnchParseSendTimeout(c.value), c.want) << (c.value ? c.value : "(unset)");
}

TEST(SocketReady, ReadableWritableAndABadDirectionRefused) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(quorSocketReady(sv[0], 1, 0, 0), 0) << "nothing to read yet";
  EXPECT_EQ(quorSocketReady(sv[0], 2, 1, 0), 1) << "writable";
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_EQ(quorSocketReady(sv[0], 1, 5, 0), 1) << "readable";
  // A direction other than read or write fails the call; the process goes on.
  errno = 0;
  EXPECT_EQ(quorSocketReady(sv[0], 3, 0, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  close(sv[0]);
  close(sv[1]);
}

// The same answer as the system's own lookup, in a record the caller owns.
TEST(ServiceNames, LookupIntoARecordOfItsOwn) {
  struct servent* rec = nullptr;
  const struct servent* system = getservbyname("ssh", "tcp");
  if (system != nullptr) {
    const int port = system->s_port;
    ASSERT_EQ(quorGetServiceByName("ssh", "tcp", &rec), 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->s_port, port);
    EXPECT_STREQ(rec->s_name, "ssh");
    struct servent* again = rec;
    EXPECT_EQ(quorGetServiceByName("ssh", "tcp", &again), -1) << "a record is there already";
    EXPECT_EQ(again, rec);
    free(rec);
    rec = nullptr;
  } else {
    EXPECT_EQ(quorGetServiceByName("ssh", "tcp", &rec), -1) << "the system knows no services";
  }
  EXPECT_EQ(quorGetServiceByName("no-such-service-here", "tcp", &rec), -1);
  EXPECT_EQ(rec, nullptr);
  EXPECT_EQ(quorGetServiceByName("ssh", "tcp", nullptr), -1);
}

TEST(ListenAddresses, SettingIsSplitAndDefaultsToLoopback) {
  using V = std::vector<std::string>;
  struct Case {
    const char* value;
    V want;
  } cases[] = {
      {nullptr, {"::1", "127.0.0.1"}},
      {"", {"::1", "127.0.0.1"}},
      {" , ", {"::1", "127.0.0.1"}},
      {"*", {"*"}},
      {"10.1.2.3", {"10.1.2.3"}},
      {"10.1.2.3, ::1\t192.168.0.9", {"10.1.2.3", "::1", "192.168.0.9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lnchParseListenAddresses(c.value), c.want) << (c.value ? c.value : "null");
}

struct ClientFixture : ::testing::Test {
  Pair p;
  SvcConn* conn = nullptr;
  int client = -1;
  void SetUp() override {
    InitEventLogStuff();
    conn = lnchConnNew(p.a);
    ASSERT_NE(conn, nullptr);
    client = lnchAddStatusClient(conn);
    ASSERT_GT(client, 0);
  }
  void TearDown() override {
    lnchRemoveStatusClient(client);
    FreeEventLogStuff();
    lnchConnFree(conn);
  }
  MonitorClientEntry& entry() { return pti[client - 1]; }
  // What the connection's own thread sends of its queue, as the peer reads it.
  std::vector<std::vector<uint8_t>> received() {
    EXPECT_EQ(lnchConnFlush(conn), 1);
    return drain(p.b);
  }
};

TEST_F(ClientFixture, ThresholdCrossingsFollowTheNotifyMode) {
  struct Case {
    uint32_t notify;
    std::vector<uint32_t> packets;
  } cases[] = {{0, {}}, {1, {8}}, {2, {8, 7}}, {3, {2, 8}}, {4, {2, 3, 8, 7}}};
  for (const Case& c : cases) {
    // As a client sets it: kind 1, notify, low 2, high 8.
    uint8_t req[20];
    lnchwire::put32(req, 109);
    lnchwire::put32(req + 4, 1);
    lnchwire::put32(req + 8, c.notify);
    lnchwire::put32(req + 12, 2);
    lnchwire::put32(req + 16, 8);
    DoExtendedEvents(109, req, sizeof req, client, 0, 0);
    auto ok = received();
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].size(), 18u);
    EXPECT_EQ(memcmp(ok[0].data() + 16, "OK", 2), 0);
    for (uint32_t v : {3u, 2u, 3u, 8u, 7u}) SendThresholdInfo(1, v);
    // Other kinds keep their own (unset) thresholds.
    SendThresholdInfo(2, 100);
    std::vector<uint32_t> got;
    for (auto& m : received()) {
      ASSERT_EQ(m.size(), 16u);
      EXPECT_EQ(lnchwire::get32(&m[4]), 110u);
      EXPECT_EQ(lnchwire::get32(&m[8]), 1u);
      got.push_back(lnchwire::get32(&m[12]));
    }
    EXPECT_EQ(got, c.packets) << "notify " << c.notify;
  }
}

// A peer reading everything that arrives on fd, counting whole messages.
struct Reader {
  int fd;
  std::atomic<size_t> bytes{0};
  std::thread t;
  explicit Reader(int f) : fd(f), t([this] {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      bytes += static_cast<size_t>(n);
    }
  }) {}
  ~Reader() {
    shutdown(fd, SHUT_RDWR);
    t.join();
  }
};

TEST_F(ClientFixture, ClientThatFallsBehindLosesOnlyItsOwnPackets) {
  Pair other;
  SvcConn* second = lnchConnNew(other.a);
  const int client2 = lnchAddStatusClient(second);
  ASSERT_EQ(client2, client + 1);
  // The first client reads nothing; its queue is bounded and then it gets
  // no more unsolicited packets.  The second reads all of them.
  std::vector<uint8_t> details(1024 * 1024);
  lnchwire::put32(details.data(), static_cast<uint32_t>(details.size()));
  size_t sent = 0;
  {
    Reader reader(other.b);
    for (size_t k = 0; k * details.size() <= kConnQueueMax; ++k) {
      SNMPSendDetailsEx(details.data(), nullptr, static_cast<uint32_t>(details.size()));
      sent += details.size();
      while (lnchConnFlush(second) == 0) usleep(1000);
    }
    while (reader.bytes < sent) usleep(1000);
    EXPECT_EQ(reader.bytes, sent);
  }
  EXPECT_EQ(entry().nSocket, -1);
  EXPECT_EQ(pti[client2 - 1].nSocket, other.a);
  // Requests through the dropped entry get no answer; the other still does.
  uint8_t req[4];
  lnchwire::put32(req, 109);
  DoExtendedEvents(109, req, sizeof req, client, 0, 0);
  SendStateChange(3);
  {
    std::lock_guard<std::mutex> g(conn->lock);
    EXPECT_LE(conn->totalQueued, kConnQueueMax);
  }
  // An ended connection's entry is the first taken by the next one.
  lnchRemoveStatusClient(client2);
  SvcConn* third = lnchConnNew(other.a);
  EXPECT_EQ(lnchAddStatusClient(third), client2);
  lnchRemoveStatusClient(client2);
  lnchConnFree(third);
  lnchConnFree(second);
}

// A connection whose sends go through a small buffer, and so in parts.
struct SmallBufferConn : Pair {
  SvcConn* c;
  SmallBufferConn() {
    int small = 4096;
    setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
    c = lnchConnNew(a);
  }
  ~SmallBufferConn() { lnchConnFree(c); }
};

// A whole message: its size word, then a pattern.
std::vector<uint8_t> message(size_t size, uint8_t fill) {
  std::vector<uint8_t> m(size, fill);
  lnchwire::put32(m.data(), static_cast<uint32_t>(m.size()));
  return m;
}

TEST(ConnQueue, RepliesGoOutWholeBehindWhatWasQueued) {
  SmallBufferConn p;
  SvcConn* c = p.c;
  // Three whole messages of 300 KB.
  const auto a = message(300 * 1024, 0xA1), b = message(300 * 1024, 0xB2), r = message(300 * 1024, 0xC3);
  ASSERT_TRUE(lnchConnQueue(c, lnchMessageCopy(a.data(), a.size())));
  ASSERT_TRUE(lnchConnQueue(c, lnchMessageCopy(b.data(), b.size())));
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t buf[1000];
    while (got.size() < a.size() + b.size() + r.size()) {
      ssize_t n = recv(p.b, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  EXPECT_EQ(lnchConnReplyCopy(c, r.data(), r.size()), 0);
  reader.join();
  std::vector<uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), r.begin(), r.end());
  EXPECT_TRUE(got == want);
}

TEST(ConnQueue, ReplySentInPartGoesOutWholeBeforeWhatOthersQueueMeanwhile) {
  SmallBufferConn p;
  SvcConn* c = p.c;
  const auto reply = message(300 * 1024, 0xC3), other = message(64 * 1024, 0xD4);
  // The client reads nothing yet: the reply goes in part, the rest waits.
  std::thread replier([&] { EXPECT_EQ(lnchConnReplyCopy(c, reply.data(), reply.size()), 0); });
  for (;;) {
    {
      std::lock_guard<std::mutex> g(c->lock);
      if (c->totalQueued == reply.size()) break;
    }
    std::this_thread::yield();
  }
  ASSERT_TRUE(lnchConnQueue(c, lnchMessageCopy(other.data(), other.size())));
  // Once the reply has gone, what is left is sent as the client takes it.
  std::thread flusher([&] {
    replier.join();
    while (lnchConnFlush(c) == 0) {
      struct pollfd w {p.a, POLLOUT, 0};
      poll(&w, 1, 100);
    }
  });
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  while (got.size() < reply.size() + other.size()) {
    ssize_t n = recv(p.b, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  flusher.join();
  std::vector<uint8_t> want = reply;
  want.insert(want.end(), other.begin(), other.end());
  EXPECT_TRUE(got == want);
}

// The status connection's wait: what the client sends comes with the wait,
// several sends at once if they have come; a client that closes, a silent
// one, and one that does not read what is queued for it.
TEST(ConnReceive, RequestsCloseSilenceAndAClientThatDoesNotRead) {
  Pair p;
  SvcConn* c = lnchConnNew(p.a);
  uint8_t buf[64];
  size_t have = 0;
  ASSERT_EQ(send(p.b, "abcd", 4, 0), 4);
  ASSERT_EQ(send(p.b, "efgh", 4, 0), 4);
  ASSERT_EQ(lnchConnReceive(c, buf, sizeof buf, &have, 5000, nullptr), CONN_READABLE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), have), "abcdefgh");

  // Silent: the wait ends after `ms`, in one-second rounds.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lnchConnReceive(c, buf, sizeof buf, &have, 1500, nullptr), CONN_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(have, 8u);

  // Queued for a client that reads nothing: requests are still taken.
  int small = 4096;
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const auto big = message(256 * 1024, 0xE5);
  ASSERT_TRUE(lnchConnQueue(c, lnchMessageCopy(big.data(), big.size())));
  ASSERT_EQ(send(p.b, "ijkl", 4, 0), 4);
  ASSERT_EQ(lnchConnReceive(c, buf, sizeof buf, &have, 5000, nullptr), CONN_READABLE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), have), "abcdefghijkl");

  // A stop is seen within a round.
  EXPECT_EQ(lnchConnReceive(c, buf, sizeof buf, &have, 5000, [] { return true; }), CONN_STOP);

  shutdown(p.b, SHUT_WR);
  std::thread reader([&] { drain(p.b); });
  EXPECT_EQ(lnchConnReceive(c, buf, sizeof buf, &have, 5000, nullptr), CONN_CLOSED);
  reader.join();
  lnchConnFree(c);
}

}  // namespace
