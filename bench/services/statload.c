/* statload: type-0 status requests per second from CLIENTS connections at
 * once, one thread each, for SECONDS, against 127.0.0.1:PORT.  Each client
 * sends a request and reads messages (each framed by its size word) until
 * the 124-byte counter record has come; unsolicited messages are skipped.
 * Every client connects and is answered once before the clock starts.
 * Prints the requests per second of all clients together.
 *
 *   statload PORT CLIENTS SECONDS */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int gPort;
static double gSeconds;
static volatile int gFailed;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int readAll(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

// One request and its reply; -1 when the connection failed.
static int ask(int fd, uint8_t *buf, size_t size) {
  static const uint8_t req[8] = {0, 0, 0, 8, 0, 0, 0, 0};
  if (send(fd, req, sizeof req, MSG_NOSIGNAL) != (ssize_t)sizeof req) return -1;
  for (;;) {
    if (readAll(fd, buf, 4) != 0) return -1;
    uint32_t n = ((uint32_t)buf[0] << 24) | ((uint32_t)buf[1] << 16) | ((uint32_t)buf[2] << 8) | buf[3];
    if (n < 4 || n > size || readAll(fd, buf + 4, n - 4) != 0) return -1;
    if (n == 124) return 0;  // the counter record; anything else was unsolicited
  }
}

struct Client {
  int fd;
  long count;
};

static pthread_barrier_t gStart;

static void *client(void *arg) {
  struct Client *c = arg;
  uint8_t buf[65536];
  pthread_barrier_wait(&gStart);
  double end = now() + gSeconds;
  long n = 0;
  while ((n & 63) != 0 || now() < end) {
    if (ask(c->fd, buf, sizeof buf) != 0) {
      gFailed = 1;
      break;
    }
    ++n;
  }
  c->count = n;
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: statload PORT CLIENTS SECONDS\n");
    return 2;
  }
  gPort = atoi(argv[1]);
  int clients = atoi(argv[2]);
  gSeconds = atof(argv[3]);
  if (gPort <= 0 || clients <= 0 || clients > 1024 || gSeconds <= 0) {
    fprintf(stderr, "statload: bad arguments\n");
    return 2;
  }
  // Every client is connected and served once before the clock starts, so
  // that connection set-up (and the listener's backlog) is not measured.
  pthread_t *t = calloc((size_t)clients, sizeof *t);
  struct Client *cs = calloc((size_t)clients, sizeof *cs);
  uint8_t buf[65536];
  for (int i = 0; i < clients; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)gPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 || ask(fd, buf, sizeof buf) != 0) {
      fprintf(stderr, "statload: client %d cannot connect\n", i);
      return 1;
    }
    cs[i].fd = fd;
  }
  pthread_barrier_init(&gStart, NULL, (unsigned)clients + 1);
  for (int i = 0; i < clients; ++i) pthread_create(&t[i], NULL, client, &cs[i]);
  pthread_barrier_wait(&gStart);
  double t0 = now();
  long total = 0;
  for (int i = 0; i < clients; ++i) {
    pthread_join(t[i], NULL);
    total += cs[i].count;
    close(cs[i].fd);
  }
  double took = now() - t0;
  if (gFailed) {
    fprintf(stderr, "statload: a client failed\n");
    return 1;
  }
  printf("%.0f\n", (double)total / took);
  return 0;
}
