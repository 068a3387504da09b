#!/usr/bin/env python3
"""The benchmark driver that bench/run starts once the database, nginx and the tools are ready.

Each figure of the service is measured against a reference in the same invocation, the two
alternating (service, reference, service, reference, ...) for several rounds; the median of
the rounds is reported, and the ratio is taken per round and its median reported. The results
go to bench/RESULTS.md; the hand-written notes below its marker line are kept.

Settings come from the environment that bench/run exports (BENCH_*). Arguments name the phases
to run (start, idle, static, insert, burst, list, summary, conns, counting, exposure, mqtt,
hostile, stall); none runs them all.
"""

import datetime
import json
import os
import platform
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import hostile
from procfs import fd_count, kib, proc_status

ENV = os.environ
ROOT = ENV["BENCH_ROOT"]
WORK = ENV["BENCH_WORK"]
TOOLS = ENV["BENCH_TOOLS"]
BINARY = ENV["BENCH_BINARY"]
# The same source built without counting requests for GET /metrics (the counting phase).
UNCOUNTED_BINARY = ENV.get("BENCH_UNCOUNTED_BINARY", "")
WWW = os.path.join(WORK, "www")
DB_PORT = ENV["AMBREL_DB_PORT"]
NGINX_PORT = int(ENV["BENCH_NGINX_PORT"])
SERVICE_PORT = 8001
ROUNDS = int(ENV.get("BENCH_ROUNDS", "5"))
SECONDS = float(ENV.get("BENCH_SECONDS", "4"))
# Inserts wait for the disk, whose speed drifts within seconds on a shared machine: more and
# shorter pairs match the two sides' conditions better.
INSERT_ROUNDS = int(ENV.get("BENCH_INSERT_ROUNDS", str(2 * ROUNDS - 1)))
INSERT_SECONDS = float(ENV.get("BENCH_INSERT_SECONDS", str(max(1.0, SECONDS / 2))))
IDLE_SECONDS = float(ENV.get("BENCH_IDLE_SECONDS", "60"))
CONNECTIONS = int(ENV.get("BENCH_CONNECTIONS", "10000"))
LIST_SIZES = [int(n) for n in ENV.get("BENCH_LIST_SIZES", "100000,1000000").split(",")]
# Inserts with and without the rollup alternate in rounds long enough to hold several of the
# keeper's rounds (one every 15 s).
SUMMARY_INSERT_ROUNDS = int(ENV.get("BENCH_SUMMARY_INSERT_ROUNDS", str(ROUNDS)))
SUMMARY_INSERT_SECONDS = float(ENV.get("BENCH_SUMMARY_INSERT_SECONDS", "20"))
HOSTILE_SECONDS = float(ENV.get("BENCH_HOSTILE_SECONDS", "10"))
STALL_SECONDS = int(ENV.get("BENCH_STALL_SECONDS", "60"))
EXPOSURE_YEARS = [int(n) for n in ENV.get("BENCH_EXPOSURE_YEARS", "1,10").split(",")]
PIDS = os.path.join(WORK, "pids")
CLIENT_CNF = os.path.join(WORK, "client.cnf")
STATIC_FILE = "/static/bench-6k.css"
POST_TIME = "2021-01-01 00:00:00"
RESULTS = os.path.join(ROOT, "bench", "RESULTS.md")
NOTES_MARKER = "<!-- Notes below this line are written by hand; bench/run keeps them. -->"


def log(text):
    print(f"[bench {time.strftime('%H:%M:%S')}] {text}", flush=True)


def parse_pairs(line):
    pairs = {}
    for key, value in re.findall(r"(\w+)=(\S+)", line):
        try:
            pairs[key] = float(value) if "." in value else int(value)
        except ValueError:
            pairs[key] = value
    return pairs


def last_pairs(output, key):
    for line in reversed(output.splitlines()):
        if f"{key}=" in line:
            return parse_pairs(line)
    raise RuntimeError(f"no result line with {key}= in:\n{output}")


def run(argv, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def sql(statement, database="ambrel"):
    return run(["mariadb", f"--defaults-file={CLIENT_CNF}", "--batch", "--skip-column-names",
                database, "-e", statement]).strip()


def mib(kibibytes):
    return kibibytes / 1024


class Service:
    """The ambrel binary in the bench's working directory, with the fixture sensor script."""

    def __init__(self, binary=BINARY, extra_env=None):
        env = dict(ENV)
        env.update(extra_env or {})
        env["PATH"] = os.path.join(WORK, "bin") + ":" + env["PATH"]
        self.stderr = open(os.path.join(WORK, "service.stderr"), "ab")
        self.stdout = open(os.path.join(WORK, "service.stdout"), "ab")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary], cwd=WWW, env=env, stdout=subprocess.PIPE,
                                     stderr=self.stderr, start_new_session=True)
        with open(PIDS, "a") as pids:
            pids.write(f"{self.proc.pid}\n")
        self.pid = self.proc.pid
        self.listening = None
        self.listening_event = threading.Event()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        first = True
        for line in self.proc.stdout:
            if first:
                self.listening = time.monotonic() - self.started
                self.listening_event.set()
                first = False
            self.stdout.write(line)
            self.stdout.flush()
        self.listening_event.set()

    def wait_ready(self, timeout=10):
        """Seconds to the listening line and to the first answered GET /."""
        if not self.listening_event.wait(timeout) or self.listening is None:
            raise RuntimeError("the service wrote no listening line")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", SERVICE_PORT), timeout=2) as s:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
                    reply = s.recv(64)
                    if reply.startswith(b"HTTP/1.1 200"):
                        return self.listening, time.monotonic() - self.started
            except OSError:
                pass
            time.sleep(0.0005)
        raise RuntimeError("the service did not answer GET /")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()


