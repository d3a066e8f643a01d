#!/usr/bin/python3
"""ultrasound_node against real parts on loopback: a ROS master on a free port, ultrasound-sim
chips behind symlinks, the node, and rospy as the subscriber.

Usage: integration_test.py --node PATH --sim PATH --package-path DIR --work DIR CASE
CASE: ranges | fast | idle | faults | unplug | master | launch | late | single | no_echo | tuning | catkin | refusals |
      shutdown | reach | stamps | settings | firing | firing_tuning

The package is found in the build tree only, even with the ros-ultrasound-driver package installed:
the harness gives roslaunch a workspace of its own (see Rig.workspace).

Everything started here runs in a session of its own and is ended on every path (a normal end,
a failed check, an exception, SIGINT or SIGTERM); the harness ends itself after its own deadline,
before CTest's time-out, so that it is never killed with its children still running.
"""

import argparse
import fcntl
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import xmlrpc.client

DEADLINE_S = 120  # below the CTest time-out
PACKAGE = "ultrasound_driver"  # the catkin package; its node is named ultrasound
FRONT, REAR = "sonar_front", "sonar_rear"
NEAR_M = 0.6  # within the 0.70 m preset 1 hears
# The simulator's time of flight for 0.6 m, halved in whole microseconds, at 343 m/s.
NEAR_REPORTED_M = 1749e-6 * 343
RESOLUTION_M = 0.001
# Each sensor's reach at 343 m/s with the compiled-in settings: its preset 2's listening
# time (12.288 ms for positions 0, 3 and 10, 8.192 ms for 1 and 2), there and back.
REACH_M = {0: 2.107, 1: 1.405, 10: 2.107}
REACH_TOLERANCE_M = 0.001


class Failure(Exception):
    pass


# Instrumented builds (ThreadSanitizer) run several times slower: their bounds on
# gaps and CPU are widened by this factor; what they check stays the same.
SLACK = float(os.environ.get("ULTRASOUND_TIMING_SLACK", "1"))


def check(condition, what):
    if not condition:
        raise Failure(what)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Each child gets a session of its own (so that it and whatever it starts can be ended
# together) and SIGKILL should this harness die outright (setpriv sets the parent-death
# signal and execs the program; a preexec_fn is not safe once rospy's threads run).
SETPRIV = shutil.which("setpriv")


class Processes:
    """The children, each in a session of its own; stop() ends them, their own children included."""

    def __init__(self, work):
        self.work = work
        self.children = []

    def start(self, name, argv, env=None):
        log = open(os.path.join(self.work, name + ".log"), "wb")
        if SETPRIV:
            argv = [SETPRIV, "--pdeathsig", "KILL", "--"] + list(argv)
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=env or os.environ, start_new_session=True)
        p.name, p.logfile = name, log.name
        self.children.append(p)
        return p

    def log(self, p):
        with open(p.logfile, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, p, sig=signal.SIGINT, grace=10.0):
        """Ends p's whole session: `sig` first, then SIGTERM, then SIGKILL. Returns its exit status."""
        for s, wait in ((sig, grace), (signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
            if p.poll() is not None:
                break
            try:
                os.killpg(p.pid, s)
            except ProcessLookupError:
                break
            try:
                p.wait(wait)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(p.pid, signal.SIGKILL)  # anything it left behind in its session
        except (ProcessLookupError, PermissionError):
            pass
        return p.wait()

    def stop_all(self):
        for p in reversed(self.children):
            self.stop(p, grace=5.0)


def wait_until(what, condition, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.02)
    raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))


class Rig:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.procs = Processes(self.work)
        self.port = None
        self.env = None
        self.master = None

    def workspace(self):
        """A catkin workspace holding only the build tree's package, for roslaunch and rospack.

        Debian's ROS always searches /usr as well: rospkg appends /usr/share to ROS_PACKAGE_PATH
        and catkin appends /usr to the workspaces from CMAKE_PREFIX_PATH. An installed
        ros-ultrasound-driver would then be a second package of the same name ("multiple files named
        [ultrasound.launch]", or the installed node started). A workspace that has the package
        (a .catkin marker and share/ultrasound_driver) ends catkin's search before /usr, and rospkg
        takes the first package on the path."""
        ws = os.path.join(self.work, "ros_ws")
        os.makedirs(os.path.join(ws, "share"), exist_ok=True)
        open(os.path.join(ws, ".catkin"), "w").close()
        os.symlink(os.path.join(os.path.abspath(self.args.package_path), PACKAGE), os.path.join(ws, "share", PACKAGE))
        return ws

    def start_master(self):
        ros_home = os.path.join(self.work, "ros_home")
        os.makedirs(ros_home, exist_ok=True)
        ws = self.workspace()
        for attempt in range(5):
            self.port = free_port()
            env = dict(os.environ)
            env.update(ROS_MASTER_URI="http://127.0.0.1:%d" % self.port, ROS_IP="127.0.0.1", ROS_HOME=ros_home,
                       ROS_LOG_DIR=os.path.join(ros_home, "log"), ROS_PACKAGE_PATH=os.path.join(ws, "share"),
                       CMAKE_PREFIX_PATH=ws)
            env.pop("ROS_HOSTNAME", None)
            master = self._start_master_process("rosmaster-%d" % attempt, env)
            if master.poll() is None:
                self.master = master
                self.env = env
                os.environ.update(env)  # for rospy in this process
                return
            # The port was taken between choosing it and binding it: choose again.
        raise Failure("no ROS master could be started")

    def restart_master(self, down_for):
        """Ends the master and, `down_for` seconds later, starts a new one, knowing nothing, on the same port."""
        self.procs.stop(self.master)
        time.sleep(down_for)
        for attempt in range(50):  # the port may be held for a moment after the old one ends
            master = self._start_master_process("rosmaster-again-%d" % attempt, self.env)
            if master.poll() is None:
                self.master = master
                return
            time.sleep(0.1)
        raise Failure("no new ROS master on port %d" % self.port)

    def _start_master_process(self, name, env):
        """A rosmaster on self.port, up and answering, or ended (the port was taken)."""
        master = self.procs.start(name, ["rosmaster", "--core", "-p", str(self.port)], env)
        try:
            wait_until("the ROS master on port %d" % self.port,
                       lambda: master.poll() is not None or self._master_up(master), 15)
        except Failure:
            self.procs.stop(master)
            raise
        return master

    def _master_up(self, master):
        """Whether our master answers on the port: its pid, so that nothing else on the port passes for it."""
        try:
            proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d" % self.port)
            code, _, pid = proxy.getPid("/ultrasound_checker")
            return code == 1 and pid == master.pid
        except (OSError, xmlrpc.client.Error):
            return False

    def start_sim(self, name, link, extra=()):
        p = self.procs.start(name, [self.args.sim, "--link", link] + list(extra))
        wait_until("%s's chip line" % name, lambda: p.poll() is not None or re.search(r"^chip \d+: ", self.procs.log(p), re.M), 10)
        check(p.poll() is None, "%s ended: %s" % (name, self.procs.log(p)))
        return p

    def start_node(self, name, params):
        import rospy
        for key, value in params.items():
            rospy.set_param("/%s/%s" % (name, key), value)
        return self.procs.start(name, [self.args.node, "__name:=" + name], self.env)

    def link(self, name):
        return os.path.join(self.work, name)


def sensors(front_device, rear_device):
    return [{"position": 0, "device": front_device, "frame_id": FRONT},
            {"position": 10, "device": rear_device, "frame_id": REAR}]


PARAMS = {"rate": 10.0, "field_of_view": 0.5, "min_range": 0.05, "connect_timeout": 5.0,
          "warn_after": 5, "diagnostic_period": 0.5}


class Recorder:
    """Every Range per frame and every diagnostic status per frame, with their arrival times."""

    def __init__(self, frames):
        import rospy
        from diagnostic_msgs.msg import DiagnosticArray
        from sensor_msgs.msg import Range
        self.lock = threading.Lock()
        self.ranges = {f: [] for f in frames}
        self.walls = {f: [] for f in frames}  # the wall clock at each Range's arrival, for its stamp
        self.diagnostics = {f: [] for f in frames}
        self.named = {}  # every status by its name
        self.subs = [rospy.Subscriber("/range/" + f, Range, self._range, f, queue_size=100) for f in frames]
        self.subs.append(rospy.Subscriber("/diagnostics", DiagnosticArray, self._diagnostics, queue_size=100))

    def _range(self, msg, frame):
        with self.lock:
            self.ranges[frame].append((time.monotonic(), msg))
            self.walls[frame].append(time.time())

    def _diagnostics(self, msg):
        with self.lock:
            for s in msg.status:
                self.named.setdefault(s.name, []).append((time.monotonic(), s))
                for f in self.diagnostics:
                    if s.name.endswith(": " + f):
                        self.diagnostics[f].append((time.monotonic(), s))

    def count(self, frame):
        with self.lock:
            return len(self.ranges[frame])

    def snapshot(self, frame):
        with self.lock:
            return list(self.ranges[frame])

    def arrivals(self, frame):
        """(wall clock at arrival, message) for each Range."""
        with self.lock:
            return [(w, m) for w, (_, m) in zip(self.walls[frame], self.ranges[frame])]

    def statuses(self, frame):
        with self.lock:
            return list(self.diagnostics[frame])

    def by_name(self, name):
        with self.lock:
            return list(self.named.get(name, []))


def near(value):
    return math.isfinite(value) and abs(value - NEAR_REPORTED_M) <= RESOLUTION_M


def values(status):
    return {kv.key: kv.value for kv in status.values}


def init_rospy():
    import rospy
    rospy.init_node("ultrasound_checker", anonymous=True, disable_signals=True)


def start_front_and_rear(rig, front=(), rear=(), name="ultrasound", **params):
    """The master, a front chip at NEAR_M and a rear one with no object (each with further
    ultrasound-sim arguments), a recorder of both topics, and a node on the two."""
    rig.start_master()
    init_rospy()
    rig.start_sim("sim-front", rig.link("front"), ["--distance", str(NEAR_M), *front])
    rig.start_sim("sim-rear", rig.link("rear"), ["--distance", "none", *rear])
    rec = Recorder([FRONT, REAR])
    node = rig.start_node(name, dict(PARAMS, sensors=sensors(rig.link("front"), rig.link("rear")), **params))
    return rec, node


