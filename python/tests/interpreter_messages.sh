#!/bin/sh
# The configure names the interpreter the Python package is built with, and
# says why the package is skipped when that interpreter lacks NumPy (as a
# version manager's python3 first on PATH usually does); with
# KALVO_PYTHON_REQUIRED, as pip's build sets it, that is an error.
# Usage: interpreter_messages.sh PYTHON SOURCE_DIR WORK_DIR
# Exit status 77 (skipped) when PYTHON cannot make a virtual environment.
set -eu
python=$1
source_dir=$2
work=$3

rm -rf "$work"
mkdir -p "$work"
# An interpreter without NumPy: a bare virtual environment.
"$python" -m venv --without-pip "$work/bare" > /dev/null 2>&1 || exit 77
bare="$work/bare/bin/python"
configure() {
  cmake -S "$source_dir" -B "$work/build-$1" -DKALVO_BUILD_TESTS=OFF -DKALVO_BUILD_BENCHMARKS=OFF \
    -DKALVO_BUILD_APPS=OFF "-DPython3_EXECUTABLE=$2" $3 > "$work/$1.log" 2>&1
}
expect() {
  if ! tr -s ' \n' ' ' < "$work/$1.log" | grep -qF -e "$2"; then
    echo "configure $1: no line with '$2':" >&2
    cat "$work/$1.log" >&2
    exit 1
  fi
}

configure found "$python" ""
expect found "Python bindings: on ($python, Python "

configure bare "$bare" ""
expect bare "Python bindings: off: its NumPy (Debian: python3-numpy) not found for the interpreter $bare"
expect bare "-DPython3_EXECUTABLE=/usr/bin/python3"

if configure required "$bare" -DKALVO_PYTHON_REQUIRED=ON; then
  echo "configure with KALVO_PYTHON_REQUIRED succeeded without NumPy" >&2
  exit 1
fi
expect required "CMake Error"
expect required "its NumPy (Debian: python3-numpy) not found for the interpreter $bare"
echo "the configure names the interpreter and why the package is skipped"
