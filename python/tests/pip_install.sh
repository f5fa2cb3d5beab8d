#!/bin/sh
# Installs the package with pip the way the README says, offline and without
# build isolation, into a scratch target directory, then runs the test suite
# against the installed copy from outside the source tree. The build trees go
# where they go by default, under the temporary directory, which is pointed
# into the scratch directory.
# Usage: pip_install.sh PYTHON SOURCE_DIR WORK_DIR
set -eu
python=$1
source_dir=$2
work=$3

rm -rf "$work"
mkdir -p "$work/tmp"
unset KALVO_PYTHON_BUILD_BASE
export TMPDIR="$work/tmp"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1

"$python" -m pip install --no-build-isolation --no-deps --target "$work/site" "$source_dir"

# No build products may land in the source tree: they went to the
# temporary directory.
if [ -e "$source_dir/build" ] || ls -d "$source_dir"/*.egg-info >/dev/null 2>&1; then
  echo "pip left build products in $source_dir" >&2
  exit 1
fi
if ! ls -d "$TMPDIR"/kalvo-python-build-* >/dev/null 2>&1; then
  echo "the build trees are not under the temporary directory $TMPDIR" >&2
  exit 1
fi

cd "$work"
PYTHONPATH="$work/site" "$python" -c \
  'import kalvo, sys; assert kalvo.__file__.startswith(sys.argv[1]), kalvo.__file__; print("installed", kalvo.version(), kalvo.__file__)' \
  "$work/site"
PYTHONPATH="$work/site" MPLBACKEND=Agg "$python" -m pytest -q -p no:cacheprovider "$source_dir/tests"
