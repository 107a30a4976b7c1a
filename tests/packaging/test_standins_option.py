"""The product package ships no stand-in: a build configured without QUILLOMAR_STANDINS has no
install rule for anything under standins/ (the host's modules, the ArangoDB and Qdrant servers,
the native core). Reads the install scripts CMake generates, so nothing needs compiling."""
from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pybind11
import pytest

ROOT = Path(__file__).resolve().parents[2]
INSTALL_RULE = re.compile(r'file\(INSTALL DESTINATION "([^"]*)" TYPE (\w+)[^)]*? FILES ((?:"[^"]*"\s*)+)')


def installed_sources(build_dir: Path) -> set[str]:
    """What the install step would copy: each source path, relative to the source or build tree."""
    sources = set()
    for script in build_dir.rglob("cmake_install.cmake"):
        for _, _, files in INSTALL_RULE.findall(script.read_text()):
            for source in re.findall(r'"([^"]*)"', files):
                path = Path(source)
                for tree in (build_dir, ROOT):
                    if path.is_relative_to(tree):
                        path = path.relative_to(tree)
                        break
                sources.add(path.as_posix())
    return sources


def configure(build_dir: Path, standins: bool) -> set[str]:
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on PATH")
    subprocess.run([cmake, "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
                    f"-DQUILLOMAR_STANDINS={'ON' if standins else 'OFF'}"],
                   check=True, capture_output=True, text=True)
    return installed_sources(build_dir)


@pytest.mark.parametrize("standins", [False, True], ids=["product", "with-standins"])
def test_standins_are_installed_only_when_asked_for(tmp_path, standins):
    sources = configure(tmp_path / "build", standins)
    assert any(source.startswith("src/quillomar/") for source in sources), sorted(sources)
    assert {"python/quillomar", "src/common/libqm_common.so"} <= sources
    from_standins = {source for source in sources if source.startswith("standins/")}
    if standins:
        assert {"standins/host/quillomar", "standins/arangodb/arangodb-standin",
                "standins/qdrant/qdrant_standin", "standins/qdrant/qdrant-standin"} <= from_standins
        assert any("quillomar_core_py" in source for source in from_standins)
    else:
        assert from_standins == set()
