"""Installs the package the way the README tells users to, and imports it.

Usage: venv_install.py PROJECT_ROOT WORK_DIR

Creates a fresh venv in WORK_DIR/venv (pip comes from ensurepip, offline), runs
`pip install --no-index PROJECT_ROOT` in it (an isolated build through the in-tree backend, with
no package index), and imports `wem._native` with the venv's interpreter from outside the source
tree. The backend's build directory is WORK_DIR/build, kept between runs so that a rerun only
rebuilds what changed. Exit status 0 on success.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

IMPORT_CHECK = (
    "import wem, wem._native as n; "
    "assert n.__name__ == 'wem._native', n.__name__; "
    "assert wem.__file__.startswith(sys.prefix), wem.__file__; "
    "assert 'WemSource' in n.__all__, n.__all__; "
    "print('imported', n.__file__, n.__all__)"
)


def main():
    root, work = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    venv = work / "venv"
    shutil.rmtree(venv, ignore_errors=True)
    work.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    env = dict(os.environ, WEM_WHEEL_BUILD_DIR=str(work / "build"), PIP_NO_INDEX="1",
               PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    # A session of its own has no controlling terminal, so the backend's progress lines stay out
    # of the terminal of whoever runs the tests.
    subprocess.run([str(python), "-m", "pip", "install", "--no-index", str(root)], check=True,
                   env=env, start_new_session=True)
    # From the work directory, so that nothing of the source tree can shadow the installed package.
    subprocess.run([str(python), "-c", "import sys; " + IMPORT_CHECK], check=True, env=env,
                   cwd=work)


if __name__ == "__main__":
    main()