def case_ranges(rig):
    """Ten messages a topic: the values, the fields, the stamps, the rate; diagnostics OK."""
    rec, node = start_front_and_rear(rig)
    wanted = 20  # ten checked one by one, the rate over twenty
    wait_until("%d messages on each topic" % wanted,
               lambda: node.poll() is not None or min(rec.count(FRONT), rec.count(REAR)) >= wanted, 40)
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))

    for frame in (FRONT, REAR):
        got = rec.snapshot(frame)[:wanted]
        for _, m in got[:10]:
            check(m.header.frame_id == frame, "%s: frame_id %r" % (frame, m.header.frame_id))
            check(m.radiation_type == 0, "%s: radiation_type %d, not ULTRASOUND" % (frame, m.radiation_type))
            check(abs(m.field_of_view - 0.5) < 1e-6, "%s: field_of_view %f" % (frame, m.field_of_view))
            # max_range: the reach of positions 0 and 10.
            check(abs(m.min_range - 0.05) < 1e-6 and abs(m.max_range - REACH_M[0]) <= REACH_TOLERANCE_M,
                  "%s: min/max range %f %f" % (frame, m.min_range, m.max_range))
            if frame == FRONT:
                check(near(m.range), "front: range %r, not %.4f m" % (m.range, NEAR_REPORTED_M))
            else:
                check(math.isinf(m.range) and m.range > 0, "rear (no object): range %r, not +Inf" % m.range)
        stamps = [m.header.stamp.to_sec() for _, m in got]
        check(all(b > a for a, b in zip(stamps, stamps[1:])), "%s: stamps not increasing: %s" % (frame, stamps))
        now = time.time()
        check(abs(stamps[-1] - now) < 5.0, "%s: stamp %.3f is not near the wall clock %.3f" % (frame, stamps[-1], now))
        rate = (len(stamps) - 1) / (stamps[-1] - stamps[0])
        check(abs(rate - 10.0) <= 2.0, "%s: published at %.2f Hz, not 10 Hz within 20 %%" % (frame, rate))
        print("%s: %d messages, %.2f Hz" % (frame, len(got), rate))

    wait_until("a diagnostic status for each sensor", lambda: rec.statuses(FRONT) and rec.statuses(REAR), 10)
    for frame in (FRONT, REAR):
        _, s = rec.statuses(frame)[-1]
        check(s.level == 0, "%s: diagnostic level %d, not OK: %s" % (frame, s.level, s.message))
        v = values(s)
        key = "good" if frame == FRONT else "no echo"
        check(int(v.get(key, "0")) > 0, "%s: no %s readings counted: %s" % (frame, key, v))
        check(v.get("device") == rig.link("front" if frame == FRONT else "rear"), "%s: device %r" % (frame, v))
    check(rig.procs.stop(node) == 0, "the node did not end cleanly on SIGINT: " + rig.procs.log(node))


def case_fast(rig):
    """rate 0 runs cycles back to back; air_temperature reaches the distances."""
    rec, node = start_front_and_rear(rig, rate=0, air_temperature=0.0)
    wait_until("40 messages on each topic",
               lambda: node.poll() is not None or min(rec.count(FRONT), rec.count(REAR)) >= 40, 40)
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))
    got = rec.snapshot(FRONT)
    stamps = [m.header.stamp.to_sec() for _, m in got]
    rate = (len(stamps) - 1) / (stamps[-1] - stamps[0])
    # A cycle of two sensors takes some 40 ms; anything paced at the default 10 Hz is far below.
    check(rate > 15.0, "rate 0 published at %.2f Hz only" % rate)
    at_zero = 1749e-6 * 331.3  # the same time of flight at 331.3 m/s
    wrong = [m.range for _, m in got if abs(m.range - at_zero) > RESOLUTION_M]
    check(not wrong, "air_temperature 0: ranges %s, not %.4f m" % (wrong[:5], at_zero))
    print("rate 0: %.1f Hz; at 0 degrees C: %.4f m" % (rate, got[-1][1].range))
    check(rig.procs.stop(node) == 0, "the node did not end cleanly on SIGINT: " + rig.procs.log(node))


