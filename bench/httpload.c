/* A keep-alive HTTP/1.1 load client that never abandons a request: each connection runs on a
 * thread of its own and sends its next request only after the whole reply has arrived, until
 * the time is up, it has sent its count or SIGTERM or SIGINT arrives (requests under way are
 * still answered). So every request sent is answered and counted.
 *
 *   httpload [-c CONNECTIONS] [-d SECONDS] [-n REQUESTS_PER_CONNECTION] [-m METHOD]
 *            [-b BODY_FILE | -B BODY_TEMPLATE [-C FIRST_CLIENT]] [-t CONTENT_TYPE]
 *            [-r RATE] [-l LOG_FILE] PORT PATH
 *
 * -r paces each connection to at most RATE requests per second, evenly spaced (a request that
 * is late is sent at once; the ones missed are not made up for).
 * -B sends a body of its own with every request: "{c}" in the template stands for the
 * connection's number (FIRST_CLIENT, 0 by default, and up), "{n}" for the request's number on
 * that connection (0 and up). -l writes a line per request, tab-separated: the connection's
 * number, the request's number, the time it was sent (seconds since the epoch), its latency
 * in microseconds, the reply's status (-1: no reply) and the first 400 bytes of the reply's
 * body with tabs, line feeds and backslashes escaped.
 *
 * Talks to 127.0.0.1:PORT only. Prints one line of key=value pairs: requests, seconds, rate,
 * status counts (s200=…, sother=…), errors, body bytes, p50_us, p99_us, max_us. */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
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
  const char *Template;
  int FirstClient;
  double Rate;
  FILE *Log;
  int Port;
};

enum { kExcerpt = 400 };

struct Tally {
  int Index; /* the connection's number from 0 */
  long Requests, Status200, StatusOther, Errors;
  unsigned long long BodyBytes;
  long *Latencies; /* microseconds */
  size_t Count, Capacity;
};

static struct Options options = {
    .Connections = 1, .Seconds = 5, .Method = "GET", .Path = "/", .ContentType = "application/json"};
static double deadline;
static pthread_barrier_t ready;
static volatile sig_atomic_t stopping;
static pthread_mutex_t logLock = PTHREAD_MUTEX_INITIALIZER;

static void stop(int signal) {
  (void)signal;
  stopping = 1;
}