def cpu_of(pid):
    """Ticks of the process itself and of its reaped children, and its threads' run time."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    own = int(fields[11]) + int(fields[12])
    children = int(fields[13]) + int(fields[14])
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as sched:
                ns = int(sched.read().split()[0])
            status = proc_status(f"{pid}/task/{tid}")
            threads[tid] = (ns, int(status["voluntary_ctxt_switches"]) +
                            int(status["nonvoluntary_ctxt_switches"]), status["Name"])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return own, children, threads


# ---------------------------------------------------------------------------------------------
# Phases. Each returns a list of rows for the results: dicts with the keys that report() uses.

def phase_start(_service):
    listen, first = [], []
    for _ in range(ROUNDS):
        s = Service()
        try:
            a, b = s.wait_ready()
        finally:
            s.stop()
        listen.append(a * 1000)
        first.append(b * 1000)
    return [{
        "section": "start",
        "figure": "start to listening line",
        "value": f"{statistics.median(listen):.1f} ms",
        "detail": "rounds: " + ", ".join(f"{v:.1f}" for v in listen),
    }, {
        "section": "start",
        "figure": "start to first answered GET /",
        "value": f"{statistics.median(first):.1f} ms",
        "detail": "rounds: " + ", ".join(f"{v:.1f}" for v in first),
    }]


def phase_idle(service):
    tick = os.sysconf("SC_CLK_TCK")
    time.sleep(2)  # the first reading, taken at start, is over
    own0, children0, threads0 = cpu_of(service.pid)
    started = time.monotonic()
    time.sleep(IDLE_SECONDS)
    elapsed = time.monotonic() - started
    own1, children1, threads1 = cpu_of(service.pid)
    ns = 0
    switches = []
    for tid, (run_ns, ctx, name) in threads1.items():
        before = threads0.get(tid, (0, 0, name))
        ns += run_ns - before[0]
        switches.append(f"{name}/{tid}: {ctx - before[1]}")
    own_ms = (own1 - own0) * 1000 / tick
    child_ms = (children1 - children0) * 1000 / tick
    thread_ms = ns / 1e6
    # The sampler's own share of a reading: spawning the script, reaping it, one insert.
    holds = thread_ms <= 20 * max(1, IDLE_SECONDS / 30)
    return [{
        "section": "idle",
        "figure": f"CPU of the service's threads in {elapsed:.0f} s idle",
        "value": f"{thread_ms:.2f} ms",
        "target": "only the sampler's readings (at most 20 ms per reading)",
        "holds": holds,
        "detail": f"process ticks {own_ms:.0f} ms; sensor script children {child_ms:.0f} ms; "
                  f"context switches per thread: {', '.join(sorted(switches))}",
    }]


def process_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except FileNotFoundError:
            pass
    return total


def nginx_pids():
    master = int(open(os.path.join(WORK, "nginx", "nginx.pid")).read())
    pids = [master]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if int(proc_status(entry)["PPid"]) == master:
                    pids.append(int(entry))
            except (FileNotFoundError, KeyError):
                pass
    return pids


def wrk(port, path, connections, pids=(), seconds=None):
    """wrk's figures, with the CPU time that `pids` used per request (cpu_us)."""
    threads = 1 if connections == 1 else min(4, os.cpu_count() or 1)
    ticks = process_ticks(pids)
    out = run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds or SECONDS:g}s",
               "--timeout", "10s", "-s", os.path.join(ROOT, "bench", "wrk-report.lua"),
               f"http://127.0.0.1:{port}{path}"])
    result = last_pairs(out, "requests")
    if result["errors"] or result["status_errors"]:
        raise RuntimeError(f"wrk saw errors against port {port} {path}: {result}")
    spent = (process_ticks(pids) - ticks) / os.sysconf("SC_CLK_TCK")
    result["cpu_us"] = spent * 1e6 / max(1, result["requests"])
    return result


def alternate(*measures, rounds=ROUNDS):
    """Runs the measures one after the other, `rounds` times; a list of results per measure."""
    results = [[] for _ in measures]
    for _ in range(rounds):
        for measure, result in zip(measures, results):
            result.append(measure())
    return results


def med(results, key):
    return statistics.median(r[key] for r in results)


def ratio_median(ours, reference, key, invert=False):
    ratios = [(r[key] / o[key]) if invert else (o[key] / r[key]) for o, r in zip(ours, reference)]
    return statistics.median(ratios), ratios


def phase_static(service):
    rows = []
    ours_pids, nginx = [service.pid], nginx_pids()
    for path, name in (("/", "GET / (chart page, 2.9 KB)"), (STATIC_FILE, "GET /static/ 6 KB file")):
        for connections in (1, 64):
            wrk(SERVICE_PORT, path, connections, seconds=2)  # warm-up
            wrk(NGINX_PORT, path, connections, seconds=2)
            ours, ref = alternate(lambda: wrk(SERVICE_PORT, path, connections, ours_pids),
                                  lambda: wrk(NGINX_PORT, path, connections, nginx))
            rate, rates = ratio_median(ours, ref, "rate")
            p99, p99s = ratio_median(ours, ref, "p99_us")
            target_rate = connections == 64
            rows.append({
                "section": "static",
                "figure": f"{name}, {connections} connection{'s' if connections > 1 else ''}",
                "ours": f"{med(ours, 'rate'):,.0f} req/s, p99 {med(ours, 'p99_us'):,.0f} µs",
                "reference": f"{med(ref, 'rate'):,.0f} req/s, p99 {med(ref, 'p99_us'):,.0f} µs",
                "ratio": f"rate {rate:.2f}, p99 {p99:.2f}",
                "target": "rate ≥ 0.80, p99 ≤ 2.00" if target_rate else "(reported only)",
                "holds": (rate >= 0.8 and p99 <= 2.0) if target_rate else None,
                "detail": "rate ratios " + ", ".join(f"{r:.2f}" for r in rates) +
                          "; p99 ratios " + ", ".join(f"{r:.2f}" for r in p99s) +
                          f"; CPU per request {med(ours, 'cpu_us'):.0f} µs, nginx "
                          f"{med(ref, 'cpu_us'):.0f} µs (all its processes)",
            })
            log(f"static {path} c={connections}: {rows[-1]['ratio']}")
    return rows


def post_count():
    return int(sql(f"SELECT COUNT(*) FROM `snapshots` WHERE `time` = '{POST_TIME}'"))


def db_connections():
    return int(sql("SHOW GLOBAL STATUS LIKE 'Connections'").split()[1])


def snapshot_body():
    body = os.path.join(WORK, "snapshot.json")
    with open(body, "w") as f:
        json.dump({"Timestamp": POST_TIME, "Temp": 21.5, "Humidity": 40.25, "Co2": 612}, f)
    return body


def post(body, connections, seconds):
    return last_pairs(run([os.path.join(TOOLS, "httpload"), "-c", str(connections), "-d",
                           str(seconds), "-m", "POST", "-b", body, str(SERVICE_PORT), "/"]),
                      "requests")


def phase_insert(_service):
    body = snapshot_body()
    password = ENV["AMBREL_DB_PASSWORD"]
    rows = []
    for connections in (1, 8, 64):
        checks = []

        def ours():
            before = post_count()
            logins = db_connections()
            result = post(body, connections, INSERT_SECONDS)
            stored = post_count() - before
            # The two counting queries log in once each.
            result["logins"] = db_connections() - logins - 2
            checks.append(result["sother"] == 0 and result["errors"] == 0 and
                          stored == result["s200"])
            result["stored"] = stored
            return result

        def direct(mode):
            def measure():
                out = run([os.path.join(TOOLS, "direct_insert"), "127.0.0.1", DB_PORT, "ambrel",
                           password, "ambrel", str(connections), str(INSERT_SECONDS), mode])
                result = last_pairs(out, "inserts")
                result["rate"] = result["inserts"] / result["seconds"]
                if result["failures"]:
                    raise RuntimeError(f"direct inserts ({mode}) failed: {result}")
                return result
            return measure

        # The pool opens its connections for this many clients before the rounds count.
        post(body, connections, 1)
        mine, reused, each = alternate(ours, direct("reuse"), direct("each"), rounds=INSERT_ROUNDS)
        rate, rates = ratio_median(mine, reused, "rate")
        rate_each, rates_each = ratio_median(mine, each, "rate")
        least = 0.8 if connections == 1 else 0.9
        logins = [m["logins"] / max(1, m["s200"]) for m in mine]
        rows.append({
            "section": "insert",
            "figure": f"POST /, {connections} connection{'s' if connections > 1 else ''}",
            "ours": f"{med(mine, 'rate'):,.0f} inserts/s, p50 {med(mine, 'p50_us'):,.0f} µs, "
                    f"p99 {med(mine, 'p99_us'):,.0f} µs",
            "reference": f"reusing {med(reused, 'rate'):,.0f} inserts/s; preparing each "
                         f"{med(each, 'rate'):,.0f} inserts/s",
            "ratio": f"{rate:.2f} of reusing, {rate_each:.2f} of preparing each",
            "target": f"≥ {least:.2f} of reusing; every reply 200, rows = 200 replies; no "
                      "database logins after warm-up",
            "holds": rate >= least and all(checks) and not any(logins),
            "detail": "ratios to reusing " + ", ".join(f"{r:.2f}" for r in rates) +
                      "; to preparing each " + ", ".join(f"{r:.2f}" for r in rates_each) +
                      "; replies/rows per round: " +
                      ", ".join(f"{m['s200']}/{m['stored']} (other {m['sother']}, errors "
                                f"{m['errors']})" for m in mine) +
                      "; database logins per insert: " + ", ".join(f"{x:.2f}" for x in logins),
        })
        if connections == 1:
            direct_us = 1e6 / med(reused, "rate")
        log(f"insert c={connections}: {rows[-1]['ratio']} checks {checks}")
    # What the HTTP hop alone costs a request at one connection: a 404 touches no database.
    hop = last_pairs(run([os.path.join(TOOLS, "httpload"), "-c", "1", "-d", "2", str(SERVICE_PORT),
                          "/nothing"]), "requests")
    hop_us = 1e6 / hop["rate"]
    rows.append({
        "section": "insert",
        "figure": "the HTTP round trip alone (GET of an unrouted path, 1 connection)",
        "ours": f"{hop_us:,.0f} µs per request (p50 {hop['p50_us']} µs)",
        "reference": f"a reused direct insert takes {direct_us:,.0f} µs",
        "ratio": f"{direct_us / (direct_us + hop_us):.2f}",
        "target": "(the best ratio a front that adds this hop can reach at 1 connection)",
        "holds": None,
        "detail": "",
    })
    return rows