def cpu_seconds(pid):
    """User and system time of the process so far, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def case_idle(rig):
    """rate 0 with every line away: no spinning, messages at the pace of the reconnection attempts."""
    # Both adapters go for 12 s, five seconds in (the node is up by then).
    away = ["--fault", "unplug:12,after=5"]
    rec, node = start_front_and_rear(rig, front=away, rear=away, rate=0)
    wait_until("ranges on both topics", lambda: node.poll() is not None or min(rec.count(FRONT), rec.count(REAR)) >= 5, 30)
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))

    def both_lost():
        return all(rec.statuses(f) and rec.statuses(f)[-1][1].level == 2 for f in (FRONT, REAR))
    wait_until("ERROR diagnostics for both sensors", lambda: node.poll() is not None or both_lost(), 20)
    time.sleep(0.5)  # the last cycles that still read a line are over
    window = 5.0  # well within the 12 s the lines are away
    counts, cpu, start = [rec.count(f) for f in (FRONT, REAR)], cpu_seconds(node.pid), time.monotonic()
    time.sleep(window)
    cpu, took = cpu_seconds(node.pid) - cpu, time.monotonic() - start
    rates = [(rec.count(f) - n) / took for f, n in zip((FRONT, REAR), counts)]
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))
    check(all(math.isnan(m.range) for f in (FRONT, REAR) for t, m in rec.snapshot(f) if t >= start),
          "a range while every line was away")
    print("every line away: %.2f %% of a core, %.1f and %.1f messages a second" % (100 * cpu / took, rates[0], rates[1]))
    check(cpu / took < 0.01 * SLACK, "the node used %.1f %% of a core with every line away" % (100 * cpu / took))
    # At the reconnection attempts' period (0.5 s) the node still says NaN, but not back to back.
    check(all(0 < r * took and r <= 5.0 for r in rates), "messages a second with every line away: %s" % rates)

    def back():
        return all(any(t > start and not math.isnan(m.range) for t, m in rec.snapshot(f)) for f in (FRONT, REAR))
    wait_until("ranges on both topics after the return", lambda: node.poll() is not None or back(), 40)
    before, since = rec.count(FRONT), time.monotonic()
    time.sleep(2.0)
    rate = (rec.count(FRONT) - before) / (time.monotonic() - since)
    check(rate > 15.0, "back from the unplug, rate 0 published at %.1f Hz only" % rate)
    print("back: %.1f Hz" % rate)
    check(rig.procs.stop(node) == 0, "the node did not end cleanly on SIGINT: " + rig.procs.log(node))


def case_faults(rig):
    """Corrupted, split and late replies never pass for a range; a chip that stops answering is WARN."""
    # Byte 2 is the low byte of the time of flight: unchecked, a flipped bit is a wrong distance.
    rec, node = start_front_and_rear(rig, front=["--fault", "corrupt:0x10@2,code=5,p=0.3", "--fault", "split:5@3,code=5,p=0.2",
                                                 "--fault", "late:40,code=5,p=0.1"],
                                     rear=["--fault", "noreply,always,after=5"])

    def warned():
        return any(s.level == 1 for _, s in rec.statuses(REAR))
    wait_until("a WARN diagnostic for the silent rear chip", lambda: node.poll() is not None or warned(), 40)
    # The rate check: OK while the rear chip answers (its first 5 s), WARN or ERROR once it stops.
    rate_name = "ultrasound: %s rate" % REAR
    wait_until("the rear rate check below its rate", lambda: any(s.level >= 1 for _, s in rec.by_name(rate_name)), 15)
    rates = rec.by_name(rate_name)
    check(rates and rates[0][1].level == 0 and rates[0][1].hardware_id == rig.link("rear"),
          "the rear rate check before the fault: %s" % [(s.level, s.message, s.hardware_id) for _, s in rates[:3]])
    dropped = next(s for _, s in rates if s.level >= 1)
    print("rear rate check: %s, then %s (%s Hz)" % (rates[0][1].message, dropped.message,
                                                   values(dropped).get("Actual frequency (Hz)")))
    wait_until("80 front messages", lambda: node.poll() is not None or rec.count(FRONT) >= 80, 30)
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))

    front = [m.range for _, m in rec.snapshot(FRONT)]
    wrong = [r for r in front if not (near(r) or math.isnan(r))]
    check(not wrong, "ranges published from damaged replies: %s" % wrong[:5])
    check(sum(1 for r in front if near(r)) > len(front) // 2, "too few good ranges: %s" % front)
    _, last = rec.statuses(FRONT)[-1]
    damaged = int(values(last).get("bad reply", "0")) + int(values(last).get("no reply", "0"))
    check(damaged > 0, "no damaged replies counted; did the faults fire? %s" % values(last))

    _, warn = next((t, s) for t, s in rec.statuses(REAR) if s.level == 1)
    check(int(values(warn).get("no reply", "0")) >= PARAMS["warn_after"], "WARN too early: %s" % values(warn))
    rear = [m.range for _, m in rec.snapshot(REAR)]
    check(all(math.isnan(r) or (math.isinf(r) and r > 0) for r in rear), "rear gave a range: %s" % rear)
    check(math.isnan(rear[-1]), "the silent chip's last message is %r, not NaN" % rear[-1])
    print("front: %d messages, %d NaN, %d damaged replies counted; rear WARN: %s"
          % (len(front), sum(1 for r in front if math.isnan(r)), damaged, warn.message))
    check(rig.procs.stop(node) == 0, "the node did not end cleanly on SIGINT: " + rig.procs.log(node))


def case_unplug(rig):
    """One adapter unplugged for 2 s: NaN and ERROR on its topic, then ranges; the other never
    misses a cycle while the group brings the lost one back."""
    # Six seconds after its start (the node is up by then), the front chip's line goes for two
    # seconds; it comes back unconfigured on a new terminal, and the link moves to it. Its first
    # four register reads after that go unanswered, so a reconnection attempt sits out some two
    # seconds: a cycle that waited for it would show as a gap on the rear topic.
    rec, node = start_front_and_rear(rig, front=["--fault", "unplug:2,after=6", "--fault", "silent:4,after=6"])
    wait_until("ranges from the front sensor",
               lambda: node.poll() is not None or any(near(m.range) for _, m in rec.snapshot(FRONT)), 30)
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))

    def lost():
        return any(math.isnan(m.range) for _, m in rec.snapshot(FRONT)) and \
            any(s.level == 2 for _, s in rec.statuses(FRONT))
    wait_until("NaN and an ERROR diagnostic on the front topic", lost, 30)
    lost_at = min(t for t, s in rec.statuses(FRONT) if s.level == 2)
    _, error = next((t, s) for t, s in rec.statuses(FRONT) if s.level == 2)
    check("lost" in error.message, "ERROR status says %r" % error.message)
    check(int(values(error).get("line lost", "0")) > 0, "no lost readings counted: %s" % values(error))
    check(rig.link("front") in values(error).get("away reason", ""), "no reason naming the device: %s" % values(error))

    def back():
        after = [m for t, m in rec.snapshot(FRONT) if t > lost_at]
        return any(near(m.range) for m in after) and any(s.level == 0 for t, s in rec.statuses(FRONT) if t > lost_at)
    wait_until("ranges and an OK diagnostic on the front topic after the return", back, 40)
    back_at = time.monotonic()
    time.sleep(1.0)  # a few more cycles of both topics after the return
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))

    front, rear = rec.snapshot(FRONT), rec.snapshot(REAR)
    with open(os.path.join(rig.work, "front.txt"), "w") as f:
        t0 = front[0][0]
        for t, m in front:
            f.write("%.3f %r\n" % (t - t0, m.range))
        f.write("lost at %.3f\n" % (lost_at - t0))
    wrong = [m.range for _, m in front if not (near(m.range) or math.isnan(m.range))]
    check(not wrong, "the front topic published ranges that are neither %.4f m nor NaN: %s" % (NEAR_REPORTED_M, wrong[:5]))
    check(all(math.isinf(m.range) and m.range > 0 for _, m in rear), "the rear topic gave something else than +Inf")
    check(rear[0][0] < lost_at and rear[-1][0] > back_at, "the rear topic does not span the front's absence")
    period = 1.0 / PARAMS["rate"]
    gaps = [b - a for (a, _), (b, _) in zip(rear, rear[1:])]
    check(max(gaps) < 1.5 * period * SLACK, "the rear topic paused for %.3f s (period %.3f s) while the front line was away"
          % (max(gaps), period))
    front_gaps = [b - a for (a, _), (b, _) in zip(front, front[1:])]
    check(max(front_gaps) < 1.0, "the front topic went quiet for %.2f s instead of giving NaN" % max(front_gaps))
    # The two seconds away and the four unanswered reads (half a second apart) are sat out.
    first_nan = next(t for t, m in front if math.isnan(m.range))
    returned = next(t for t, m in front if t > first_nan and near(m.range))
    check(returned - first_nan >= 3.5, "the front was back %.2f s after its loss: did the chip stay silent?"
          % (returned - first_nan))
    start, end = rear[0][0], rear[-1][0]
    rate = (len(rear) - 1) / (end - start)
    check(rate >= 8.0, "the rear topic ran at %.2f Hz, not 10 Hz within 20 %%" % rate)
    _, last = rec.statuses(FRONT)[-1]
    check(values(last).get("reconnects") == "1", "not one reconnect counted: %s" % values(last))
    print("rear topic: %d messages at %.2f Hz, longest gap %.3f s (period %.3f s); front away %.2f s, NaN messages: %d"
          % (len(rear), rate, max(gaps), period, returned - first_nan, sum(1 for _, m in front if math.isnan(m.range))))
    check(rig.procs.stop(node) == 0, "the node did not end cleanly on SIGINT: " + rig.procs.log(node))


def registrations(rig, node="/ultrasound"):
    """The topics the node publishes and the services it provides, as the master has them."""
    master = xmlrpc.client.ServerProxy("http://127.0.0.1:%d" % rig.port)
    _, _, (publishers, _, services) = master.getSystemState("/ultrasound_checker")
    return (sorted(t for t, nodes in publishers if node in nodes), sorted(s for s, nodes in services if node in nodes))


def case_master(rig):
    """A new master on the port (roscore restarted): the node registers every topic and service
    with it again; dynparam and roscpp's logger service work through it."""
    rec, node = start_front_and_rear(rig)
    wait_until("ranges on both topics", lambda: node.poll() is not None or min(rec.count(FRONT), rec.count(REAR)) >= 5, 30)
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))
    first = registrations(rig)
    topics = ["/range/" + FRONT, "/range/" + REAR, "/diagnostics", "/rosout", "/tf_static",
              "/ultrasound/parameter_descriptions", "/ultrasound/parameter_updates"]
    services = ["/ultrasound/get_loggers", "/ultrasound/set_logger_level", "/ultrasound/set_parameters"]
    check(first == (sorted(topics), sorted(services)), "the first master has the node with %s" % (first,))
    # Debian 12's rosconsole breaks a node's log4cxx in get_loggers: its own rosout crashes
    # at the next set_logger_level or at its exit. The call goes to a node of its own, so
    # that the one above is still checked to end cleanly.
    link = rig.link("loggers")
    rig.start_sim("sim-loggers", link, ["--distance", "none"])
    loggers = rig.procs.start("loggers", [rig.args.node, "__name:=loggers", "_device:=" + link], rig.env)
    wait_until("the second node's services", lambda: loggers.poll() is not None or
               "/loggers/get_loggers" in registrations(rig, "/loggers")[1], 30)

    stopped = time.monotonic()
    rig.restart_master(down_for=2.5)  # a few of the node's checks find no master at all
    restarted = time.monotonic()
    wait_until("the node's topics and services on the new master", lambda: registrations(rig) == first, 10)
    # Subscribers new to this master find the topics only if the node has told it of them;
    # /tf_static's one message is latched, for them too.
    for topic in ("/range/" + FRONT, "/range/" + REAR, "/diagnostics", "/tf_static"):
        out = echo_one(rig, topic, 30)
        check("---" in out, "rostopic echo %s: %s" % (topic, out))
    echoed = time.monotonic() - restarted
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))
    listed = subprocess.run(["rosnode", "list"], env=rig.env, capture_output=True, text=True, timeout=30,
                            start_new_session=True).stdout.split()
    check("/ultrasound" in listed, "rosnode list on the new master: %s" % listed)

    # dynamic_reconfigure's service and its descriptions topic, found through the new master.
    dynparam_set(rig, [("field_of_view", 0.3)])
    done = time.monotonic()
    time.sleep(1.0)
    later = [m for t, m in rec.snapshot(FRONT) if t > done + 0.5]
    check(later and all(abs(m.field_of_view - 0.3) < 1e-6 for m in later),
          "dynparam set field_of_view 0.3 after the restart: %s" % [m.field_of_view for m in later[:3]])
    # roscpp's own services, registered again by the second node's watch.
    wait_until("the second node's services on the new master", lambda: loggers.poll() is not None or
               "/loggers/get_loggers" in registrations(rig, "/loggers")[1], 10)
    out = subprocess.run(["rosservice", "call", "/loggers/get_loggers"], env=rig.env, capture_output=True, text=True,
                         timeout=30, start_new_session=True)
    check(out.returncode == 0 and 'name: "ros.roscpp"' in out.stdout,
          "rosservice call get_loggers: %d %s %s" % (out.returncode, out.stdout, out.stderr))

    # The subscriber from before the restart kept its connection all along.
    front = [t for t, _ in rec.snapshot(FRONT) if t > stopped - 1.0]
    gaps = [b - a for a, b in zip(front, front[1:])]
    check(front and front[-1] > restarted + echoed - 1.0 and max(gaps) < 1.0,
          "the old subscriber's messages stopped across the restart: %d, longest gap %.2f s"
          % (len(front), max(gaps or [0])))
    print("new master: %d topics and %d services registered again, three topics echoed within %.1f s; dynparam set and "
          "get_loggers through it; rosnode list: %s" % (len(topics), len(services), echoed, listed))
    status = rig.procs.stop(node)
    check(status == 0, "the node did not end cleanly on SIGINT (%d): %s" % (status, rig.procs.log(node)))


def echo_one(rig, topic, timeout):
    """`rostopic echo -n 1 TOPIC`, a subscriber new to the master: what it printed."""
    try:
        out = subprocess.run(["rostopic", "echo", "-n", "1", topic], env=rig.env, capture_output=True, text=True,
                             timeout=timeout, start_new_session=True)
    except subprocess.TimeoutExpired as e:
        raise Failure("rostopic echo %s: no message within %.0f s: %s" % (topic, timeout, e.stdout))
    check(out.returncode == 0, "rostopic echo %s: exit status %d: %s %s" % (topic, out.returncode, out.stdout, out.stderr))
    return out.stdout


def write_yaml(path, params):
    """A parameter file as a user writes one: YAML, read by rosparam load."""
    import yaml
    with open(path, "w") as f:
        yaml.safe_dump(params, f, default_flow_style=None)
    return path


def lookup(buffer, frame, timeout=20):
    import rospy
    import tf2_ros
    try:
        return buffer.lookup_transform("base_link", frame, rospy.Time(0), rospy.Duration(timeout)).transform
    except tf2_ros.TransformException as e:
        raise Failure("no transform base_link -> %s: %s" % (frame, e))


