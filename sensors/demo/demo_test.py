import datetime
import importlib.util
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "tavrik.py")


def load_script(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


demo = load_script("demo_tavrik", SCRIPT)


def day_series(day):
    """Every 30 s step of one day: (moment, temp, humidity, co2)."""
    start = datetime.datetime.fromisoformat(day)
    rows = []

    def keep(moment, room):
        if moment > start:
            rows.append((moment, room.temp, room.humidity, room.co2))

    demo.simulate(start - datetime.timedelta(days=2), start + datetime.timedelta(days=1), keep)
    return rows


class ScriptTest(unittest.TestCase):
    def test_prints_four_values_and_no_final_line_feed(self):
        before = datetime.datetime.now().replace(microsecond=0)
        result = subprocess.run([SCRIPT], capture_output=True, timeout=30)
        after = datetime.datetime.now()
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertRegex(result.stdout, rb"\A\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n-?\d+\.\d\d\n\d+\.\d\n\d+\Z")
        stamp, temp, humidity, co2 = result.stdout.decode().split("\n")
        self.assertTrue(before <= datetime.datetime.fromisoformat(stamp) <= after)
        self.assertTrue(10 < float(temp) < 30 and 20 < float(humidity) < 70 and 400 <= int(co2) < 2500)

    def test_history_prints_the_two_days_before_now_in_30_s_steps(self):
        before = datetime.datetime.now().replace(microsecond=0)
        result = subprocess.run([SCRIPT, "--history"], capture_output=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        lines = result.stdout.decode().splitlines()
        self.assertIn(len(lines), (5759, 5760))  # 5759 when now falls on a step
        moments = []
        for line in lines:
            self.assertRegex(line, r"\A\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t-?\d+\.\d\d\t\d+\.\d\t\d+\Z")
            moments.append(datetime.datetime.fromisoformat(line.split("\t")[0]))
        self.assertTrue(all(b - a == datetime.timedelta(seconds=30) for a, b in zip(moments, moments[1:])))
        self.assertGreater(moments[0], before - datetime.timedelta(days=2, seconds=1))
        self.assertLess(moments[-1], datetime.datetime.now())
        self.assertEqual(result.stdout[-1:], b"\n")

    def test_refuses_other_arguments(self):
        result = subprocess.run([SCRIPT, "--other"], capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"usage", result.stderr)

    def test_is_executable_with_an_interpreter_line(self):
        self.assertTrue(os.access(SCRIPT, os.X_OK))
        with open(SCRIPT, "rb") as f:
            self.assertEqual(f.readline(), b"#!/usr/bin/env python3\n")


class RoomTest(unittest.TestCase):
    # A winter week and a summer weekday and weekend day.
    DAYS = ["2026-12-14", "2026-12-16", "2026-12-19", "2026-12-20", "2026-07-15", "2026-07-18"]

    def test_values_stay_plausible_and_change_smoothly(self):
        for day in self.DAYS:
            with self.subTest(day=day):
                rows = day_series(day)
                self.assertEqual(len(rows), 2880)
                for _, temp, humidity, co2 in rows:
                    self.assertTrue(14 < temp < 28, temp)
                    self.assertTrue(20 < humidity < 70, humidity)
                    self.assertTrue(415 < co2 < 2500, co2)
                for before, after in zip(rows, rows[1:]):
                    self.assertLess(abs(after[3] - before[3]), 100, after[0])
                    self.assertLess(abs(after[1] - before[1]), 0.5, after[0])
                    self.assertLess(abs(after[2] - before[2]), 1.0, after[0])

    def test_a_weekday_rises_with_the_occupants_and_drops_with_the_window(self):
        rows = day_series("2026-12-16")
        night = [co2 for moment, _, _, co2 in rows if 4 <= moment.hour < 6]
        office = [co2 for moment, _, _, co2 in rows if 9 <= moment.hour < 17]
        self.assertLess(max(night), 500)
        self.assertGreater(max(office), 1000)
        # An airing brings CO2 down by at least 200 ppm within ten minutes, several times a day.
        drops = sum(
            1
            for i in range(0, len(rows) - 20, 20)
            if rows[i][3] - min(r[3] for r in rows[i : i + 20]) > 200
        )
        self.assertGreaterEqual(drops, 3)

    def test_spends_time_in_every_band_over_a_month(self):
        bands = [0, 0, 0, 0]

        def count(moment, room):
            bands[sum(room.co2 >= bound for bound in (800, 1000, 1400))] += 1

        demo.simulate(datetime.datetime(2026, 11, 29), datetime.datetime(2026, 12, 29), count)
        self.assertGreater(bands[0], bands[1] + bands[2] + bands[3])
        self.assertTrue(all(bands), bands)

    def test_a_moment_gives_the_same_room_whenever_it_is_asked(self):
        rows = day_series("2026-12-16")
        for moment, temp, humidity, co2 in rows[::480]:
            with self.subTest(moment=moment):
                self.assertEqual(demo.room_at(moment), (temp, humidity, co2))

    def test_consecutive_runs_continue_across_midnight(self):
        midnight = datetime.datetime(2026, 12, 17)
        before = demo.room_at(midnight - datetime.timedelta(seconds=30))
        after = demo.room_at(midnight)
        self.assertLess(abs(after[2] - before[2]), 30)
        self.assertLess(abs(after[0] - before[0]), 0.2)

    def test_history_joins_the_current_reading(self):
        now = datetime.datetime(2026, 12, 16, 10, 0, 15)
        rows = demo.history(now)
        self.assertEqual(len(rows), 5760)
        self.assertEqual(rows[0][0], datetime.datetime(2026, 12, 14, 10, 0, 30))
        self.assertEqual(rows[-1][0], datetime.datetime(2026, 12, 16, 10, 0, 0))
        temp, humidity, co2 = demo.room_at(now)
        self.assertLess(abs(rows[-1][3] - co2), 30)
        self.assertLess(abs(rows[-1][1] - temp), 0.2)

    def test_formats_the_four_values(self):
        moment = datetime.datetime(2026, 12, 20, 9, 5, 7)
        self.assertEqual(demo.format_reading(moment, 21.456, 40.04, 612.5), "2026-12-20 09:05:07\n21.46\n40.0\n612")


if __name__ == "__main__":
    sys.exit(unittest.main())
