import errno
import fcntl
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "tavrik.py")

def load_script(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


scd4x = load_script("scd4x_tavrik", SCRIPT)

# A reply of read_measurement: CO2 500 ppm, 0x6667 (25.00 C), 0x5EB9 (37.00 %RH).
GOOD_MEASUREMENT = bytes.fromhex("01f433" "6667a2" "5eb93c")


def word(value):
    data = bytes([value >> 8, value & 0xFF])
    return data + bytes([scd4x.crc8(data)])


class FakeClock:
    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        assert seconds >= 0
        self.now += seconds


class FakeScd4x:
    """Answers the commands of the sensor's I2C protocol like the real device does.

    Idle after power-up; start_periodic_measurement makes a measurement ready 5 s later and
    every 5 s after; while measuring, the sensor refuses start_periodic_measurement.
    """

    def __init__(self, clock, measuring=False, measurement=GOOD_MEASUREMENT):
        self.clock = clock
        self.measuring = measuring
        self.ready_at = clock.now if measuring else None
        self.measurement = measurement
        self.reply = b""
        self.commands = []

    def write(self, data):
        command = data[0] << 8 | data[1]
        self.commands.append(command)
        if command == scd4x.START_PERIODIC_MEASUREMENT:
            if self.measuring:
                raise OSError(errno.EREMOTEIO, os.strerror(errno.EREMOTEIO))
            self.measuring = True
            self.ready_at = self.clock.now + 5
        elif command == scd4x.GET_DATA_READY_STATUS:
            ready = self.measuring and self.clock.now >= self.ready_at
            self.reply = word(0x8006 if ready else 0x8000)
        elif command == scd4x.READ_MEASUREMENT:
            self.reply = self.measurement
            self.ready_at = self.clock.now + 5
        else:
            raise OSError(errno.EREMOTEIO, os.strerror(errno.EREMOTEIO))

    def read(self, count):
        reply, self.reply = self.reply[:count], b""
        return reply


class Crc8Test(unittest.TestCase):
    def test_matches_the_datasheet_vectors(self):
        for data, crc in [(b"\xbe\xef", 0x92), (b"\x66\x67", 0xA2), (b"\x5e\xb9", 0x3C)]:
            with self.subTest(data=data.hex()):
                self.assertEqual(scd4x.crc8(data), crc)


class DecodeTest(unittest.TestCase):
    def test_converts_a_measurement(self):
        temperature, humidity, co2 = scd4x.decode_measurement(GOOD_MEASUREMENT)
        self.assertEqual(co2, 500)
        self.assertAlmostEqual(temperature, 25.0, places=2)
        self.assertAlmostEqual(humidity, 37.0, places=2)

    def test_conversion_covers_the_full_scale(self):
        _, low_rh, _ = scd4x.decode_measurement(word(400) + word(0) + word(0))
        high_t, high_rh, _ = scd4x.decode_measurement(word(400) + word(0xFFFF) + word(0xFFFF))
        self.assertEqual(low_rh, 0.0)
        self.assertEqual(high_t, 130.0)
        self.assertEqual(high_rh, 100.0)

    def test_rejects_bad_frames(self):
        cases = [
            ("short read", GOOD_MEASUREMENT[:8], "short read from read_measurement: got 8 of 9 bytes"),
            ("empty read", b"", "short read from read_measurement: got 0 of 9 bytes"),
            (
                "bad CRC in the first word",
                bytes([0x01, 0xF4, 0x34]) + GOOD_MEASUREMENT[3:],
                "CRC mismatch in word 1 of read_measurement: got 0x34, expected 0x33",
            ),
            (
                "bad CRC in the last word",
                GOOD_MEASUREMENT[:8] + b"\x00",
                "CRC mismatch in word 3 of read_measurement: got 0x00, expected 0x3c",
            ),
            (
                "a flipped data bit",
                bytes([0x01, 0xF5]) + GOOD_MEASUREMENT[2:],
                "CRC mismatch in word 1 of read_measurement: got 0x33, expected 0x02",
            ),
            ("invalid sample", word(0) + GOOD_MEASUREMENT[3:], "sensor reported an invalid sample (CO2 0 ppm)"),
        ]
        for name, frame, message in cases:
            with self.subTest(name):
                with self.assertRaises(scd4x.SensorError) as caught:
                    scd4x.decode_measurement(frame)
                self.assertEqual(str(caught.exception), message)

    def test_data_ready_looks_at_the_low_eleven_bits(self):
        for status, ready in [(0x8000, False), (0x0000, False), (0xF800, False), (0x8006, True), (0x0001, True)]:
            with self.subTest(status=hex(status)):
                self.assertEqual(scd4x.decode_data_ready(word(status)), ready)

    def test_formats_the_four_values(self):
        text = scd4x.format_reading("2026-12-20 10:00:00", 25.004, 37.0, 500)
        self.assertEqual(text, "2026-12-20 10:00:00\n25.00\n37.00\n500")


class MeasureTest(unittest.TestCase):
    def test_reads_a_measuring_sensor_without_restarting_it(self):
        clock = FakeClock()
        sensor = FakeScd4x(clock, measuring=True)
        self.assertEqual(scd4x.measure(sensor, 10, clock.monotonic, clock.sleep)[2], 500)
        self.assertEqual(sensor.commands, [scd4x.GET_DATA_READY_STATUS, scd4x.READ_MEASUREMENT])

    def test_starts_an_idle_sensor_and_waits_for_its_first_measurement(self):
        clock = FakeClock()
        sensor = FakeScd4x(clock)
        self.assertEqual(scd4x.measure(sensor, 10, clock.monotonic, clock.sleep)[2], 500)
        self.assertEqual(sensor.commands[:2], [scd4x.GET_DATA_READY_STATUS, scd4x.START_PERIODIC_MEASUREMENT])
        self.assertEqual(sensor.commands.count(scd4x.START_PERIODIC_MEASUREMENT), 1)
        self.assertEqual(sensor.commands[-1], scd4x.READ_MEASUREMENT)
        self.assertGreaterEqual(clock.now, 1005)

    def test_waits_for_the_next_measurement_after_one_was_taken(self):
        clock = FakeClock()
        sensor = FakeScd4x(clock, measuring=True)
        scd4x.measure(sensor, 10, clock.monotonic, clock.sleep)
        scd4x.measure(sensor, 10, clock.monotonic, clock.sleep)
        self.assertGreaterEqual(clock.now, 1005)
        self.assertLess(clock.now, 1006)

    def test_gives_up_at_the_timeout(self):
        clock = FakeClock()
        sensor = FakeScd4x(clock, measuring=True)
        sensor.ready_at = float("inf")
        with self.assertRaises(scd4x.SensorError) as caught:
            scd4x.measure(sensor, 3, clock.monotonic, clock.sleep)
        self.assertEqual(
            str(caught.exception),
            "no measurement ready within 3 s (sensor refused start_periodic_measurement: remote I/O error)",
        )
        self.assertLessEqual(clock.now, 1003.1)

    def test_a_missing_sensor_is_named(self):
        class Absent:
            def write(self, data):
                raise OSError(errno.ENXIO, os.strerror(errno.ENXIO))

        with self.assertRaises(scd4x.SensorError) as caught:
            scd4x.measure(Absent(), 3)
        self.assertEqual(str(caught.exception), "sensor refused get_data_ready_status: no such device or address")

    def test_a_corrupt_measurement_fails(self):
        clock = FakeClock()
        sensor = FakeScd4x(clock, measuring=True, measurement=GOOD_MEASUREMENT[:5])
        with self.assertRaisesRegex(scd4x.SensorError, "^short read from read_measurement: got 5 of 9 bytes$"):
            scd4x.measure(sensor, 10, clock.monotonic, clock.sleep)


class LockTest(unittest.TestCase):
    def test_waits_for_the_lock_until_the_deadline(self):
        with tempfile.NamedTemporaryFile() as bus:
            holder = os.open(bus.name, os.O_RDWR)
            fcntl.flock(holder, fcntl.LOCK_EX)
            fd = os.open(bus.name, os.O_RDWR)
            clock = FakeClock()
            try:
                with self.assertRaises(scd4x.SensorError) as caught:
                    scd4x.lock_device(fd, bus.name, clock.now + 6, clock.monotonic, clock.sleep)
                self.assertEqual(str(caught.exception), f"another reading kept {bus.name} busy")
                self.assertGreaterEqual(clock.now, 1006)
                os.close(holder)
                scd4x.lock_device(fd, bus.name, clock.now, clock.monotonic, clock.sleep)
            finally:
                os.close(fd)


class SettingsTest(unittest.TestCase):
    def test_defaults_and_forms(self):
        cases = [
            ({}, ("/dev/i2c-1", 0x62, 10.0)),
            ({"AMBREL_SCD4X_BUS": "3"}, ("/dev/i2c-3", 0x62, 10.0)),
            ({"AMBREL_SCD4X_BUS": "/dev/i2c-fixed"}, ("/dev/i2c-fixed", 0x62, 10.0)),
            ({"AMBREL_SCD4X_ADDRESS": "0x63"}, ("/dev/i2c-1", 0x63, 10.0)),
            ({"AMBREL_SCD4X_ADDRESS": "98"}, ("/dev/i2c-1", 98, 10.0)),
            ({"AMBREL_SCD4X_TIMEOUT": "2.5"}, ("/dev/i2c-1", 0x62, 2.5)),
        ]
        for env, settings in cases:
            with self.subTest(env=env):
                self.assertEqual(scd4x.parse_settings(env), settings)

    def test_rejects_bad_values(self):
        cases = [
            {"AMBREL_SCD4X_BUS": "i2c-1"},
            {"AMBREL_SCD4X_ADDRESS": "0x80"},
            {"AMBREL_SCD4X_ADDRESS": "sixty"},
            {"AMBREL_SCD4X_TIMEOUT": "0"},
            {"AMBREL_SCD4X_TIMEOUT": "nan"},
            {"AMBREL_SCD4X_TIMEOUT": "51"},
        ]
        for env in cases:
            with self.subTest(env=env):
                with self.assertRaises(scd4x.SensorError) as caught:
                    scd4x.parse_settings(env)
                self.assertIn(next(iter(env)), str(caught.exception))


class ScriptTest(unittest.TestCase):
    """Runs the script itself against devices that are not an I2C bus."""

    def run_script(self, **env):
        return subprocess.run(
            [SCRIPT],
            env={"PATH": os.environ.get("PATH", ""), **env},
            capture_output=True,
            text=True,
            timeout=30,
        )

    def test_failures_are_one_line_on_stderr(self):
        cases = [
            ({"AMBREL_SCD4X_BUS": "/nonexistent/i2c-7"}, "scd4x: couldn't open /nonexistent/i2c-7: no such file or directory\n"),
            (
                {"AMBREL_SCD4X_BUS": "/dev/null"},
                "scd4x: couldn't select I2C address 0x62 on /dev/null: inappropriate ioctl for device\n",
            ),
            ({"AMBREL_SCD4X_ADDRESS": "1"}, "scd4x: AMBREL_SCD4X_ADDRESS must be a 7-bit address such as 0x62, not '1'\n"),
        ]
        for env, stderr in cases:
            with self.subTest(env=env):
                result = self.run_script(**env)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, stderr)

    def test_is_executable_with_an_interpreter_line(self):
        self.assertTrue(os.access(SCRIPT, os.X_OK))
        with open(SCRIPT, "rb") as f:
            self.assertEqual(f.readline(), b"#!/usr/bin/env python3\n")


if __name__ == "__main__":
    sys.exit(unittest.main())
