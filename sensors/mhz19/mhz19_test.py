import fcntl
import importlib.util
import os
import re
import select
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "tavrik.py")


def load_script(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


mhz19 = load_script("mhz19_tavrik", SCRIPT)

# The reply of the manufacturer's example: 608 ppm, sensor temperature byte 0x47 (31 C).
GOOD_REPLY = bytes.fromhex("ff 86 02 60 47 00 00 00 d1")


def reply(co2, temperature=23):
    frame = bytes([0xFF, 0x86, co2 >> 8, co2 & 0xFF, temperature + 40, 0, 0, 0, 0])
    return frame[:8] + bytes([mhz19.checksum(frame)])


class DecodeTest(unittest.TestCase):
    def test_checksum_of_the_read_command(self):
        self.assertEqual(mhz19.checksum(mhz19.READ_CO2), 0x79)

    def test_decodes_good_replies(self):
        cases = [(GOOD_REPLY, (608, 31)), (reply(400, 21), (400, 21)), (reply(5000, -5), (5000, -5))]
        for frame, values in cases:
            with self.subTest(frame=frame.hex(" ")):
                self.assertEqual(mhz19.decode_reply(frame), values)

    def test_rejects_bad_replies(self):
        cases = [
            ("short read", GOOD_REPLY[:6], "short reply: got 6 of 9 bytes"),
            ("bad checksum", GOOD_REPLY[:8] + b"\xd2", "checksum mismatch: got 0xd2, expected 0xd1"),
            ("corrupt CO2 byte", GOOD_REPLY[:3] + b"\x61" + GOOD_REPLY[4:], "checksum mismatch: got 0xd1, expected 0xd0"),
            ("another command's reply", bytes.fromhex("ff 99 00 00 00 00 00 00 67"), "unexpected reply ff 99 00 00 00 00 00 00 67"),
        ]
        for name, frame, message in cases:
            with self.subTest(name):
                with self.assertRaises(mhz19.SensorError) as caught:
                    mhz19.decode_reply(frame)
                self.assertEqual(str(caught.exception), message)

    def test_finds_a_frame_behind_noise(self):
        cases = [
            (GOOD_REPLY, GOOD_REPLY, b""),
            (b"\x00\x12" + GOOD_REPLY + b"\xff", GOOD_REPLY, b"\xff"),
            (b"\x33\xff\x86\x02", None, b"\xff\x86\x02"),
            (b"\x01\x02\xff", None, b"\xff"),
            (b"\x01\x02", None, b""),
        ]
        for data, frame, rest in cases:
            with self.subTest(data=data.hex(" ")):
                self.assertEqual(mhz19.find_frame(data), (frame, rest))

    def test_formats_the_four_values(self):
        self.assertEqual(mhz19.format_reading("2026-12-20 10:00:00", 23, 0.0, 612), "2026-12-20 10:00:00\n23\n0\n612")
        self.assertEqual(mhz19.format_reading("2026-12-20 10:00:00", 21.504, 45.5, 400), "2026-12-20 10:00:00\n21.5\n45.5\n400")


class FakeSensor(threading.Thread):
    """The sensor's end of a pseudo-terminal: answers each read command with the next reply.

    A reply is a list of byte pieces sent with a short pause between them, as a slow serial
    line delivers them; None answers nothing.
    """

    def __init__(self, master, replies):
        super().__init__(daemon=True)
        self.master = master
        self.replies = list(replies)
        self.received = b""
        self.commands = 0
        self.done = threading.Event()

    def run(self):
        pending = b""
        while not self.done.is_set():
            if not select.select([self.master], [], [], 0.05)[0]:
                continue
            try:
                data = os.read(self.master, 64)
            except OSError:
                return
            self.received += data
            pending += data
            while mhz19.READ_CO2 in pending:
                pending = pending[pending.index(mhz19.READ_CO2) + len(mhz19.READ_CO2) :]
                self.commands += 1
                answer = self.replies.pop(0) if self.replies else None
                for piece in answer or []:
                    os.write(self.master, piece)
                    time.sleep(0.02)


class SerialTest(unittest.TestCase):
    def setUp(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.port = os.ttyname(self.slave)
        self.sensor = None

    def tearDown(self):
        if self.sensor:
            self.sensor.done.set()
            self.sensor.join(5)
        os.close(self.slave)
        os.close(self.master)

    def run_script(self, replies, **env):
        self.sensor = FakeSensor(self.master, replies)
        self.sensor.start()
        settings = {"AMBREL_MHZ19_PORT": self.port, "AMBREL_MHZ19_TIMEOUT": "1", **env}
        started = time.monotonic()
        result = subprocess.run(
            [SCRIPT],
            env={"PATH": os.environ.get("PATH", ""), **settings},
            capture_output=True,
            text=True,
            timeout=30,
        )
        self.elapsed = time.monotonic() - started
        return result

    def assert_reading(self, result, temperature, humidity, co2):
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"\A\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n[^\n]*\n[^\n]*\n[^\n]*\Z")
        self.assertEqual(result.stdout.split("\n")[1:], [temperature, humidity, co2])

    def test_reads_co2_and_the_sensor_temperature(self):
        result = self.run_script([[GOOD_REPLY]])
        self.assert_reading(result, "31", "0", "608")
        self.assertEqual(self.sensor.received, mhz19.READ_CO2)

    def test_assembles_a_reply_that_arrives_in_pieces_behind_noise(self):
        frame = reply(1234, 25)
        result = self.run_script([[b"\x00\x17\xff", frame[:4], frame[4:7], frame[7:]]])
        self.assert_reading(result, "25", "0", "1234")

    def test_drops_bytes_left_in_the_port(self):
        os.write(self.master, reply(999))
        time.sleep(0.2)
        result = self.run_script([[reply(612)]])
        self.assert_reading(result, "23", "0", "612")

    def test_takes_temperature_and_humidity_from_files(self):
        with tempfile.TemporaryDirectory() as folder:
            temperature = os.path.join(folder, "temp1_input")
            humidity = os.path.join(folder, "humidity1_input")
            with open(temperature, "w") as f:
                f.write("21537\n")
            with open(humidity, "w") as f:
                f.write("45.5\n")
            result = self.run_script(
                [[GOOD_REPLY]],
                AMBREL_MHZ19_TEMP_FILE=temperature,
                AMBREL_MHZ19_TEMP_SCALE="0.001",
                AMBREL_MHZ19_HUMIDITY_FILE=humidity,
            )
        self.assert_reading(result, "21.54", "45.5", "608")

    def test_waits_for_another_reading_to_release_the_port(self):
        holder = os.open(self.port, os.O_RDWR | os.O_NOCTTY)
        fcntl.flock(holder, fcntl.LOCK_EX)
        threading.Timer(0.5, os.close, [holder]).start()
        result = self.run_script([[GOOD_REPLY]])
        self.assert_reading(result, "31", "0", "608")
        self.assertGreaterEqual(self.elapsed, 0.5)

    def test_gives_up_on_a_port_that_stays_locked(self):
        holder = os.open(self.port, os.O_RDWR | os.O_NOCTTY)
        fcntl.flock(holder, fcntl.LOCK_EX)
        fd = os.open(self.port, os.O_RDWR | os.O_NOCTTY)
        try:
            with self.assertRaises(mhz19.SensorError) as caught:
                mhz19.lock_port(fd, self.port, time.monotonic() + 0.2)
            self.assertEqual(str(caught.exception), f"another reading kept {self.port} busy")
        finally:
            os.close(fd)
            os.close(holder)

    def test_failures_are_one_line_on_stderr_within_the_timeout(self):
        cases = [
            ("bad checksum", [[GOOD_REPLY[:8] + b"\x00"]], {}, "mhz19: checksum mismatch: got 0x00, expected 0xd1\n"),
            ("silent sensor", [None], {}, "mhz19: no reply within 1 s\n"),
            ("short reply", [[GOOD_REPLY[:5]]], {}, "mhz19: short reply: got 5 of 9 bytes within 1 s\n"),
            ("only noise", [[b"\x01\x02\x03"]], {}, "mhz19: no valid reply within 1 s (3 stray bytes)\n"),
            (
                "missing humidity file",
                [[GOOD_REPLY]],
                {"AMBREL_MHZ19_HUMIDITY_FILE": "/nonexistent/humidity"},
                "mhz19: couldn't read the humidity from /nonexistent/humidity: no such file or directory\n",
            ),
            (
                "not a number in the temperature file",
                [[GOOD_REPLY]],
                {"AMBREL_MHZ19_TEMP_FILE": "/dev/null"},
                "mhz19: couldn't read the temperature from /dev/null: '' is not a number\n",
            ),
        ]
        for name, replies, env, stderr in cases:
            with self.subTest(name):
                result = self.run_script(replies, **env)
                self.sensor.done.set()
                self.sensor.join(5)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, stderr)
                self.assertEqual(result.returncode, 1)
                self.assertLess(self.elapsed, 5)


