"""Tests of the converters' shared reader and revision rule, on real files, FIFOs, links and git
clones in temporary folders. Run: python3 -m unittest discover -s reference/common -p '*_test.py'."""
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

from checkpoint import Tensors, read_checkpoint, read_merges, read_safetensors, revision_of  # noqa: E402
from files import LIMITS, Refusal, read_json  # noqa: E402
from safetensors import Taken, bf16_bits, bf16_round  # noqa: E402
import safetensors  # noqa: E402
from synthetic import write_safetensors  # noqa: E402


def safetensors_bytes(header, data):
    text = json.dumps(header).encode("utf-8")
    return struct.pack("<Q", len(text)) + text + data


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="reading-test-"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def refused(self, call, *parts):
        with self.assertRaises(Refusal) as caught:
            call()
        for part in parts:
            self.assertIn(part, str(caught.exception))
        return str(caught.exception)


class SafetensorsHeaders(Folder):
    def test_header_faults_are_refused_with_the_file_and_the_tensor(self):
        eight = bytes(8)
        f32 = lambda offsets, shape=(2,): {"dtype": "F32", "shape": list(shape), "data_offsets": offsets}  # noqa: E731
        cases = [
            ("overlapping", {"a": f32([0, 8]), "b": f32([4, 12])}, bytes(12), "the tensors a and b on the same bytes"),
            ("same bytes", {"a": f32([0, 8]), "b": f32([0, 8])}, eight, "on the same bytes"),
            ("wraps int64", {"a": f32([0, 0], (2 ** 32, 2 ** 32, 4))}, eight, "which do not hold"),
            ("past the end", {"a": f32([0, 16], (4,))}, eight, "do not hold 16 bytes inside the file"),
            ("dtype a list", {"a": {"dtype": ["F32"], "shape": [2], "data_offsets": [0, 8]}}, eight, "the dtype ['F32']"),
            ("shape of text", {"a": {"dtype": "F32", "shape": "2", "data_offsets": [0, 8]}}, eight, "the shape '2'"),
            ("offsets of floats", {"a": {"dtype": "F32", "shape": [2], "data_offsets": [0.0, 8.0]}}, eight,
             "not two byte offsets"),
            ("unknown type", {"a": {"dtype": "F8_E5M2", "shape": [8], "data_offsets": [0, 8]}}, eight,
             "as F8_E5M2, which this converter does not read"),
        ]
        for what, header, data, message in cases:
            with self.subTest(what):
                path = self.dir / "model.safetensors"
                path.write_bytes(safetensors_bytes(header, data))
                self.refused(lambda: read_checkpoint(self.dir), str(path), message)

    def test_apart_tensors_read_back_and_a_non_float_is_refused_as_float(self):
        write_safetensors(self.dir / "model.safetensors", {"a": np.arange(6, dtype=np.float32).reshape(2, 3),
                                                           "b": np.ones(0, np.float32)}, "BF16")
        t = Tensors.from_folder(self.dir)
        np.testing.assert_array_equal(t.get("a", (2, 3)), np.arange(6, dtype=np.float32).reshape(2, 3))
        self.refused(lambda: t.take("a", (3, 2)), "has the shape [2, 3], where the config gives [3, 2]")
        self.refused(lambda: t.refuse_untaken(), "has no place for: b")
        path = self.dir / "ints.safetensors"
        path.write_bytes(safetensors_bytes({"i": {"dtype": "I32", "shape": [2], "data_offsets": [0, 8]}}, bytes(8)))
        ints = Tensors.from_file(path)
        np.testing.assert_array_equal(ints.get("i", raw=True), [0, 0])
        self.refused(lambda: ints.get("i"), "stores the tensor i as I32, where the converter reads")


class Stored(Folder):
    def test_bf16_rounds_to_the_nearest_and_ties_to_even(self):
        cases = [  # float32 bits, BF16 bits
            (0x3F800000, 0x3F80), (0xBF800000, 0xBF80), (0x00000000, 0x0000), (0x80000000, 0x8000),
            (0x3F808000, 0x3F80), (0x3F818000, 0x3F82), (0x3F807FFF, 0x3F80), (0x3F808001, 0x3F81),
            (0x7F7FFFFF, 0x7F80), (0x7F800000, 0x7F80), (0xFF800000, 0xFF80), (0x00010000, 0x0001),
        ]
        bits = np.array([c[0] for c in cases], np.uint32).view(np.float32)
        self.assertEqual([int(b) for b in bf16_bits(bits)], [c[1] for c in cases])
        widened = bf16_round(bits.reshape(3, 4))
        self.assertEqual(widened.shape, (3, 4))
        self.assertEqual([int(b) for b in widened.reshape(-1).view(np.uint32)], [c[1] << 16 for c in cases])

    def test_the_writer_gives_what_the_reader_takes(self):
        path = self.dir / "w.safetensors"
        safetensors.write_safetensors(path, {"a": ("F32", (2,), np.array([1, 2], "<f4").tobytes()),
                                             "e": ("F16", (0, 3), b""),
                                             "h": ("BF16", (1,), bf16_bits([0.5]).tobytes())}, {"k": "v"})
        self.assertEqual(struct.unpack("<Q", path.read_bytes()[:8])[0] % 8, 0)
        tensors, metadata = read_safetensors(path)
        self.assertEqual(metadata, {"k": "v"})
        self.assertEqual(list(tensors), ["a", "e", "h"])
        np.testing.assert_array_equal(tensors["a"].numpy(), [1, 2])
        self.assertEqual(tensors["e"].shape, (0, 3))
        np.testing.assert_array_equal(tensors["h"].numpy(), [0.5])

    def test_taken_names_are_refused_missing_misshapen_or_left_over(self):
        t = Taken({"a.w": (2, 3), "a.b": (2,), "skip.x": (1,)}, "ckpt.pth")
        self.refused(lambda: t.require("nope"), "ckpt.pth has no tensor nope")
        self.refused(lambda: t.claim("a.w", (3, 2)),
                     "the tensor a.w of ckpt.pth has the shape [2, 3], where the config gives [3, 2]")
        self.refused(lambda: t.refuse_untaken("skip."),
                     "ckpt.pth holds tensors this family's layout has no place for: a.b")
        t.claim("a.b", [2])
        t.refuse_untaken("skip.")
        t.refuse_untaken(lambda n: n.endswith(".x"))
        self.refused(lambda: t.refuse_untaken(), "has no place for: skip.x")


