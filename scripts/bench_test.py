"""The benchmark driver's choice of cases and its row labels, over a stand-in benchmark program
that lists cases of several shapes as Google Benchmark does."""
import importlib.machinery
import importlib.util
import os
import stat
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader("bench", os.path.join(HERE, "bench"))
_spec = importlib.util.spec_from_loader("bench", _loader)
bench = importlib.util.module_from_spec(_spec)
_loader.exec_module(bench)

# One program's cases of three shapes: three arguments, two, and none.
CASES = [
    "BM_FastConformer/7/1/0/iterations:1",
    "BM_FastConformer/7/8/0/iterations:1",
    "BM_Qwen3Asr/7/8/iterations:1",
    "BM_Qwen3Asr/7/1/iterations:1",
    "BM_WholeRecording",
]


class CaseChoice(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.exe = os.path.join(self.dir.name, "cases")
        with open(self.exe, "w") as f:
            f.write("#!%s\nimport re, sys\nflt = sys.argv[1].split('=', 1)[1]\n"
                    "for n in %r:\n    if re.search(flt, n): print(n)\n" % (sys.executable, CASES))
        os.chmod(self.exe, os.stat(self.exe).st_mode | stat.S_IXUSR)
        self.fastconformer = bench.BENCHES["fastconformer"][3]
        os.environ["BENCH_MAX_THREADS"] = "16"

    def tearDown(self):
        os.environ.pop("BENCH_MAX_THREADS", None)
        self.dir.cleanup()

    def test_an_empty_filter_is_no_filter(self):
        cases, left, _ = bench.case_filter(self.exe, "BM_FastConformer/", self.fastconformer, "")
        self.assertEqual(cases, "BM_FastConformer/")
        self.assertEqual(left, [])

    def test_a_filter_narrows_only_the_rows_own_cases(self):
        cases, _, _ = bench.case_filter(self.exe, "BM_FastConformer/", self.fastconformer, "/8/")
        self.assertEqual(cases, r"^(BM_FastConformer/7/8/0/iterations:1)$")
        cases, _, why = bench.case_filter(self.exe, "BM_FastConformer/", self.fastconformer, "Qwen3")
        self.assertIsNone(cases)
        self.assertIn("matches none of its cases", why)
        cases, _, why = bench.case_filter(self.exe, "BM_FastConformer/", self.fastconformer, "(")
        self.assertIsNone(cases)
        self.assertIn("not a regular expression", why)

    def test_cases_over_the_cpus_are_left_out(self):
        os.environ["BENCH_MAX_THREADS"] = "4"
        cases, left, _ = bench.case_filter(self.exe, "BM_FastConformer/", self.fastconformer, "")
        self.assertEqual(cases, r"^(BM_FastConformer/7/1/0/iterations:1)$")
        self.assertEqual(left, ["BM_FastConformer/7/8/0/iterations:1"])
        cases, left, why = bench.case_filter(self.exe, "BM_FastConformer/", self.fastconformer, "/8/")
        self.assertIsNone(cases)
        self.assertIn("more than 4 threads", why)

    def test_every_label_reads_every_shape_of_arguments(self):
        for name, row in bench.BENCHES.items():
            how = row[3]
            for case in CASES:
                text, threads = bench.label(how, bench.arguments(case))
                self.assertIsInstance(text, str, name)
                self.assertIsInstance(threads, str, name)
        self.assertEqual(bench.label(self.fastconformer, ["7", "8", "1"]), ("Q8_0" + bench.BEAM, "8"))
        self.assertEqual(bench.label(self.fastconformer, ["7", "8"]), ("7/8", ""))
        self.assertEqual(bench.label(bench.BENCHES["resampler"][3], ["48000", "16000"]), ("48000/16000", ""))
        self.assertEqual(bench.label(self.fastconformer, []), ("", ""))


if __name__ == "__main__":
    unittest.main()
