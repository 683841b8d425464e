#!/usr/bin/python3
"""The desktop sources and the engine's status object, against mock services.

Each test class starts a private system bus and a private session bus
(python-dbusmock's DBusTestCase), the mock services it needs (dbusmock's
templates for UPower, NetworkManager, systemd-logind and
power-profiles-daemon) and `zeph run` with DBUS_SYSTEM_BUS_ADDRESS and
DBUS_SESSION_BUS_ADDRESS pointing at them. Values are read back from the
run's event stream (--events) and its stderr; the status object through
`zeph status` and gdbus. The kernel-file sources read a fixture folder laid
out as / (ZEPH_KERNEL_ROOT).

Everything waits with a deadline; a test skips, saying why, only when
dbus-daemon cannot be started.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import dbus
    import dbusmock
except ImportError as e:  # the package is missing: nothing here can run
    print(f"SKIPPED: python3-dbusmock is not installed ({e})")
    sys.exit(0)

ZEPH = os.environ.get("ZEPH_BIN", os.path.join(os.path.dirname(__file__), "../../../build/bin/zeph"))
EXAMPLES = os.environ.get("ZEPH_EXAMPLES", os.path.join(os.path.dirname(__file__), "../../../examples"))
DEADLINE = 10.0

UPOWER = ("org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.UPower")
DISPLAY = ("org.freedesktop.UPower", "/org/freedesktop/UPower/devices/DisplayDevice",
           "org.freedesktop.UPower.Device")
PPD = ("net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles")
NM = ("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
      "org.freedesktop.NetworkManager")
LOGIND = ("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager")


def wait_for(predicate, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        result = predicate()
        if result:
            return result
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def source(name, category, params=None):
    text = "".join(f'<param name="{k}">{v}</param>' for k, v in (params or {}).items())
    return (f'<source name="{name}"><category>{category}</category>'
            f'<dataloc>Live</dataloc>{text}</source>')


def watching_policy(sources):
    """A policy with one rule per source that holds for every number, so
    every source is started and each of its values is evaluated."""
    rules = "".join(
        f'<rule name="{name}"><condition><comparison operation="BIGGER"><awareness>{name}'
        f'</awareness><lowerbound>-1e9</lowerbound></comparison></condition>'
        f'<Action><step component="scale"><parameter name="factor">{i + 2}</parameter>'
        f'</step></Action></rule>'
        for i, (name, _) in enumerate(sources))
    return ('<?xml version="1.0"?><policy><Awareness>' + "".join(s for _, s in sources) +
            '</Awareness><Components><component name="scale"><location>libscale.so'
            '</location></component></Components><Rules>' + rules + '</Rules></policy>')


class ZephRun:
    """One `zeph run` with its event stream, stdout and stderr in files."""

    def __init__(self, folder, policy_text, args=(), env=None, name="run"):
        self.policy = os.path.join(folder, name + ".xml")
        with open(self.policy, "w") as f:
            f.write(policy_text)
        self.events = os.path.join(folder, name + ".jsonl")
        self.out_path = os.path.join(folder, name + ".out")
        self.err_path = os.path.join(folder, name + ".err")
        environment = dict(os.environ)
        environment.pop("ZEPH_NO_BUS", None)
        environment.update(env or {})
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen(
                [ZEPH, "run", self.policy, "--events", self.events] + list(args),
                stdout=out, stderr=err, env=environment)

    def values(self, source_name):
        try:
            with open(self.events) as f:
                lines = [json.loads(line) for line in f if line.strip()]
        except (FileNotFoundError, json.JSONDecodeError):
            return []
        return [e["text"] for e in lines if e["event"] == "value" and e["source"] == source_name]

    def wait_value(self, source_name, text):
        wait_for(lambda: text in self.values(source_name),
                 f"{source_name} = {text!r} (seen {self.values(source_name)}; stderr {self.err()!r})")

    def err(self):
        with open(self.err_path) as f:
            return f.read()

    def out(self):
        with open(self.out_path) as f:
            return f.read()

    def bus_name(self):
        return f"org.zeph.Engine.p{self.process.pid}_1"

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=DEADLINE)


class BusCase(dbusmock.DBusTestCase):
    """Private system and session buses for the class; mocks per test."""

    @classmethod
    def setUpClass(cls):
        try:
            cls.start_system_bus()
            cls.start_session_bus()
        except Exception as e:  # dbus-daemon missing or refusing
            raise unittest.SkipTest(f"dbus-daemon cannot be started: {e}")
        # The status area of the runs is this class's own.
        cls.runtime = tempfile.mkdtemp(prefix="zeph-desktop-runtime-")
        os.environ["XDG_RUNTIME_DIR"] = cls.runtime
        cls.system = cls.get_dbus(system_bus=True)
        cls.session = cls.get_dbus(system_bus=False)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(getattr(cls, "runtime", ""), ignore_errors=True)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zeph-desktop-")
        self.mocks = []
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            if run.process.poll() is None:
                run.process.kill()
                run.process.wait()
        for mock in self.mocks:
            self.stop_mock(mock)
        shutil.rmtree(self.folder, ignore_errors=True)

    def mock(self, template, parameters=None):
        process, _ = self.spawn_server_template(template, parameters or {},
                                                stdout=subprocess.DEVNULL, system_bus=True)
        self.mocks.append(process)
        return process

    def stop_mock(self, process):
        if process.poll() is None:
            process.terminate()
            process.wait(timeout=DEADLINE)

    def run_zeph(self, policy_text, args=(), env=None, name="run"):
        run = ZephRun(self.folder, policy_text, args, env, name)
        self.runs.append(run)
        return run

    def set_property(self, where, name, value):
        service, path, iface = where
        obj = self.system.get_object(service, path)
        obj.Set(iface, name, value, dbus_interface=dbus.PROPERTIES_IFACE)

    def add_property(self, where, name, value):
        service, path, iface = where
        obj = self.system.get_object(service, path)
        obj.AddProperty(iface, name, value, dbus_interface=dbusmock.MOCK_IFACE)


class DesktopSources(BusCase):

    def test_each_source_gives_its_first_value_and_follows_a_change(self):
        kernel = os.path.join(self.folder, "root")
        os.makedirs(os.path.join(kernel, "proc/pressure"))
        os.makedirs(os.path.join(kernel, "sys/class/thermal/thermal_zone1"))
        pressure = os.path.join(kernel, "proc/pressure/memory")
        thermal = os.path.join(kernel, "sys/class/thermal/thermal_zone1/temp")

        def write(path, text):
            with open(path + ".new", "w") as f:
                f.write(text)
            os.replace(path + ".new", path)

        write(pressure, "some avg10=1.50 avg60=0.20 avg300=0.00 total=10\n"
                        "full avg10=0.70 avg60=0.00 avg300=0.00 total=5\n")
        write(thermal, "45000\n")

        self.mock("upower", {"OnBattery": False})
        self.set_property(DISPLAY, "Percentage", dbus.Double(42.5))
        self.mock("power_profiles_daemon", {"ActiveProfile": "balanced"})
        self.mock("networkmanager")
        self.add_property(NM, "Metered", dbus.UInt32(2))
        self.mock("logind")

        # (source, category, params, first value, how to change it, changed value)
        cases = [
            ("battery", "Awareness.DeviceAware.Battery", {}, "42.5",
             lambda: self.set_property(DISPLAY, "Percentage", dbus.Double(15.0)), "15"),
            ("onbattery", "Awareness.DeviceAware.OnBattery", {}, "0",
             lambda: self.set_property(UPOWER, "OnBattery", dbus.Boolean(True)), "1"),
            ("profile", "Awareness.DeviceAware.PowerProfile", {}, "1",
             lambda: self.set_property(PPD, "ActiveProfile", dbus.String("power-saver")), "0"),
            ("metered", "Awareness.NetworkAware.Metered", {}, "0",
             lambda: self.set_property(NM, "Metered", dbus.UInt32(1)), "1"),
            ("connectivity", "Awareness.NetworkAware.Connectivity", {}, "4",
             lambda: self.set_property(NM, "Connectivity", dbus.UInt32(2)), "2"),
            ("idle", "Awareness.DeviceAware.Idle", {}, "0",
             lambda: self.set_property(LOGIND, "IdleHint", dbus.Boolean(True)), "1"),
            ("pressure", "Awareness.DeviceAware.Pressure",
             {"resource": "memory", "Interval": "500"}, "1.5",
             lambda: write(pressure, "some avg10=12.25 avg60=1.00 avg300=0.10 total=99\n"
                                     "full avg10=3.00 avg60=0.00 avg300=0.00 total=50\n"),
             "12.25"),
            ("temperature", "Awareness.DeviceAware.Temperature",
             {"zone": "1", "Interval": "500"}, "45",
             lambda: write(thermal, "51500\n"), "51.5"),
        ]
        run = self.run_zeph(watching_policy([(c[0], source(c[0], c[1], c[2])) for c in cases]),
                            env={"ZEPH_KERNEL_ROOT": kernel})
        for name, _, _, first, _, _ in cases:
            with self.subTest(source=name, value="first"):
                run.wait_value(name, first)
        for name, _, _, first, change, changed in cases:
            with self.subTest(source=name, value="changed"):
                change()
                run.wait_value(name, changed)
                # The first value was published once: nothing polls and
                # republishes an unchanged property.
                self.assertEqual(run.values(name)[0], first)
        self.assertEqual(run.stop(), 0)
        self.assertEqual(run.err(), "")

    def test_metered_counts_yes_and_guessed_yes(self):
        # NetworkManager's NMMetered: unknown, yes, no, guess-yes, guess-no.
        self.mock("networkmanager")
        self.add_property(NM, "Metered", dbus.UInt32(0))
        run = self.run_zeph(watching_policy(
            [("metered", source("metered", "Awareness.NetworkAware.Metered"))]))
        run.wait_value("metered", "0")
        expected = []
        for nm_value, metered in [(3, "1"), (4, "0"), (1, "1"), (2, "0"), (3, "1"), (0, "0")]:
            self.set_property(NM, "Metered", dbus.UInt32(nm_value))
            expected.append(metered)
            wait_for(lambda: run.values("metered")[1:] == expected,
                     f"metered {expected} (seen {run.values('metered')})")
        self.assertEqual(run.stop(), 0)

    def test_service_that_appears_late_vanishes_and_returns(self):
        run = self.run_zeph(watching_policy(
            [("battery", source("battery", "Awareness.DeviceAware.Battery")),
             ("onbattery", source("onbattery", "Awareness.DeviceAware.OnBattery",
                                  {"absent": "0"}))]))
        absent = "The service UPower (org.freedesktop.UPower) is not on the system bus"
        wait_for(lambda: run.err().count(absent) == 2, "one absence message per source")
        # The source with an "absent" text publishes it; the other nothing.
        run.wait_value("onbattery", "0")
        self.assertEqual(run.values("battery"), [])

        upower = self.mock("upower", {"OnBattery": True})
        self.set_property(DISPLAY, "Percentage", dbus.Double(64.0))
        run.wait_value("battery", "64")
        run.wait_value("onbattery", "1")

        self.stop_mock(upower)
        wait_for(lambda: run.err().count(absent) == 4, "a message per source when it goes")
        wait_for(lambda: run.values("onbattery")[-1:] == ["0"], "the absent text again")

        self.mock("upower", {"OnBattery": True})
        self.set_property(DISPLAY, "Percentage", dbus.Double(33.0))
        run.wait_value("battery", "33")
        wait_for(lambda: run.values("onbattery")[-1:] == ["1"], "on battery again")
        self.assertEqual(run.err().count(absent), 4, run.err())
        self.assertIsNone(run.process.poll())
        self.assertEqual(run.stop(), 0)

    def test_property_of_the_wrong_type_is_refused_with_one_message(self):
        self.mock("upower")
        self.set_property(DISPLAY, "Percentage", dbus.Double(50.0))
        run = self.run_zeph(watching_policy(
            [("battery", source("battery", "Awareness.DeviceAware.Battery"))]))
        run.wait_value("battery", "50")
        self.set_property(DISPLAY, "Percentage", dbus.String("full"))
        self.set_property(DISPLAY, "Percentage", dbus.String("fuller"))
        wait_for(lambda: "Percentage of UPower (org.freedesktop.UPower) is a string, not a double"
                 in run.err(), "the wrong-type message")
        self.set_property(DISPLAY, "Percentage", dbus.Double(49.0))
        run.wait_value("battery", "49")
        self.assertEqual(run.values("battery"), ["50", "49"])
        self.assertEqual(run.err().count("is a string"), 1, run.err())
        self.assertEqual(run.stop(), 0)

    def test_missing_kernel_files_and_system_bus_are_said_once_and_the_rest_runs(self):
        empty = os.path.join(self.folder, "empty")
        os.makedirs(empty)
        kernel = os.path.join(self.folder, "root")
        os.makedirs(os.path.join(kernel, "sys/class/thermal/thermal_zone0"))
        with open(os.path.join(kernel, "sys/class/thermal/thermal_zone0/temp"), "w") as f:
            f.write("30000\n")
        run = self.run_zeph(watching_policy([
            ("pressure", source("pressure", "Awareness.DeviceAware.Pressure",
                                {"root": empty, "Interval": "500"})),
            ("battery", source("battery", "Awareness.DeviceAware.Battery")),
            ("temperature", source("temperature", "Awareness.DeviceAware.Temperature",
                                   {"root": kernel})),
        ]), env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.folder, "none")})
        run.wait_value("temperature", "30")
        wait_for(lambda: "proc/pressure/cpu cannot be read" in run.err(), "the missing file")
        wait_for(lambda: "The system bus cannot be reached" in run.err(), "the missing bus")
        time.sleep(1.2)  # two more samples of the missing file
        self.assertEqual(run.err().count("cannot be read"), 1, run.err())
        self.assertEqual(run.err().count("system bus cannot be reached"), 1, run.err())
        self.assertIn("ACTION: scale", run.out())
        self.assertEqual(run.stop(), 0)


class StatusObject(BusCase):

    def engine_properties(self, bus_name):
        obj = self.session.get_object(bus_name, "/org/zeph/Engine")
        return obj.GetAll("org.zeph.Engine1", dbus_interface=dbus.PROPERTIES_IFACE)

    def test_two_engines_on_one_session_bus_each_have_their_object(self):
        self.mock("upower")
        self.set_property(DISPLAY, "Percentage", dbus.Double(70.0))
        self.mock("networkmanager")
        self.add_property(NM, "Metered", dbus.UInt32(3))
        one = self.run_zeph(watching_policy(
            [("battery", source("battery", "Awareness.DeviceAware.Battery"))]), name="one")
        two = self.run_zeph(watching_policy(
            [("metered", source("metered", "Awareness.NetworkAware.Metered"))]), name="two")
        one.wait_value("battery", "70")
        two.wait_value("metered", "1")

        def listed():
            r = subprocess.run([ZEPH, "status", "--list", "--json"], capture_output=True,
                               text=True, timeout=DEADLINE)
            rows = [json.loads(line) for line in r.stdout.splitlines()]
            return rows if len(rows) == 2 and all(row["action"] for row in rows) else None

        rows = {row["pid"]: row for row in wait_for(listed, "two engines listed")}
        self.assertEqual(set(rows), {one.process.pid, two.process.pid})
        self.assertEqual(rows[one.process.pid]["policy"], one.policy)
        self.assertEqual(rows[one.process.pid]["values"], {"battery": "70"})
        self.assertEqual(rows[two.process.pid]["values"], {"metered": "1"})
        self.assertIn("battery: 70", rows[one.process.pid]["status"])
        self.assertIn("metered: 1", rows[two.process.pid]["status"])

        props = self.engine_properties(one.bus_name())
        self.assertEqual(int(props["Pid"]), one.process.pid)
        self.assertEqual(str(props["Action"]), "scale")

        text = subprocess.run([ZEPH, "status", "--list"], capture_output=True, text=True,
                              timeout=DEADLINE).stdout
        self.assertIn(f"{two.process.pid}\t{two.policy}\tscale\n", text)
        self.assertEqual(one.stop(), 0)
        wait_for(lambda: len(subprocess.run([ZEPH, "status", "--list"], capture_output=True,
                                            text=True, timeout=DEADLINE).stdout.splitlines()) == 1,
                 "the ended engine gone from the list")
        self.assertEqual(two.stop(), 0)

    def test_reader_that_disconnects_mid_signal_leaves_the_engine_and_other_readers(self):
        self.mock("upower")
        self.set_property(DISPLAY, "Percentage", dbus.Double(50.0))
        run = self.run_zeph(watching_policy(
            [("battery", source("battery", "Awareness.DeviceAware.Battery"))]))
        run.wait_value("battery", "50")
        follower = subprocess.Popen([ZEPH, "status", "--follow", "--json"],
                                    stdout=subprocess.PIPE, text=True)
        # A reader that stops reading and is killed while signals stream.
        quitter = subprocess.Popen(["gdbus", "monitor", "--session", "--dest", run.bus_name()],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        for i in range(200):
            self.set_property(DISPLAY, "Percentage", dbus.Double(10.0 + (i % 80)))
            if i == 100:
                quitter.kill()
        quitter.wait()
        self.set_property(DISPLAY, "Percentage", dbus.Double(99.5))
        run.wait_value("battery", "99.5")
        seen = []
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            line = follower.stdout.readline()
            if not line:
                break
            event = json.loads(line)
            seen.append(event)
            if event["event"] == "property" and event["name"] == "Values" and \
                    event["value"] == {"battery": "99.5"}:
                break
        follower.send_signal(signal.SIGINT)
        self.assertEqual(follower.wait(timeout=DEADLINE), 0)
        follower.stdout.close()
        quitter.stdout.close()
        self.assertEqual(seen[-1]["value"], {"battery": "99.5"})
        self.assertTrue(all(e["pid"] == run.process.pid for e in seen))
        self.assertGreater(sum(1 for e in seen if e["event"] == "fired"), 1)
        self.assertIsNone(run.process.poll())
        self.assertEqual(run.stop(), 0)

    def test_without_a_session_bus_the_engine_runs_as_before_with_one_line(self):
        self.mock("upower")
        self.set_property(DISPLAY, "Percentage", dbus.Double(12.0))
        nowhere = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.folder, "none")}
        run = self.run_zeph(watching_policy(
            [("battery", source("battery", "Awareness.DeviceAware.Battery"))]), env=nowhere)
        wait_for(lambda: "ACTION: scale" in run.out(), "the status line")
        self.assertEqual(run.stop(), 0)
        lines = run.err().splitlines()
        self.assertEqual(len(lines), 1, run.err())
        self.assertIn("no session bus", lines[0])
        status = subprocess.run([ZEPH, "status", "--list"], capture_output=True, text=True,
                                env=dict(os.environ, **nowhere), timeout=DEADLINE)
        self.assertIn("zeph status: no session bus", status.stderr)

    def test_desktop_example_installs_the_low_cost_chain_on_battery_at_15_percent(self):
        self.mock("upower", {"OnBattery": False})
        self.set_property(DISPLAY, "Percentage", dbus.Double(80.0))
        self.mock("power_profiles_daemon", {"ActiveProfile": "balanced"})
        self.mock("networkmanager")
        self.add_property(NM, "Metered", dbus.UInt32(2))
        with open(os.path.join(EXAMPLES, "desktop.xml")) as f:
            policy = f.read()
        run = self.run_zeph(policy, args=["--feed", "7", "--every", "50"])
        wait_for(lambda: "pipeline: 7 -> 71" in run.out(), f"the full chain ({run.out()!r})")
        monitor = subprocess.Popen(["gdbus", "monitor", "--session", "--dest", run.bus_name()],
                                   stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)
        self.set_property(DISPLAY, "Percentage", dbus.Double(15.0))
        self.set_property(UPOWER, "OnBattery", dbus.Boolean(True))
        wait_for(lambda: "pipeline: 7 -> 14" in run.out(), f"the low-cost chain ({run.out()!r})")
        self.assertIn("ACTION: scale\n", run.out())
        seen = ""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end and "Fired" not in seen:
            seen += monitor.stdout.readline()
        monitor.kill()
        monitor.wait()
        monitor.stdout.close()
        self.assertIn("'Action': <'scale'>", seen)
        status = [line for line in seen.splitlines() if "'Status'" in line]
        self.assertTrue(status, seen)
        self.assertIn("onbattery: 1;", status[-1])
        self.assertIn("battery: 15;", status[-1])
        self.assertIn("org.zeph.Engine1.Fired (1, 'scale')", seen)
        self.assertEqual(run.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