static double wallClock(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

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

/* Keeps the start of a body in `excerpt` (kExcerpt bytes and a NUL). */
static void keep(char *excerpt, size_t *kept, const char *data, size_t size) {
  size_t room = kExcerpt - *kept;
  size_t n = size < room ? size : room;
  memcpy(excerpt + *kept, data, n);
  *kept += n;
  excerpt[*kept] = 0;
}

/* Receives more bytes after the `*have` in `buffer`; -1 when the peer is gone or it is full. */
static int receiveMore(int fd, char *buffer, size_t capacity, size_t *have) {
  for (;;) {
    if (*have + 1 >= capacity)
      return -1;
    ssize_t n = recv(fd, buffer + *have, capacity - 1 - *have, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return -1;
    *have += (size_t)n;
    buffer[*have] = 0;
    return 0;
  }
}

static void drop(char *buffer, size_t *have, size_t n) {
  memmove(buffer, buffer + n, *have - n);
  *have -= n;
  buffer[*have] = 0;
}

/* Reads a chunked body that starts at the front of `buffer` (no trailer fields); its length,
 * or -1. */
static long long readChunked(int fd, char *buffer, size_t capacity, size_t *have, char *excerpt,
                             size_t *kept) {
  long long total = 0;
  buffer[*have] = 0;
  for (;;) {
    char *crlf;
    while ((crlf = strstr(buffer, "\r\n")) == NULL) {
      if (receiveMore(fd, buffer, capacity, have) < 0)
        return -1;
    }
    unsigned long long size = strtoull(buffer, NULL, 16);
    drop(buffer, have, (size_t)(crlf - buffer) + 2);
    unsigned long long left = size + 2; /* the data and its CRLF */
    while (left > 0) {
      if (*have == 0 && receiveMore(fd, buffer, capacity, have) < 0)
        return -1;
      size_t n = *have < left ? *have : (size_t)left;
      if (left > 2)
        keep(excerpt, kept, buffer, n < left - 2 ? n : (size_t)(left - 2));
      drop(buffer, have, n);
      left -= n;
    }
    if (size == 0)
      return total;
    total += (long long)size;
  }
}

/* Reads one reply; returns its status, or -1. Handles Content-Length and chunked bodies and
 * replies without a body. The start of the body goes to `excerpt`. */
static int readReply(int fd, char *buffer, size_t capacity, size_t *have,
                     unsigned long long *bodyBytes, int *closeAfter, char *excerpt) {
  size_t kept = 0;
  excerpt[0] = 0;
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
  int chunked = 0;
  *closeAfter = 0;
  for (char *line = strstr(buffer, "\r\n") + 2; line < end; line = strstr(line, "\r\n") + 2) {
    if (strncasecmp(line, "Content-Length:", 15) == 0)
      length = strtoull(line + 15, NULL, 10);
    if (strncasecmp(line, "Connection: close", 17) == 0)
      *closeAfter = 1;
    if (strncasecmp(line, "Transfer-Encoding: chunked", 26) == 0)
      chunked = 1;
  }
  if (chunked) {
    drop(buffer, have, headerLength);
    long long total = readChunked(fd, buffer, capacity, have, excerpt, &kept);
    if (total < 0)
      return -1;
    *bodyBytes += (unsigned long long)total;
    return status;
  }
  if (status == 304 || status == 204 || (status >= 100 && status < 200))
    length = 0;
  size_t inBuffer = *have - headerLength;
  keep(excerpt, &kept, buffer + headerLength, inBuffer < length ? inBuffer : (size_t)length);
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
      keep(excerpt, &kept, buffer, (size_t)n);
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

/* The body of request `number` on connection `client`: the template with "{c}" and "{n}"
 * replaced. */
static size_t fillTemplate(char *out, size_t capacity, int client, long number) {
  size_t length = 0;
  for (const char *t = options.Template; *t != 0 && length + 24 < capacity;) {
    if (strncmp(t, "{c}", 3) == 0) {
      length += (size_t)snprintf(out + length, capacity - length, "%d", client);
      t += 3;
    } else if (strncmp(t, "{n}", 3) == 0) {
      length += (size_t)snprintf(out + length, capacity - length, "%ld", number);
      t += 3;
    } else {
      out[length++] = *t++;
    }
  }
  return length;
}

/* The request to send; with a template its body depends on the request's number. */
static size_t buildRequest(char *out, size_t capacity, int client, long number) {
  const char *body = options.Body;
  size_t bodyLength = options.BodyLength;
  char filled[4096];
  if (options.Template != NULL) {
    bodyLength = fillTemplate(filled, sizeof filled, client, number);
    body = filled;
  }
  int headLength;
  if (body != NULL) {
    headLength = snprintf(out, capacity,
                          "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\n"
                          "Content-Length: %zu\r\n\r\n",
                          options.Method, options.Path, options.ContentType, bodyLength);
  } else {
    headLength = snprintf(out, capacity, "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          options.Method, options.Path);
  }
  if (body != NULL)
    memcpy(out + headLength, body, bodyLength);
  return (size_t)headLength + (body != NULL ? bodyLength : 0);
}

static void logRequest(int client, long number, double sentAt, long microseconds, int status,
                       const char *excerpt) {
  char escaped[4 * kExcerpt + 1];
  size_t length = 0;
  for (const char *c = excerpt; *c != 0; ++c) {
    if (*c == '\t' || *c == '\n' || *c == '\r' || *c == '\\') {
      escaped[length++] = '\\';
      escaped[length++] = *c == '\t' ? 't' : *c == '\n' ? 'n' : *c == '\r' ? 'r' : '\\';
    } else {
      escaped[length++] = *c;
    }
  }
  escaped[length] = 0;
  pthread_mutex_lock(&logLock);
  fprintf(options.Log, "%d\t%ld\t%.6f\t%ld\t%d\t%s\n", client, number, sentAt, microseconds,
          status, escaped);
  pthread_mutex_unlock(&logLock);
}

static void *worker(void *argument) {
  struct Tally *tally = argument;
  const int client = options.FirstClient + tally->Index;
  size_t capacity = 1 << 20;
  char *buffer = malloc(capacity);
  size_t requestCapacity = 8192 + options.BodyLength;
  char *request = malloc(requestCapacity);
  size_t requestLength = buildRequest(request, requestCapacity, client, 0);
  char excerpt[kExcerpt + 1];

  int fd = dial();
  pthread_barrier_wait(&ready);
  size_t have = 0;
  double slot = now();
  for (long sent = 0; options.PerConnection == 0 || sent < options.PerConnection; ++sent) {
    if (options.Rate > 0) {
      for (double wait; !stopping && (wait = slot - now()) > 0;)
        usleep((useconds_t)((wait < 0.1 ? wait : 0.1) * 1e6));
      slot = slot + 1 / options.Rate < now() ? now() : slot + 1 / options.Rate;
    }
    if (stopping || (options.PerConnection == 0 && now() >= deadline))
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
    if (options.Template != NULL)
      requestLength = buildRequest(request, requestCapacity, client, sent);
    double sentAt = wallClock();
    double start = now();
    int closeAfter = 0;
    int status = -1;
    excerpt[0] = 0;
    if (sendAll(fd, request, requestLength) == 0)
      status = readReply(fd, buffer, capacity, &have, &tally->BodyBytes, &closeAfter, excerpt);
    long microseconds = (long)((now() - start) * 1e6);
    if (options.Log != NULL)
      logRequest(client, sent, sentAt, microseconds, status, excerpt);
    if (status < 0) {
      ++tally->Errors;
      close(fd);
      fd = -1;
      continue;
    }
    record(tally, microseconds);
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
  static const char usage[] =
      "usage: httpload [-c N] [-d S] [-n N] [-m M] [-b FILE | -B TEMPLATE [-C FIRST]] [-t TYPE] "
      "[-r RATE] [-l LOG] PORT PATH";
  int opt;
  while ((opt = getopt(argc, argv, "c:d:n:m:b:B:C:r:t:l:")) != -1) {
    switch (opt) {
      case 'c': options.Connections = atoi(optarg); break;
      case 'd': options.Seconds = atof(optarg); break;
      case 'n': options.PerConnection = atol(optarg); break;
      case 'm': options.Method = optarg; break;
      case 'b': options.Body = readFile(optarg, &options.BodyLength); break;
      case 'B': options.Template = optarg; break;
      case 'C': options.FirstClient = atoi(optarg); break;
      case 'r': options.Rate = atof(optarg); break;
      case 't': options.ContentType = optarg; break;
      case 'l':
        options.Log = fopen(optarg, "w");
        if (options.Log == NULL) {
          perror(optarg);
          return 2;
        }
        /* Whole lines as they happen, so that a run can be watched while it goes on. */
        setvbuf(options.Log, NULL, _IOLBF, 0);
        break;
      default:
        fprintf(stderr, "%s\n", usage);
        return 2;
    }
  }
  if (argc - optind != 2 || options.Connections < 1 ||
      (options.Body != NULL && options.Template != NULL)) {
    fprintf(stderr, "%s\n", usage);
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
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = stop;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  for (int i = 0; i < count; ++i) {
    tallies[i].Index = i;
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
  if (options.Log != NULL && fclose(options.Log) != 0) {
    perror("log");
    return 1;
  }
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