def service_connections():
    """The service's connections to the database, not counting the one that asks."""
    return int(sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                   "WHERE USER = 'ambrel' AND ID <> CONNECTION_ID()"))


def settle_seconds(pid, threads, fds, limit=10):
    """Seconds until the service is back to `threads` threads and `fds` descriptors (at
    most), or None when it is not within `limit`."""
    started = time.monotonic()
    while time.monotonic() - started < limit:
        if int(proc_status(pid)["Threads"]) <= threads and fd_count(pid) <= fds:
            return time.monotonic() - started
        time.sleep(0.02)
    return None


def phase_burst(service):
    body = snapshot_body()
    # A warm-up fills the pool: its idle database connections belong to the idle figures.
    post(body, 64, 1)
    time.sleep(1)
    rows = []
    for connections in (256, 1024):
        threads = int(proc_status(service.pid)["Threads"])
        fds = fd_count(service.pid)
        database = service_connections()
        before = post_count()
        result = post(body, connections, SECONDS)
        settled = settle_seconds(service.pid, threads, fds)
        stored = post_count() - before
        after = service_connections()
        holds = (result["sother"] == 0 and result["errors"] == 0 and
                 stored == result["s200"] and settled is not None and settled <= 2)
        rows.append({
            "section": "burst",
            "figure": f"{connections:,} clients posting at once for {SECONDS:g} s",
            "ours": f"{result['s200']:,} replies 200, {result['sother']} other, "
                    f"{result['errors']} failed or timed out; {stored:,} rows; p50 "
                    f"{result['p50_us']:,} µs, p99 {result['p99_us']:,} µs",
            "reference": f"threads {threads}, descriptors {fds} before",
            "ratio": "back in " + (f"{settled:.2f} s" if settled is not None else "more than 10 s"),
            "target": "0 non-200, rows = replies, no time-outs; threads and descriptors back "
                      "within 2 s",
            "holds": holds,
            "detail": f"{result['rate']:,.0f} replies/s, slowest {result['max_us']:,} µs; "
                      f"database connections of the service {database} before, {after} after",
        })
        log(f"burst c={connections}: {rows[-1]['ours']}; {rows[-1]['ratio']}")
    return rows


LIST_START = datetime.datetime(2030, 1, 1)
LIST_STEP = 30  # seconds between listed rows


def load_listing_rows(total):
    sql("TRUNCATE TABLE `snapshots`")
    log(f"loading {total:,} rows")
    batch = 200000
    for first in range(1, total + 1, batch):
        last = min(total, first + batch - 1)
        sql("INSERT INTO `snapshots` (`time`, `temp`, `humidity`, `co2`) "
            f"SELECT '{LIST_START:%Y-%m-%d %H:%M:%S}' + INTERVAL (seq * {LIST_STEP}) SECOND, "
            "18 + (seq % 700) / 100, 30 + (seq % 4000) / 100, 400 + (seq % 1600) "
            f"FROM seq_{first}_to_{last}")


def mariadb_seconds(query):
    """The reference of a listing or a grouping: `mariadb --batch` printing the rows to
    /dev/null."""
    started = time.monotonic()
    subprocess.run(["mariadb", f"--defaults-file={CLIENT_CNF}", "--batch", "ambrel", "-e", query],
                   stdout=subprocess.DEVNULL, check=True)
    return {"seconds": time.monotonic() - started}


def fetch_body(path):
    with urllib.request.urlopen(f"http://127.0.0.1:{SERVICE_PORT}{path}", timeout=120) as reply:
        return reply.read()


def phase_list(service):
    total = max(LIST_SIZES)
    load_listing_rows(total)
    time.sleep(1)
    idle_rss = kib(proc_status(service.pid), "VmRSS")
    rows = []
    for size in LIST_SIZES:
        # Rows seq > total - size are later than the bound.
        bound = LIST_START + datetime.timedelta(seconds=(total - size) * LIST_STEP)
        since = bound.strftime("%Y-%m-%dT%H:%M:%SZ")
        path = f"/data?since={since}"
        query = ("SELECT `id`, `temp`, `humidity`, `co2`, `time` FROM `snapshots` WHERE `time` > "
                 f"'{bound:%Y-%m-%d %H:%M:%S}' ORDER BY `id` DESC;")
        listed = json.loads(fetch_body(path))["snapshots"]
        if len(listed) != size or listed[0]["id"] < listed[-1]["id"]:
            raise RuntimeError(f"GET {path} listed {len(listed)} rows, not {size} newest first")
        del listed
        memory = []

        def ours():
            before = kib(proc_status(service.pid), "VmRSS")
            with open(f"/proc/{service.pid}/clear_refs", "w") as refs:
                refs.write("5")  # peak resident size starts again from the current one
            out = run([os.path.join(TOOLS, "httpload"), "-n", "1", str(SERVICE_PORT), path])
            result = last_pairs(out, "requests")
            if result["s200"] != 1:
                raise RuntimeError(f"GET {path} failed: {result}")
            peak = kib(proc_status(service.pid), "VmHWM")
            time.sleep(0.5)
            after = kib(proc_status(service.pid), "VmRSS")
            memory.append((before, peak, after, result["body_bytes"]))
            return result

        mine, ref = alternate(ours, lambda: mariadb_seconds(query))
        ratio, ratios = ratio_median(mine, ref, "seconds")
        body = memory[0][3]
        peak = statistics.median(m[1] for m in memory)
        grown = statistics.median(m[1] - m[0] for m in memory)
        after = statistics.median(m[2] for m in memory)
        rows.append({
            "section": "list",
            "figure": f"GET /data over {size:,} rows: total time",
            "ours": f"{med(mine, 'seconds') * 1000:,.0f} ms",
            "reference": f"{med(ref, 'seconds') * 1000:,.0f} ms",
            "ratio": f"{ratio:.2f}",
            "target": "≤ 1.50",
            "holds": ratio <= 1.5,
            "detail": "ratios " + ", ".join(f"{r:.2f}" for r in ratios),
        })
        rows.append({
            "section": "list",
            "figure": f"GET /data over {size:,} rows: peak resident memory",
            "ours": f"{mib(peak):,.1f} MiB peak, {mib(grown):,.1f} MiB above the level before "
                    "the request",
            "reference": f"body {body / 2**20:,.1f} MiB",
            "ratio": f"{peak * 1024 / body:.2f} (growth alone {grown * 1024 / body:.2f})",
            "target": "≤ 3.00 × body",
            "holds": peak * 1024 <= 3 * body,
            "detail": "before/peak/after KiB per round: " +
                      ", ".join(f"{m[0]}/{m[1]}/{m[2]}" for m in memory),
        })
        rows.append({
            "section": "list",
            "figure": f"GET /data over {size:,} rows: resident memory afterwards",
            "ours": f"{mib(after):,.1f} MiB",
            "reference": f"{mib(idle_rss):,.1f} MiB before the first listing",
            "ratio": f"+{mib(after - idle_rss):,.1f} MiB",
            "target": "near idle (within 16 MiB)",
            "holds": after - idle_rss <= 16 * 1024,
            "detail": "",
        })
        log(f"list {size}: time {ratio:.2f}, peak {peak * 1024 / body:.2f}×body, "
            f"after +{mib(after - idle_rss):.1f} MiB")
    return rows


