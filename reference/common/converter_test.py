"""Tests of picking a checkpoint's converter (converter.pick, reference/convert.py): each family's
tiny checkpoint, written by its own tiny_checkpoint.py in a temporary folder, goes to its family,
the entry point writes what the family's script writes, and a checkpoint no converter reads is
refused with one line."""
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
REFERENCE = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(REFERENCE))  # pin.py, as each convert.py finds it
sys.dont_write_bytecode = True

import converter  # noqa: E402
from files import Refusal  # noqa: E402


def load_entry_point():
    found = importlib.util.spec_from_file_location("reference_convert", REFERENCE / "convert.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    module.load_families()
    return module


def published_missing():
    """Empty when the publishers' files the tiny Qwen checkpoints copy are beside the tree; else why."""
    import synthetic
    try:
        folder = synthetic.published_folder()
    except SystemExit as e:
        return str(e)
    return "" if folder.is_dir() else "the publishers' files are not in %s" % folder


def has_torch():
    return importlib.util.find_spec("torch") is not None


def write_safetensors(path, metadata):
    """A one-tensor safetensors file (a float32 zero) with the given __metadata__."""
    header = {"w": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}}
    if metadata is not None:
        header["__metadata__"] = metadata
    text = json.dumps(header).encode()
    path.write_bytes(len(text).to_bytes(8, "little") + text + b"\0" * 4)
    return path


