"""The in-tree build backend's archives: what pip installs from, without pip."""

import base64
import contextlib
import csv
import hashlib
import io
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "build_backend"))
import wem_build_backend as backend  # noqa: E402


class WheelTest(unittest.TestCase):
    def test_wheel_records_every_file(self):
        with tempfile.TemporaryDirectory() as work:
            module = Path(work) / "_native.abi3.so"
            module.write_bytes(b"\x7fELF not really a module")
            project = backend._project()
            name = backend.write_wheel(work, project, module, tag="cp311-abi3-linux_x86_64")
            self.assertEqual(name, f"wem-{project['version']}-cp311-abi3-linux_x86_64.whl")
            with zipfile.ZipFile(Path(work) / name) as wheel:
                self.assertIsNone(wheel.testzip())
                dist_info = f"wem-{project['version']}.dist-info"
                names = set(wheel.namelist())
                self.assertLessEqual({"wem/__init__.py", "wem/_native.abi3.so",
                                      f"{dist_info}/METADATA", f"{dist_info}/WHEEL",
                                      f"{dist_info}/RECORD"}, names)
                rows = list(csv.reader(io.StringIO(wheel.read(f"{dist_info}/RECORD").decode())))
                self.assertEqual({row[0] for row in rows}, names)
                for path, digest, size in rows:
                    if path.endswith("/RECORD"):
                        self.assertEqual((digest, size), ("", ""))
                        continue
                    data = wheel.read(path)
                    expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest())
                    self.assertEqual(digest, "sha256=" + expected.rstrip(b"=").decode())
                    self.assertEqual(int(size), len(data))
                wheel_text = wheel.read(f"{dist_info}/WHEEL").decode()
                self.assertIn("Root-Is-Purelib: false\n", wheel_text)
                self.assertIn("Tag: cp311-abi3-linux_x86_64\n", wheel_text)
                metadata = wheel.read(f"{dist_info}/METADATA").decode()
                self.assertTrue(metadata.startswith("Metadata-Version: 2.1\nName: wem\n"))
                self.assertEqual(wheel.read("wem/_native.abi3.so"), module.read_bytes())


class ProgressTest(unittest.TestCase):
    """pip hides the build's output: the log file keeps all of it and the terminal gets a few
    progress lines."""

    def progress(self, work):
        progress = backend.Progress(Path(work) / backend.LOG_NAME)
        if progress.terminal is not None:
            progress.terminal.close()
        progress.terminal = io.StringIO()
        self.addCleanup(progress.close)
        return progress

    def test_the_log_keeps_every_line_and_the_terminal_a_tenth_of_the_steps(self):
        steps = 157
        script = f"for i in range(1, {steps + 1}): print(f'[{{i}}/{steps}] Building CXX {{i}}')"
        with tempfile.TemporaryDirectory() as work:
            progress = self.progress(work)
            with contextlib.redirect_stderr(io.StringIO()) as stderr:
                backend._run([sys.executable, "-c", script], progress)
            shown = progress.terminal.getvalue().split()
            log = (Path(work) / backend.LOG_NAME).read_text()
        self.assertEqual(sum(line.startswith("[") for line in log.splitlines()), steps)
        self.assertEqual(stderr.getvalue(), log)
        counts = [word for word in shown if word.endswith(f"/{steps}")]
        self.assertEqual(counts[0], f"1/{steps}")
        self.assertEqual(counts[-1], f"{steps}/{steps}")
        self.assertLessEqual(len(counts), 100 // backend.PROGRESS_PERCENT_STEP + 2)

    def test_a_failing_step_raises_with_its_output_in_the_log(self):
        with tempfile.TemporaryDirectory() as work:
            progress = self.progress(work)
            with contextlib.redirect_stderr(io.StringIO()):
                with self.assertRaises(subprocess.CalledProcessError):
                    backend._run([sys.executable, "-c", "print('error: no compiler'); exit(3)"],
                                 progress)
            self.assertIn("error: no compiler", (Path(work) / backend.LOG_NAME).read_text())


class SdistTest(unittest.TestCase):
    def test_sources_without_build_trees(self):
        with tempfile.TemporaryDirectory() as work:
            name = backend.build_sdist(work)
            with tarfile.open(Path(work) / name) as sdist:
                names = sdist.getnames()
        prefix = name.removesuffix(".tar.gz") + "/"
        self.assertTrue(all(n.startswith(prefix) for n in names))
        relative = {n.removeprefix(prefix) for n in names}
        for required in ("PKG-INFO", "pyproject.toml", "CMakeLists.txt", "python/CMakeLists.txt",
                         "python/src/source.cpp", "python/wem/__init__.py",
                         "python/build_backend/wem_build_backend.py", "core/CMakeLists.txt"):
            self.assertIn(required, relative)
        tops = {n.split("/", 1)[0] for n in relative}
        self.assertFalse({t for t in tops if t.startswith(("build", "."))}, tops)
        self.assertFalse([n for n in relative if "__pycache__" in n])


if __name__ == "__main__":
    unittest.main()