YEAR_START = datetime.datetime(2030, 1, 1)
YEAR_ROWS = 365 * 86400 // LIST_STEP


def load_year_rows():
    sql("TRUNCATE TABLE `snapshots`")
    sql("DELETE FROM `snapshot_rollup`")
    log(f"loading a year of readings, {YEAR_ROWS:,} rows")
    batch = 200000
    for first in range(0, YEAR_ROWS, batch):
        last = min(YEAR_ROWS, first + batch) - 1
        sql("INSERT INTO `snapshots` (`time`, `temp`, `humidity`, `co2`) "
            f"SELECT '{YEAR_START:%Y-%m-%d %H:%M:%S}' + INTERVAL (seq * {LIST_STEP}) SECOND, "
            "ROUND(21.5 + 1.2 * SIN(seq / 456), 2), ROUND(46 + 6 * COS(seq / 1320), 1), "
            f"ROUND(850 + 450 * SIN(seq / 324) + 30 * SIN(seq / 9)) FROM seq_{first}_to_{last}")
    highest = int(sql("SELECT MAX(`id`) FROM `snapshots`"))
    started = time.monotonic()
    watermark = "SELECT COALESCE((SELECT `count` FROM `snapshot_rollup` WHERE `step` = 0), 0)"
    while int(sql(watermark)) < highest:
        if time.monotonic() - started > 900:
            raise RuntimeError("the service's rollup did not catch up within 15 minutes")
        time.sleep(1)
    return time.monotonic() - started


def phase_summary(service):
    caught_up = load_year_rows()
    log(f"the rollup caught up with the year in {caught_up:.0f} s")
    since, until = f"{YEAR_START:%Y-%m-%dT%H:%M:%SZ}", "2031-01-01T00:00:00Z"
    rows = []
    for points in (1000, 10000):
        path = f"/data/summary?since={since}&until={until}&points={points}"
        summary = json.loads(fetch_body(path))
        step, buckets = summary["step"], len(summary["buckets"])
        query = f"SELECT TO_SECONDS(`time`) DIV {step}, COUNT(*)"
        for m in ("temp", "humidity", "co2"):
            query += f", MIN(`{m}`), AVG(`{m}`), MAX(`{m}`)"
        query += (f" FROM `snapshots` WHERE `time` >= '{YEAR_START:%Y-%m-%d %H:%M:%S}' AND "
                  "`time` < '2031-01-01 00:00:00' GROUP BY 1 ORDER BY 1;")

        def ours():
            out = run([os.path.join(TOOLS, "httpload"), "-n", "1", str(SERVICE_PORT), path])
            result = last_pairs(out, "requests")
            if result["s200"] != 1:
                raise RuntimeError(f"GET {path} failed: {result}")
            return result

        mine, ref = alternate(ours, lambda: mariadb_seconds(query))
        ratio, ratios = ratio_median(mine, ref, "seconds")
        ms = med(mine, "seconds") * 1000
        rows.append({
            "section": "summary",
            "figure": f"GET /data/summary of a year ({YEAR_ROWS:,} rows), points={points}: "
                      f"{buckets} buckets of {step} s",
            "ours": f"{ms:,.0f} ms, {mine[0]['body_bytes'] / 1024:,.0f} KiB",
            "reference": f"{med(ref, 'seconds') * 1000:,.0f} ms (GROUP BY of the same buckets)",
            "ratio": f"{ratio:.2f}",
            "target": "≤ 150 ms" if points == 1000 else "(reported only)",
            "holds": ms <= 150 if points == 1000 else None,
            "detail": "rounds " + ", ".join(f"{m['seconds'] * 1000:.0f}" for m in mine) +
                      " ms; reference " + ", ".join(f"{r['seconds'] * 1000:.0f}" for r in ref) +
                      f" ms; the rollup caught up with the loaded year in {caught_up:.0f} s",
        })
        log(f"summary points={points}: {ms:.0f} ms, ratio {ratio:.2f}")

    body = os.path.join(WORK, "snapshot.json")
    with open(body, "w") as f:
        json.dump({"Timestamp": POST_TIME, "Temp": 21.5, "Humidity": 40.25, "Co2": 612}, f)
    kept = [True]

    def keep(on):
        if on != kept[0]:
            sql("RENAME TABLE `snapshot_rollup` TO `snapshot_rollup_away`" if not on else
                "RENAME TABLE `snapshot_rollup_away` TO `snapshot_rollup`")
            kept[0] = on

    try:
        for connections in (8, 64):
            checks = []

            def inserts(on):
                keep(on)
                before = post_count()
                out = run([os.path.join(TOOLS, "httpload"), "-c", str(connections), "-d",
                           str(SUMMARY_INSERT_SECONDS), "-m", "POST", "-b", body,
                           str(SERVICE_PORT), "/"])
                result = last_pairs(out, "requests")
                checks.append(result["sother"] == 0 and result["errors"] == 0 and
                              post_count() - before == result["s200"])
                return result

            mine, ref = alternate(lambda: inserts(True), lambda: inserts(False),
                                  rounds=SUMMARY_INSERT_ROUNDS)
            ratio, ratios = ratio_median(mine, ref, "rate")
            rows.append({
                "section": "summary",
                "figure": f"POST /, {connections} connections, with the rollup kept against "
                          "without the table",
                "ours": f"{med(mine, 'rate'):,.0f} inserts/s",
                "reference": f"{med(ref, 'rate'):,.0f} inserts/s",
                "ratio": f"{ratio:.2f}",
                "target": "≥ 0.95; every reply 200, rows = 200 replies",
                "holds": ratio >= 0.95 and all(checks),
                "detail": "ratios " + ", ".join(f"{r:.2f}" for r in ratios) +
                          f"; {SUMMARY_INSERT_ROUNDS} rounds of {SUMMARY_INSERT_SECONDS:g} s each",
            })
            log(f"summary inserts c={connections}: {ratio:.2f} checks {checks}")
    finally:
        keep(True)
    return rows


