"""The Python example of the README runs as written."""

import pathlib
import re

import numpy as np
import pytest

import kalvo

pytest.importorskip("matplotlib")

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_readme_example_runs(tmp_path, monkeypatch):
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("## Python") :]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    code = code.replace('"examples/', f'"{ROOT}/examples/')
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {})
    y, fs, bits = kalvo.wavread(tmp_path / "higher.wav")
    x, _, _ = kalvo.wavread(ROOT / "examples" / "vctk_p225_001_16k.wav")
    assert fs == 16000 and abs(len(y) - len(x)) < fs * 0.01
    assert np.abs(y).max() > 0.01
    assert (tmp_path / "analysis.png").read_bytes()[:4] == b"\x89PNG"
