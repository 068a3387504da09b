"""Checks a failover run of tests/cluster/run from what it left in its work directory and
prints a summary, last the verdict; exits 0 only when every check holds.

  load-a.log, load-b.log   one line per request (bench/httpload -l): client, number, time sent,
                           latency in microseconds, status (-1: no reply), start of the body
  rows-nodeN.tsv           every row of each node: id, humidity, co2 (the request's marker)
  events                   "WHAT NODE [DETAIL] TIME" lines: kill, restart, synced, returned
  ended                    present when an instance was no longer running at the end
"""

import collections
import os
import re
import sys

LATENCY_LIMIT_S = 10.0
FAILOVER_TARGET_S = 5.0
IN_FLIGHT = "couldn't execute query to write snapshot to db: driver: bad connection"
INSTANCES = ("a", "b")


class Request:
    __slots__ = ("instance", "client", "number", "sent", "latency", "status", "body")

    def __init__(self, instance, fields):
        self.instance = instance
        self.client = int(fields[0])
        self.number = int(fields[1])
        self.sent = float(fields[2])
        self.latency = int(fields[3]) / 1e6
        self.status = int(fields[4])
        self.body = unescape(fields[5]) if len(fields) > 5 else ""

    @property
    def done(self):
        return self.sent + self.latency

    @property
    def id(self):
        match = re.fullmatch(r"\{id: (-?\d+)\}", self.body)
        return int(match.group(1)) if match else None

    def label(self):
        return "instance %s client %d request %d" % (self.instance, self.client, self.number)


def unescape(text):
    return re.sub(r"\\(.)", lambda m: {"t": "\t", "n": "\n", "r": "\r"}.get(m.group(1), m.group(1)),
                  text)


def failure_text(body):
    """The chain of a 500 reply without the fixed part that names the request."""
    text = body.split("': ", 1)[-1].strip()
    return text.replace("couldn't submit snapshot into the database: ", "")


def read_requests(work):
    requests = []
    for instance in INSTANCES:
        with open(os.path.join(work, "load-%s.log" % instance), encoding="utf-8",
                  errors="replace") as log:
            for line in log:
                requests.append(Request(instance, line.rstrip("\n").split("\t")))
    return requests


def read_rows(work):
    nodes = {}
    for name in sorted(os.listdir(work)):
        match = re.fullmatch(r"rows-node(\d+)\.tsv", name)
        if not match:
            continue
        rows = []
        with open(os.path.join(work, name)) as data:
            for line in data:
                id_, humidity, co2 = line.split("\t")
                rows.append((int(id_), int(humidity), int(co2)))
        nodes[int(match.group(1))] = rows
    return nodes


def read_events(work):
    events = []
    with open(os.path.join(work, "events")) as data:
        for line in data:
            fields = line.split()
            events.append((fields[0], fields[1], fields[2:-1], float(fields[-1])))
    return events


