"""PEP 517 build backend of the `wem` package, using only the standard library.

The extension module is built by the project's own CMake (the same targets and flags as every
other build of the project), so this backend only configures a build directory, builds the
`_native` target in it and packs the result. A wheel needs nothing beyond `zipfile` and
`hashlib`, which is why `pip install .` works offline, in an isolated build environment, and on
interpreters that have neither setuptools' `bdist_wheel` nor the `wheel` package.

Build directory, first match wins: the config setting `build-dir` (`pip install -C
build-dir=DIR .`), the environment variable WEM_WHEEL_BUILD_DIR, `build-wheel/` in the project
root. A relative directory is taken from the project root. The directory is kept between builds,
so a second install only rebuilds what changed (and ccache, when present, serves a fresh one).

Progress: pip shows a backend's output only with `-v` (or when it fails), and a first build takes
minutes. So CMake's output also goes to `wem-build.log` in the build directory, and when the
process has a controlling terminal, a few progress lines (where the log is, then how far the
build has come) are written to it directly.
"""

import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PACKAGE_SOURCE = ROOT / "python" / "wem"
PACKAGE_NAME = "wem"
NATIVE_TARGET = "_native"
# Written by python/CMakeLists.txt: the path of the built module.
NATIVE_PATH_FILE = Path("python") / "native-module-path.txt"
BUILD_TYPE = "Release"
DEFAULT_BUILD_DIR = "build-wheel"
BUILD_DIR_ENV = "WEM_WHEEL_BUILD_DIR"
# The module uses the stable ABI of this CPython version and later (Py_LIMITED_API in
# python/CMakeLists.txt), so one wheel serves every later interpreter.
ABI_TAG = "cp311-abi3"
GENERATOR = "wem_build_backend"
# CMake's whole output, in the build directory.
LOG_NAME = "wem-build.log"
# The controlling terminal, written to directly since pip hides the backend's own output.
TERMINAL = "/dev/tty"
# Build steps as Ninja ("[12/157] ...") and Make ("[ 45%] ...") announce them.
NINJA_STEP = re.compile(r"^\[(\d+)/(\d+)\] ")
MAKE_STEP = re.compile(r"^\[\s*(\d+)%\] ")
# The terminal gets a progress line each time the build passes another such share of its steps.
PROGRESS_PERCENT_STEP = 10

# Top-level entries of the project root that never go into a source distribution: build trees,
# data directories, caches and version-control state.
SDIST_EXCLUDED_ROOT = re.compile(r"^(build.*|data|\..*)$")
SDIST_EXCLUDED_ANYWHERE = re.compile(r"^(__pycache__|.*\.pyc|node_modules)$")


def _project():
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _dist_name(project):
    return f"{project['name']}-{project['version']}"


def _metadata_text(project):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    readme = project.get("readme")
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        body = (ROOT / readme).read_text(encoding="utf-8")
        return "\n".join(lines) + "\n\n" + body
    return "\n".join(lines) + "\n"


def _platform_tag():
    return re.sub(r"[-.]", "_", sysconfig.get_platform())


def _wheel_text(tag):
    return (
        "Wheel-Version: 1.0\n"
        f"Generator: {GENERATOR}\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {tag}\n"
    )


def _build_dir(config_settings):
    configured = (config_settings or {}).get("build-dir") or os.environ.get(BUILD_DIR_ENV)
    path = Path(configured) if configured else Path(DEFAULT_BUILD_DIR)
    return path if path.is_absolute() else ROOT / path


class Progress:
    """Where a build's output goes: stderr (which pip keeps for `-v` and failures), the log file,
    and progress lines on the controlling terminal when there is one."""

    def __init__(self, log_path):
        self.log_path = log_path
        self.log = open(log_path, "w", encoding="utf-8", errors="replace")
        try:
            self.terminal = open(TERMINAL, "w", encoding="utf-8", errors="replace")
        except OSError:  # no controlling terminal: a CI job, a daemon, a new session
            self.terminal = None
        self.shown_percent = -PROGRESS_PERCENT_STEP

    def close(self):
        self.log.close()
        if self.terminal is not None:
            self.terminal.close()

    def tell(self, text):
        """A line for the terminal alone. It starts on a line of its own, since pip's spinner
        may hold the cursor at the end of its line, and ends with a blank for the spinner, which
        overwrites the last character before it draws itself."""
        if self.terminal is not None:
            self.terminal.write("\n" + text + " ")
            self.terminal.flush()

    def output(self, line):
        sys.stderr.write(line)
        self.log.write(line)
        self.log.flush()
        ninja, make = NINJA_STEP.match(line), MAKE_STEP.match(line)
        if ninja:
            done, total = int(ninja.group(1)), int(ninja.group(2))
            percent = 100 * done // total
            step = f"{done}/{total} build steps"
        elif make:
            percent = int(make.group(1))
            step = f"{percent}%"
        else:
            return
        if percent >= self.shown_percent + PROGRESS_PERCENT_STEP or percent == 100:
            self.shown_percent = percent
            self.tell(f"wem_build_backend: {step}")


def _compiler_cache_environment():
    """The environment of the build. With paths hashed relative to the project root, the compiler
    cache (when CMake finds one) serves a build from another clone or build directory too, as it
    does for scripts/build.sh; settings the user made stand."""
    env = dict(os.environ)
    env.setdefault("CCACHE_BASEDIR", str(ROOT))
    env.setdefault("CCACHE_NOHASHDIR", "true")
    return env