class Files(Folder):
    def test_only_bounded_regular_files_are_read(self):
        fifo = self.dir / "fifo.json"
        os.mkfifo(fifo)
        zero = self.dir / "zero.json"
        os.symlink("/dev/zero", zero)
        deep = self.dir / "deep.json"
        deep.write_text("[" * 100000 + "]" * 100000)
        listed = self.dir / "list.json"
        listed.write_text("[1]")
        cases = [(fifo, "is not a regular file"), (zero, "is not a regular file"), (self.dir / "none.json", "is missing"),
                 (deep, "nests too deep"), (listed, "does not hold a JSON object")]
        for path, message in cases:
            with self.subTest(path.name):
                self.refused(lambda: read_json(path), str(path), message)

    def test_each_role_bounds_its_files(self):
        # Two MiB of JSON: far more than any config, well within a vocabulary.
        big = self.dir / "config.json"
        big.write_text('{"a": [' + "0," * (1 << 20) + "0]}")
        self.refused(lambda: read_json(big), str(big), "more than the %d a file of its kind may hold" % LIMITS["config"])
        self.assertEqual(len(read_json(big, "vocabulary")["a"]), (1 << 20) + 1)
        self.assertLess(LIMITS["config"], LIMITS["vocabulary"])

    def test_merges_keep_their_order_and_refuse_a_bad_line(self):
        merges = self.dir / "merges.txt"
        merges.write_text("#version: 0.2\nĠ h\nĠh e\n", encoding="utf-8")
        self.assertEqual(read_merges(merges), ["Ġ h", "Ġh e"])
        merges.write_text("#version: 0.2\nĠ h\nĠhe\n", encoding="utf-8")
        self.refused(lambda: read_merges(merges), "line 3 of %s is not two symbols" % merges)

    def test_a_refusal_is_one_convert_line_and_status_1(self):
        script = self.dir / "fails.py"
        script.write_text("import sys\nsys.dont_write_bytecode = True\nsys.path.insert(0, %r)\nfrom checkpoint import run\nfrom files import Refusal\n"
                          "def main(argv):\n    raise Refusal('%%s is wrong' %% argv[0])\nsys.exit(run(main, sys.argv[1:]))\n"
                          % str(HERE))
        done = subprocess.run([sys.executable, str(script), "config.json"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "convert: config.json is wrong\n")


class Registry(unittest.TestCase):
    def test_every_converter_is_a_family_of_the_base(self):
        sys.path.insert(0, str(HERE.parent))  # pin.py, as each convert.py finds it

        import converter
        from converter_test import load_entry_point
        load_entry_point()  # reference/convert.py, which imports every family's convert.py
        for folder in ("qwen3-asr", "silero-vad", "fastconformer", "qwen3-tts", "drama3"):
            with self.subTest(folder):
                family = converter.FAMILIES[folder]
                self.assertTrue(issubclass(family, converter.Converter))
                self.assertEqual(family.parser().parse_args(["in", "out"] + (
                    ["--codec", "c", "--settings", "s"] if folder == "drama3" else [])).output, "out")


@unittest.skipUnless(shutil.which("git"), "git is not installed")
class Revisions(Folder):
    def git(self, folder, *args):
        env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
        return subprocess.run(["git", "-C", str(folder), "-c", "user.name=Tovami", "-c", "user.email=t@tovami.invalid"]
                              + list(args), check=True, capture_output=True, text=True, env=env).stdout.strip()

    def test_the_revision_is_named_a_snapshot_or_a_clone_and_nothing_else(self):
        clone = self.dir / "clone"
        (clone / "inner").mkdir(parents=True)
        (clone / "config.json").write_text("{}")
        (clone / "inner" / "weights.bin").write_text("x")
        (clone / "inner" / "untracked.bin").write_text("x")
        self.git(clone, "init", "-q")
        self.git(clone, "add", "config.json", "inner/weights.bin")
        self.git(clone, "commit", "-q", "-m", "weights")
        commit = self.git(clone, "rev-parse", "HEAD")
        snapshot = self.dir / "models--Qwen--Qwen3-ASR-0.6B" / "snapshots" / "5eb1441"
        snapshot.mkdir(parents=True)
        plain = self.dir / "plain"
        plain.mkdir()
        self.assertEqual(revision_of(snapshot), "5eb1441")
        self.assertEqual(revision_of(clone), commit)
        self.assertEqual(revision_of(clone / "inner" / "weights.bin"), commit)
        self.assertEqual(revision_of(plain, "abc123"), "abc123")
        for folder in (plain, clone / "inner", clone / "inner" / "untracked.bin"):
            with self.subTest(str(folder)):
                self.refused(lambda: revision_of(folder), str(folder), "name its revision with --revision")
        self.refused(lambda: revision_of(plain, "a/b"), "is not one name without a slash")


if __name__ == "__main__":
    unittest.main()
