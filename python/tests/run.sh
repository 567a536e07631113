#!/bin/sh
# The Python package's tests as a user runs them: `pip install ./python`
# into a virtual environment of Debian's Python (with its site packages, for
# setuptools and NumPy; no network), then the tests with that environment's
# Python, against the build's library and ktz.
# Usage: run.sh PYTHON VENV (with VIRADAZ_LIBRARY, KTZ, MODULE, HEADER, SRC set)
set -eu
python=$1
venv=$2
[ -x "$venv/bin/python" ] || "$python" -m venv --system-site-packages --without-pip "$venv"
# pip builds in the folder it is given: a copy keeps the source tree clean.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$SRC/python" "$work/python"
"$venv/bin/python" -m pip install -q --no-build-isolation --no-index --no-deps \
    --disable-pip-version-check --force-reinstall "$work/python" > "$work/pip.log" 2>&1 ||
    { cat "$work/pip.log"; exit 1; }
cd "$work"
case $("$venv/bin/python" -c "import viradaz; print(viradaz.__file__)") in
    "$venv"/*) ;;
    *) echo "FAIL: the tests would not use the installed package"; exit 1 ;;
esac
"$venv/bin/python" -m unittest discover -s "$SRC/python/tests"