def case_launch(rig):
    """The README's commands: roslaunch with the package's launch file and a parameter file of
    one's own, then rostopic echo; the poses of that file on /tf_static. Before it, a rosrun with
    _device:= left its parameters on the same master: the launch is not disturbed by them."""
    rig.start_master()
    rig.start_sim("sim-front", rig.link("front"), ["--distance", str(NEAR_M)])
    rig.start_sim("sim-rear", rig.link("rear"), ["--distance", "none"])
    # A rosrun of one sensor, stopped: ~device and ~frame_id stay on the master.
    single = rig.procs.start("rosrun", ["rosrun", PACKAGE, "ultrasound_node", "_device:=" + rig.link("front"),
                                        "_frame_id:=leftover"], rig.env)
    echo_one(rig, "/range/leftover", 30)
    check(rig.procs.stop(single) == 0, "the rosrun node did not end cleanly: " + rig.procs.log(single))
    init_rospy()
    import rospy
    check(rospy.get_param("/ultrasound/device") == rig.link("front"), "rosrun left no ~device on the master")
    front_pose = [0.25, 0.05, 0.1, 0.0, 0.0, 0.0]
    rear_pose = [-0.25, 0, 0.1, 0, 0, math.pi]  # integers too, as a user writes them
    config = write_yaml(os.path.join(rig.work, "two.yaml"), dict(
        PARAMS, sensors=[dict(s, pose=p) for s, p in zip(sensors(rig.link("front"), rig.link("rear")),
                                                         (front_pose, rear_pose))]))
    launch = rig.procs.start("roslaunch", ["roslaunch", PACKAGE, "ultrasound.launch", "config:=" + config], rig.env)
    import tf2_ros
    buffer = tf2_ros.Buffer()
    listener = tf2_ros.TransformListener(buffer)  # noqa: F841 - it fills the buffer
    for frame, want in ((FRONT, (0.25, 0.05, 0.1, 0, 0, 0, 1)), (REAR, (-0.25, 0, 0.1, 0, 0, 1, 0))):
        t = lookup(buffer, frame)
        got = (t.translation.x, t.translation.y, t.translation.z, t.rotation.x, t.rotation.y, t.rotation.z,
               t.rotation.w)
        check(all(abs(a - b) < 1e-6 for a, b in zip(got, want)), "base_link -> %s: %s, not %s" % (frame, got, want))
        print("base_link -> %s: %s" % (frame, got))
    echoed = {}
    for frame in (FRONT, REAR):
        out = echo_one(rig, "/range/" + frame, 40)
        check(launch.poll() is None, "roslaunch ended: " + rig.procs.log(launch))
        echoed[frame] = out
        check('frame_id: "%s"' % frame in out, "rostopic echo showed: %s" % out)
        check("radiation_type: 0" in out, "no ULTRASOUND radiation type: " + out)
    check(not rospy.has_param("/ultrasound/device"), "the launch kept the rosrun's ~device")
    # The node that runs is the build tree's, even with the package installed.
    pids = re.findall(r"process\[ultrasound-\d+\]: started with pid \[(\d+)\]", rig.procs.log(launch))
    check(pids, "roslaunch did not say which process it started: " + rig.procs.log(launch))
    exe = os.path.realpath("/proc/%s/exe" % pids[-1])
    check(exe == os.path.realpath(rig.args.node), "roslaunch started %s, not %s" % (exe, rig.args.node))
    check("static_transform_publisher" not in rig.procs.log(launch), "the launch still starts static_transform_publisher")
    front_range = [l for l in echoed[FRONT].splitlines() if l.startswith("range:")]
    check(front_range and near(float(front_range[0].split()[1])), "front range: %s" % front_range)
    check("range: inf" in echoed[REAR], "rear range is not +Inf: " + echoed[REAR])
    # Both transforms in the one latched message a new subscriber gets.
    tf_static = echo_one(rig, "/tf_static", 20)
    check(all('child_frame_id: "%s"' % f in tf_static for f in (FRONT, REAR)), "rostopic echo /tf_static: " + tf_static)
    with open(os.path.join(rig.work, "echo.txt"), "w") as f:
        f.write(echoed[FRONT])
    print("rostopic echo -n 1 /range/%s:\n%s" % (FRONT, echoed[FRONT]))
    status = rig.procs.stop(launch, grace=20.0)
    check(status == 0, "roslaunch did not end cleanly on SIGINT (%s): %s" % (status, rig.procs.log(launch)))


def run_logged(rig, name, argv, env, cwd, timeout):
    """A build step run to its end, its output in NAME.log; a failure shows the output's end."""
    log = os.path.join(rig.work, name + ".log")
    with open(log, "wb") as f:
        try:
            out = subprocess.run(argv, env=env, cwd=cwd, stdout=f, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, timeout=timeout, start_new_session=True)
        except subprocess.TimeoutExpired:
            raise Failure("%s: not done within %.0f s" % (name, timeout))
    with open(log, errors="replace") as f:
        text = f.read()
    check(out.returncode == 0, "%s: exit status %d:\n%s" % (name, out.returncode, text[-3000:]))
    return text


def case_catkin(rig):
    """ros/ alone in a catkin workspace, built by catkin_make against the SDK installed to a
    staging prefix, and `rosrun ultrasound_driver ultrasound_node` from that workspace publishing."""
    check(rig.args.sdk_build and rig.args.package_source, "the catkin case needs --sdk-build and --package-source")
    stage = os.path.join(rig.work, "stage")
    ws = os.path.join(rig.work, "catkin_ws")
    os.makedirs(os.path.join(ws, "src"))
    os.symlink(os.path.abspath(rig.args.package_source), os.path.join(ws, "src", PACKAGE))
    # Catkin's tools are Debian's Python programs: its interpreter first on PATH.
    build_env = dict(os.environ, PATH="/usr/bin:" + os.environ.get("PATH", ""), CMAKE_PREFIX_PATH=stage)
    for key in ("ROS_PACKAGE_PATH", "ROS_ROOT", "ROS_DISTRO"):
        build_env.pop(key, None)
    started = time.monotonic()
    run_logged(rig, "install", ["cmake", "--install", rig.args.sdk_build, "--prefix", stage], build_env, rig.work, 60)
    run_logged(rig, "catkin_make", ["catkin_make", "-C", ws, "-j4"], build_env, ws, 90)
    built = time.monotonic() - started
    node_exe = os.path.join(ws, "devel", "lib", PACKAGE, "ultrasound_node")
    check(os.access(node_exe, os.X_OK), "catkin_make left no " + node_exe)

    rig.start_master()
    init_rospy()
    # The workspace's environment over the master's: its package path, no other package of the name.
    dump = subprocess.run(["bash", "-c", '. "$1/devel/setup.bash" && env -0', "-", ws],
                          env=dict(build_env, ROS_MASTER_URI=rig.env["ROS_MASTER_URI"], ROS_IP="127.0.0.1",
                                   ROS_HOME=rig.env["ROS_HOME"], ROS_LOG_DIR=rig.env["ROS_LOG_DIR"]),
                          capture_output=True, check=True, timeout=20)
    run_env = dict(item.split("=", 1) for item in dump.stdout.decode().split("\0") if "=" in item)
    found = subprocess.run(["rospack", "find", PACKAGE], env=run_env, capture_output=True, text=True, timeout=20)
    check(found.stdout.strip() == os.path.join(ws, "src", PACKAGE),
          "rospack finds %r, not the workspace's package" % found.stdout.strip())

    rig.start_sim("sim-front", rig.link("front"), ["--distance", str(NEAR_M)])
    rig.start_sim("sim-rear", rig.link("rear"), ["--distance", "none"])
    rec = Recorder([FRONT, REAR])
    import rospy
    for key, value in dict(PARAMS, sensors=sensors(rig.link("front"), rig.link("rear"))).items():
        rospy.set_param("/ultrasound/" + key, value)
    node = rig.procs.start("rosrun", ["rosrun", PACKAGE, "ultrasound_node"], run_env)
    wait_until("ten messages on each topic",
               lambda: node.poll() is not None or min(rec.count(FRONT), rec.count(REAR)) >= 10, 30)
    check(node.poll() is None, "rosrun ended: " + rig.procs.log(node))
    check(all(near(m.range) for _, m in rec.snapshot(FRONT)), "front ranges are not %.4f m" % NEAR_REPORTED_M)
    node_pid = subprocess.run(["pgrep", "-s", str(node.pid), "-f", node_exe], capture_output=True, text=True).stdout.split()
    check(node_pid and os.path.realpath("/proc/%s/exe" % node_pid[0]) == os.path.realpath(node_exe),
          "rosrun did not start the workspace's node %s" % node_exe)
    print("install and catkin_make: %.1f s; rosrun published from %s" % (built, node_exe))
    check(rig.procs.stop(node) == 0, "the node did not end cleanly on SIGINT: " + rig.procs.log(node))


# Devices that are not there at start are fatal only without wait_for_devices.
NO_WAIT = dict(PARAMS, connect_timeout=1.0, wait_for_devices=False)


def longest_gap(got):
    return max(b[0] - a[0] for a, b in zip(got, got[1:]))


def case_late(rig):
    """A device that appears 3 s after the node starts is published within retry_period and its
    bring-up, NaN and ERROR "waiting for" until then, while the other sensor never paused."""
    retry = 1.0
    rig.start_master()
    init_rospy()
    rig.start_sim("sim-front", rig.link("front-real"), ["--distance", str(NEAR_M)])
    rig.start_sim("sim-rear", rig.link("rear"), ["--distance", "none"])
    rec = Recorder([FRONT, REAR])
    front = rig.link("front")
    node = rig.start_node("ultrasound", dict(PARAMS, retry_period=retry, sensors=sensors(front, rig.link("rear"))))
    wait_until("the rear sensor's ranges", lambda: node.poll() is not None or rec.count(REAR) >= 5, 30)
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))
    check(rec.count(FRONT) > 0 and all(math.isnan(m.range) for _, m in rec.snapshot(FRONT)),
          "front without a device: not NaN throughout")
    # Its reach is known before its chip ever answered: from the settings it will be given.
    check(all(abs(m.max_range - REACH_M[0]) <= REACH_TOLERANCE_M for _, m in rec.snapshot(FRONT)),
          "front without a device: max_range %s" % sorted(set(m.max_range for _, m in rec.snapshot(FRONT))))
    wait_until("the front sensor's waiting status", lambda: rec.statuses(FRONT), 10)
    _, s = rec.statuses(FRONT)[-1]
    check(s.level == 2 and s.message.startswith("waiting for %s: " % front),
          "front without a device: level %d, %r" % (s.level, s.message))
    time.sleep(max(0.0, 3.0 - (time.monotonic() - rec.snapshot(REAR)[0][0])))
    os.symlink(rig.link("front-real"), front)
    appeared = time.monotonic()
    wait_until("a front range once the device is there",
               lambda: any(near(m.range) for _, m in rec.snapshot(FRONT)), retry + 6.0)
    first = next(t for t, m in rec.snapshot(FRONT) if near(m.range))
    took = first - appeared
    # An attempt within retry_period, then a fresh chip's bring-up (its one burn included).
    check(took <= retry + 3.0, "the late device published %.2f s after it appeared" % took)
    wait_until("front OK", lambda: rec.statuses(FRONT)[-1][1].level == 0, 5)
    time.sleep(1.0)
    gap = longest_gap(rec.snapshot(REAR))
    check(gap < 0.15 * SLACK, "the rear topic paused %.3f s" % gap)
    check(rig.procs.stop(node) == 0, "the node did not end cleanly on SIGINT: " + rig.procs.log(node))
    log = rig.procs.log(node)  # complete once it has ended: roscpp's INFO lines are buffered
    check("waiting for " + front in log and "up on " + front in log, "the node's log: " + log)
    print("late device: published %.2f s after it appeared; the rear topic's longest gap %.3f s" % (took, gap))
    print("\n".join(l for l in log.splitlines() if FRONT in l))