def percentile(values, p):
    ordered = sorted(values)
    return ordered[(len(ordered) - 1) * p // 100] if ordered else 0.0


def seconds(value):
    return "%.3f s" % value if value >= 0.1 else "%.1f ms" % (value * 1000)


def main(work):
    requests = read_requests(work)
    nodes = read_rows(work)
    events = read_events(work)
    checks = []  # (verdict, text, the first few faults); verdict True, False or "INFO"
    lines = []

    def check(holds, text, details=()):
        checks.append((holds, text, [] if holds else list(details)[:10]))

    def target(holds, text, details=()):
        """A speed target: only reported where the run is told so (inside ./test)."""
        if os.environ.get("AMBREL_CLUSTER_FAILOVER") == "report":
            checks.append(("INFO", text + " (reported only)", [] if holds else list(details)[:10]))
        else:
            check(holds, text, details)

    by_marker = {(r.client, r.number): r for r in requests}
    start = min((r.sent for r in requests), default=0.0)

    lines.append("== requests")
    for instance in INSTANCES:
        mine = [r for r in requests if r.instance == instance]
        statuses = collections.Counter(r.status for r in mine)
        failures = collections.Counter(failure_text(r.body) for r in mine if r.status == 500)
        latencies = [r.latency for r in mine if r.status > 0]
        lines.append("instance %s: %d requests, %d answered 200, %d answered 500, %d without a "
                     "reply; latency p50 %s, p99 %s, max %s"
                     % (instance, len(mine), statuses[200], statuses[500], statuses[-1],
                        seconds(percentile(latencies, 50)), seconds(percentile(latencies, 99)),
                        seconds(max(latencies, default=0.0))))
        for text, count in failures.most_common(6):
            lines.append("    500 x %d: %s" % (count, text))

    lines.append("== events (seconds after the load began)")
    for what, node, detail, at in events:
        lines.append("  +%7.2f  %s %s %s" % (at - start, what, node, " ".join(detail)))

    # Every POST answered 200 or 500, none waiting more than the limit.
    odd = [r for r in requests if r.status not in (200, 500)]
    check(not odd, "every POST answered 200 or 500 (%d requests)" % len(requests),
          ("%s: status %d, %s" % (r.label(), r.status, r.body) for r in odd))
    slow = [r for r in requests if r.latency > LATENCY_LIMIT_S]
    worst = max((r.latency for r in requests), default=0.0)
    check(not slow, "no POST waited more than %.0f s (longest %s)" % (LATENCY_LIMIT_S,
                                                                      seconds(worst)),
          ("%s sent at +%.2f s waited %s" % (r.label(), r.sent - start, seconds(r.latency))
           for r in slow))

    # The nodes hold the same rows, each answered id exactly once with its request's marker.
    lines.append("== rows")
    lines.append("  " + ", ".join("node%d %d rows" % (n, len(rows)) for n, rows in
                                  sorted(nodes.items())))
    check(len(nodes) == 3, "every node was read (%d)" % len(nodes))
    reference = sorted(next(iter(nodes.values()), []))
    differing = [n for n, rows in nodes.items() if sorted(rows) != reference]
    check(nodes and not differing, "every node holds the same rows",
          ("node%d differs from node%d" % (n, min(nodes)) for n in differing))

    answered = [r for r in requests if r.status == 200]
    ids = collections.Counter(r.id for r in answered)
    problems = ["%s: id %s answered to %d requests" % (r.label(), r.id, ids[r.id])
                for r in answered if r.id is None or ids[r.id] > 1]
    for n, rows in sorted(nodes.items()):
        by_id = {row[0]: row for row in rows}
        markers = collections.Counter((row[1], row[2]) for row in rows)
        for r in answered:
            row = by_id.get(r.id)
            if row is None:
                problems.append("node%d: %s answered id %s, which is missing" % (n, r.label(),
                                                                                   r.id))
            elif (row[1], row[2]) != (r.client, r.number):
                problems.append("node%d: id %d holds marker %s, not %s's" % (n, r.id, row[1:],
                                                                              r.label()))
            elif markers[(r.client, r.number)] != 1:
                problems.append("node%d: %s stored %d times" % (n, r.label(),
                                                                markers[(r.client, r.number)]))
    check(nodes and answered and not problems,
          "every id answered 200 (%d) is present exactly once on every node" % len(answered),
          problems)

    in_flight, strays = [], []
    for n, rows in sorted(nodes.items()):
        for id_, humidity, co2 in rows:
            r = by_marker.get((humidity, co2))
            if r is not None and r.status == 200 and r.id == id_:
                continue
            if r is not None and r.status == 500 and IN_FLIGHT in r.body:
                if n == min(nodes):
                    in_flight.append((r, id_))
                continue
            strays.append("node%d: row %d (humidity %d, co2 %d): %s" % (
                n, id_, humidity, co2, "no such request" if r is None else
                "%s answered %d: %s" % (r.label(), r.status, failure_text(r.body))))
    lines.append("  stored without a 200 answer, in flight when a node died (answered 500 "
                 "\"…driver: bad connection\"): %d" % len(in_flight))
    for r, id_ in in_flight:
        lines.append("    %s, sent at +%.2f s, answered after %s: row %d" % (
            r.label(), r.sent - start, seconds(r.latency), id_))
    check(not strays, "no row without an answer but the in-flight case (%d shown above)"
          % len(in_flight), strays)

    # From each death to each instance's next successful insert: the first 200 among the
    # requests sent after the kill.
    lines.append("== failover: from a node's death to each instance's next successful insert")
    late = []
    for what, node, _, at in events:
        if what != "kill":
            continue
        parts = []
        for instance in INSTANCES:
            after = [r for r in answered if r.instance == instance and r.sent >= at]
            if not after:
                parts.append("%s: none" % instance)
                late.append("kill %s: instance %s never inserted again" % (node, instance))
                continue
            back = min(r.done for r in after)
            took = back - at
            failed = sum(1 for r in requests if r.instance == instance and r.status != 200
                         and at <= r.done <= back)
            parts.append("%s %s (%d failed meanwhile)" % (instance, seconds(took), failed))
            if took > FAILOVER_TARGET_S:
                late.append("kill %s: instance %s took %s" % (node, instance, seconds(took)))
        lines.append("  kill %s at +%.2f s: %s" % (node, at - start, "; ".join(parts)))
    target(not late, "every instance inserted again within %.0f s of each death"
           % FAILOVER_TARGET_S, late)

    synced = [e for e in events if e[0] == "synced"]
    returned = [e for e in events if e[0] in ("returned", "not-returned")]
    if synced and returned:
        what, _, _, at = returned[-1]
        if what == "returned":
            lines.append("  both instances had connections on node1 again %s after the last "
                         "rejoin" % seconds(max(0.0, at - synced[-1][3])))
        else:
            lines.append("  the instances did not return to node1 after the last rejoin")

    ended = os.path.exists(os.path.join(work, "ended"))
    check(not ended, "both instances still running at the end")

    lines.append("== checks")
    for holds, text, faults in checks:
        lines.append("  %s %s" % (holds if holds == "INFO" else "PASS" if holds else "FAIL", text))
        lines.extend("      " + fault for fault in faults)
    verdict = all(holds for holds, _, _ in checks)
    lines.append("RESULT: %s" % ("PASS" if verdict else "FAIL"))
    print("\n".join(lines))
    return 0 if verdict else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