def phase_conns(service):
    out = run([sys.executable, os.path.join(ROOT, "bench", "connections.py"), str(service.pid),
               str(SERVICE_PORT), str(CONNECTIONS), STATIC_FILE], timeout=300)
    r = last_pairs(out, "connections")
    holds_answers = r["answered"] == CONNECTIONS
    return [{
        "section": "conns",
        "figure": f"{CONNECTIONS:,} idle keep-alive connections, then one request on each",
        "ours": f"{r['answered']:,} answered; RSS {mib(r['rss_held_kib']):,.1f} MiB held, "
                f"{mib(r['rss_answered_kib']):,.1f} MiB after the requests "
                f"(peak {mib(r['hwm_kib']):,.1f} MiB)",
        "reference": f"idle {mib(r['rss_idle_kib']):,.1f} MiB",
        "ratio": "",
        "target": "all answered, RSS ≤ 256 MiB",
        "holds": holds_answers and r["hwm_kib"] <= 256 * 1024,
        "detail": f"opened in {r['open_seconds']:.2f} s, answered in {r['answer_seconds']:.2f} s; "
                  f"threads {r['threads_idle']} idle, {r['threads_held']} held",
    }, {
        "section": "conns",
        "figure": "threads and descriptors after the connections closed",
        "ours": f"threads {r['threads_after']}, descriptors {r['fds_after']}",
        "reference": f"threads {r['threads_idle']}, descriptors {r['fds_idle']} before",
        "ratio": "",
        "target": "back to the figures before",
        "holds": r["threads_after"] == r["threads_idle"] and r["fds_after"] == r["fds_idle"],
        "detail": f"settled {r['settle_seconds']:.2f} s after closing; RSS afterwards "
                  f"{mib(r['rss_after_kib']):,.1f} MiB",
    }]


def stalled_database(service, seconds, clients):
    """Clients posting with a 1 s time-out, retrying, while a backup-style read lock holds the
    database for `seconds`: replies, rows stored for them, readiness, threads and the probe."""
    before_rows = post_count()
    threads_before = int(proc_status(service.pid)["Threads"])
    stop = threading.Event()
    acknowledged = [0]
    attempts = [0]
    outcomes = {}
    failures = {}
    lock = threading.Lock()

    body = open(snapshot_body(), "rb").read()
    request = (b"POST / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
               b"Content-Type: application/json\r\nContent-Length: " +
               str(len(body)).encode() + b"\r\n\r\n" + body)

    def client(n):
        while not stop.is_set():
            with lock:
                attempts[0] += 1
            try:
                with socket.create_connection(("127.0.0.1", SERVICE_PORT), timeout=1) as s:
                    s.settimeout(1)
                    s.sendall(request)
                    reply = s.recv(1024)
                kind = reply[9:12].decode(errors="replace") if reply else "closed"
                if kind == "500":
                    message = reply.split(b"\r\n\r\n", 1)[-1].decode(errors="replace").strip()
                    with lock:
                        failures[message] = failures.get(message, 0) + 1
            except OSError as e:
                kind = type(e).__name__  # a time-out: the client sends the reading again
            with lock:
                outcomes[kind] = outcomes.get(kind, 0) + 1
                if kind == "200":
                    acknowledged[0] += 1
            if kind != "TimeoutError":
                stop.wait(0.2)

    # The lock needs RELOAD, which only root has here.
    locker = subprocess.Popen([os.path.join(ROOT, "scripts", "private-mariadb"), "sql",
                               os.path.join(WORK, "mariadb"), "-e",
                               f"FLUSH TABLES WITH READ LOCK; SELECT SLEEP({seconds}); "
                               "UNLOCK TABLES;"], stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    hostile.reset_peak([service.pid])
    probe = hostile.Probe(SERVICE_PORT)
    workers = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(clients)]
    for w in workers:
        w.start()
    threads_peak = threads_before
    unready = 0
    ready_checks = 0
    started = time.monotonic()
    while locker.poll() is None and time.monotonic() - started < seconds + 30:
        threads_peak = max(threads_peak, int(proc_status(service.pid)["Threads"]))
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{SERVICE_PORT}/readyz", timeout=5):
                pass
        except urllib.error.HTTPError:
            unready += 1
        except OSError:
            pass
        ready_checks += 1
        time.sleep(0.5)
    locker.wait()
    stop.set()
    for w in workers:
        w.join()
    result = probe.stop()
    time.sleep(3)  # the inserts under way when the lock ended finish
    stored = post_count() - before_rows
    settled = settle_seconds(service.pid, threads_before, 10 ** 9, limit=30)
    result.update({"acknowledged": acknowledged[0], "attempts": attempts[0], "stored": stored,
                   "outcomes": ", ".join(f"{k} {v:,}" for k, v in sorted(outcomes.items())),
                   "failures": "; ".join(f"{v:,} × \"{k[-120:]}\"" for k, v in
                                         sorted(failures.items(), key=lambda kv: -kv[1])[:3]),
                   "threads_before": threads_before, "threads_peak": threads_peak,
                   "unready": unready, "ready_checks": ready_checks, "settled": settled})
    return result