def case_no_echo(rig):
    """no_echo_range max: an empty scene is published as max_range, a near object as itself."""
    rec, node = start_front_and_rear(rig, no_echo_range="max")
    wait_until("ten messages on each topic",
               lambda: node.poll() is not None or min(rec.count(FRONT), rec.count(REAR)) >= 10, 30)
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))
    rear = [(m.range, m.max_range) for _, m in rec.snapshot(REAR)]
    # max_range is what the sensor heard: its reach.
    check(all(r == top and abs(top - REACH_M[10]) <= REACH_TOLERANCE_M for r, top in rear),
          "rear (no object): %s, not its max_range %.3f m" % (rear[:10], REACH_M[10]))
    check(all(near(m.range) for _, m in rec.snapshot(FRONT)), "front ranges are not %.4f m" % NEAR_REPORTED_M)
    print("no_echo_range max: rear %s" % rear[:3])
    check(rig.procs.stop(node) == 0, "the node did not end cleanly on SIGINT: " + rig.procs.log(node))


def dynparam_set(rig, settings):
    """`rosrun dynamic_reconfigure dynparam set /ultrasound NAME VALUE` for each setting."""
    env = dict(rig.env, PATH="/usr/bin:" + rig.env.get("PATH", ""))  # dynparam runs the python3 on PATH
    for name, value in settings:
        out = subprocess.run(["rosrun", "dynamic_reconfigure", "dynparam", "set", "/ultrasound", name, str(value)],
                             env=env, capture_output=True, text=True, timeout=20, start_new_session=True)
        check(out.returncode == 0, "dynparam set %s %s: %s %s" % (name, value, out.stdout, out.stderr))


def rate_between(got, start, end):
    """Messages a second between two arrival times, from their stamps."""
    stamps = [m.header.stamp.to_sec() for t, m in got if start <= t <= end]
    check(len(stamps) >= 3, "too few messages between the marks: %d" % len(stamps))
    return (len(stamps) - 1) / (stamps[-1] - stamps[0])


AT_0C = 1749e-6 * 331.3  # the simulator's near object at 331.3 m/s


def case_tuning(rig):
    """dynparam set takes effect at the next cycle: the rate within 2 s, and each other setting."""
    rec, node = start_front_and_rear(rig)
    wait_until("20 messages on each topic",
               lambda: node.poll() is not None or min(rec.count(FRONT), rec.count(REAR)) >= 20, 30)
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))
    before = rate_between(rec.snapshot(FRONT), 0, time.monotonic())
    dynparam_set(rig, [("rate", 5)])
    done = time.monotonic()
    time.sleep(4.0)
    after = rate_between(rec.snapshot(FRONT), done + 2.0, done + 4.0)
    check(abs(before - 10.0) <= 1.0 and abs(after - 5.0) <= 0.5,
          "rate %.2f Hz before dynparam set rate 5, %.2f Hz from 2 s after" % (before, after))
    # Each setting's effect on the messages that follow it (at 5 Hz, a message in 0.2 s).
    cases = [
        ("air temperature", [("use_air_temperature", "true"), ("air_temperature", 0.0)], FRONT,
         lambda m: abs(m.range - AT_0C) <= RESOLUTION_M),
        ("343 m/s again", [("use_air_temperature", "false")], FRONT, lambda m: near(m.range)),
        ("field of view", [("field_of_view", 0.3)], FRONT, lambda m: abs(m.field_of_view - 0.3) < 1e-6),
        ("max range", [("max_range", 0.5)], FRONT, lambda m: m.max_range == 0.5 and math.isinf(m.range)),
        ("no echo as max", [("no_echo_range", "max")], REAR, lambda m: m.range == 0.5),
        # 8 m is beyond the reach: refused for each sensor, which keeps its reach.
        ("min range", [("max_range", 8.0), ("min_range", 2.0)], FRONT,
         lambda m: m.min_range == 2.0 and math.isinf(m.range) and m.range < 0 and
         abs(m.max_range - REACH_M[0]) <= REACH_TOLERANCE_M),
        ("refused: min above max", [("min_range", 9.0)], FRONT, lambda m: m.min_range == 2.0),
    ]
    for what, settings, frame, ok in cases:
        dynparam_set(rig, settings)
        done = time.monotonic()
        time.sleep(1.0)
        later = [m for t, m in rec.snapshot(frame) if t > done + 0.5]
        check(later and all(ok(m) for m in later),
              "%s: %s" % (what, [(m.range, m.min_range, m.max_range, m.field_of_view) for m in later[:3]]))
    print("dynparam set rate 5: %.2f Hz before, %.2f Hz from 2 s after" % (before, after))
    check(rig.procs.stop(node) == 0, "the node did not end cleanly on SIGINT: " + rig.procs.log(node))
    check("reconfigure refused" in rig.procs.log(node), "no refusal in the node's log")


def case_single(rig):
    """One sensor from the command line: _device, _position and _frame_id, and the frame's default."""
    rig.start_master()
    init_rospy()
    runs = [("at-10", ["_position:=10", "_frame_id:=" + FRONT], FRONT), ("defaults", [], "ultrasound")]
    for n, (name, extra, frame) in enumerate(runs):
        link = rig.link("single-%d" % n)
        sim = rig.start_sim("sim-" + name, link, ["--distance", str(NEAR_M)])
        rec = Recorder([frame])
        node = rig.procs.start(name, [rig.args.node, "__name:=single_%d" % n, "_device:=" + link, "_rate:=10.0"] + extra,
                               rig.env)
        wait_until("%s: five ranges on /range/%s" % (name, frame),
                   lambda: node.poll() is not None or rec.count(frame) >= 5, 30)
        check(node.poll() is None, "%s: the node ended: %s" % (name, rig.procs.log(node)))
        got = rec.snapshot(frame)
        check(all(near(m.range) and m.header.frame_id == frame for _, m in got),
              "%s: %s" % (name, [(m.header.frame_id, m.range) for _, m in got]))
        wait_until("%s: its diagnostic status" % name, lambda: rec.statuses(frame), 10)
        v = values(rec.statuses(frame)[-1][1])
        want = "10" if extra else "0"
        check(v.get("position") == want and v.get("device") == link, "%s: status values %s" % (name, v))
        check(rig.procs.stop(node) == 0, "%s: the node did not end cleanly on SIGINT" % name)
        rig.procs.stop(sim)
        for sub in rec.subs:
            sub.unregister()
        print("%s: %d ranges on /range/%s, position %s" % (name, len(got), frame, want))


def posed(rig, rear_pose):
    front, rear = sensors(rig.link("front"), rig.link("rear"))
    return [front, dict(rear, pose=rear_pose)]


def case_refusals(rig):
    """A node that cannot run says why and exits 1; a second node on a port in use leaves the first alone."""
    rec, first = start_front_and_rear(rig, name="first")
    wait_until("the first node's ranges", lambda: first.poll() is not None or rec.count(FRONT) >= 3, 30)
    check(first.poll() is None, "the first node ended: " + rig.procs.log(first))

    unplugged = rig.link("nothing-here")
    refusals = [
        ("missing", dict(NO_WAIT, sensors=sensors(unplugged, rig.link("rear"))), unplugged),
        ("not-a-serial-port", dict(NO_WAIT, sensors=sensors("/dev/null", rig.link("rear"))), "/dev/null"),
        ("in-use", dict(NO_WAIT, sensors=sensors(rig.link("front"), rig.link("rear"))), "in use by another program"),
        ("retry-period", dict(PARAMS, retry_period=0.0, sensors=sensors(rig.link("front"), rig.link("rear"))),
         "retry_period"),
        ("max-range", dict(PARAMS, max_range=12.0, sensors=sensors(rig.link("front"), rig.link("rear"))), "max_range"),
        # Past their bounds: a period of 1e10 s once wrapped to cycles back to back.
        ("rate-tiny", dict(PARAMS, rate=1e-10, sensors=sensors(rig.link("front"), rig.link("rear"))),
         "parameter rate must be 0 (back to back) or between 0.1 and 100 cycles a second"),
        ("diagnostics-huge", dict(PARAMS, diagnostic_period=1e10, sensors=sensors(rig.link("front"), rig.link("rear"))),
         "parameter diagnostic_period must be between 0.1 and 60 seconds"),
        ("no-sensors", dict(PARAMS), "sensors"),
        ("no-echo-word", dict(PARAMS, no_echo_range="maximum", sensors=sensors(rig.link("front"), rig.link("rear"))),
         "no_echo_range"),
        ("sensors-and-device", dict(PARAMS, device=rig.link("front"), sensors=sensors(rig.link("front"), rig.link("rear"))),
         "not both"),
        ("bad-sensor", dict(PARAMS, sensors=[{"position": 0, "device": "/dev/ttyTHS1"}]), "frame_id"),
        # A pose is checked with the rest, named by the sensor's entry and frame.
        ("pose-five", dict(PARAMS, sensors=posed(rig, [0.1, 0, 0, 0, 0])),
         "parameter sensors[1]: pose of sonar_rear must be a list of 6 numbers [x, y, z, roll, pitch, yaw] "
         "(metres, radians): it has 5"),
        ("pose-text", dict(PARAMS, sensors=posed(rig, "0 0 0 0 0 0")),
         "parameter sensors[1]: pose of sonar_rear must be a list of 6 numbers"),
        ("pose-word", dict(PARAMS, sensors=posed(rig, [0, 0, "up", 0, 0, 0])), "item 2 is not a number"),
        ("frame-is-base", dict(PARAMS, base_frame=REAR, sensors=sensors(rig.link("front"), rig.link("rear"))),
         "frame_id sonar_rear is the base_frame"),
        # Settings are checked before any port is opened, and named with what is wrong.
        ("settings-short", dict(PARAMS, settings=[0x22] * 56, sensors=sensors(rig.link("front"), rig.link("rear"))),
         "parameter settings must be a list of 57 integers 0-255: it has 56"),
        ("settings-byte", dict(PARAMS, settings=[0x22] * 3 + [300] + [0x22] * 53,
                               sensors=sensors(rig.link("front"), rig.link("rear"))),
         "parameter settings must be a list of 57 integers 0-255: item 3 is 300"),
        ("settings-not-integers", dict(PARAMS, settings=[0x22] * 14 + [74.0] + [0x22] * 42,
                                       sensors=sensors(rig.link("front"), rig.link("rear"))),
         "parameter settings must be a list of 57 integers 0-255: item 14 is not an integer"),
        ("settings-not-a-list", dict(PARAMS, settings="0x4A", sensors=sensors(rig.link("front"), rig.link("rear"))),
         "parameter settings must be a list of 57 integers 0-255"),
        ("sensor-settings", dict(PARAMS, sensors=[dict(sensors(rig.link("front"), rig.link("rear"))[0]),
                                                  dict(sensors(rig.link("front"), rig.link("rear"))[1], settings=[1, 2])]),
         "parameter sensors[1]: settings must be a list of 57 integers 0-255: it has 2"),
    ]
    for name, params, says in refusals:
        before = rec.count(FRONT)
        started = time.monotonic()
        node = rig.start_node(name.replace("-", "_"), params)
        try:
            status = node.wait(20)
        except subprocess.TimeoutExpired:
            raise Failure("%s: the node is still running after 20 s" % name)
        took = time.monotonic() - started
        out = rig.procs.log(node)
        check(status == 1, "%s: exit status %d, not 1: %s" % (name, status, out))
        fatal = [line for line in out.splitlines() if "FATAL" in line]
        check(len(fatal) == 1 and says in fatal[0], "%s: not one FATAL line that mentions %r: %s" % (name, says, out))
        print("%s: exit 1 after %.1f s" % (name, took))
        # The first node is not disturbed by the second one's attempt on its ports.
        wait_until("more ranges from the first node", lambda: rec.count(FRONT) >= before + 3, 10)
        check(all(near(m.range) for _, m in rec.snapshot(FRONT)[before:]), "%s: the first node's ranges went wrong" % name)
    check(first.poll() is None, "the first node ended: " + rig.procs.log(first))
    check(rig.procs.stop(first) == 0, "the first node did not end cleanly on SIGINT")


