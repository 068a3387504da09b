#!/usr/bin/env python3
"""Prints one reading of a Winsen MH-Z19B/C CO2 sensor on a serial port (9600 baud, 8N1).

Output on success (exit 0): the local time stamp "YYYY-MM-DD HH:MM:SS", the temperature in
degrees Celsius, the relative humidity in percent and the CO2 concentration in ppm, one per
line, with no line feed after the last. On failure: one line on standard error and exit 1.

The sensor measures CO2 only. Its reply also carries the temperature inside the sensor, whole
degrees and a few degrees above the room, which is printed unless a temperature file is set.
It has no humidity: that comes from a humidity file, or is printed as 0, which the chart page
shows as "no humidity".

Settings, from the environment:
  AMBREL_MHZ19_PORT            serial device (default /dev/serial0)
  AMBREL_MHZ19_TIMEOUT         seconds to wait for the sensor's reply (default 3)
  AMBREL_MHZ19_TEMP_FILE       file holding the room temperature, such as a hwmon or IIO file
  AMBREL_MHZ19_TEMP_SCALE      factor applied to that file's number (default 1; 0.001 for
                               kernel files in milli-degrees)
  AMBREL_MHZ19_HUMIDITY_FILE   file holding the relative humidity in percent
  AMBREL_MHZ19_HUMIDITY_SCALE  factor applied to that file's number (default 1; 0.001 for
                               kernel files in milli-percent)
"""

import fcntl
import os
import select
import signal
import sys
import termios
import time

NAME = "mhz19"
READ_CO2 = bytes([0xFF, 0x01, 0x86, 0x00, 0x00, 0x00, 0x00, 0x00, 0x79])
REPLY_START = bytes([0xFF, 0x86])
FRAME_SIZE = 9

DEFAULT_PORT = "/dev/serial0"
DEFAULT_TIMEOUT_S = 3.0
# The service kills a script after 60 s; the script gives its own reason before that.
MAX_TIMEOUT_S = 50.0
# Another reading holds the port for one exchange: a fraction of a second as a rule, the
# timeout when the sensor is silent.
LOCK_WAIT_S = 4


class SensorError(Exception):
    """A failure with a message fit for the service's log."""


def checksum(frame):
    """The frame's checksum: the two's complement of the sum of bytes 1 to 7."""
    return (0x100 - (sum(frame[1:8]) & 0xFF)) & 0xFF


def decode_reply(frame):
    """Decodes a reply to READ_CO2 into (CO2 ppm, sensor temperature C).

    Raises SensorError on a short frame, a wrong start or command byte, or a bad checksum.
    """
    if len(frame) < FRAME_SIZE:
        raise SensorError(f"short reply: got {len(frame)} of {FRAME_SIZE} bytes")
    if frame[:2] != REPLY_START:
        raise SensorError(f"unexpected reply {frame[:FRAME_SIZE].hex(' ')}")
    want = checksum(frame)
    if frame[8] != want:
        raise SensorError(f"checksum mismatch: got 0x{frame[8]:02x}, expected 0x{want:02x}")
    return frame[2] << 8 | frame[3], frame[4] - 40


def find_frame(buffer):
    """Drops what comes before the first reply start; returns (frame or None, rest)."""
    start = buffer.find(REPLY_START)
    if start < 0:
        # Keep a last 0xFF: it may be the first byte of a reply still arriving.
        return None, buffer[-1:] if buffer.endswith(b"\xff") else b""
    buffer = buffer[start:]
    if len(buffer) < FRAME_SIZE:
        return None, buffer
    return buffer[:FRAME_SIZE], buffer[FRAME_SIZE:]


def format_number(value):
    return f"{value:.2f}".rstrip("0").rstrip(".")


def format_reading(stamp, temperature, humidity, co2):
    return f"{stamp}\n{format_number(temperature)}\n{format_number(humidity)}\n{co2}"


def reason(error):
    text = error.strerror or str(error)
    return text[:1].lower() + text[1:]


def lock_port(fd, path, deadline, monotonic=time.monotonic):
    """Takes an exclusive lock on the open port, waiting until `deadline` at most.

    The service may run two readings at once (its 30 s cycle and GET /data/now); without the
    lock each could take the other's reply or flush it away.
    """
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if monotonic() >= deadline:
                raise SensorError(f"another reading kept {path} busy") from None
            time.sleep(0.05)


