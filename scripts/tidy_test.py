"""scripts/tidy.py on a scratch repository: a wrong name fails, a clang-tidy that cannot check
fails apart from it, and only a checked change passes."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TIDY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tidy.py")
CLANG_TIDY = shutil.which("clang-tidy-14") or shutil.which("clang-tidy")
CLANG = shutil.which("clang++-14") or shutil.which("clang++") or "c++"

RULES = """Checks: '-*,readability-identifier-naming'
CheckOptions:
  - { key: readability-identifier-naming.FunctionCase, value: CamelCase }
  - { key: readability-identifier-naming.FunctionIgnoredRegexp, value: '^main$' }
"""


@unittest.skipUnless(CLANG_TIDY, "clang-tidy is not installed (bash scripts/bootstrap installs it)")
class TidyTest(unittest.TestCase):
    def setUp(self):
        self.repo = tempfile.mkdtemp(prefix="tidy_test.")
        self.addCleanup(shutil.rmtree, self.repo)
        self.record_file = os.path.join(self.repo + ".record", "checked")
        self.addCleanup(shutil.rmtree, self.repo + ".record", True)
        self.write(".clang-tidy", RULES)
        self.write("lib/names.h", "#pragma once\nint Twice(int x);\n")
        self.write("lib/names.cpp", '#include "names.h"\nint Twice(int x) { return 2 * x; }\n')
        self.write("lib/other.cpp", "int main() { return 0; }\n")
        self.commands([("lib", "names.cpp"), ("lib", "other.cpp")])
        for args in (["init", "-q"], ["add", "-A"],
                     ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "base"]):
            subprocess.run(["git", "-C", self.repo, *args], check=True)

    def write(self, path, text):
        full = os.path.join(self.repo, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def commands(self, sources):
        self.write("build/compile_commands.json", json.dumps([
            {"directory": os.path.join(self.repo, d), "file": f,
             "command": f"{CLANG} -std=c++20 -o {f}.o -c {f}"} for d, f in sources]))

    def tidy(self, clang_tidy=None, base="HEAD", extra=()):
        run = subprocess.run([sys.executable, TIDY, "--repo", self.repo, "--build", "build", "--jobs", "2",
                              "--clang-tidy", clang_tidy or CLANG_TIDY, "--record-file", self.record_file,
                              *extra, *([base] if base else [])],
                             capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr

    def commit(self, message):
        for args in (["add", "-A"], ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", message]):
            subprocess.run(["git", "-C", self.repo, *args], check=True)
        return subprocess.run(["git", "-C", self.repo, "rev-parse", "HEAD"], check=True, capture_output=True,
                              text=True).stdout.strip()

    def test_names(self):
        cases = [
            # (what, file, text, status, words the output must have)
            ("a right name in a source", "lib/names.cpp",
             '#include "names.h"\nint Twice(int x) { return 2 * x; }\nint Thrice(int x) { return 3 * x; }\n',
             0, "follows"),
            ("a wrong name in a source", "lib/names.cpp",
             '#include "names.h"\nint Twice(int x) { return 2 * x; }\nint thrice(int x) { return 3 * x; }\n',
             1, "'thrice'"),
            # Headers have no compile command of their own.
            ("a wrong name in a header", "lib/names.h", "#pragma once\nint Twice(int x);\nint half(int x);\n",
             1, "'half'"),
            # A source the build does not compile borrows its folder's command.
            ("a wrong name in a source the build leaves out", "lib/extra.cpp", "int quarter(int x) { return x / 4; }\n",
             1, "'quarter'"),
            ("a source that does not compile", "lib/names.cpp",
             '#include "names.h"\n#include "gone.h"\nint Twice(int x) { return 2 * x; }\n',
             2, "'gone.h' file not found"),
        ]
        for what, path, text, status, words in cases:
            with self.subTest(what):
                subprocess.run(["git", "-C", self.repo, "checkout", "-q", "--", "."], check=True)
                subprocess.run(["git", "-C", self.repo, "clean", "-qfx", "lib"], check=True)
                self.write(path, text)
                got, out = self.tidy()
                self.assertEqual(got, status, out)
                self.assertIn(words, out)

    def test_a_header_reached_through_another_header(self):
        # lib/view/panel.h sits below lib/, whose source lacks the include folder it needs: it is
        # checked by the command of app/use.cpp, which reaches it through app/use.h.
        self.write("dep/dep.h", "#pragma once\nusing Count = int;\n")
        self.write("lib/view/panel.h", '#pragma once\n#include "dep.h"\nCount Panel();\nCount half_panel();\n')
        self.write("app/use.h", '#pragma once\n#include "lib/view/panel.h"\n')
        self.write("app/use.cpp", '#include "app/use.h"\nint main() { return Panel(); }\n')
        self.write("build/compile_commands.json", json.dumps([
            {"directory": os.path.join(self.repo, "lib"), "file": "names.cpp",
             "command": f"{CLANG} -std=c++20 -o names.cpp.o -c names.cpp"},
            {"directory": os.path.join(self.repo, "app"), "file": "use.cpp",
             "command": f"{CLANG} -std=c++20 -I{self.repo} -I{self.repo}/dep -o use.cpp.o -c use.cpp"}]))
        got, out = self.tidy()
        self.assertEqual(got, 1, out)
        self.assertIn("'half_panel'", out)
        self.assertNotIn("file not found", out)

    def test_clang_tidy_that_cannot_run(self):
        self.write("lib/names.cpp", '#include "names.h"\nint Twice(int x) { return 2 * x; }\nint thrice(int);\n')
        bogus = os.path.join(self.repo, "bogus-clang-tidy")
        with open(bogus, "w") as f:
            f.write("#!/bin/sh\necho 'bogus: no checks for you' >&2\nexit 3\n")
        os.chmod(bogus, 0o755)
        for what, binary, words in [("a binary that fails", bogus, "bogus: no checks for you"),
                                    ("no binary", os.path.join(self.repo, "missing"), "No such file")]:
            with self.subTest(what):
                got, out = self.tidy(binary)
                self.assertEqual(got, 2, out)
                self.assertIn("cannot run", out)
                self.assertIn(words, out)

    def test_no_compile_command(self):
        self.write("lib/names.cpp", '#include "names.h"\nint Twice(int x) { return 2 * x; }\nint thrice(int);\n')
        self.write("build/compile_commands.json", "[]")
        got, out = self.tidy()
        self.assertEqual(got, 2, out)
        self.assertIn("no command", out)

    def test_the_base_moves_with_each_pass(self):
        # A wrong name that landed before the base is not the change's: only what follows is checked.
        self.write("lib/names.cpp", '#include "names.h"\nint Twice(int x) { return 2 * x; }\nint old_one();\n')
        landed = self.commit("an old wrong name")
        self.write(".ci/tidy-base", landed + "\n")
        self.write("lib/other.cpp", "int main() { return 0; }\nint Fine();\n")
        passed = self.commit("the submission's first commit")
        got, out = self.tidy(base=None, extra=["--record"])
        self.assertEqual(got, 0, out)
        self.assertIn("in .ci/tidy-base", out)
        # The next run starts from the commit that run checked, though .ci/tidy-base stayed.
        self.write("lib/other.cpp", "int main() { return 0; }\nint Fine();\nint later_one();\n")
        self.commit("a wrong name after it")
        got, out = self.tidy(base=None, extra=["--record"])
        self.assertEqual(got, 1, out)
        self.assertIn("'later_one'", out)
        self.assertNotIn("old_one", out)
        self.assertIn(passed[:7], out)
        # A failed run records nothing, so it is checked again.
        got, out = self.tidy(base=None)
        self.assertEqual(got, 1, out)
        # A recorded commit that is no ancestor of HEAD (another branch) is not a base.
        with open(self.record_file, "a") as f:
            f.write("0" * 40 + "\n")
        got, out = self.tidy(base=None)
        self.assertEqual(got, 1, out)

    def test_a_base_not_in_the_clone_checks_nothing(self):
        self.write("lib/names.cpp", '#include "names.h"\nint Twice(int x) { return 2 * x; }\nint wrong_one();\n')
        self.commit("a wrong name")
        self.write("lib/other.cpp", "int main() { return 0; }\n// a comment\n")
        self.commit("a later commit")
        for what, base_file, base, words in [
                ("a named base that is not here", "b773bd32c669eeff053674393b2d6846aa8b23fa\n", None,
                 "not a commit of this clone"),
                ("no base named", None, None, "cannot be read"),
                ("a base given that is not here", None, "1234567", "not a commit of this clone")]:
            with self.subTest(what):
                path = os.path.join(self.repo, ".ci/tidy-base")
                if base_file is None:
                    if os.path.exists(path):
                        os.remove(path)
                else:
                    self.write(".ci/tidy-base", base_file)
                got, out = self.tidy(base=base, extra=["--record"])
                self.assertEqual(got, 2, out)
                self.assertIn(words, out)
                self.assertIn("nothing was checked", out)
                self.assertFalse(os.path.exists(self.record_file))

    def test_no_change(self):
        got, out = self.tidy()
        self.assertEqual(got, 0, out)


if __name__ == "__main__":
    unittest.main()
