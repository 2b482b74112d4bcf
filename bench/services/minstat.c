/* minstat: the reference for the status figure.  A minimal server of the
 * status framing (u32 length of the whole request, u32 type, big-endian):
 * one blocking thread per connection, which reads the length word and the
 * rest of the request and answers a type-0 request with a 124-byte counter
 * record (its size word first).  Nothing else.
 *
 *   minstat PORTFILE    listens on a free loopback port, writes its number
 *                       to PORTFILE and serves until killed.
 *
 * Like the launcher, it runs in a session of its own (setsid): where the
 * system schedules each session's threads as one group (autogroup), both
 * servers then share the machine alike, apart from their load generator. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int readAll(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

static void *serve(void *arg) {
  int fd = (int)(intptr_t)arg;
  uint8_t req[516], reply[124];
  memset(reply, 0, sizeof reply);
  reply[3] = 124;
  for (;;) {
    uint8_t word[4];
    if (readAll(fd, word, 4) != 0) break;
    uint32_t len = ((uint32_t)word[0] << 24) | ((uint32_t)word[1] << 16) | ((uint32_t)word[2] << 8) | word[3];
    if (len < 4 || len > sizeof req) break;
    if (len > 4 && readAll(fd, req, len - 4) != 0) break;
    if (len >= 8 && req[0] == 0 && req[1] == 0 && req[2] == 0 && req[3] == 0 &&
        send(fd, reply, sizeof reply, MSG_NOSIGNAL) != (ssize_t)sizeof reply)
      break;
  }
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: minstat PORTFILE\n");
    return 2;
  }
  setsid();
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (ls < 0 || bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 64) != 0 ||
      getsockname(ls, (struct sockaddr *)&a, &al) != 0) {
    perror("minstat: listen");
    return 1;
  }
  FILE *f = fopen(argv[1], "w");
  if (f == NULL) {
    perror(argv[1]);
    return 1;
  }
  fprintf(f, "%d\n", ntohs(a.sin_port));
  fclose(f);
  for (;;) {
    int fd = accept(ls, NULL, NULL);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_t t;
    if (pthread_create(&t, NULL, serve, (void *)(intptr_t)fd) != 0) {
      close(fd);
      continue;
    }
    pthread_detach(t);
  }
}
