/* Inserts snapshots straight into MariaDB, one connection per thread, for a fixed time. MODE
 * "each" (the default) prepares, executes once with the four parameters and closes the
 * statement for every row; "reuse" prepares once per connection and executes it for every row,
 * the fastest a client can insert one row per statement.
 *
 *   direct_insert HOST PORT USER PASSWORD DATABASE THREADS SECONDS [each|reuse]
 *
 * Prints "inserts=N seconds=S failures=F". */
#include <mysql.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Runs a timed insert load: main parses the arguments into globals, starts the workers and
   releases them together through a barrier. Each worker owns one connection, inserts rows until
   the shared deadline passes and leaves its count in its own array slot. main adds up the slots
   after joining the threads, so they need no lock, whereas failures is bumped by several threads
   at once and is atomic. */
static const char kInsertSql[] =
    "INSERT INTO `snapshots` (`temp`, `humidity`, `co2`, `time`, `id`) "
    "VALUES (?, ?, ?, ?, NULL);";

struct Target {
  const char *Host, *User, *Password, *Database;
  unsigned Port;
};

static struct Target target;
/* A plain double is enough: main writes it before its own barrier wait, and workers read it only
   after theirs. */
static double deadline;
static pthread_barrier_t ready;
static atomic_long failures;
static int reuse;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static MYSQL_STMT *prepareInsert(MYSQL *db) {
  MYSQL_STMT *stmt = mysql_stmt_init(db);
  if (stmt == NULL || mysql_stmt_prepare(stmt, kInsertSql, sizeof kInsertSql - 1) != 0) {
    fprintf(stderr, "direct_insert: prepare: %s\n", mysql_error(db));
    atomic_fetch_add(&failures, 1);
    if (stmt != NULL)
      mysql_stmt_close(stmt);
    return NULL;
  }
  return stmt;
}

static long insertUntilDeadline(MYSQL *db) {
  double temp = 21.5, humidity = 40.25, co2 = 612;
  static const char timestamp[] = "2020-01-01 00:00:00";
  MYSQL_BIND bind[4];
  /* Zeroing leaves the length and is_null pointers NULL, so every parameter counts as non-NULL and
     the string's length comes from buffer_length, here 19. */
  memset(bind, 0, sizeof bind);
  bind[0].buffer_type = MYSQL_TYPE_DOUBLE;
  bind[0].buffer = &temp;
  bind[1].buffer_type = MYSQL_TYPE_DOUBLE;
  bind[1].buffer = &humidity;
  bind[2].buffer_type = MYSQL_TYPE_DOUBLE;
  bind[2].buffer = &co2;
  bind[3].buffer_type = MYSQL_TYPE_STRING;
  bind[3].buffer = (void *)timestamp;
  bind[3].buffer_length = sizeof timestamp - 1;
  MYSQL_STMT *kept = reuse ? prepareInsert(db) : NULL;
  long done = 0;
  /* The time is checked only between rows, so an insert under way at the deadline still finishes
     and counts. */
  while (now() < deadline) {
    MYSQL_STMT *stmt = reuse ? kept : prepareInsert(db);
    /* In reuse mode the one statement could not be prepared, so the thread gives up with 0 rows;
       in each mode the next pass prepares afresh, and every failed try adds to failures. */
    if (stmt == NULL) {
      if (reuse)
        return done;
      continue;
    }
    /* A row counts only if the server also reports a generated id; a successful execute with id 0
       adds to neither total. */
    if (mysql_stmt_bind_param(stmt, bind) != 0 || mysql_stmt_execute(stmt) != 0) {
      fprintf(stderr, "direct_insert: execute: %s\n", mysql_stmt_error(stmt));
      atomic_fetch_add(&failures, 1);
    } else if (mysql_stmt_insert_id(stmt) > 0) {
      ++done;
    }
    if (!reuse)
      mysql_stmt_close(stmt);
  }
  if (kept != NULL)
    mysql_stmt_close(kept);
  return done;
}

static void *worker(void *argument) {
  long *count = argument;
  MYSQL *db = mysql_init(NULL);
  /* Without this the client library would take a host of "localhost" to mean the Unix socket. */
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol);
  if (mysql_real_connect(db, target.Host, target.User, target.Password, target.Database,
                         target.Port, NULL, 0) == NULL) {
    fprintf(stderr, "direct_insert: connect: %s\n", mysql_error(db));
    /* Ends the whole process: a worker that merely returned would leave the barrier one short and
       everyone else waiting. */
    exit(1);
  }
  pthread_barrier_wait(&ready);
  *count = insertUntilDeadline(db);
  mysql_close(db);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 8 && argc != 9) {
    fprintf(stderr,
            "usage: direct_insert HOST PORT USER PASSWORD DATABASE THREADS SECONDS [each|reuse]\n");
    return 2;
  }
  if (argc == 9 && strcmp(argv[8], "reuse") != 0 && strcmp(argv[8], "each") != 0) {
    fprintf(stderr, "direct_insert: MODE must be each or reuse\n");
    return 2;
  }
  reuse = argc == 9 && strcmp(argv[8], "reuse") == 0;
  /* Values follow the field order of Target, so the port, second on the command line, comes last. */
  target = (struct Target){argv[1], argv[3], argv[4], argv[5], (unsigned)atoi(argv[2])};
  int threads = atoi(argv[6]);
  double seconds = atof(argv[7]);
  if (threads < 1 || seconds <= 0) {
    fprintf(stderr, "direct_insert: THREADS and SECONDS must be positive\n");
    return 2;
  }
  /* Must run before the threads start, because the implicit initialization in mysql_init is not
     thread-safe. */
  mysql_library_init(0, NULL, NULL);
  pthread_t *ids = calloc((size_t)threads, sizeof *ids);
  long *counts = calloc((size_t)threads, sizeof *counts);
  /* The extra party is main: 8 threads make a barrier of 9. */
  pthread_barrier_init(&ready, NULL, (unsigned)threads + 1);
  deadline = now() + 3600;
  for (int i = 0; i < threads; ++i)
    pthread_create(&ids[i], NULL, worker, &counts[i]);
  /* Every thread has logged in: the clock starts now. */
  double start = now();
  deadline = start + seconds;
  pthread_barrier_wait(&ready);
  long total = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(ids[i], NULL);
    total += counts[i];
  }
  /* Taken after the joins, so it includes inserts that ran past the deadline. */
  double elapsed = now() - start;
  printf("inserts=%ld seconds=%.3f failures=%ld\n", total, elapsed, atomic_load(&failures));
  mysql_library_end();
  return 0;
}
