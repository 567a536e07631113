#!/bin/sh
# Installs the Debian packages a target needs when any of them is missing.
# Usage: scripts/deps.sh build|test|play|windows|web|fuzz
# As root it runs apt-get; otherwise it prints the one line to run and fails.
set -e
build="cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libsndfile1-dev libsamplerate0-dev portaudio19-dev libasound2-dev libjack-jackd2-dev lv2-dev libpulse-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev"
# The Windows build: the cross-compiler, Wine to run its tests, and dpkg-dev
# for unpacking the source packages scripts/windows_deps.sh builds.
windows="g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev"
extra=""
case "$1" in
  build) ;;
  play) extra="libasound2-plugins" ;;
  windows) extra="$windows" ;;
  # python3-numpy: the bank's sound checks (dev/bank_check.py) and the Python
  # package's tests, which pip installs into a venv of Debian's Python
  # (python3-venv, python3-pip, python3-setuptools; no network). GStreamer's
  # programs and its base plugins, and shared-mime-info with gio, for the
  # GStreamer plugin's tests. jackd2 (the server, jack_rec, jack_midiseq),
  # jalv, lilv-utils and liblilv-dev: ktz synth under JACK and the instrument
  # plugin in its hosts.
  test) extra="pulseaudio pulseaudio-utils libasound2-plugins tmux sox clang-format man-db python3-mpmath python3-numpy python3-venv python3-pip python3-setuptools gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps shared-mime-info libglib2.0-bin jackd2 jalv lilv-utils liblilv-dev $windows" ;;
  # The page's build and its browser tests (Debian's Chromium; no browser is downloaded).
  web) extra="emscripten chromium fonts-dejavu-core" ;;
  # The fuzz targets: clang, with libFuzzer and the sanitizers' run-time.
  fuzz) extra="clang libclang-rt-dev" ;;
  *) echo "usage: $0 build|test|play|windows|web|fuzz" >&2; exit 2 ;;
esac
missing=""
for p in $build $extra; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
else
  echo "missing packages:$missing" >&2
  echo "run: sudo apt-get install -y$missing" >&2
  exit 1
fi
