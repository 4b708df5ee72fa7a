#!/usr/bin/python3
"""scripts/bench-ride's readings that need no ride: its command line, the kernel's
stall reports picked from its log, the footage's pictures a second, and the
threads' CPU by name with the main thread apart.

    bench_ride_test.py
"""
import importlib.machinery
import importlib.util
import os
import pathlib
import threading
import unittest

TOP = pathlib.Path(__file__).resolve().parent.parent.parent
LOADER = importlib.machinery.SourceFileLoader("bench_ride", str(TOP / "scripts" / "bench-ride"))
SPEC = importlib.util.spec_from_loader("bench_ride", LOADER)
bench = importlib.util.module_from_spec(SPEC)
LOADER.exec_module(bench)


class Arguments(unittest.TestCase):
    def test_seconds_and_the_filmed_road_or_nothing(self):
        cases = [
            (["120"], (120, False)),
            (["--filmed", "45"], (45, True)),
            (["--filmed", str(bench.FILMED_MAX_S)], (bench.FILMED_MAX_S, True)),
            (["--filmed", str(bench.FILMED_MAX_S + 1)], None),  # past the footage's end
            (["1800"], (1800, False)),
            ([], None),
            (["--filmed"], None),
            (["0"], None),
            (["-5"], None),
            (["1.5"], None),
            (["ten"], None),
            (["45", "--filmed"], None),
            (["--filmed", "--filmed", "45"], None),
            (["--world", "45"], None),
            (["120", "60"], None),
        ]
        for argv, want in cases:
            with self.subTest(argv=argv):
                self.assertEqual(bench.arguments(argv), want)


class KernelStalls(unittest.TestCase):
    def test_only_stall_reports_from_the_ride_on(self):
        log = [
            "[   12.000000] BUG: workqueue lockup - pool cpus=2 node=0 flags=0x0 nice=0 stuck for 85s!",
            "[ 3826.981827] sched: RT throttling activated",
            "[ 4381.985117] BUG: workqueue lockup - pool cpus=11 node=0 flags=0x0 nice=0 stuck for 33s!",
            "[ 4381.987400] Showing busy workqueues and worker pools:",
            "[ 4400.5] watchdog: BUG: soft lockup - CPU#3 stuck for 22s! [WebKitWebProces:123]",
            "[ 4401.000000] INFO: task kworker/3:1:77 blocked for more than 120 seconds.",
        ]
        self.assertEqual(bench.kernel_stalls(log, 3000.0), [
            "sched: RT throttling activated",
            "BUG: workqueue lockup - pool cpus=11 node=0 flags=0x0 nice=0 stuck for 33s!",
            "watchdog: BUG: soft lockup - CPU#3 stuck for 22s! [WebKitWebProces:123]",
            "INFO: task kworker/3:1:77 blocked for more than 120 seconds.",
        ])

    def test_lines_it_cannot_read_are_passed_over(self):
        broken = [
            "",
            "workqueue lockup without a stamp",
            "[] BUG: workqueue lockup",
            "[ twelve] BUG: workqueue lockup",
            "[ 12 ] BUG: workqueue lockup",
            "[ 4000.1 BUG: workqueue lockup",
            "\x00\xff[ 4000.1] BUG: workqueue lockup",
        ]
        self.assertEqual(bench.kernel_stalls(broken, 0.0), [])
        self.assertEqual(bench.kernel_stalls([], 0.0), [])


class Sampling(unittest.TestCase):
    def test_waits_to_the_minute_or_the_end_and_not_at_all_after_a_slow_answer(self):
        s = bench.SAMPLE_S
        cases = [
            # (now, minute, ride seconds) -> wait
            ((0.0, 0, 120), s),
            ((10.0, 0, 120), s - 10.0),
            ((100.0, 1, 110), 10.0),  # the ride ends before the minute
            ((s + 95.0, 0, 600), 0.0),  # the page took 95 s past minute 1 to answer
            ((120.0, 1, 120), None),
            ((130.0, 1, 120), None),
        ]
        for (now, minute, seconds), wait in cases:
            with self.subTest(now=now, minute=minute, seconds=seconds):
                got = bench.next_wait(0.0, now, minute, seconds)
                if wait is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, wait)


class Pictures(unittest.TestCase):
    def test_shown_a_second_against_decoded_when_there_is_such_a_count_or_not_counted(self):
        not_counted = "footage pictures: not counted (no footage playing, or the page could not count them)"
        cases = [
            (({"shown": 250, "decoded": 1000}, 40.0),
             "footage pictures shown: 250 in 40 s, 6.2 a second, of 25.0 decoded a second (25 %)"),
            (({"shown": 1000, "decoded": 1000}, 40.0),
             "footage pictures shown: 1000 in 40 s, 25.0 a second, of 25.0 decoded a second (100 %)"),
            (({"shown": 120, "decoded": None}, 40.0), "footage pictures shown: 120 in 40 s, 3.0 a second"),
            (({"shown": 0, "decoded": 0}, 40.0), "footage pictures shown: 0 in 40 s, 0.0 a second"),
            # A decoded count below the pictures shown is none: no ratio of it.
            (({"shown": 1040, "decoded": 10}, 300.0), "footage pictures shown: 1040 in 300 s, 3.5 a second"),
            (({"shown": 1040, "decoded": 1039}, 40.0), "footage pictures shown: 1040 in 40 s, 26.0 a second"),
            ((None, 40.0), not_counted),
            (({"shown": "many"}, 40.0), not_counted),
            (({"decoded": 10}, 40.0), not_counted),
            (([], 40.0), not_counted),
            (({"shown": 10, "decoded": 10}, 0.0), not_counted),
        ]
        for (counted, seconds), want in cases:
            with self.subTest(counted=counted, seconds=seconds):
                self.assertEqual(bench.pictures_line(counted, seconds), want)


class ThreadTicks(unittest.TestCase):
    def test_the_main_thread_apart_from_its_namesakes(self):
        done = threading.Event()
        helper = threading.Thread(target=done.wait)  # same name as the process: Linux names threads after it
        helper.start()
        try:
            ticks = bench.thread_ticks(os.getpid())
        finally:
            done.set()
            helper.join()
        name = bench.comm(os.getpid())
        self.assertIn(f"{name} (main)", ticks)
        self.assertIn(name, ticks)
        self.assertIn(None, ticks)
        self.assertGreaterEqual(ticks[None], ticks[f"{name} (main)"])


if __name__ == "__main__":
    unittest.main()
