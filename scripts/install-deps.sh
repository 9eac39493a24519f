#!/usr/bin/env bash
# Installs every Debian package that building, testing and the tools need.
# Does nothing when all are present; runs apt's update only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libaravis-dev libusb-1.0-0-dev libglib2.0-dev aravis-tools aravis-tools-cli
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 procps clang libclang-rt-14-dev clang-format
  # Channel Access clients for the tests and the caget/caput/camonitor tools.
  python3-pyepics python3-numpy
  # The file writers: libtiff and libhdf5 with the HDF5 filter plugins (LZ4, Blosc, bitshuffle),
  # and the tools and Python readers the tests check their files with.
  libtiff-dev libtiff-tools libhdf5-dev hdf5-tools
  hdf5-filter-plugin hdf5-filter-plugin-blosc-serial bitshuffle
  python3-h5py python3-hdf5plugin python3-tifffile
  # The live view: JPEG, the HTTP server, and the browser and clients its tests use.
  libturbojpeg0-dev libmicrohttpd-dev chromium curl python3 python3-pil
  # The codec plugin's compressors (bitshuffle/LZ4 from the bitshuffle package above), the
  # attributes files' XML parser.
  libblosc-dev liblz4-dev libxml2-dev zlib1g-dev
  # The X11 fixed fonts the overlay plugin's text tables are made from
  # (scripts/make-overlay-fonts.py).
  xfonts-base
  # The IOC's own Channel Access client (loaded at run time), partitions between test hosts,
  # and profiling for the benchmarks.
  libca4.13.5 nftables linux-perf
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