def port_opens(path):
    """Whether the port opens as the library opens it: no exclusive holder (TIOCEXCL), no flock."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def ask_to_shut_down(rig, name):
    """What rosnode kill does: the node's own XML-RPC shutdown, its address from the master."""
    master = xmlrpc.client.ServerProxy("http://127.0.0.1:%d" % rig.port)
    code, msg, uri = master.lookupNode("/ultrasound_checker", "/" + name)
    check(code == 1, "the master does not know /%s: %s" % (name, msg))
    return lambda: xmlrpc.client.ServerProxy(uri).shutdown("/ultrasound_checker", "the shutdown test")


def seconds_to_exit(p, since, limit):
    """Seconds from `since` (monotonic) until p ended, polled every 2 ms; None if it still runs at `limit`."""
    while p.poll() is None:
        if time.monotonic() - since > limit:
            return None
        time.sleep(0.002)
    return time.monotonic() - since


# The chip's bring-up never gets an answer to a register read: a bring-up sits out its time-out.
SILENT = ["--fault", "silent:1000000,always"]
UNPLUG_AFTER_S = 5  # the node is publishing by then


def case_shutdown(rig):
    """Asked to shut down while it waits for a silent chip, in the bring-up or in a background
    reconnection, the node ends at once with status 0 and its ports free."""
    rig.start_master()
    init_rospy()
    rec = Recorder([FRONT, REAR])
    # connect_timeout 30 s: a node that waited for the chip would still be waiting at the bound.
    runs = [("bring-up", "SIGINT"), ("bring-up", "master"), ("reconnect", "SIGINT"), ("reconnect", "master")]
    figures = []
    for n, (phase, how) in enumerate(runs):
        front, rear = rig.link("front-%d" % n), rig.link("rear-%d" % n)
        if phase == "bring-up":
            chip = SILENT
        else:
            # Away for a second, then back with the silent chip: the reconnection waits for it.
            after = ",after=%d" % UNPLUG_AFTER_S
            chip = ["--distance", str(NEAR_M), "--fault", "unplug:1" + after, SILENT[0], SILENT[1] + after]
        sim = rig.start_sim("sim-front-%d" % n, front, ["-v"] + chip)
        rig.start_sim("sim-rear-%d" % n, rear, ["--distance", "none"])
        name = "shutdown_%d" % n
        started = time.monotonic()
        node = rig.start_node(name, dict(PARAMS, connect_timeout=30.0, sensors=sensors(front, rear)))

        def waiting_for_the_chip(since=""):
            # -v logs every frame: an unanswered register read after `since` in the chip's log.
            log = rig.procs.log(sim)
            return since in log and "silent" in log[log.index(since):]
        if phase == "bring-up":
            wait_until("the bring-up's unanswered reads", lambda: node.poll() is not None or waiting_for_the_chip(), 20)
        else:
            wait_until("front ranges", lambda: node.poll() is not None or
                       any(t > started and near(m.range) for t, m in rec.snapshot(FRONT)), 20)
            wait_until("the reconnection's unanswered reads after the chip's return",
                       lambda: node.poll() is not None or waiting_for_the_chip("back on"), 20)
            check(any(t > started and s.level == 2 for t, s in rec.statuses(FRONT)), "no ERROR for the lost line")
        check(node.poll() is None, "%s: the node ended by itself: %s" % (phase, rig.procs.log(node)))

        ask = (lambda: os.kill(node.pid, signal.SIGINT)) if how == "SIGINT" else ask_to_shut_down(rig, name)
        sent = time.monotonic()
        ask()
        took = seconds_to_exit(node, sent, 2.0)
        check(took is not None, "%s, %s: the node still runs 2 s after the request" % (phase, how))
        out = rig.procs.log(node)
        check(node.returncode == 0, "%s, %s: exit status %d: %s" % (phase, how, node.returncode, out))
        check("FATAL" not in out, "%s, %s: a shutdown logged as a failure: %s" % (phase, how, out))
        check(port_opens(front) and port_opens(rear), "%s, %s: a port is still held" % (phase, how))
        figures.append("%s, %s: %.0f ms" % (phase, how, 1000 * took))
        rig.procs.stop(sim)
    print("from the request to the node's exit: " + "; ".join(figures))


SIDE = "sonar_side"


def compiled_settings(rig, position):
    """The compiled-in settings of `position`, as a list of 57 integers."""
    out = subprocess.run([rig.args.settings_of, str(position)], capture_output=True, text=True, timeout=10, check=True)
    items = [int(x) for x in out.stdout.split()]
    check(len(items) == 57, "settings_of %d: %s" % (position, out.stdout))
    return items


def range_warnings(log):
    return [l for l in log.splitlines() if "WARN" in l and "is beyond its reach" in l]


def case_reach(rig):
    """max_range is each sensor's reach (2.107 m at position 0, 1.405 m at position 1); ~max_range
    below it is taken, above it refused for that sensor with one warning, the reach kept."""
    rig.start_master()
    init_rospy()
    rig.start_sim("sim-front", rig.link("front"), ["--distance", "0.5"])  # within preset 1's 0.70 m
    rig.start_sim("sim-side", rig.link("side"), ["--distance", "none"])
    rec = Recorder([FRONT, SIDE])
    listed = [{"position": 0, "device": rig.link("front"), "frame_id": FRONT},
              {"position": 1, "device": rig.link("side"), "frame_id": SIDE}]
    # ~max_range (None: unset), then each sensor's max_range and the sensors warned about.
    runs = [(None, {FRONT: REACH_M[0], SIDE: REACH_M[1]}, []),
            (1.8, {FRONT: 1.8, SIDE: REACH_M[1]}, [SIDE]),
            (1.0, {FRONT: 1.0, SIDE: 1.0}, []),
            (3.0, {FRONT: REACH_M[0], SIDE: REACH_M[1]}, [FRONT, SIDE])]
    for n, (wanted, expected, warned) in enumerate(runs):
        name = "reach_%d" % n
        import rospy
        params = dict(PARAMS, sensors=listed)
        if wanted is not None:
            params["max_range"] = wanted
        started = time.monotonic()
        node = rig.start_node(name, params)
        wait_until("%s: ten ranges on each topic" % name, lambda: node.poll() is not None or
                   min(sum(1 for t, _ in rec.snapshot(f) if t > started) for f in (FRONT, SIDE)) >= 10, 30)
        check(node.poll() is None, "%s: the node ended: %s" % (name, rig.procs.log(node)))
        wait_until("%s: each sensor's status" % name, lambda: all(
            any(t > started for t, _ in rec.statuses(f)) for f in (FRONT, SIDE)), 10)
        for frame in (FRONT, SIDE):
            got = [m for t, m in rec.snapshot(frame) if t > started]
            tops = sorted(set(round(m.max_range, 4) for m in got))
            check(all(abs(m.max_range - expected[frame]) <= REACH_TOLERANCE_M for m in got),
                  "%s, max_range %s: %s published max_range %s, not %.3f m" % (name, wanted, frame, tops, expected[frame]))
            if frame == FRONT:
                check(all(abs(m.range - 0.5) <= 0.002 for m in got), "%s: front ranges %s" % (name, [m.range for m in got]))
            else:
                check(all(math.isinf(m.range) and m.range > 0 for m in got), "%s: side ranges %s" % (name, [m.range for m in got]))
            v = values([s for t, s in rec.statuses(frame) if t > started][-1])
            position = 0 if frame == FRONT else 1
            want = {"max_range (m)": "%.3f" % expected[frame], "reach preset 1 (m)": "0.702",
                    "reach preset 2 (m)": "%.3f" % REACH_M[position], "listening preset 1 (ms)": "4.096",
                    "listening preset 2 (ms)": "12.288" if position == 0 else "8.192"}
            check(all(v.get(k) == w for k, w in want.items()), "%s: %s's status values %s" % (name, frame, v))
        status = rig.procs.stop(node)
        log = rig.procs.log(node)
        check(status == 0, "%s: the node did not end cleanly: %s" % (name, log))
        lines = range_warnings(log)
        # One line per sensor refused, told once however many cycles ran.
        check(len(lines) == len(warned), "%s: warnings %s, not one each for %s" % (name, lines, warned))
        for frame in warned:
            reach = REACH_M[0 if frame == FRONT else 1]
            check(any(frame in l and "max_range %g m" % wanted in l and "reach of %.3f m" % reach in l for l in lines),
                  "%s: no warning naming %s, its reach %.3f m and %g m: %s" % (name, frame, reach, wanted, lines))
        print("max_range %s: %s; warned: %s" % (wanted, {f: round(expected[f], 3) for f in expected}, lines))