def _run(command, progress):
    # CMake's own output goes to stderr so that it never mixes with a frontend's protocol on
    # stdout; a failure stops the build with CMake's diagnostics already printed.
    progress.output("wem_build_backend: " + " ".join(str(c) for c in command) + "\n")
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", env=_compiler_cache_environment()) as child:
        for line in child.stdout:
            progress.output(line)
    if child.returncode != 0:
        raise subprocess.CalledProcessError(child.returncode, command)


def _cached_python(build_dir):
    cache = build_dir / "CMakeCache.txt"
    if not cache.exists():
        return None
    for line in cache.read_text(encoding="utf-8", errors="replace").splitlines():
        if line.startswith("Python3_EXECUTABLE:"):
            return line.split("=", 1)[1]
    return None


def build_native(build_dir):
    """Configures and builds the `_native` target; returns the path of the built module."""
    build_dir.mkdir(parents=True, exist_ok=True)
    # A build directory configured for another interpreter keeps that interpreter's include
    # paths in its cache; start its configuration afresh rather than mix the two.
    cached = _cached_python(build_dir)
    if cached is not None and cached != sys.executable:
        (build_dir / "CMakeCache.txt").unlink()
    configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir),
                 f"-DCMAKE_BUILD_TYPE={BUILD_TYPE}", "-DWEM_TESTS=OFF",
                 f"-DPython3_EXECUTABLE={sys.executable}"]
    if not (build_dir / "CMakeCache.txt").exists() and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    progress = Progress(build_dir / LOG_NAME)
    try:
        progress.tell(f"wem_build_backend: building the extension module in {build_dir}; a first "
                      f"build takes minutes (its output: {progress.log_path})")
        _run(configure, progress)
        _run(["cmake", "--build", str(build_dir), "--target", NATIVE_TARGET, "--parallel"],
             progress)
        progress.tell("wem_build_backend: built\n")
    finally:
        progress.close()
    return Path((build_dir / NATIVE_PATH_FILE).read_text(encoding="utf-8").strip())


def _record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def write_wheel(wheel_directory, project, module_path, tag=None):
    """Packs the package sources and the built module into a wheel; returns its file name."""
    tag = tag or f"{ABI_TAG}-{_platform_tag()}"
    dist = _dist_name(project)
    dist_info = f"{dist}.dist-info"
    entries = []  # (archive name, bytes, executable)
    for source in sorted(PACKAGE_SOURCE.glob("*.py")):
        entries.append((f"{PACKAGE_NAME}/{source.name}", source.read_bytes(), False))
    entries.append((f"{PACKAGE_NAME}/{module_path.name}", module_path.read_bytes(), True))
    entries.append((f"{dist_info}/METADATA", _metadata_text(project).encode("utf-8"), False))
    entries.append((f"{dist_info}/WHEEL", _wheel_text(tag).encode("utf-8"), False))

    record = io.StringIO()
    for name, data, _ in entries:
        record.write(f"{name},{_record_hash(data)},{len(data)}\n")
    record.write(f"{dist_info}/RECORD,,\n")
    entries.append((f"{dist_info}/RECORD", record.getvalue().encode("utf-8"), False))

    filename = f"{dist}-{tag}.whl"
    with zipfile.ZipFile(Path(wheel_directory) / filename, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data, executable in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (0o755 if executable else 0o644) << 16
            wheel.writestr(info, data)
    return filename


def _sdist_members():
    def excluded(path, at_root):
        name = path.name
        return bool((at_root and SDIST_EXCLUDED_ROOT.match(name))
                    or SDIST_EXCLUDED_ANYWHERE.match(name))

    def walk(directory, at_root):
        for path in sorted(directory.iterdir()):
            if excluded(path, at_root) or path.is_symlink():
                continue
            if path.is_dir():
                yield from walk(path, False)
            elif path.is_file():
                yield path

    return list(walk(ROOT, True))


def write_sdist(sdist_directory, project):
    dist = _dist_name(project)
    filename = f"{dist}.tar.gz"

    def normalised(info):
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        return info

    with tarfile.open(Path(sdist_directory) / filename, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        pkg_info = _metadata_text(project).encode("utf-8")
        info = normalised(tarfile.TarInfo(f"{dist}/PKG-INFO"))
        info.size = len(pkg_info)
        info.mode = 0o644
        tar.addfile(info, io.BytesIO(pkg_info))
        for path in _sdist_members():
            tar.add(path, arcname=f"{dist}/{path.relative_to(ROOT).as_posix()}",
                    recursive=False, filter=normalised)
    return filename


# ---------------------------------------------------------------------------
# PEP 517 hooks


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    dist_info = Path(metadata_directory) / f"{_dist_name(project)}.dist-info"
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata_text(project), encoding="utf-8")
    (dist_info / "WHEEL").write_text(_wheel_text(f"{ABI_TAG}-{_platform_tag()}"),
                                     encoding="utf-8")
    return dist_info.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    module_path = build_native(_build_dir(config_settings))
    return write_wheel(wheel_directory, _project(), module_path)


def build_sdist(sdist_directory, config_settings=None):
    return write_sdist(sdist_directory, _project())
