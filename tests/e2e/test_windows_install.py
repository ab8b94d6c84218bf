"""The Windows installer under Wine, as plant IT deploys it: msiexec installs
the programs, the Start-menu entry and the service findwerk-responder; the
service answers a search from another host and stops on request, freeing
the port; a newer version replaces the installed one in place; msiexec /x
leaves nothing behind.

Every Wine program here runs in this test's private network namespace,
with a Wine prefix of its own, ended with wineserver -k."""
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from harness import (Console, assert_private_namespace, on_host, tool_path, udp_socket_row, wait_for_own_namespace,
                     wait_until)

WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
WINESERVER = shutil.which("wineserver64") or shutil.which("wineserver") or "/usr/lib/wine/wineserver64"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\findwerk-responder"


def setUpModule():
    assert_private_namespace()


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def linux_findwerk():
    """The Linux findwerk, which searches from another host: its absence is a
    failure that says how to build it, never a silent skip."""
    path = os.environ.get("FINDWERK_LINUX", "")
    if not os.path.exists(path):
        raise AssertionError(f"the Linux build is missing ({path or 'FINDWERK_LINUX unset'}): "
                             "cmake --preset default && cmake --build --preset default")
    return path


# The firewall rules the installer adds, as the stand-in keeps them: (name,
# program).
OURS = [("Findwerk", r"C:\Program Files\Findwerk\findwerk.exe"),
        ("Findwerk responder", r"C:\Program Files\Findwerk\findwerk-responder.exe")]


def build_packages(work, upgrades):
    """The MSI as cpack writes it, and the packages of the next `upgrades`
    patch versions, each built from a tree at its version
    (tests/package/build-next-versions)."""
    build = os.path.dirname(tool_path())
    out = os.path.join(work, "packages")
    subprocess.run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out], check=True,
                   stdout=subprocess.DEVNULL)
    current = next(os.path.join(out, name) for name in os.listdir(out) if name.endswith(".msi"))
    folder = tool_path("FINDWERK_NEXT_PACKAGES")
    newer = sorted((name for name in os.listdir(folder) if name.endswith(".msi")),
                   key=lambda name: [int(part) for part in re.findall(r"[0-9]+", name)])
    if len(newer) < upgrades:
        raise AssertionError(f"{folder} holds {len(newer)} packages of next versions, not {upgrades}")
    return [current] + [os.path.join(folder, name) for name in newer[:upgrades]]


class InstallerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.package_work = tempfile.mkdtemp()
        # The version cpack builds, then five upgrades of it.
        cls.packages = build_packages(cls.package_work, upgrades=5)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.package_work)

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.prefix = os.path.join(self.work, "prefix")
        template = os.environ.get("WINE_TEMPLATE")
        if template and os.path.isdir(template):
            shutil.copytree(template, self.prefix, symlinks=True)
        # Wine's netsh changes nothing: a stand-in in the system folder logs
        # what is asked of it, and is preferred to Wine's built-in one.
        system32 = os.path.join(self.prefix, "drive_c", "windows", "system32")
        os.makedirs(system32, exist_ok=True)
        shutil.copy(tool_path("FINDWERK_NETSH"), os.path.join(system32, "netsh.exe"))
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;netsh.exe=n;winemenubuilder.exe=d")
        self.addCleanup(subprocess.run, [WINESERVER, "-k"], env=self.env, stderr=subprocess.DEVNULL)

    def install(self, package):
        """Installs package; its installation log, where the installer's
        custom actions say what failed."""
        log = os.path.join(self.prefix, "drive_c", "install.log")
        if os.path.exists(log):
            os.remove(log)
        self.wine("msiexec", "/i", windows_path(package), "/qn", "/l*v", r"C:\install.log")
        with open(log, "rb") as text:
            logged = text.read()
        return logged.decode("utf-16" if logged.startswith(b"\xff\xfe") else "latin-1", "replace")

    def keep_services_alive(self):
        """Wine ends a prefix's services once no user program is left in it:
        one is kept running until the test ends."""
        keeper = subprocess.Popen(["sh", "-c", f'sleep 900 | exec "{WINE}" cmd'], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(keeper.wait)
        self.addCleanup(os.killpg, keeper.pid, signal.SIGKILL)

    def wine(self, *argv, check=True):
        """A Wine program's status; its output to a file, which services.exe
        may keep open without holding the test up."""
        with open(os.path.join(self.work, "wine.log"), "ab") as log:
            status = subprocess.run([WINE] + list(argv), env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=log, timeout=300).returncode
        if check:
            self.assertEqual(status, 0, f"{argv}: status {status}")
        return status

    def installed(self, path):
        return os.path.exists(os.path.join(self.prefix, "drive_c", path))

    def start_menu_entries(self):
        """Findwerk's Start-menu entries: the installer asks for all users'
        Start menu, which Wine puts in the user's own. The two folders are
        named, not searched for: a prefix's user folders are links to $HOME,
        and a search of drive_c would walk through them into the clone."""
        menus = [os.path.join(self.prefix, "drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu")]
        menus += glob.glob(os.path.join(self.prefix, "drive_c", "users", "*", "AppData", "Roaming", "Microsoft",
                                        "Windows", "Start Menu"))
        return [path for path in (os.path.join(menu, "Programs", "Findwerk.lnk") for menu in menus)
                if os.path.exists(path)]

    def firewall_rules(self):
        """The firewall's rules as the netsh stand-in keeps them, sorted."""
        rules = os.path.join(self.prefix, "drive_c", "netsh-rules.txt")
        if not os.path.exists(rules):
            return []
        with open(rules, "rb") as kept:
            return sorted(tuple(line.split("\t", 1)) for line in kept.read().decode("latin-1").splitlines())

    def add_rule(self, name, program):
        """A rule an administrator added, as the stand-in keeps it."""
        with open(os.path.join(self.prefix, "drive_c", "netsh-rules.txt"), "ab") as rules:
            rules.write(f"{name}\t{program}\n".encode("latin-1"))

    def netsh_programs(self):
        """The program each netsh call ran as: the system folder's."""
        log = os.path.join(self.prefix, "drive_c", "netsh-calls.txt")
        with open(log, "rb") as calls:
            return [re.match(r'^("[^"]*"|\S+)', line).group(1).strip('"').lower()
                    for line in calls.read().decode("latin-1").splitlines()]

    def wine_output(self, *argv):
        """A Wine program's status and what it printed, read from a file:
        services.exe may keep a pipe open and hold the test up."""
        out = os.path.join(self.work, "output.txt")
        with open(out, "wb") as listing:
            status = subprocess.run([WINE] + list(argv), env=self.env, stdin=subprocess.DEVNULL, stdout=listing,
                                    stderr=subprocess.DEVNULL, timeout=120).returncode
        with open(out, "rb") as listing:
            return status, listing.read().decode("latin-1")

    def service_query(self):
        """What sc query says of the service."""
        return self.wine_output("sc", "query", "findwerk-responder")[1]

    def service_config(self, *choice):
        """The service as its manager has it: "START STATE" (e.g. "auto
        running"); with a choice (auto, demand, disabled), sets that start
        type as an administrator does."""
        status, text = self.wine_output(tool_path("FINDWERK_SERVICE_CONFIG"), "findwerk-responder", *choice)
        self.assertEqual(status, 0, f"service-config {' '.join(choice)}: {text}")
        return text.strip()

    def service_registered(self):
        return self.wine("reg", "query", SERVICE_KEY, check=False) == 0

    def uninstall_entries(self):
        """The installed programs' entries, as reg query prints them."""
        uninstall = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
        return self.wine_output("reg", "query", uninstall, "/s")[1].replace("\0", "")

    def installed_products(self):
        """The entries named Findwerk among the installed programs."""
        return re.findall(r"DisplayName\s+REG_SZ\s+Findwerk\b", self.uninstall_entries())

    def test_install_run_the_service_upgrade_and_remove(self):
        findwerk = linux_findwerk()
        program = r"Program Files\Findwerk"
        self.install(self.packages[0])
        for name in ("findwerk.exe", "findwerk-responder.exe", "README.txt", "LICENSE.txt"):
            self.assertTrue(self.installed(os.path.join("Program Files", "Findwerk", name)), name)
        self.assertEqual(len(self.start_menu_entries()), 1)
        self.assertTrue(self.service_registered())
        self.assertIsNone(udp_socket_row(), "the service is not started by the installation")
        self.assertEqual(self.service_config(), "demand stopped", "a fresh install: manual start")
        self.assertEqual(self.firewall_rules(), OURS, "the firewall rules for both programs")
        self.assertRegex(self.uninstall_entries(), r"InstallLocation\s+REG_SZ\s+C:\\Program Files\\Findwerk\\?\r?\n",
                         "the installed folder, where Windows' tools look for it")
        self.assertEqual(set(self.netsh_programs()), {r"c:\windows\system32\netsh.exe"},
                         "netsh named by its folder")

        self.keep_services_alive()

        # With the port taken, the service stops and tells the service
        # manager why: 10048, the address in use, as its Win32 exit code.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
            holder.bind(("0.0.0.0", 21999))
            self.wine("sc", "start", "findwerk-responder", check=False)
            wait_until(lambda: "STOPPED" in self.service_query(), "the service has stopped", timeout=60)
            self.assertRegex(self.service_query(), r"WIN32_EXIT_CODE\s*:\s*10048\b")

        self.wine("sc", "start", "findwerk-responder")
        wait_until(lambda: udp_socket_row() is not None, "the service listens on the port", timeout=60)

        # A search from another host, joined to this one by a cable.
        console = Console(on_host("findwerk-pc", "198.18.0.1", [findwerk]))
        self.addCleanup(console.close)
        wait_for_own_namespace(console.process.pid)
        subprocess.run(["ip", "link", "add", "name", "eth0", "netns", str(console.process.pid), "type", "veth",
                        "peer", "name", "wine0"], check=True)
        subprocess.run(["sh", "-c", "ip addr add 198.18.0.2/24 dev wine0 && ip link set wine0 up"], check=True)
        self.addCleanup(subprocess.run, ["ip", "link", "del", "wine0"], stderr=subprocess.DEVNULL)
        console.wait_for("Suche starten")
        console.press("s")
        console.wait_for("IP List:    198.18.0.2\n", timeout=30)
        console.press("x")
        self.assertEqual(console.wait(), 0)

        self.wine("sc", "stop", "findwerk-responder")
        wait_until(lambda: udp_socket_row() is None, "the stopped service has freed the port", timeout=10)

        self.install(self.packages[1])
        self.assertTrue(self.installed(os.path.join("Program Files", "Findwerk", "findwerk.exe")))
        self.assertEqual(self.service_config(), "demand stopped", "manual and stopped, as it was")
        self.assertEqual(len(self.installed_products()), 1, "one installed copy after the upgrade")
        self.assertTrue(self.service_registered())
        self.assertEqual(self.firewall_rules(), OURS, "the old version's rules replaced by the new one's")

        self.wine("msiexec", "/x", windows_path(self.packages[1]), "/qn")
        self.assertFalse(self.installed(program.replace("\\", "/")), "the folder is gone")
        self.assertEqual(self.start_menu_entries(), [])
        self.assertFalse(self.service_registered())
        self.assertEqual(self.installed_products(), [])
        self.assertEqual(self.firewall_rules(), [], "both rules deleted with the installation")

    def test_the_firewall_rules_are_there_once_and_only_ours_go(self):
        """Whatever runs the installation again leaves one rule of each name
        for our programs; the removal takes those and leaves an
        administrator's rule of the same name for another program."""
        theirs = ("Findwerk", r"C:\Tools\findwerk.exe")
        self.add_rule(*theirs)
        steps = [("installed", lambda: self.install(self.packages[0])),
                 ("the same package again", lambda: self.install(self.packages[0])),
                 # A repair as msiexec /fa runs it (Wine's msiexec ends /fa with 69).
                 ("repaired", lambda: self.wine("msiexec", "/i", windows_path(self.packages[0]), "REINSTALL=ALL",
                                                "REINSTALLMODE=omus", "/qn")),
                 ("upgraded", lambda: self.install(self.packages[1]))]
        for name, step in steps:
            with self.subTest(name):
                step()
                self.assertEqual(self.firewall_rules(), sorted(OURS + [theirs]))
        self.wine("msiexec", "/x", windows_path(self.packages[1]), "/qn")
        self.assertEqual(self.firewall_rules(), [theirs], "ours deleted, the administrator's kept")

    def test_an_install_line_may_leave_the_firewall_rules_out(self):
        """FIREWALLRULES=0 on the install line: no rule is added, and a
        repair and an upgrade that do not choose again add none either. A
        site that manages its firewall by policy may have rules of our
        names for our programs: none of them is ours to delete, on a
        repair or on removal. A later line that asks for the rules again
        gets them."""
        theirs = sorted(OURS)
        for rule in theirs:
            self.add_rule(*rule)
        steps = [("installed without rules",
                  lambda: self.wine("msiexec", "/i", windows_path(self.packages[0]), "FIREWALLRULES=0", "/qn")),
                 ("repaired", lambda: self.wine("msiexec", "/i", windows_path(self.packages[0]), "REINSTALL=ALL",
                                                "REINSTALLMODE=omus", "/qn")),
                 ("upgraded", lambda: self.install(self.packages[1])),
                 ("removed", lambda: self.wine("msiexec", "/x", windows_path(self.packages[1]), "/qn"))]
        for name, step in steps:
            with self.subTest(name):
                step()
                self.assertEqual(self.firewall_rules(), theirs, "the site's rules alone, each once")
                self.assertFalse(os.path.exists(os.path.join(self.prefix, "drive_c", "netsh-calls.txt")),
                                 "netsh was never asked")
        self.install(self.packages[1])
        self.assertEqual(self.firewall_rules(), sorted(theirs + OURS), "a line without the property adds them")

    def test_an_install_line_chooses_the_start_type(self):
        """RESPONDERSTARTTYPE sets the start type on a first installation;
        automatic runs the service at once, disabled leaves it stopped. An
        upgrade and a repair that do not choose again keep it. A value the
        package does not know fails the installation before anything is
        installed."""
        self.keep_services_alive()
        cases = [("auto", "auto running"), ("manual", "demand stopped"), ("disabled", "disabled stopped")]
        for choice, expected in cases:
            with self.subTest(choice=choice):
                self.wine("msiexec", "/i", windows_path(self.packages[0]), f"RESPONDERSTARTTYPE={choice}", "/qn")
                for step, run in [("installed", lambda: None),
                                  ("upgraded", lambda: self.install(self.packages[1])),
                                  ("repaired", lambda: self.wine("msiexec", "/i", windows_path(self.packages[1]),
                                                                 "REINSTALL=ALL", "REINSTALLMODE=omus", "/qn"))]:
                    run()
                    wait_until(lambda: self.service_config() == expected,
                               lambda: f"{step}: the service is {expected} (it is {self.service_config()})",
                               timeout=60)
                self.wine("msiexec", "/x", windows_path(self.packages[1]), "/qn")
                wait_until(lambda: udp_socket_row() is None, "the removed service has freed the port", timeout=60)
        status = self.wine("msiexec", "/i", windows_path(self.packages[0]), "RESPONDERSTARTTYPE=automatic", "/qn",
                           check=False)
        # Windows ends a failed launch condition with 1603; Wine with
        # another failure code.
        self.assertNotEqual(status, 0, "a start type the package does not know fails the installation")
        self.assertFalse(self.installed(os.path.join("Program Files", "Findwerk")))
        self.assertFalse(self.service_registered())
        self.assertEqual(self.installed_products(), [])

    def test_an_upgrade_keeps_the_service_as_it_found_it(self):
        """Each upgrade of a chain finds the service as an administrator left
        it and leaves it so: its start type and whether it runs, each
        independent of the other (a service disabled while it ran too). A
        running service is stopped for the upgrade and runs again
        afterwards: a new socket, the new program."""
        cases = [("auto", True, "auto running"),
                 ("demand", True, "demand running"),
                 ("disabled", True, "disabled running"),
                 ("disabled", False, "disabled stopped"),
                 ("auto", False, "auto stopped")]
        self.assertEqual(len(self.packages), len(cases) + 1)
        self.install(self.packages[0])
        self.keep_services_alive()
        for newer, (choice, running, expected) in zip(self.packages[1:], cases):
            with self.subTest(choice=choice, running=running):
                self.service_config(choice)
                if running and udp_socket_row() is None:
                    self.wine("sc", "start", "findwerk-responder")
                if not running and udp_socket_row() is not None:
                    self.wine("sc", "stop", "findwerk-responder")
                wait_until(lambda: (udp_socket_row() is not None) == running, "the service is as chosen",
                           timeout=60)
                socket_before = udp_socket_row()
                logged = self.install(newer)
                self.assertNotIn("findwerk-responder:", logged, "a custom action failed")
                wait_until(lambda: self.service_config() == expected,
                           lambda: f"the service is {expected} (it is {self.service_config()})", timeout=60)
                if running:
                    wait_until(lambda: udp_socket_row() is not None, "the service listens again", timeout=60)
                    self.assertNotEqual(udp_socket_row()[9], socket_before[9], "a new socket: a new process")
                else:
                    self.assertIsNone(udp_socket_row())

    def test_a_failing_service_manager_call_is_logged_and_passed_over(self):
        """The installer finds a start type in the service's registry key,
        but the service manager does not know the service (a key that was
        left behind; Wine's manager never re-reads the registry): reading
        its state fails. The installation goes on, says why in its log, and
        sets the start type it found."""
        self.wine("reg", "add", SERVICE_KEY, "/v", "Start", "/t", "REG_DWORD", "/d", "2", "/f")
        logged = self.install(self.packages[0])
        self.assertIn("findwerk-responder: OpenService failed: system error 1060", logged)
        self.assertEqual(self.service_config(), "auto stopped")


if __name__ == "__main__":
    unittest.main()