def phase_hostile(service):
    import resource
    rows = []
    pid = service.pid
    ours = [pid]

    def probe_text(r):
        p99 = "none answered" if r["p99_ms"] is None else f"p99 {r['p99_ms']:.1f} ms"
        return f"probe {p99}, {r['failed']} of {r['probes']} unanswered"

    def row(figure, r, reference="", target="probe p99 ≤ 100 ms, none unanswered; peak ≤ 64 MiB "
                                           "over idle", extra="", bounded_memory=True):
        holds = (r["failed"] == 0 and r["p99_ms"] is not None and r["p99_ms"] <= 100 and
                 (r["peak_over_kib"] <= 64 * 1024 or not bounded_memory))
        rows.append({"section": "hostile", "figure": figure,
                     "ours": f"{probe_text(r)}; peak {mib(r['peak_over_kib']):,.1f} MiB over "
                             f"{mib(r['rss_before_kib']):,.1f} MiB" + extra,
                     "reference": reference, "ratio": "", "target": target, "holds": holds,
                     "detail": f"{r['held']:,} attack connections open after "
                               f"{r['opened_s']:.1f} s"})
        log(f"hostile {figure}: {rows[-1]['ours']}")

    def nginx_text(r):
        return f"nginx: {probe_text(r)}; peak {mib(r['peak_over_kib']):,.1f} MiB"

    # The descriptor limit a systemd service gets by default (the soft one: raising a hard
    # limit again needs a privilege that a container may lack).
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (1024, hard))
    r = hostile.attack(SERVICE_PORT, ours, HOSTILE_SECONDS, hostile.silent(1020))
    n = hostile.attack(NGINX_PORT, nginx_pids(), HOSTILE_SECONDS, hostile.silent(1020),
                       probe_path=STATIC_FILE)
    row("1,020 silent connections, descriptor limit 1,024", r, nginx_text(n))
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
    r = hostile.attack(SERVICE_PORT, ours, HOSTILE_SECONDS, hostile.silent(10000))
    row(f"10,000 silent connections, descriptor limit {soft:,}", r,
        target="probe p99 ≤ 100 ms, none unanswered (a thread each: memory grows with them)",
        bounded_memory=False)
    r = hostile.attack(SERVICE_PORT, ours, HOSTILE_SECONDS, hostile.trickling(500, HOSTILE_SECONDS))
    n = hostile.attack(NGINX_PORT, nginx_pids(), HOSTILE_SECONDS,
                       hostile.trickling(500, HOSTILE_SECONDS), probe_path=STATIC_FILE)
    row("500 heads trickling a byte every 20 s", r, nginx_text(n))

    total = max(LIST_SIZES)
    load_listing_rows(total)
    listing = b"GET /data?since=2000-01-01T00:00:00Z HTTP/1.1\r\nHost: x\r\n\r\n"
    r = hostile.attack(SERVICE_PORT, ours, HOSTILE_SECONDS,
                       hostile.request_and_never_read(10, listing))
    row(f"10 clients that ask for {total:,} rows and never read", r)
    sql("TRUNCATE TABLE `snapshots`")

    with open(os.path.join(WWW, "static", "bench-400k.bin"), "wb") as out:
        out.write(b"r" * 400000)
    ranges = b"Range: bytes=-1" + b",-1" * 348999 + b"\r\n"
    raw = b"GET /static/bench-400k.bin HTTP/1.1\r\nHost: x\r\n" + ranges + b"\r\n"
    r = hostile.attack(SERVICE_PORT, ours, HOSTILE_SECONDS, hostile.request_and_never_read(50, raw))
    row("50 clients sending 349,000 one-byte ranges (1 MiB), never reading", r)

    r = hostile.attack(SERVICE_PORT, ours, HOSTILE_SECONDS, hostile.unfinished_heads(1000, 1100000))
    n = hostile.attack(NGINX_PORT, nginx_pids(), HOSTILE_SECONDS,
                       hostile.unfinished_heads(1000, 1100000), probe_path=STATIC_FILE)
    row("1,000 unfinished heads of 1.05 MB", r, nginx_text(n))
    r = hostile.attack(SERVICE_PORT, ours, HOSTILE_SECONDS, hostile.many_fields(50, 262000))
    row("50 heads of 262,000 empty fields", r)

    return rows


def phase_stall(service):
    rows = []

    def probe_text(r):
        p99 = "none answered" if r["p99_ms"] is None else f"p99 {r['p99_ms']:.1f} ms"
        return f"probe {p99}, {r['failed']} of {r['probes']} unanswered"

    d = stalled_database(service, STALL_SECONDS, 30)
    doubled = d["stored"] - d["acknowledged"]
    rows.append({
        "section": "stall",
        "figure": f"FLUSH TABLES WITH READ LOCK for {STALL_SECONDS} s, 30 clients posting "
                  "(1 s time-out, retrying)",
        "ours": f"{probe_text(d)}; threads {d['threads_before']} → {d['threads_peak']} at most; "
                f"/readyz 503 in {d['unready']} of {d['ready_checks']} checks; "
                f"{d['acknowledged']:,} acknowledged, {d['stored']:,} stored",
        "reference": "", "ratio": "",
        "target": "probe answered; rows stored for clients that left ≤ pool size (32)",
        "holds": d["failed"] == 0 and doubled <= 32,
        "detail": f"{d['attempts']:,} attempts ({d['outcomes']}); 500s: {d['failures'] or 'none'}; "
                  "threads back in "
                  + (f"{d['settled']:.1f} s" if d["settled"] is not None else "more than 30 s"),
    })
    log(f"hostile stall: {rows[-1]['ours']}")
    return rows


def phase_counting(service):
    """GET / at 64 connections from the service as built and from the same source built without
    counting requests, alternating; both run on the service's port, so the shared service
    pauses meanwhile."""
    if not UNCOUNTED_BINARY:
        raise RuntimeError("BENCH_UNCOUNTED_BINARY is not set: bench/run builds it")
    service.stop()
    connections = 64

    def measure(binary):
        s = Service(binary)
        try:
            s.wait_ready()
            wrk(SERVICE_PORT, "/", connections, seconds=1)  # warm-up
            return wrk(SERVICE_PORT, "/", connections, [s.pid])
        finally:
            s.stop()

    counted, uncounted = alternate(lambda: measure(BINARY), lambda: measure(UNCOUNTED_BINARY))
    service.__init__()
    service.wait_ready()
    rate, rates = ratio_median(counted, uncounted, "rate")
    cpu, cpus = ratio_median(counted, uncounted, "cpu_us")
    return [{
        "section": "counting",
        "figure": f"GET / (chart page), {connections} connections",
        "ours": f"{med(counted, 'rate'):,.0f} req/s, {med(counted, 'cpu_us'):.1f} µs CPU per request",
        "reference": f"{med(uncounted, 'rate'):,.0f} req/s, "
                     f"{med(uncounted, 'cpu_us'):.1f} µs CPU per request",
        "ratio": f"rate {rate:.3f}, CPU {cpu:.3f}",
        "target": "rate ≥ 0.97 (counting costs at most 3 %)",
        "holds": rate >= 0.97,
        "detail": "rate ratios " + ", ".join(f"{r:.3f}" for r in rates) +
                  "; CPU per request ratios " + ", ".join(f"{r:.3f}" for r in cpus),
    }]


