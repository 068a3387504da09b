/* A keep-alive HTTP/1.1 load client that never abandons a request: each connection runs on a
 * thread of its own and sends its next request only after the whole reply has arrived, until
 * the time is up or it has sent its count. So every request sent is answered and counted.
 *
 *   httpload [-c CONNECTIONS] [-d SECONDS] [-n REQUESTS_PER_CONNECTION] [-m METHOD]
 *            [-b BODY_FILE] [-t CONTENT_TYPE] PORT PATH
 *
 * Talks to 127.0.0.1:PORT only. Prints one line of key=value pairs: requests, seconds, rate,
 * status counts (s200=…, sother=…), errors, body bytes, p50_us, p99_us, max_us. */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

struct Options {
  int Connections;
  double Seconds;
  long PerConnection;
  const char *Method, *Path, *ContentType;
  char *Body;
  size_t BodyLength;
  int Port;
};

struct Tally {
  long Requests, Status200, StatusOther, Errors;
  unsigned long long BodyBytes;
  long *Latencies; /* microseconds */
  size_t Count, Capacity;
};

static struct Options options = {1, 5, 0, "GET", "/", "application/json", NULL, 0, 0};
static double deadline;
static pthread_barrier_t ready;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int dial(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)options.Port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  /* A server that stops answering fails the request instead of hanging the run. */
  struct timeval limit = {60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

static int sendAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* Reads one reply; returns its status, or -1. Handles Content-Length bodies and replies
 * without a body; the bench's replies are never chunked. */
static int readReply(int fd, char *buffer, size_t capacity, size_t *have,
                     unsigned long long *bodyBytes, int *closeAfter) {
  char *end = NULL;
  for (;;) {
    if (*have > 0) {
      buffer[*have] = 0;
      end = strstr(buffer, "\r\n\r\n");
      if (end != NULL)
        break;
    }
    if (*have + 1 >= capacity)
      return -1;
    ssize_t n = recv(fd, buffer + *have, capacity - 1 - *have, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return -1;
    *have += (size_t)n;
  }
  int status = 0;
  if (sscanf(buffer, "HTTP/1.%*d %d", &status) != 1)
    return -1;
  size_t headerLength = (size_t)(end - buffer) + 4;
  unsigned long long length = 0;
  *closeAfter = 0;
  for (char *line = strstr(buffer, "\r\n") + 2; line < end; line = strstr(line, "\r\n") + 2) {
    if (strncasecmp(line, "Content-Length:", 15) == 0)
      length = strtoull(line + 15, NULL, 10);
    if (strncasecmp(line, "Connection: close", 17) == 0)
      *closeAfter = 1;
  }
  if (status == 304 || status == 204 || (status >= 100 && status < 200))
    length = 0;
  size_t inBuffer = *have - headerLength;
  if (inBuffer >= length) {
    memmove(buffer, buffer + headerLength + length, inBuffer - length);
    *have = inBuffer - length;
  } else {
    unsigned long long left = length - inBuffer;
    *have = 0;
    while (left > 0) {
      size_t want = left < capacity - 1 ? (size_t)left : capacity - 1;
      ssize_t n = recv(fd, buffer, want, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return -1;
      left -= (unsigned long long)n;
    }
  }
  *bodyBytes += length;
  return status;
}

static void record(struct Tally *tally, long microseconds) {
  if (tally->Count == tally->Capacity) {
    tally->Capacity = tally->Capacity ? tally->Capacity * 2 : 4096;
    tally->Latencies = realloc(tally->Latencies, tally->Capacity * sizeof(long));
  }
  tally->Latencies[tally->Count++] = microseconds;
}

static void *worker(void *argument) {
  struct Tally *tally = argument;
  size_t capacity = 1 << 20;
  char *buffer = malloc(capacity);
  char head[1024];
  int headLength;
  if (options.Body != NULL) {
    headLength = snprintf(head, sizeof head,
                          "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\n"
                          "Content-Length: %zu\r\n\r\n",
                          options.Method, options.Path, options.ContentType, options.BodyLength);
  } else {
    headLength = snprintf(head, sizeof head, "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          options.Method, options.Path);
  }
  char *request = malloc((size_t)headLength + options.BodyLength);
  memcpy(request, head, (size_t)headLength);
  if (options.Body != NULL)
    memcpy(request + headLength, options.Body, options.BodyLength);
  size_t requestLength = (size_t)headLength + options.BodyLength;

  int fd = dial();
  pthread_barrier_wait(&ready);
  size_t have = 0;
  for (long sent = 0; options.PerConnection == 0 || sent < options.PerConnection; ++sent) {
    if (options.PerConnection == 0 && now() >= deadline)
      break;
    if (fd < 0) {
      fd = dial();
      have = 0;
      if (fd < 0) {
        ++tally->Errors;
        usleep(1000);
        continue;
      }
    }
    double start = now();
    int closeAfter = 0;
    int status = -1;
    if (sendAll(fd, request, requestLength) == 0)
      status = readReply(fd, buffer, capacity, &have, &tally->BodyBytes, &closeAfter);
    if (status < 0) {
      ++tally->Errors;
      close(fd);
      fd = -1;
      continue;
    }
    record(tally, (long)((now() - start) * 1e6));
    ++tally->Requests;
    if (status == 200)
      ++tally->Status200;
    else
      ++tally->StatusOther;
    if (closeAfter) {
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0)
    close(fd);
  free(buffer);
  free(request);
  return NULL;
}

static int compareLong(const void *a, const void *b) {
  long x = *(const long *)a, y = *(const long *)b;
  return (x > y) - (x < y);
}

static char *readFile(const char *path, size_t *length) {
  FILE *file = fopen(path, "rb");
  if (file == NULL) {
    perror(path);
    exit(2);
  }
  fseek(file, 0, SEEK_END);
  long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  char *data = malloc((size_t)size + 1);
  if (fread(data, 1, (size_t)size, file) != (size_t)size) {
    perror(path);
    exit(2);
  }
  fclose(file);
  *length = (size_t)size;
  return data;
}

int main(int argc, char **argv) {
  int opt;
  while ((opt = getopt(argc, argv, "c:d:n:m:b:t:")) != -1) {
    switch (opt) {
      case 'c': options.Connections = atoi(optarg); break;
      case 'd': options.Seconds = atof(optarg); break;
      case 'n': options.PerConnection = atol(optarg); break;
      case 'm': options.Method = optarg; break;
      case 'b': options.Body = readFile(optarg, &options.BodyLength); break;
      case 't': options.ContentType = optarg; break;
      default:
        fprintf(stderr, "usage: httpload [-c N] [-d S] [-n N] [-m M] [-b FILE] [-t TYPE] PORT PATH\n");
        return 2;
    }
  }
  if (argc - optind != 2 || options.Connections < 1) {
    fprintf(stderr, "usage: httpload [-c N] [-d S] [-n N] [-m M] [-b FILE] [-t TYPE] PORT PATH\n");
    return 2;
  }
  options.Port = atoi(argv[optind]);
  options.Path = argv[optind + 1];
  /* A bounded run either way: a count, or a time of at most ten minutes. */
  if (options.Seconds > 600)
    options.Seconds = 600;

  int count = options.Connections;
  pthread_t *ids = calloc((size_t)count, sizeof *ids);
  struct Tally *tallies = calloc((size_t)count, sizeof *tallies);
  pthread_barrier_init(&ready, NULL, (unsigned)count + 1);
  for (int i = 0; i < count; ++i) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 << 10);
    pthread_create(&ids[i], &attributes, worker, &tallies[i]);
    pthread_attr_destroy(&attributes);
  }
  double start = now();
  deadline = start + options.Seconds;
  pthread_barrier_wait(&ready);
  struct Tally total = {0};
  for (int i = 0; i < count; ++i) {
    pthread_join(ids[i], NULL);
    struct Tally *t = &tallies[i];
    total.Requests += t->Requests;
    total.Status200 += t->Status200;
    total.StatusOther += t->StatusOther;
    total.Errors += t->Errors;
    total.BodyBytes += t->BodyBytes;
    for (size_t k = 0; k < t->Count; ++k)
      record(&total, t->Latencies[k]);
    free(t->Latencies);
  }
  double elapsed = now() - start;
  qsort(total.Latencies, total.Count, sizeof(long), compareLong);
  long p50 = 0, p99 = 0, max = 0;
  if (total.Count > 0) {
    p50 = total.Latencies[(total.Count - 1) * 50 / 100];
    p99 = total.Latencies[(total.Count - 1) * 99 / 100];
    max = total.Latencies[total.Count - 1];
  }
  printf("requests=%ld seconds=%.4f rate=%.1f s200=%ld sother=%ld errors=%ld body_bytes=%llu "
         "p50_us=%ld p99_us=%ld max_us=%ld\n",
         total.Requests, elapsed, (double)total.Requests / elapsed, total.Status200,
         total.StatusOther, total.Errors, total.BodyBytes, p50, p99, max);
  return 0;
}