class ScriptTest(unittest.TestCase):
    def run_script(self, **env):
        return subprocess.run(
            [SCRIPT], env={"PATH": os.environ.get("PATH", ""), **env}, capture_output=True, text=True, timeout=30
        )

    def test_bad_ports_and_settings(self):
        cases = [
            ({"AMBREL_MHZ19_PORT": "/nonexistent/ttyS9"}, "mhz19: couldn't open /nonexistent/ttyS9: no such file or directory\n"),
            (
                {"AMBREL_MHZ19_PORT": "/dev/null"},
                "mhz19: couldn't set up /dev/null as a serial port: inappropriate ioctl for device\n",
            ),
            ({"AMBREL_MHZ19_TIMEOUT": "-1"}, "mhz19: AMBREL_MHZ19_TIMEOUT must be a number above 0 and at most 50, not '-1'\n"),
            ({"AMBREL_MHZ19_HUMIDITY_SCALE": "x"}, "mhz19: AMBREL_MHZ19_HUMIDITY_SCALE must be a number above 0 and at most 1e+06, not 'x'\n"),
        ]
        for env, stderr in cases:
            with self.subTest(env=env):
                result = self.run_script(**env)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", stderr))

    def test_default_port(self):
        self.assertEqual(mhz19.parse_settings({})[0], "/dev/serial0")

    def test_is_executable_with_an_interpreter_line(self):
        self.assertTrue(os.access(SCRIPT, os.X_OK))
        with open(SCRIPT, "rb") as f:
            self.assertEqual(f.readline(), b"#!/usr/bin/env python3\n")


if __name__ == "__main__":
    sys.exit(unittest.main())