def phase_mqtt(service):
    """POST / at 8 connections with MQTT publishing on (a private mosquitto on loopback) against
    off, alternating; both run on the service's port, so the shared service pauses meanwhile."""
    service.stop()
    connections = 8
    broker_port = 18830
    broker_dir = os.path.join(WORK, "mosquitto")
    os.makedirs(broker_dir, exist_ok=True)
    conf = os.path.join(broker_dir, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(("user root\n" if os.geteuid() == 0 else "") +
                f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
    log_file = open(os.path.join(broker_dir, "broker.log"), "ab")
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=log_file, stderr=log_file)
    with open(PIDS, "a") as pids:
        pids.write(f"{broker.pid}\n")
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", broker_port), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError("mosquitto did not listen")
            time.sleep(0.05)
    # Counts the states the broker passes on, to show that publishing kept up.
    subscriber = subprocess.Popen(["mosquitto_sub", "-p", str(broker_port), "-q", "1", "-t",
                                   "ambrel/+/state"], stdout=subprocess.PIPE)
    with open(PIDS, "a") as pids:
        pids.write(f"{subscriber.pid}\n")
    states = [0]
    threading.Thread(target=lambda: [states.__setitem__(0, states[0] + 1)
                                     for _ in subscriber.stdout], daemon=True).start()
    body = snapshot_body()
    checks, published = [], []

    def measure(on):
        extra = {"AMBREL_MQTT_URL": f"mqtt://127.0.0.1:{broker_port}"} if on else None
        s = Service(extra_env=extra)
        try:
            s.wait_ready()
            post(body, connections, 1)  # warm-up: the pool opens its connections
            before, seen = post_count(), states[0]
            result = post(body, connections, INSERT_SECONDS)
            checks.append(result["sother"] == 0 and result["errors"] == 0 and
                          post_count() - before == result["s200"])
            if on:
                time.sleep(0.5)
                published.append(states[0] - seen)
            return result
        finally:
            s.stop()

    try:
        on, off = alternate(lambda: measure(True), lambda: measure(False), rounds=INSERT_ROUNDS)
    finally:
        subscriber.kill()
        broker.terminate()
        broker.wait(10)
        log_file.close()
        service.__init__()
        service.wait_ready()
    rate, rates = ratio_median(on, off, "rate")
    return [{
        "section": "mqtt",
        "figure": f"POST /, {connections} connections, publishing to MQTT against not",
        "ours": f"{med(on, 'rate'):,.0f} inserts/s, p99 {med(on, 'p99_us'):,.0f} µs",
        "reference": f"{med(off, 'rate'):,.0f} inserts/s, p99 {med(off, 'p99_us'):,.0f} µs",
        "ratio": f"{rate:.3f}",
        "target": "≥ 0.97; every reply 200, rows = 200 replies",
        "holds": rate >= 0.97 and all(checks),
        "detail": "ratios " + ", ".join(f"{r:.3f}" for r in rates) +
                  f"; {INSERT_ROUNDS} rounds of {INSERT_SECONDS:g} s each; states published per "
                  "round (at most ten a second, the newest of each tenth) " +
                  ", ".join(str(p) for p in published),
    }]


# Ten rules over every measure, each judged every 5 s against the readings being posted.
ALERT_RULES = ("co2 > 1000 for 10m clear 900; co2 > 1400 for 5m; co2 > 500; temp < 16 for 30m; "
               "temp > 30 for 1m; temp > 15; humidity > 70 for 1h; humidity < 20 for 10m; "
               "humidity > 30 clear 25; silent 5m")


def phase_alerts(service):
    """POST / with readings of now from the service with ten alert rules and from the same
    binary with none, alternating on the service's port."""
    service.stop()
    body = os.path.join(WORK, "present.json")
    with open(body, "w") as f:
        json.dump({"Timestamp": datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S"),
                   "Temp": 21.5, "Humidity": 40.25, "Co2": 1612}, f)
    rows = []
    for connections in (8, 64):
        def measure(rules):
            s = Service(extra_env={"AMBREL_ALERTS": rules})
            try:
                s.wait_ready()
                post(body, connections, 1)  # the pool's connections, the keeper's first rounds
                return post(body, connections, INSERT_SECONDS)
            finally:
                s.stop()

        with_rules, without = alternate(lambda: measure(ALERT_RULES), lambda: measure(""),
                                        rounds=INSERT_ROUNDS)
        rate, rates = ratio_median(with_rules, without, "rate")
        firing = sql("SELECT COUNT(*) FROM `alert_state` WHERE `firing` = 1")
        rows.append({
            "section": "alerts",
            "figure": f"POST / with readings of now, {connections} connections",
            "ours": f"{med(with_rules, 'rate'):,.0f} inserts/s, p99 "
                    f"{med(with_rules, 'p99_us'):,.0f} µs",
            "reference": f"{med(without, 'rate'):,.0f} inserts/s, p99 "
                         f"{med(without, 'p99_us'):,.0f} µs",
            "ratio": f"{rate:.3f}",
            "target": "≥ 0.97 (judging readings costs next to nothing)",
            "holds": rate >= 0.97,
            "detail": "rate ratios " + ", ".join(f"{r:.3f}" for r in rates) +
                      f"; rules firing at the end: {firing.strip()}",
        })
        log(f"alerts c={connections}: {rows[-1]['ratio']}")
    service.__init__()
    service.wait_ready()
    return rows


def phase_exec(service):
    """Not a measurement: runs BENCH_EXEC in a shell beside the running service, with its pid
    in BENCH_SERVICE_PID and the tools on PATH, for profiling by hand."""
    env = dict(ENV, BENCH_SERVICE_PID=str(service.pid),
               PATH=TOOLS + ":" + ENV["PATH"], BENCH_CLIENT_CNF=CLIENT_CNF)
    subprocess.run(["bash", "-c", ENV["BENCH_EXEC"]], env=env, check=False)
    return []


def load_exposure_rows(years):
    """`years` of readings every 30 s from YEAR_START, without waiting for the rollup: the
    exposure reads the rows alone, so the watermark is set past them to keep the keeper idle
    while the phase measures."""
    sql("TRUNCATE TABLE `snapshots`")
    sql("DELETE FROM `snapshot_rollup`")
    total = years * YEAR_ROWS
    log(f"loading {years} year(s) of readings, {total:,} rows")
    batch = 500000
    for first in range(0, total, batch):
        last = min(total, first + batch) - 1
        sql("INSERT INTO `snapshots` (`time`, `temp`, `humidity`, `co2`) "
            f"SELECT '{YEAR_START:%Y-%m-%d %H:%M:%S}' + INTERVAL (seq * {LIST_STEP}) SECOND, "
            "21.5, 46, "
            f"ROUND(850 + 450 * SIN(seq / 324) + 30 * SIN(seq / 9)) FROM seq_{first}_to_{last}")
    sql("INSERT INTO `snapshot_rollup` (`step`, `start`, `count`, `temp_sum`, `humidity_sum`, "
        "`co2_sum`) SELECT 0, 0, MAX(`id`), 0, 0, 0 FROM `snapshots` "
        "ON DUPLICATE KEY UPDATE `count` = VALUES(`count`)")
    return total


def exposure_reference(since, until, above):
    """The same figures per day from the raw rows in the mariadb client: each reading stands
    for the time to the next one, at most 60 s (twice the loaded spacing), the last for 30 s."""
    span = ("LEAST(COALESCE(LEAD(TO_SECONDS(`time`)) OVER (ORDER BY `time`, `id`) - "
            "TO_SECONDS(`time`), 30), 60)")
    query = "SELECT `day`, COUNT(*), SUM(`s`)"
    for t in above:
        query += f", SUM(IF(`co2` > {t}, `s`, 0))"
    for t in above:
        query += f", ROUND(SUM(GREATEST(`co2` - {t}, 0) * `s`) / 3600, 2)"
    query += (", MIN(`co2`), AVG(`co2`), MAX(`co2`) FROM (SELECT TO_SECONDS(`time`) DIV 86400 AS "
              f"`day`, `co2`, {span} AS `s` FROM `snapshots` WHERE `time` >= '{since}' AND "
              f"`time` < '{until}') AS `spans` GROUP BY `day` ORDER BY `day`;")
    return query


def phase_exposure(service):
    rows = []
    above = (800, 1000, 1400)
    for years in EXPOSURE_YEARS:
        total = load_exposure_rows(years)
        end = YEAR_START.replace(year=YEAR_START.year + years)
        since, until = f"{YEAR_START:%Y-%m-%d %H:%M:%S}", f"{end:%Y-%m-%d %H:%M:%S}"
        path = (f"/data/exposure?since={YEAR_START:%Y-%m-%dT%H:%M:%SZ}&until="
                f"{end:%Y-%m-%dT%H:%M:%SZ}&by=day&above={','.join(map(str, above))}")
        query = exposure_reference(since, until, above)
        answer = json.loads(fetch_body(path))
        reference = [line.split("\t") for line in sql(query).splitlines()]
        k = len(above)
        same = len(answer["periods"]) == len(reference) and all(
            p["readings"] == int(r[1]) and p["covered"] == int(r[2]) and
            p["seconds_above"] == [int(v) for v in r[3:3 + k]] and
            all(abs(a - float(b)) < 0.011 for a, b in zip(p["ppm_hours_above"], r[3 + k:3 + 2 * k]))
            for p, r in zip(answer["periods"], reference))

        def ours():
            out = run([os.path.join(TOOLS, "httpload"), "-n", "1", str(SERVICE_PORT), path])
            result = last_pairs(out, "requests")
            if result["s200"] != 1:
                raise RuntimeError(f"GET {path} failed: {result}")
            return result

        mine, ref = alternate(ours, lambda: mariadb_seconds(query))
        ratio, ratios = ratio_median(mine, ref, "seconds")
        ms = med(mine, "seconds") * 1000
        target = 150 if years == 1 else 300
        rows.append({
            "section": "exposure",
            "figure": f"GET /data/exposure of {years} year(s) by day ({total:,} rows), "
                      f"above={','.join(map(str, above))}: {len(answer['periods'])} days",
            "ours": f"{ms:,.0f} ms",
            "reference": f"{med(ref, 'seconds') * 1000:,.0f} ms (LEAD over the same rows, "
                         "grouped by day)",
            "ratio": f"{ratio:.2f}",
            "target": f"≤ {target} ms; figures equal the reference's",
            "holds": ms <= target and same,
            "detail": "rounds " + ", ".join(f"{m['seconds'] * 1000:.0f}" for m in mine) +
                      " ms; reference " + ", ".join(f"{r['seconds'] * 1000:.0f}" for r in ref) +
                      f" ms; figures {'equal' if same else 'DIFFER from'} the reference's",
        })
        log(f"exposure {years} year(s): {ms:.0f} ms, ratio {ratio:.2f}, same figures: {same}")
    sql("TRUNCATE TABLE `snapshots`")
    sql("DELETE FROM `snapshot_rollup`")
    return rows


PHASES = {"start": phase_start, "idle": phase_idle, "static": phase_static,
          "insert": phase_insert, "burst": phase_burst, "list": phase_list,
          "summary": phase_summary, "conns": phase_conns, "counting": phase_counting,
          "exposure": phase_exposure, "mqtt": phase_mqtt,
          "alerts": phase_alerts,
          "exec": phase_exec, "hostile": phase_hostile, "stall": phase_stall}


# ---------------------------------------------------------------------------------------------

def machine():
    model = "?"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as info:
        memory = int(info.readline().split()[1]) / 2**20
    try:
        debian = open("/etc/debian_version").read().strip()
    except OSError:
        debian = "?"
    nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    wrk_version = subprocess.run(["wrk", "-v"], capture_output=True, text=True).stdout
    wrk_version = wrk_version.splitlines()[0] if wrk_version else "wrk"
    mariadb = run(["mariadb", "--version"]).strip()
    return (f"{os.cpu_count()} × {model}, {memory:.0f} GiB, Linux {platform.release()}, "
            f"Debian {debian}; {nginx.replace('nginx version: ', '')}, "
            f"{wrk_version.split(' [')[0]}, {mariadb}")


def commit():
    head = run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"]).strip()
    dirty = run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "--", ".",
                 ":!bench/RESULTS.md"]).strip()
    return head + (" with uncommitted changes" if dirty else "")


