"""Builds the kalvo package with the project's CMake build.

    /usr/bin/python3 -m pip install --no-build-isolation ./python

runs CMake on the repository one level up with only the Python bindings
enabled (no tests, benchmarks or programs), builds the extension module
against the static library, and packages it with the Python sources. It
needs CMake, a C++17 compiler, pybind11 and NumPy in the interpreter that
runs pip (Debian's /usr/bin/python3 with python3-numpy, or a venv made from
it with --system-site-packages), and no network. Nothing is written into
the source tree.

Environment:
    KALVO_PYTHON_BUILD_BASE  directory for the build trees (default: a
                             directory of this source tree's own under the
                             system's temporary directory, reused by later
                             builds)
    KALVO_CMAKE_ARGS         extra arguments for the CMake configure step
                             (for example -DKALVO_FFT=fftw)
    CMAKE_BUILD_PARALLEL_LEVEL  build jobs, as for any CMake build
"""

import os
import pathlib
import hashlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build import build
from setuptools.command.build_ext import build_ext
from setuptools.command.egg_info import egg_info

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version():
    """The version in the top-level project() call, the single place it is kept."""
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*kalvo\s+VERSION\s+([0-9.]+)", text)
    if not match:
        raise RuntimeError("no project(kalvo VERSION ...) in " + str(ROOT / "CMakeLists.txt"))
    return match.group(1)


def build_base():
    """Where the build trees go: outside the source tree, one directory per
    source tree and user, so that a later build reuses it."""
    if os.environ.get("KALVO_PYTHON_BUILD_BASE"):
        return os.environ["KALVO_PYTHON_BUILD_BASE"]
    tree = hashlib.sha1(str(ROOT).encode()).hexdigest()[:12]
    user = str(os.getuid()) if hasattr(os, "getuid") else "user"
    return os.path.join(tempfile.gettempdir(), f"kalvo-python-build-{user}-{tree}")


def check_interpreter():
    """The bindings need NumPy in this very interpreter: say so at once,
    instead of a CMake build without them."""
    try:
        import numpy  # noqa: F401
    except ImportError:
        raise SystemExit(
            f"kalvo: {sys.executable} has no NumPy, which the bindings are built against. "
            "Run pip with an interpreter that has it: /usr/bin/python3 (Debian: python3-numpy), "
            "or a venv made with /usr/bin/python3 -m venv --system-site-packages."
        )


class Build(build):
    def initialize_options(self):
        super().initialize_options()
        self.build_base = build_base()


class EggInfo(egg_info):
    """Keeps the generated metadata out of the source tree."""

    def initialize_options(self):
        super().initialize_options()
        self.egg_base = build_base()
        os.makedirs(self.egg_base, exist_ok=True)


class CMakeBuildExt(build_ext):
    """Builds the one extension with CMake instead of the compiler driver."""

    def build_extension(self, ext):
        check_interpreter()
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        module_dir = build_dir / "module"
        configure = [
            "cmake",
            "-S", str(ROOT),
            "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKALVO_BUILD_PYTHON=ON",
            "-DKALVO_PYTHON_REQUIRED=ON",
            "-DKALVO_BUILD_TESTS=OFF",
            "-DKALVO_BUILD_BENCHMARKS=OFF",
            "-DKALVO_BUILD_APPS=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
            f"-DKALVO_PYTHON_PACKAGE_DIR={module_dir}",
        ]
        configure += shlex.split(os.environ.get("KALVO_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run(
            ["cmake", "--build", str(build_dir), "--target", "kalvo_python"], check=True
        )
        built = sorted((module_dir / "kalvo").glob("_kalvo*.so"))
        if len(built) != 1:
            raise RuntimeError(
                "the CMake build did not produce kalvo/_kalvo*.so (are pybind11, NumPy and "
                "the Python development files installed?)"
            )
        destination = pathlib.Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], destination)


setup(
    name="kalvo",
    version=project_version(),
    description="Speech analysis and synthesis (vocoder) with NumPy arrays",
    license="BSD-3-Clause",
    python_requires=">=3.8",
    install_requires=["numpy"],
    packages=["kalvo"],
    package_dir={"kalvo": "kalvo"},
    package_data={"kalvo": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("kalvo._kalvo", sources=[])],
    cmdclass={"build": Build, "build_ext": CMakeBuildExt, "egg_info": EggInfo},
    zip_safe=False,
)