def case_stamps(rig):
    """Each Range is stamped with when the sound met the object (a good reading) or had gone out
    to max_range (no echo): before its arrival, by no more than a cycle and the delivery; the
    stamp check on /diagnostics is OK."""
    rig.start_master()
    init_rospy()
    rig.start_sim("sim-front", rig.link("front"), ["--distance", "0.5"])
    rig.start_sim("sim-rear", rig.link("rear"), ["--distance", "none"])
    rec = Recorder([FRONT, REAR])
    node = rig.start_node("ultrasound", dict(PARAMS, sensors=sensors(rig.link("front"), rig.link("rear"))))
    wait_until("30 messages on each topic",
               lambda: node.poll() is not None or min(rec.count(FRONT), rec.count(REAR)) >= 30, 30)
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))
    # A cycle of two sensors lasts some 30 ms, and loopback delivers within milliseconds; on a
    # loaded machine much more, so the bound above is generous.
    bound = 0.5 * SLACK
    for frame, good in ((FRONT, True), (REAR, False)):
        got = rec.arrivals(frame)
        check(all((abs(m.range - 0.5) <= 0.002) if good else (math.isinf(m.range) and m.range > 0) for _, m in got),
              "%s: ranges %s" % (frame, [m.range for _, m in got][:5]))
        ages = [w - m.header.stamp.to_sec() for w, m in got]
        check(all(a > 0 for a in ages), "%s: stamps after their arrival, by %s s" % (frame, [-a for a in ages if a <= 0]))
        check(max(ages) < bound, "%s: a stamp %.3f s before its arrival" % (frame, max(ages)))
        print("%s: stamps %.1f-%.1f ms before arrival" % (frame, 1000 * min(ages), 1000 * max(ages)))
    for frame in (FRONT, REAR):
        name = "ultrasound: %s stamps" % frame
        wait_until("the stamp check of %s" % frame, lambda: len(rec.by_name(name)) >= 3, 10)
        _, last = rec.by_name(name)[-1]
        v = values(last)
        check(last.level == 0 and last.hardware_id == rig.link("front" if frame == FRONT else "rear"),
              "%s: level %d, %s, %s" % (name, last.level, last.message, v))
        print("%s: %s, %s" % (name, last.message, v))
    check(rig.procs.stop(node) == 0, "the node did not end cleanly on SIGINT: " + rig.procs.log(node))


def case_settings(rig):
    """~settings with byte 14 = 0x4A (preset 2 listens 45.06 ms) raises max_range to the 7.73 m it
    reaches, and an object at 5 m is published; a sensor's own entry keeps the compiled-in
    listening, so its max_range stays 2.107 m and the same object is no echo."""
    rig.start_master()
    init_rospy()
    rig.start_sim("sim-front", rig.link("front"), ["--distance", "5"])
    rig.start_sim("sim-rear", rig.link("rear"), ["--distance", "5"])
    far = compiled_settings(rig, 0)
    far[14] = 0x4A
    rear_own = compiled_settings(rig, 10)
    listed = sensors(rig.link("front"), rig.link("rear"))
    listed[1]["settings"] = rear_own
    rec = Recorder([FRONT, REAR])
    node = rig.start_node("ultrasound", dict(PARAMS, settings=far, sensors=listed))
    wait_until("ten messages on each topic",
               lambda: node.poll() is not None or min(rec.count(FRONT), rec.count(REAR)) >= 10, 30)
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))
    reach = 343.0 * 45.056e-3 / 2  # 7.727 m
    front = [m for _, m in rec.snapshot(FRONT)]
    check(all(abs(m.max_range - reach) <= REACH_TOLERANCE_M for m in front),
          "front: max_range %s, not %.3f m" % (sorted(set(m.max_range for m in front)), reach))
    check(all(abs(m.range - 5.0) <= 0.002 for m in front), "front: ranges %s, not 5 m" % [m.range for m in front][:5])
    rear = [m for _, m in rec.snapshot(REAR)]
    check(all(abs(m.max_range - REACH_M[10]) <= REACH_TOLERANCE_M and math.isinf(m.range) for m in rear),
          "rear with its own settings: %s" % [(m.range, m.max_range) for m in rear][:5])
    wait_until("the front status", lambda: rec.statuses(FRONT), 10)
    v = values(rec.statuses(FRONT)[-1][1])
    check(v.get("listening preset 2 (ms)") == "45.056" and v.get("listening preset 1 (ms)") == "20.480" and
          v.get("reach preset 1 (m)") == "3.512" and v.get("settings") == "the node's settings",
          "front status values %s" % v)
    check(values(rec.statuses(REAR)[-1][1]).get("settings") == "its entry's settings", "rear status values")
    print("settings 0x4A: front max_range %.3f m, range %.4f m; rear max_range %.3f m" %
          (front[-1].max_range, front[-1].range, rear[-1].max_range))
    check(rig.procs.stop(node) == 0, "the node did not end cleanly on SIGINT: " + rig.procs.log(node))


# Four sensors, each chip its own objects: preset 1's within its 0.70 m, preset 2's within
# the 1.40 m of positions 1 and 2, every one of them different.
RING = ["sonar_%d" % i for i in range(4)]
RING_NEAR = [0.30, 0.40, 0.50, 0.60]
RING_FAR = [1.00, 1.10, 1.20, 1.30]
# Within a set the triggers go 1 ms apart; the next set fires once the one before was
# collected, 6 ms after its last trigger at the soonest: a gap of this much tells them apart.
SET_GAP_US = 4000
# Cycles are 100 ms apart at 10 Hz and last some 35 ms with four sets.
CYCLE_GAP_US = 40000
RX = re.compile(r"^chip (\d+): (\d+)us rx 55 ([0-9A-F]{2})", re.M)


def start_ring(rig):
    """The master and four chips (ultrasound-sim -v: every frame logged with its time on the
    monotonic clock, which all four processes share), and a recorder of their topics."""
    rig.start_master()
    init_rospy()
    sims = [rig.start_sim("sim-%d" % i, rig.link("ring-%d" % i),
                          ["-v", "--first-chip", str(i), "--distance", str(RING_NEAR[i]), "--distance2", str(RING_FAR[i])])
            for i in range(4)]
    listed = [{"position": i, "device": rig.link("ring-%d" % i), "frame_id": RING[i]} for i in range(4)]
    return sims, listed, Recorder(RING)


def wire_cycles(rig, sims, since):
    """The preset-1 triggers each chip received after `since` (each sim log's length then),
    as cycles: per cycle the sets seen, each the chips triggered 1 ms apart, in firing order."""
    bursts = []
    for sim, start in zip(sims, since):
        for chip, us, command in RX.findall(rig.procs.log(sim)[start:]):
            if int(command, 16) & 0x1F == 0:  # a preset-1 burst
                bursts.append((int(us), int(chip)))
    bursts.sort()
    cycles, current = [], []
    for b in bursts:
        if current and b[0] - current[-1][0] > CYCLE_GAP_US:
            cycles.append(current)
            current = []
        current.append(b)
    cycles.append(current)
    shapes = []
    for c in cycles:
        first = {}
        for us, chip in c:  # a confirming burst is not the member's first
            first.setdefault(chip, us)
        if len(first) != len(sims):
            continue  # cut off by the start or the end of the slice
        order = sorted((us, chip) for chip, us in first.items())
        sets = [[order[0][1]]]
        for (a, _), (b, chip) in zip(order, order[1:]):
            if b - a > SET_GAP_US:
                sets.append([])
            sets[-1].append(chip)
        shapes.append(tuple(tuple(sorted(x)) for x in sets))
    return shapes


def most_cycles(shapes, wanted, what):
    """Most cycles (and ten at least) fired the sets `wanted`; the count of each shape seen."""
    want = tuple(tuple(sorted(x)) for x in wanted)
    seen = {}
    for sh in shapes:
        seen[sh] = seen.get(sh, 0) + 1
    check(seen.get(want, 0) >= 10 and seen.get(want, 0) > len(shapes) // 2,
          "%s: %d of %d cycles fired %s on the wire; seen %s" % (what, seen.get(want, 0), len(shapes), want, seen))
    return seen


def ring_ranges_right(rec, since, what):
    """Each topic carries its own chip's distance, nothing else."""
    for i, frame in enumerate(RING):
        got = [m.range for t, m in rec.snapshot(frame) if t > since]
        check(got and all(abs(r - RING_NEAR[i]) <= 0.002 for r in got), "%s: %s ranges %s" % (what, frame, got[:5]))


def firing_status(rec, since):
    got = [s for t, s in rec.by_name("ultrasound: firing") if t > since]
    check(got, "no firing status since the change")
    return values(got[-1])


