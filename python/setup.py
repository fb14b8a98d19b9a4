"""Builds the tarvolisk package's extension with CMake, from the repository.

The extension (tarvolisk._tarvolisk) is the one CMake target `_tarvolisk` of
the repository that holds this folder (configured with TARVOLISK_BUILD_PYTHON):
the public library and the .tvk frame code are built from their sources and
linked in statically. The package's version is the library's, read from the
repository's top CMakeLists.txt.

Environment:
  TARVOLISK_PYTHON_BUILD_DIR  the CMake build folder to use (and keep), so
                              that builds after the first are incremental;
                              by default a folder under setuptools' build_temp.
  CMAKE_BUILD_PARALLEL_LEVEL  compile jobs (default: one per core).
  CMAKE_ARGS                  more settings for the configure step, e.g.
                              "-DTARVOLISK_WERROR=ON".
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
REPO = HERE.parent


def library_version():
    top = REPO / "CMakeLists.txt"
    try:
        text = top.read_text(encoding="utf-8")
    except OSError:
        sys.exit(f"tarvolisk: {top} not found: the package builds from the Tarvolisk repository (python/ in it)")
    found = re.search(r"project\(\s*Tarvolisk\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    if not found:
        sys.exit(f"tarvolisk: no project(Tarvolisk VERSION ...) in {top}")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not isinstance(ext, CMakeExtension):
            return super().build_extension(ext)
        build = Path(os.environ.get("TARVOLISK_PYTHON_BUILD_DIR") or Path(self.build_temp).resolve() / "cmake")
        out = build / "module"
        configure = [
            "cmake", "-S", str(REPO), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTARVOLISK_BUILD_TESTS=OFF",
            "-DTARVOLISK_BUILD_BENCH=OFF",
            "-DTARVOLISK_BUILD_PYTHON=ON",
            f"-DTARVOLISK_PYTHON_OUTPUT_DIR={out}",
            f"-DPython_EXECUTABLE={sys.executable}",
            *shlex.split(os.environ.get("CMAKE_ARGS", "")),
        ]
        if not (build / "CMakeCache.txt").exists() and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        for command in (configure, ["cmake", "--build", str(build), "--target", ext.target, "-j", jobs]):
            print(" ".join(command), flush=True)
            subprocess.run(command, check=True)
        built = sorted(out.glob(ext.name.rpartition(".")[2] + "*.so"))
        if len(built) != 1:
            sys.exit(f"tarvolisk: expected one built module in {out}, found {[p.name for p in built]}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=library_version(),
    packages=["tarvolisk"],
    package_data={"tarvolisk": ["py.typed", "*.pyi"]},
    ext_modules=[CMakeExtension("tarvolisk._tarvolisk", target="_tarvolisk")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
