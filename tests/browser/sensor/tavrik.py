#!/usr/bin/env python3
"""The browser test's sensor: each run prints a reading of now, 22.5 degC, 41 % and a CO2
16 ppm above the previous run's (from 1200 ppm), counting runs in $AMBREL_FIXTURE_DIR/count.
While $AMBREL_FIXTURE_DIR/fail exists it fails with a reason on standard error instead."""

import datetime
import os
import sys

state = os.environ["AMBREL_FIXTURE_DIR"]
if os.path.exists(os.path.join(state, "fail")):
    sys.stderr.write("the test's sensor is unplugged\n")
    sys.exit(1)

counter = os.path.join(state, "count")
try:
    with open(counter) as f:
        runs = int(f.read())
except FileNotFoundError:
    runs = 0
with open(counter, "w") as f:
    f.write(str(runs + 1))

now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
sys.stdout.write(f"{now}\n22.5\n41\n{1200 + 16 * runs}")