SECTIONS = [
    ("start", "Start"),
    ("idle", "Idle"),
    ("static", f"Chart page and static files: wrk against nginx on the same directory"),
    ("insert", "Inserts: POST / against two direct clients, one reusing a statement prepared "
               "once per connection, one preparing, executing and closing per row "
               f"({INSERT_ROUNDS} rounds of {INSERT_SECONDS:g} s)"),
    ("burst", "Bursts: many clients posting at once to a MariaDB with its default settings "
              "(max_connections 151)"),
    ("list", "Listing: GET /data against `mariadb --batch` printing the same query to /dev/null"),
    ("summary", "Summaries: GET /data/summary against `mariadb --batch` grouping the rows; inserts "
                "with the rollup kept against without it"),
    ("exposure", "Exposure: GET /data/exposure by day against `mariadb --batch` computing the "
                 "same figures from the raw rows"),
    ("conns", "Connections"),
    ("hostile", f"Hostile clients: GET /healthz on a new connection every "
                f"100 ms during each attack ({HOSTILE_SECONDS:g} s), peak memory over before"),
    ("stall", "A stalled database: GET /healthz on a new connection every 100 ms, /readyz every "
              "0.5 s"),
    ("counting", "Counting requests for GET /metrics: the service against the same source built "
                 "without counting (AMBREL_COUNT_REQUESTS=OFF)"),
    ("mqtt", "MQTT: POST / with the readings published to a broker against without"),
]


def verdict(holds):
    return "" if holds is None else ("yes" if holds else "**no**")


def report(rows, phases, started):
    notes = ""
    if os.path.exists(RESULTS):
        text = open(RESULTS).read()
        if NOTES_MARKER in text:
            notes = text.split(NOTES_MARKER, 1)[1]
    lines = [
        "# Benchmark results",
        "",
        "Written by `bench/run`; every ratio is the service's figure over the reference's, "
        f"measured alternately in the same run ({ROUNDS} rounds of {SECONDS:g} s, median).",
        "",
        f"- Date: {started:%Y-%m-%d %H:%M} (run took {(time.time() - started.timestamp()) / 60:.1f} min)",
        f"- Machine: {machine()}",
        f"- Commit: {commit()}",
        f"- Phases: {' '.join(phases)}",
        "",
    ]
    for section, title in SECTIONS:
        chosen = [r for r in rows if r["section"] == section]
        if not chosen:
            continue
        lines += [f"## {title}", ""]
        if "ours" in chosen[0]:
            lines += ["| Figure | Ambrel | Reference | Ratio | Target | Holds |",
                      "|---|---|---|---|---|---|"]
            for r in chosen:
                lines.append(f"| {r['figure']} | {r['ours']} | {r['reference']} | {r['ratio']} | "
                             f"{r['target']} | {verdict(r['holds'])} |")
        else:
            lines += ["| Figure | Value | Target | Holds |", "|---|---|---|---|"]
            for r in chosen:
                lines.append(f"| {r['figure']} | {r['value']} | {r.get('target', '')} | "
                             f"{verdict(r.get('holds'))} |")
        details = [f"- {r['figure']}: {r['detail']}" for r in chosen if r.get("detail")]
        if details:
            lines += [""] + details
        lines.append("")
    lines.append(NOTES_MARKER)
    with open(RESULTS, "w") as out:
        out.write("\n".join(lines) + (notes if notes else "\n"))


def main():
    phases = sys.argv[1:] or [p for p in PHASES if p != "exec"]
    for phase in phases:
        if phase not in PHASES:
            sys.exit(f"bench: unknown phase {phase}; phases: {' '.join(PHASES)}")
    started = datetime.datetime.now()
    rows = []
    service = None
    try:
        if "start" in phases:
            log("start")
            rows += phase_start(None)
        service = Service()
        service.wait_ready()
        for phase in phases:
            if phase == "start":
                continue
            log(phase)
            rows += PHASES[phase](service)
    finally:
        if service:
            service.stop()
    if not rows:
        return
    report(rows, phases, started)
    failed = [r["figure"] for r in rows if r.get("holds") is False]
    log(f"results in {os.path.relpath(RESULTS, ROOT)}; targets missed: {len(failed)}")
    for figure in failed:
        log(f"  missed: {figure}")


if __name__ == "__main__":
    main()
