"""What /proc tells about a process: its status fields and its open descriptors."""

import os


def proc_status(pid):
    """The fields of /proc/PID/status by name; PID may also be "PID/task/TID"."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def kib(fields, key):
    return int(fields[key].split()[0])


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))
