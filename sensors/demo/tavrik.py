#!/usr/bin/env python3
"""Prints one reading of a simulated room, for trying the service without a sensor.

Output (exit 0): the local time stamp "YYYY-MM-DD HH:MM:SS", the temperature in degrees
Celsius, the relative humidity in percent and the CO2 concentration in ppm, one per line, with
no line feed after the last.

With --history it prints instead every 30 s step of the two days before now, oldest first, one
reading a line with its four values separated by tabs: what the sensor would have read, for a
first start that shows full charts at once (scripts/seed-demo).

The room is a 45 m3 study used by two people on weekdays (a lunch break, one person in the
evening) and more loosely at weekends. CO2 follows a mass balance: each person breathes out
about 18 l of CO2 an hour, air leaks at half a room volume an hour, and an open window changes
eight room volumes an hour. The window is opened for a few minutes in the morning and whenever
CO2 passes the day's tolerance while someone is in, which gives the saw-tooth of a real room.
Temperature follows the heating schedule, the occupants and the open window; humidity follows
the season, the occupants and the window.

No state is kept between runs: each run simulates the room from midnight two days ago up to
now, in 30 s steps, with each day's schedule drawn from a generator seeded by its date. By
then the start has been forgotten, so consecutive runs continue one another and only a little
noise, like a real sensor's, differs between two runs at the same moment.
"""

import datetime
import math
import random
import sys

NAME = "demo"
STEP_S = 30.0

ROOM_M3 = 45.0
OUTDOOR_PPM = 420.0
PERSON_PPM_PER_H = 18e-3 / ROOM_M3 * 1e6
LEAK_ACH = 0.5
WINDOW_ACH = 8.0

HEATING_TAU_H = 1.5
WINDOW_TAU_H = 0.4
HUMIDITY_TAU_H = 2.0


class DayPlan:
    """Who is in the room and when the window is opened on one day, in minutes of the day."""

    def __init__(self, date):
        rng = random.Random(date.toordinal() * 7919 + 17)
        self.rng = rng
        self.occupancy = []  # (start, end, people)
        if date.weekday() < 5:
            arrive = 8 * 60 + rng.uniform(-20, 25)
            lunch = 12 * 60 + rng.uniform(-15, 20)
            back = lunch + rng.uniform(40, 70)
            leave = 17 * 60 + 30 + rng.uniform(-30, 45)
            self.occupancy += [(arrive, lunch, 2), (back, leave, 2)]
            evening = 19 * 60 + rng.uniform(0, 40)
            self.occupancy.append((evening, evening + rng.uniform(120, 220), 1))
        else:
            start = 10 * 60 + rng.uniform(-30, 60)
            while start < 22 * 60:
                end = start + rng.uniform(60, 180)
                self.occupancy.append((start, end, rng.choice((1, 1, 2, 3))))
                start = end + rng.uniform(20, 120)
        self.morning_airing = (7 * 60 + rng.uniform(0, 40), rng.uniform(8, 15))
        self.tolerance_ppm = rng.uniform(1000, 1650)
        # The outdoor climate of the season: cold and dry in January, warm and humid in July.
        season = math.cos((date.timetuple().tm_yday - 15) / 365.25 * 2 * math.pi)
        self.outdoor_c = 10 - 9 * season
        self.base_humidity = 47 - 10 * season
        self.heating = season > -0.2

    def people(self, minute):
        return sum(n for start, end, n in self.occupancy if start <= minute < end)

    def airing_minutes(self):
        return self.rng.uniform(5, 14)


