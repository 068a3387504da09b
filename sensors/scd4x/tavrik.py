#!/usr/bin/env python3
"""Prints one reading of a Sensirion SCD40/SCD41 on a Linux I2C bus.

Output on success (exit 0): the local time stamp "YYYY-MM-DD HH:MM:SS", the temperature in
degrees Celsius, the relative humidity in percent and the CO2 concentration in ppm, one per
line, with no line feed after the last. On failure: one line on standard error and exit 1.

Settings, from the environment:
  AMBREL_SCD4X_BUS      bus number N of /dev/i2c-N, or the path of the bus device (default 1)
  AMBREL_SCD4X_ADDRESS  7-bit I2C address, decimal or 0x-prefixed hex (default 0x62)
  AMBREL_SCD4X_TIMEOUT  seconds to wait for a measurement (default 10, at most 50)

The sensor is left in periodic measurement (one measurement every 5 s), so a reading taken
every 30 s finds fresh data at once; only the first reading after power-up waits about 5 s.
"""

import fcntl
import os
import signal
import sys
import time

NAME = "scd4x"
I2C_SLAVE = 0x0703

START_PERIODIC_MEASUREMENT = 0x21B1
READ_MEASUREMENT = 0xEC05
GET_DATA_READY_STATUS = 0xE4B8

# Execution times from the datasheet, with a little margin.
COMMAND_DELAY_S = 0.002
POLL_INTERVAL_S = 0.2

DEFAULT_BUS = "1"
DEFAULT_ADDRESS = 0x62
DEFAULT_TIMEOUT_S = 10.0
# The service kills a script after 60 s; the script gives its own reason before that.
MAX_TIMEOUT_S = 50.0
# Another reading holds the bus for one measurement at most, 5 s apart.
LOCK_WAIT_S = 6


class SensorError(Exception):
    """A failure with a message fit for the service's log."""


def crc8(data):
    """CRC-8 of the sensor's words: polynomial 0x31, initial value 0xFF, no final XOR."""
    crc = 0xFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x31) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def decode_words(frame, count, what):
    """Splits a reply of `count` words, each two bytes and a CRC byte, into integers.

    Raises SensorError on a short reply or on any word whose CRC does not match.
    """
    expected = 3 * count
    if len(frame) < expected:
        raise SensorError(f"short read from {what}: got {len(frame)} of {expected} bytes")
    words = []
    for index in range(count):
        chunk = frame[3 * index : 3 * index + 3]
        want = crc8(chunk[:2])
        if chunk[2] != want:
            raise SensorError(
                f"CRC mismatch in word {index + 1} of {what}: "
                f"got 0x{chunk[2]:02x}, expected 0x{want:02x}"
            )
        words.append(chunk[0] << 8 | chunk[1])
    return words


def decode_data_ready(frame):
    """True when the data-ready status word says a measurement is waiting (low 11 bits set)."""
    (status,) = decode_words(frame, 1, "get_data_ready_status")
    return status & 0x07FF != 0


def decode_measurement(frame):
    """Converts a read_measurement reply into (temperature C, humidity %, CO2 ppm)."""
    co2, raw_t, raw_rh = decode_words(frame, 3, "read_measurement")
    if co2 == 0:
        # The sensor reports 0 ppm for a sample it could not measure.
        raise SensorError("sensor reported an invalid sample (CO2 0 ppm)")
    return -45.0 + 175.0 * raw_t / 65535.0, 100.0 * raw_rh / 65535.0, co2


def format_reading(stamp, temperature, humidity, co2):
    return f"{stamp}\n{temperature:.2f}\n{humidity:.2f}\n{co2}"


def reason(error):
    text = error.strerror or str(error)
    return text[:1].lower() + text[1:]


def lock_device(fd, path, deadline, monotonic=time.monotonic, sleep=time.sleep):
    """Takes an exclusive lock on the open device, waiting until `deadline` at most.

    The service may run two readings at once (its 30 s cycle and GET /data/now); without the
    lock their commands and replies would interleave on the bus.
    """
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if monotonic() >= deadline:
                raise SensorError(f"another reading kept {path} busy") from None
            sleep(0.05)


