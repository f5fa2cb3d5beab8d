"""python3 -m kalvo.plot draws a PNG of a recording's analysis."""

import subprocess
import sys

import pytest

pytest.importorskip("matplotlib")


def run_plot(*arguments, cwd):
    return subprocess.run(
        [sys.executable, "-m", "kalvo.plot", *map(str, arguments)],
        cwd=cwd, capture_output=True, text=True, timeout=300,
    )


@pytest.mark.parametrize("options", [[], ["--f0-method", "dio", "--max-frequency", "4000"],
                                     ["--voicing", "off"]])
def test_plot_writes_a_png(tmp_path, example_wav, options):
    out = tmp_path / "analysis.png"
    result = run_plot(example_wav, out, *options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    data = out.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    assert (width, height) == (1000, 750)


def test_plot_reports_a_refused_file(tmp_path):
    bad = tmp_path / "bad.wav"
    bad.write_bytes(b"RIFX0000")
    result = run_plot(bad, tmp_path / "out.png", cwd=tmp_path)
    assert result.returncode == 1
    assert "RIFF error." in result.stderr and not (tmp_path / "out.png").exists()
