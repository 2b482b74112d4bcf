// One connection of a launcher service, fed from a fuzz input: the input is
// what a client sends; the connection's thread function serves it on this
// thread while a helper writes the input, closes the client's sending side
// and reads every reply to the end.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace fuzzhelp {

// Runs `serve` (a connection thread function: it takes a malloc'ed int
// holding its descriptor, frees it and closes the descriptor) on the input.
// Returns the number of reply bytes the client received.
inline size_t ServeConnection(void* (*serve)(void*), const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    perror("fuzz: socketpair");
    abort();
  }
  const int client = fds[0];
  size_t replies = 0;
  std::thread peer([&] {
    size_t sent = 0;
    bool open = true;
    for (;;) {
      if (sent >= size && open) {
        shutdown(client, SHUT_WR);
        open = false;
      }
      struct pollfd p {client, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (sent < size && (p.revents & POLLOUT)) {
        ssize_t n = send(client, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) sent = size;  // the server has gone
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) replies += static_cast<size_t>(n);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      }
    }
  });
  auto* arg = static_cast<SvcConnStart*>(malloc(sizeof(SvcConnStart)));
  *arg = SvcConnStart{fds[1], nullptr};
  serve(arg);
  peer.join();
  close(client);
  return replies;
}

}  // namespace fuzzhelp