class LinuxI2c:
    """An I2C device opened through /dev/i2c-N, locked, addressed with the I2C_SLAVE ioctl."""

    def __init__(self, path, address, deadline):
        self.path = path
        try:
            self.fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
        except OSError as e:
            raise SensorError(f"couldn't open {path}: {reason(e)}") from None
        try:
            lock_device(self.fd, path, deadline)
            fcntl.ioctl(self.fd, I2C_SLAVE, address)
        except OSError as e:
            os.close(self.fd)
            raise SensorError(
                f"couldn't select I2C address 0x{address:02x} on {path}: {reason(e)}"
            ) from None
        except SensorError:
            os.close(self.fd)
            raise

    def write(self, data):
        os.write(self.fd, data)

    def read(self, count):
        return os.read(self.fd, count)

    def close(self):
        os.close(self.fd)


def send_command(bus, command, what):
    try:
        bus.write(bytes([command >> 8, command & 0xFF]))
    except OSError as e:
        raise SensorError(f"sensor refused {what}: {reason(e)}") from None


def read_reply(bus, count, what):
    try:
        return bus.read(count)
    except OSError as e:
        raise SensorError(f"couldn't read reply to {what}: {reason(e)}") from None


def query(bus, command, count, what, sleep):
    send_command(bus, command, what)
    sleep(COMMAND_DELAY_S)
    return read_reply(bus, count, what)


def measure(bus, timeout, monotonic=time.monotonic, sleep=time.sleep):
    """Waits at most `timeout` seconds for a measurement and returns it decoded.

    Starts periodic measurement when none is ready; a sensor that is already measuring refuses
    that command, which is expected and ignored.
    """
    deadline = monotonic() + timeout
    started = False
    refusal = ""
    while not decode_data_ready(query(bus, GET_DATA_READY_STATUS, 3, "get_data_ready_status", sleep)):
        if not started:
            started = True
            try:
                send_command(bus, START_PERIODIC_MEASUREMENT, "start_periodic_measurement")
            except SensorError as e:
                refusal = f" ({e})"
        remaining = deadline - monotonic()
        if remaining <= 0:
            raise SensorError(f"no measurement ready within {timeout:g} s{refusal}")
        sleep(min(POLL_INTERVAL_S, remaining))
    return decode_measurement(query(bus, READ_MEASUREMENT, 9, "read_measurement", sleep))


def parse_settings(env):
    bus = env.get("AMBREL_SCD4X_BUS", "") or DEFAULT_BUS
    if bus.isdigit():
        path = f"/dev/i2c-{int(bus)}"
    elif bus.startswith("/"):
        path = bus
    else:
        raise SensorError(f"AMBREL_SCD4X_BUS must be a bus number or a device path, not {bus!r}")

    text = env.get("AMBREL_SCD4X_ADDRESS", "")
    try:
        address = int(text, 0) if text else DEFAULT_ADDRESS
    except ValueError:
        address = -1
    if not 0x03 <= address <= 0x77:
        raise SensorError(f"AMBREL_SCD4X_ADDRESS must be a 7-bit address such as 0x62, not {text!r}")

    text = env.get("AMBREL_SCD4X_TIMEOUT", "")
    try:
        timeout = float(text) if text else DEFAULT_TIMEOUT_S
    except ValueError:
        timeout = -1.0
    if not 0 < timeout <= MAX_TIMEOUT_S:
        raise SensorError(
            f"AMBREL_SCD4X_TIMEOUT must be a number above 0 and at most {MAX_TIMEOUT_S:g}, "
            f"not {text!r}"
        )
    return path, address, timeout


def on_alarm(signum, frame):
    raise SensorError("the bus stopped answering")


def main():
    try:
        path, address, timeout = parse_settings(os.environ)
        # A bus that blocks inside a system call must not keep the script for ever.
        signal.signal(signal.SIGALRM, on_alarm)
        signal.alarm(int(timeout) + LOCK_WAIT_S + 3)
        bus = LinuxI2c(path, address, time.monotonic() + LOCK_WAIT_S)
        try:
            temperature, humidity, co2 = measure(bus, timeout)
        finally:
            bus.close()
        signal.alarm(0)
        stamp = time.strftime("%Y-%m-%d %H:%M:%S")
    except SensorError as e:
        print(f"{NAME}: {e}", file=sys.stderr)
        return 1
    except Exception as e:  # one line for the log, never a traceback
        print(f"{NAME}: unexpected failure: {e!r}", file=sys.stderr)
        return 1
    sys.stdout.write(format_reading(stamp, temperature, humidity, co2))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
