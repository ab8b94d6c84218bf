"""The demo as a newcomer starts it: without a terminal it says what it
needs and ends; however the tool ends, nothing the demo started is left
running. Each demo runs in a process group of its own, which the test
holds: what is left is what that group still holds."""
import os
import pty
import signal
import subprocess
import time
import unittest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DEMO = os.path.join(TOP, "tools", "demo")


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    return True


class DemoTest(unittest.TestCase):
    def run_demo(self, stdin, tool):
        process = subprocess.Popen([DEMO], stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   process_group=0, env=dict(os.environ, FINDWERK=tool))
        self.addCleanup(lambda: group_alive(process.pid) and os.killpg(process.pid, signal.SIGKILL))
        _, errors = process.communicate(timeout=30)
        return process, errors.decode()

    def assert_nothing_left(self, pgid):
        deadline = time.monotonic() + 10
        while group_alive(pgid):
            self.assertLess(time.monotonic(), deadline, "the demo left a process running")
            time.sleep(0.05)

    def test_without_a_terminal_it_says_what_it_needs(self):
        with open(os.devnull) as null:
            process, errors = self.run_demo(null, "/bin/true")
        self.assertEqual(process.returncode, 2)
        self.assertIn("needs a terminal", errors)
        self.assert_nothing_left(process.pid)

    def test_a_tool_that_ends_before_taking_its_port_leaves_nothing(self):
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        try:
            process, _ = self.run_demo(terminal, "/bin/true")
        finally:
            os.close(terminal)
        self.assertEqual(process.returncode, 0)
        self.assert_nothing_left(process.pid)


if __name__ == "__main__":
    unittest.main()