class Room:
    def __init__(self):
        self.co2 = OUTDOOR_PPM + 30
        self.temp = 20.0
        self.humidity = 45.0
        self.window_for = 0.0  # minutes the window stays open

    def step(self, plan, minute, seconds):
        hours = seconds / 3600
        people = plan.people(minute)
        start, length = plan.morning_airing
        if start <= minute < start + length:
            self.window_for = max(self.window_for, start + length - minute)
        elif people and self.window_for <= 0 and self.co2 > plan.tolerance_ppm:
            self.window_for = plan.airing_minutes()
        window = self.window_for > 0
        self.window_for = max(0.0, self.window_for - seconds / 60)

        ach = LEAK_ACH + (WINDOW_ACH if window else 0)
        source = people * PERSON_PPM_PER_H
        # Exact solution over the step of dC/dt = source - ach (C - outdoor).
        steady = OUTDOOR_PPM + source / ach
        self.co2 = steady + (self.co2 - steady) * math.exp(-ach * hours)

        hour = minute / 60
        if plan.heating:
            target = 21.0 if 6.5 <= hour < 22.5 else 18.5
        else:
            target = 23.5 + 1.5 * math.sin((hour - 10) / 24 * 2 * math.pi)
        target += 0.3 * people + 0.4 * max(0.0, math.sin((hour - 11) / 8 * math.pi))
        self.temp += (target - self.temp) * (1 - math.exp(-hours / HEATING_TAU_H))
        wanted = plan.base_humidity + 2.5 * people
        self.humidity += (wanted - self.humidity) * (1 - math.exp(-hours / HUMIDITY_TAU_H))
        if window:
            pull = 1 - math.exp(-hours / WINDOW_TAU_H)
            self.temp += (plan.outdoor_c - self.temp) * pull * 0.35
            self.humidity += (plan.base_humidity - 8 - self.humidity) * pull


def simulate(start, end, on_step=None):
    """Runs the room from local midnight of `start`'s day to `end` (naive local datetimes).

    Calls on_step(moment, room) after every 30 s step and returns the room at `end`.
    """
    room = Room()
    moment = datetime.datetime.combine(start.date(), datetime.time())
    plans = {}
    while moment < end:
        seconds = min(STEP_S, (end - moment).total_seconds())
        plan = plans.get(moment.date()) or plans.setdefault(moment.date(), DayPlan(moment.date()))
        minute = moment.hour * 60 + moment.minute + moment.second / 60
        room.step(plan, minute, seconds)
        moment += datetime.timedelta(seconds=seconds)
        if on_step:
            on_step(moment, room)
    return room


def room_at(moment):
    """The noiseless state of the room at a naive local datetime: (temp, humidity, co2)."""
    room = simulate(moment - datetime.timedelta(days=2), moment)
    return room.temp, room.humidity, room.co2


def format_reading(moment, temp, humidity, co2, separator="\n"):
    return separator.join(
        (f"{moment:%Y-%m-%d %H:%M:%S}", f"{temp:.2f}", f"{humidity:.1f}", f"{round(co2)}"))


def with_noise(noise, temp, humidity, co2):
    """A real sensor's small jitter on the simulated values."""
    return (temp + noise.gauss(0, 0.02), humidity + noise.gauss(0, 0.15),
            max(OUTDOOR_PPM - 20, co2 + noise.gauss(0, 4)))


def history(now):
    """Every 30 s step after `now` minus two days and before `now`: (moment, temp, humidity, co2)."""
    start = now - datetime.timedelta(days=2)
    rows = []

    def keep(moment, room):
        if start < moment < now:
            rows.append((moment, room.temp, room.humidity, room.co2))

    simulate(start, now, keep)
    return rows


def main(argv):
    now = datetime.datetime.now().replace(microsecond=0)
    noise = random.Random()
    if argv[1:] == ["--history"]:
        lines = (format_reading(moment, *with_noise(noise, temp, humidity, co2), separator="\t")
                 for moment, temp, humidity, co2 in history(now))
        sys.stdout.write("".join(line + "\n" for line in lines))
        sys.stdout.flush()
        return 0
    if argv[1:]:
        print(f"{NAME}: usage: tavrik.py [--history]", file=sys.stderr)
        return 2
    sys.stdout.write(format_reading(now, *with_noise(noise, *room_at(now))))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as e:  # one line for the log, never a traceback
        print(f"{NAME}: unexpected failure: {e!r}", file=sys.stderr)
        sys.exit(1)