def open_port(path, deadline):
    """Opens and locks a serial port, raw at 9600 baud, 8 data bits, no parity, one stop bit."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise SensorError(f"couldn't open {path}: {reason(e)}") from None
    try:
        lock_port(fd, path, deadline)
    except SensorError:
        os.close(fd)
        raise
    try:
        iflag, oflag, cflag, lflag, _, _, cc = termios.tcgetattr(fd)
        iflag &= ~(
            termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR
            | termios.IGNCR | termios.ICRNL | termios.IXON | termios.IXOFF | termios.IXANY
        )
        oflag &= ~termios.OPOST
        lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
        cflag &= ~(termios.CSIZE | termios.PARENB | termios.CSTOPB | termios.CRTSCTS)
        cflag |= termios.CS8 | termios.CREAD | termios.CLOCAL
        cc[termios.VMIN] = 0
        cc[termios.VTIME] = 0
        attributes = [iflag, oflag, cflag, lflag, termios.B9600, termios.B9600, cc]
        termios.tcsetattr(fd, termios.TCSANOW, attributes)
        # Bytes left from an earlier exchange would be taken for the reply.
        termios.tcflush(fd, termios.TCIFLUSH)
    except termios.error as e:
        os.close(fd)
        raise SensorError(f"couldn't set up {path} as a serial port: {reason_of_termios(e)}") from None
    return fd


def reason_of_termios(error):
    number = error.args[0] if error.args else 0
    return reason(OSError(number, os.strerror(number))) if isinstance(number, int) else str(error)


def wait_for(fd, events, deadline, monotonic):
    poller = select.poll()
    poller.register(fd, events)
    remaining = deadline - monotonic()
    return remaining > 0 and bool(poller.poll(remaining * 1000))


def exchange(fd, timeout, monotonic=time.monotonic):
    """Sends READ_CO2 and returns the reply frame, waiting at most `timeout` seconds."""
    deadline = monotonic() + timeout
    pending = READ_CO2
    while pending:
        if not wait_for(fd, select.POLLOUT, deadline, monotonic):
            raise SensorError(f"couldn't send the read command within {timeout:g} s")
        try:
            pending = pending[os.write(fd, pending) :]
        except BlockingIOError:
            pass
        except OSError as e:
            raise SensorError(f"couldn't send the read command: {reason(e)}") from None
    buffer = b""
    received = 0
    while True:
        frame, buffer = find_frame(buffer)
        if frame is not None:
            return frame
        if not wait_for(fd, select.POLLIN, deadline, monotonic):
            if received == 0:
                raise SensorError(f"no reply within {timeout:g} s")
            if buffer.startswith(REPLY_START):
                raise SensorError(
                    f"short reply: got {len(buffer)} of {FRAME_SIZE} bytes within {timeout:g} s"
                )
            raise SensorError(f"no valid reply within {timeout:g} s ({received} stray bytes)")
        try:
            chunk = os.read(fd, 64)
        except BlockingIOError:
            continue
        except OSError as e:
            raise SensorError(f"couldn't read the reply: {reason(e)}") from None
        received += len(chunk)
        buffer += chunk


def read_number_file(path, scale, what):
    try:
        with open(path, encoding="ascii") as f:
            text = f.read(64).strip()
    except (OSError, UnicodeDecodeError) as e:
        detail = reason(e) if isinstance(e, OSError) else "not a number"
        raise SensorError(f"couldn't read the {what} from {path}: {detail}") from None
    try:
        value = float(text) * scale
    except ValueError:
        value = float("nan")
    if value != value or value in (float("inf"), float("-inf")):
        raise SensorError(f"couldn't read the {what} from {path}: {text!r} is not a number")
    return value


def parse_positive(env, name, default, limit):
    text = env.get(name, "")
    try:
        value = float(text) if text else default
    except ValueError:
        value = -1.0
    if not 0 < value <= limit:
        raise SensorError(f"{name} must be a number above 0 and at most {limit:g}, not {text!r}")
    return value


def parse_settings(env):
    port = env.get("AMBREL_MHZ19_PORT", "") or DEFAULT_PORT
    timeout = parse_positive(env, "AMBREL_MHZ19_TIMEOUT", DEFAULT_TIMEOUT_S, MAX_TIMEOUT_S)
    sources = {}
    for what, key in [("temperature", "TEMP"), ("humidity", "HUMIDITY")]:
        path = env.get(f"AMBREL_MHZ19_{key}_FILE", "")
        scale = parse_positive(env, f"AMBREL_MHZ19_{key}_SCALE", 1.0, 1e6)
        sources[what] = (path, scale) if path else None
    return port, timeout, sources


def on_alarm(signum, frame):
    raise SensorError("the serial port stopped answering")


def main():
    try:
        port, timeout, sources = parse_settings(os.environ)
        signal.signal(signal.SIGALRM, on_alarm)
        signal.alarm(int(timeout) + LOCK_WAIT_S + 3)
        fd = open_port(port, time.monotonic() + LOCK_WAIT_S)
        try:
            co2, temperature = decode_reply(exchange(fd, timeout))
        finally:
            os.close(fd)
        stamp = time.strftime("%Y-%m-%d %H:%M:%S")
        if sources["temperature"]:
            temperature = read_number_file(*sources["temperature"], "temperature")
        humidity = 0.0
        if sources["humidity"]:
            humidity = read_number_file(*sources["humidity"], "humidity")
        signal.alarm(0)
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
