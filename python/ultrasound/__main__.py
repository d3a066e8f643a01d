"""python -m ultrasound: a quick look at a sensor, or at the serial ports, with no
program of one's own. The `ultrasound` tool (ultrasound-tools) does more."""

import argparse
import logging
import sys

import ultrasound

PROG = "python -m ultrasound"
CONNECT_TIMEOUT = 5.0


def _count(text):
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {n}")
    return n


def _parser():
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0].replace("\n", " "))
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    measure = commands.add_parser(
        "measure", help="bring a sensor up and print a few readings",
        description="Brings the sensor on DEV up (within 5 s) and prints a reading a line: metres, or the "
                    "status where none was measured (NO_ECHO: nothing within its reach). Exit status: 0 when "
                    "any reading was valid, 1 when none was or the bring-up failed, 2 for a bad argument.")
    measure.add_argument("device", metavar="DEV", help="the serial port, e.g. /dev/ttyUSB0")
    positions = sorted(ultrasound.positions())
    measure.add_argument("--position", type=int, default=0, choices=positions, metavar="P",
                         help=f"the sensor's position, its settings ({', '.join(map(str, positions))}; default 0)")
    measure.add_argument("--count", type=_count, default=5, metavar="N", help="readings to print (default 5)")

    ports = commands.add_parser(
        "ports", help="list the serial ports and whether a chip answers on each",
        description="Lists the serial ports, each asked the chip's 4-byte connection test (nothing uploaded); "
                    "a port another program holds is not written to. Exit status: 0 when a chip answered, "
                    "1 when none did.")
    ports.add_argument("--ports", action="append", metavar="GLOB",
                       help="ports to look at instead, as a glob (repeatable); default: "
                            + " ".join(ultrasound._ports.DEFAULT_PORTS))
    return parser


def _measure(args):
    try:
        sensor = ultrasound.Sensor.connect(args.position, args.device, timeout=CONNECT_TIMEOUT)
    except ultrasound.ConnectError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 1
    valid = False
    with sensor:
        for _ in range(args.count):
            r = sensor.measure()
            valid = valid or r.valid
            print(f"{r.distance:.3f} m" if r.valid else r.status.name, flush=True)
    return 0 if valid else 1


def _status(port):
    if port.answered:
        return "chip"
    return "in use" if port.in_use else port.reason


def _ports(args):
    found = ultrasound.list_ports(args.ports)
    if not found:
        where = ", ".join(args.ports or ultrasound._ports.DEFAULT_PORTS)
        print(f"{PROG}: no serial ports found (looked for {where})", file=sys.stderr)
        return 1
    device_width = max(len(p.device) for p in found)
    status_width = max(len(_status(p)) for p in found)
    for p in found:
        line = f"{p.device:<{device_width}}  {_status(p)}"
        if p.by_id:
            line = f"{line:<{device_width + 2 + status_width}}  {p.by_id}"
        print(line)
    return 0 if any(p.answered for p in found) else 1


def main(argv=None):
    args = _parser().parse_args(argv)
    # The reason is printed once, here: not the library's lines besides.
    logging.getLogger("ultrasound").addHandler(logging.NullHandler())
    logging.getLogger("ultrasound").propagate = False
    try:
        return _measure(args) if args.command == "measure" else _ports(args)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