def case_firing(rig):
    """~firing and ~firing_sets at the start: each schedule's sets on the wire and in the
    diagnostics; a bad value is one FATAL line naming the parameter (and the library's reason)."""
    sims, listed, rec = start_ring(rig)
    # ~firing, ~firing_sets (None: unset), then the sets on the wire and the diagnostics' text.
    runs = [(None, None, [[0, 1, 2, 3]], "staggered", "0,1,2,3"),
            ("one_at_a_time", None, [[0], [1], [2], [3]], "one_at_a_time", "0/1/2/3"),
            ("sets", [[0, 2], [1, 3]], [[0, 2], [1, 3]], "sets", "0,2/1,3"),
            # The string dynamic_reconfigure leaves on the server; the sets' order is kept.
            ("sets", "3,1/2,0", [[1, 3], [0, 2]], "sets", "3,1/2,0"),
            # Four sensors facing outward: each a quarter turn from the next, all in one set.
            ("ring", None, [[0, 1, 2, 3]], "ring", "0,1,2,3")]
    for n, (firing, sets, wire, name, text) in enumerate(runs):
        params = dict(PARAMS, sensors=listed)
        if firing is not None:
            params["firing"] = firing
        if sets is not None:
            params["firing_sets"] = sets
        since = [len(rig.procs.log(p)) for p in sims]
        started = time.monotonic()
        node = rig.start_node("firing_%d" % n, params)
        wait_until("run %d: 20 ranges on each topic" % n, lambda: node.poll() is not None or
                   min(sum(1 for t, _ in rec.snapshot(f) if t > started) for f in RING) >= 20, 30)
        check(node.poll() is None, "run %d: the node ended: %s" % (n, rig.procs.log(node)))
        wait_until("run %d: the firing status" % n, lambda: [s for t, s in rec.by_name("firing_%d: firing" % n)], 10)
        v = values(rec.by_name("firing_%d: firing" % n)[-1][1])
        check(v.get("firing") == name and v.get("firing sets") == text, "run %d: firing status values %s" % (n, v))
        check(rig.procs.stop(node) == 0, "run %d: the node did not end cleanly: %s" % (n, rig.procs.log(node)))
        ring_ranges_right(rec, started, "run %d" % n)
        seen = most_cycles(wire_cycles(rig, sims, since), wire, "firing %s %s" % (firing, sets))
        print("firing %s, firing_sets %s: cycles on the wire %s" % (firing, sets, seen))
    refusals = [
        ("unknown", dict(firing="rings"), "parameter firing must be staggered, one_at_a_time, sets or ring"),
        ("sets-missing", dict(firing="sets"), "parameter firing_sets must list the sets"),
        ("ring-and-sets", dict(firing="ring", firing_sets=[[0, 1], [2, 3]]), "parameter firing_sets is not for firing ring"),
        ("not-indices", dict(firing="sets", firing_sets=[[0, -1], [2, 3]]), "parameter firing_sets must be a list of lists"),
        ("bad-text", dict(firing="sets", firing_sets="0,1;2,3"), "parameter firing_sets must be sets of sensor indices"),
        # The library's reasons, once the group is up.
        ("twice", dict(firing="sets", firing_sets=[[0, 1], [1, 2, 3]]),
         "parameter firing_sets: sensor 1 is in firing set 0 and in set 1"),
        ("left-out", dict(firing="sets", firing_sets=[[0, 1, 2]]), "parameter firing_sets: sensor 3 is in no firing set"),
        ("beyond", dict(firing="sets", firing_sets="0,1/2,3,4"),
         "parameter firing_sets: firing set 1 names sensor 4, and the group has 4 (0-3)"),
        ("sets-for-another", dict(firing="one_at_a_time", firing_sets=[[0, 1], [2, 3]]),
         "parameter firing_sets: firing sets are for the sets schedule, not one_at_a_time"),
    ]
    for name, extra, says in refusals:
        node = rig.start_node("refused_" + name.replace("-", "_"), dict(PARAMS, sensors=listed, **extra))
        try:
            status = node.wait(20)
        except subprocess.TimeoutExpired:
            raise Failure("%s: the node is still running after 20 s" % name)
        out = rig.procs.log(node)
        fatal = [line for line in out.splitlines() if "FATAL" in line]
        check(status == 1 and len(fatal) == 1 and says in fatal[0],
              "%s: exit %d, not one FATAL line with %r: %s" % (name, status, says, out))
        print("%s: %s" % (name, fatal[0].split("]")[-1].strip()))


def dynparam_update(rig, settings):
    """One dynparam set of several settings at once, as one request."""
    env = dict(rig.env, PATH="/usr/bin:" + rig.env.get("PATH", ""))
    text = "{" + ", ".join("%s: '%s'" % (k, v) for k, v in settings.items()) + "}"
    out = subprocess.run(["rosrun", "dynamic_reconfigure", "dynparam", "set", "/ultrasound", text],
                         env=env, capture_output=True, text=True, timeout=20, start_new_session=True)
    check(out.returncode == 0, "dynparam set %s: %s %s" % (text, out.stdout, out.stderr))


def case_firing_tuning(rig):
    """dynparam set changes the schedule between cycles: the wire fires the new sets from the
    next cycles on; a set list the library refuses is one warning, the schedule in force kept
    and the server's settings say so."""
    import rospy
    sims, listed, rec = start_ring(rig)
    node = rig.start_node("ultrasound", dict(PARAMS, sensors=listed))
    wait_until("20 ranges on each topic", lambda: node.poll() is not None or min(rec.count(f) for f in RING) >= 20, 30)
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))
    check(rospy.get_param("/ultrasound/firing") == "staggered" and rospy.get_param("/ultrasound/firing_sets") == "",
          "the server's settings at start: %r %r" % (rospy.get_param("/ultrasound/firing"),
                                                     rospy.get_param("/ultrasound/firing_sets")))
    # Each change, the sets on the wire after it, the server's settings after it.
    steps = [({"firing": "one_at_a_time"}, [[0], [1], [2], [3]], ("one_at_a_time", "")),
             ({"firing": "sets", "firing_sets": "0,2/1,3"}, [[0, 2], [1, 3]], ("sets", "0,2/1,3")),
             # Refused: the schedule before it stays, and the server says so.
             ({"firing_sets": "0,1/1,2,3"}, [[0, 2], [1, 3]], ("sets", "0,2/1,3")),
             ({"firing": "staggered"}, [[0, 1, 2, 3]], ("staggered", "")),
             ({"firing": "sets", "firing_sets": ""}, [[0, 1, 2, 3]], ("staggered", "")),
             ({"firing": "rings"}, [[0, 1, 2, 3]], ("staggered", "")),
             ({"firing": "sets", "firing_sets": "0;2/1,3"}, [[0, 1, 2, 3]], ("staggered", ""))]
    before = wire_cycles(rig, sims, [0] * len(sims))
    most_cycles(before, [[0, 1, 2, 3]], "before any change")
    old = [[0, 1, 2, 3]]
    for settings, wire, (firing, text) in steps:
        across = [len(rig.procs.log(p)) for p in sims]
        dynparam_update(rig, settings)
        done = time.monotonic()
        # The next cycle takes it: 0.3 s on, three cycles later, it is all there is.
        time.sleep(0.3)
        since = [len(rig.procs.log(p)) for p in sims]
        time.sleep(2.0)
        seen = most_cycles(wire_cycles(rig, sims, since), wire, "after %s" % settings)
        got = (rospy.get_param("/ultrasound/firing"), rospy.get_param("/ultrasound/firing_sets"))
        check(got == (firing, text), "after %s the server holds %s, not %s" % (settings, got, (firing, text)))
        v = firing_status(rec, done + 0.3)
        check((v.get("firing"), v.get("firing sets")) == (firing, firingsets_of(wire)),
              "after %s: firing status values %s" % (settings, v))
        ring_ranges_right(rec, done, "after %s" % settings)
        # Between cycles: across the change each cycle fired the old sets or the new, the old
        # ones first; never a cycle begun with one and ended with the other.
        shapes = wire_cycles(rig, sims, across)
        key = lambda w: tuple(tuple(sorted(x)) for x in w)
        known = [sh for sh in shapes if sh in (key(old), key(wire))]
        check(len(shapes) - len(known) <= len(shapes) // 10, "across %s: cycles of other sets %s" % (settings, shapes))
        switched = [sh == key(wire) for sh in known]
        check(switched == sorted(switched), "across %s: the old sets after the new: %s" % (settings, shapes))
        old = wire
        print("%s: %s on the wire; the server holds %s" % (settings, seen, got))
    check(node.poll() is None, "the node ended: " + rig.procs.log(node))
    check(rig.procs.stop(node) == 0, "the node did not end cleanly on SIGINT: " + rig.procs.log(node))
    refused = [l for l in rig.procs.log(node).splitlines() if "reconfigure refused" in l]
    # One line each.
    says = ["firing_sets: sensor 1 is in firing set 0 and in set 1", "firing_sets must list the sets",
            "firing must be staggered, one_at_a_time, sets or ring", "firing_sets must be sets of sensor indices"]
    check(len(refused) == len(says) and all(w in line for w, line in zip(says, refused)), "the refusals: %s" % refused)
    print("\n".join(refused))


def firingsets_of(wire):
    return "/".join(",".join(str(i) for i in s) for s in wire)


CASES = {"ranges": case_ranges, "fast": case_fast, "idle": case_idle, "faults": case_faults, "unplug": case_unplug,
         "master": case_master, "launch": case_launch, "late": case_late, "single": case_single, "no_echo": case_no_echo, "tuning": case_tuning, "catkin": case_catkin, "refusals": case_refusals, "shutdown": case_shutdown,
         "reach": case_reach, "stamps": case_stamps, "settings": case_settings, "firing": case_firing,
         "firing_tuning": case_firing_tuning}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--node", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--package-path", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--settings-of", help="the program that prints a position's compiled-in settings")
    parser.add_argument("--sdk-build", help="the top-level build to install, for the catkin case")
    parser.add_argument("--package-source", help="the package's source directory, for the catkin case")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()

    rig = Rig(args)

    def end(signum, _frame):
        raise SystemExit("ended by signal %d" % signum)
    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    def overdue(_signum, _frame):
        raise Failure("the harness's own deadline of %d s passed" % DEADLINE_S)
    signal.signal(signal.SIGALRM, overdue)
    signal.alarm(DEADLINE_S)
    status = 1
    try:
        CASES[args.case](rig)
        print("PASS", args.case)
        status = 0
    except Exception as f:  # noqa: BLE001 - whatever went wrong, show the children's logs
        print("FAIL %s: %s: %s" % (args.case, type(f).__name__, f))
        for p in rig.procs.children:
            print("--- %s (%s) ---\n%s" % (p.name, p.logfile, rig.procs.log(p)[-3000:]))
    finally:
        signal.alarm(0)
        rig.procs.stop_all()
    # rospy's threads would keep the interpreter alive.
    sys.stdout.flush()
    os._exit(status)


if __name__ == "__main__":
    main()