class Picking(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        load_entry_point()

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = pathlib.Path(self._dir.name)

    def tearDown(self):
        self._dir.cleanup()

    def needs_published(self):
        missing = published_missing()
        if missing and os.environ.get("TOVAMI_REQUIRE_PUBLISHED") == "1":
            self.fail(missing)
        if missing:
            self.skipTest(missing)

    def tiny(self, family, name, *args):
        path = self.dir / name
        subprocess.run([sys.executable, "-B", str(REFERENCE / family / "tiny_checkpoint.py"), str(path)] + list(args),
                       check=True, capture_output=True)
        return path

    def entry(self, *args):
        return subprocess.run([sys.executable, "-B", str(REFERENCE / "convert.py")] + [str(a) for a in args],
                              capture_output=True, text=True)

    def test_each_tiny_checkpoint_goes_to_its_family(self):
        self.needs_published()
        silero_folder = self.dir / "silero"
        silero_folder.mkdir()
        cases = [
            ("qwen3-asr", lambda: self.tiny("qwen3-asr", "asr")),
            ("qwen3-asr", lambda: self.tiny("qwen3-asr", "asr-hf", "--hf")),
            ("qwen3-tts", lambda: self.tiny("qwen3-tts", "tts")),
            ("drama3", lambda: self.tiny("drama3", "drama", "--codec-format", "safetensors")),
            ("silero-vad", lambda: self.tiny("silero-vad", "vad.safetensors")),
            ("silero-vad", lambda: self.tiny("silero-vad", "silero/silero_vad_16k.safetensors").parent),
        ]
        if has_torch():
            def unpacked():
                archive = self.tiny("fastconformer", "tdt.nemo")
                folder = self.dir / "tdt"
                with tarfile.open(archive) as tar:
                    tar.extractall(folder)
                return folder
            cases += [("fastconformer", lambda: self.tiny("fastconformer", "rnnt.nemo", "--rnnt")),
                      ("fastconformer", unpacked)]
        irodori = self.dir / "irodori"
        irodori.mkdir()
        cases += [("irodori-tts", lambda: write_safetensors(self.dir / "irodori.safetensors", {"config_json": "{}"})),
                  ("irodori-tts", lambda: write_safetensors(irodori / "model.safetensors", {"config_json": "{}"}).parent)]
        self.assertEqual({family for family, _ in cases} | {"fastconformer"}, set(converter.FAMILIES))
        for family, make in cases:
            path = make()
            with self.subTest(family=family, checkpoint=path.name):
                self.assertEqual(converter.pick(path).architecture, family)

    def test_the_entry_point_writes_what_the_familys_script_writes(self):
        self.needs_published()
        for family, checkpoint in (("qwen3-asr", self.tiny("qwen3-asr", "asr")),
                                   ("silero-vad", self.tiny("silero-vad", "vad.safetensors"))):
            with self.subTest(family):
                picked = self.entry(checkpoint, self.dir / "picked.gguf", "--revision", "r1")
                direct = subprocess.run([sys.executable, "-B", str(REFERENCE / family / "convert.py"), str(checkpoint),
                                         str(self.dir / "direct.gguf"), "--revision", "r1"], capture_output=True, text=True)
                self.assertEqual(picked.returncode, 0, picked.stderr)
                self.assertEqual(direct.returncode, 0, direct.stderr)
                self.assertEqual((self.dir / "picked.gguf").read_bytes(), (self.dir / "direct.gguf").read_bytes())
                self.assertTrue(picked.stderr.startswith("convert: %s is a %s checkpoint\n" % (checkpoint, family)))
                pins = [json.loads(done.stdout.strip().splitlines()[-1]) for done in (picked, direct)]
                for pin in pins:
                    pin.pop("url")
                self.assertEqual(pins[0], pins[1])

    def test_an_irodori_checkpoint_gets_its_converters_own_explanation(self):
        folder = self.dir / "irodori"
        folder.mkdir()
        cases = [write_safetensors(self.dir / "irodori.safetensors", {"config_json": "{}", "format": "pt"}),
                 write_safetensors(self.dir / "v4.bin.safetensors", {"config_json": "{}"}),
                 write_safetensors(folder / "model.safetensors", {"config_json": "{}"}).parent]
        for checkpoint in cases:
            with self.subTest(checkpoint.name):
                self.assertEqual(converter.pick(checkpoint).architecture, "irodori-tts")
                done = self.entry(checkpoint, self.dir / "out.gguf")
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stderr, "convert: %s is a irodori-tts checkpoint\n%s\n"
                                 % (checkpoint, sys.modules["irodori_tts_convert"].MESSAGE))
                self.assertFalse((self.dir / "out.gguf").exists())

    def test_a_safetensors_file_without_the_irodori_metadata_stays_silero_vads(self):
        folder = self.dir / "silero"
        folder.mkdir()
        cases = [write_safetensors(self.dir / "plain.safetensors", None),
                 write_safetensors(self.dir / "other.safetensors", {"format": "pt"}),
                 write_safetensors(folder / "silero_vad_16k.safetensors", {"format": "pt"}).parent]
        broken = self.dir / "broken.safetensors"
        broken.write_bytes(b"\xff" * 8 + b"{}")
        cases.append(broken)
        for checkpoint in cases:
            with self.subTest(checkpoint.name):
                self.assertEqual(converter.pick(checkpoint).architecture, "silero-vad")

    def test_a_checkpoint_no_converter_reads_is_refused_in_one_line(self):
        empty = self.dir / "empty"
        empty.mkdir()
        llama = self.dir / "llama"
        llama.mkdir()
        (llama / "config.json").write_text(json.dumps({"model_type": "llama", "architectures": ["LlamaForCausalLM"]}))
        listed = self.dir / "listed"
        listed.mkdir()
        (listed / "config.json").write_text(json.dumps(["not", "an", "object"]))
        untyped = self.dir / "untyped"
        untyped.mkdir()
        (untyped / "config.json").write_text(json.dumps({"architectures": ["Qwen3ASRForConditionalGeneration"],
                                                         "model_type": 3}))
        deep = self.dir / "deep"
        deep.mkdir()
        (deep / "config.json").write_text("[" * 100000 + "]" * 100000)
        weights = self.dir / "weights.bin"
        weights.write_bytes(b"\0" * 16)
        known_types = "fish_omni (drama3), qwen3_asr (qwen3-asr), qwen3_tts (qwen3-tts)"
        cases = [
            (empty, "%s holds no config.json and none of model_config.yaml (fastconformer), "
                    "silero_vad_16k.safetensors (silero-vad), so no converter is known to read it" % empty),
            (llama, "%s names model_type 'llama', which no converter reads; they read %s"
                    % (llama / "config.json", known_types)),
            (untyped, "%s names no model_type, so no converter is known to read it; they read %s"
                      % (untyped / "config.json", known_types)),
            (listed, "%s does not hold a JSON object" % (listed / "config.json")),
            (deep, "%s is not valid JSON this converter reads: it nests too deep" % (deep / "config.json")),
            (weights, "%s is a file whose name ends in none of .nemo (fastconformer), .safetensors/.onnx "
                      "(silero-vad), so no converter is known to read it" % weights),
            (self.dir / "absent", "%s does not exist" % (self.dir / "absent")),
        ]
        for checkpoint, said in cases:
            with self.subTest(checkpoint.name):
                done = self.entry(checkpoint, self.dir / "out.gguf")
                self.assertEqual(done.returncode, 1)
                self.assertTrue(done.stderr.startswith("convert: " + said), done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertFalse((self.dir / "out.gguf").exists())
                with self.assertRaises(Refusal):
                    converter.pick(checkpoint)

    def test_without_a_checkpoint_it_says_how_it_is_called(self):
        done = self.entry()
        self.assertEqual(done.returncode, 2)
        self.assertIn("convert.py CHECKPOINT OUT", done.stderr)
        self.assertIn("families: drama3, fastconformer, irodori-tts, qwen3-asr, qwen3-tts, silero-vad", done.stderr)


if __name__ == "__main__":
    unittest.main()
