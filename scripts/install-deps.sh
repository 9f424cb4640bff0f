#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# it only asks apt for what is missing. Works as root, or through sudo otherwise.
set -euo pipefail

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi

# qemu-user 7.2 of bookworm traps on the FPSCR instructions that the PowerPC C
# library's sin, cos, atan and atan2 use; the 10.x of bookworm-backports does not.
BACKPORTS=/etc/apt/sources.list.d/bookworm-backports.list
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

PKGS=(cmake ninja-build g++ make libgtest-dev googletest
      g++-powerpc-linux-gnu binutils-powerpc-linux-gnu
      libelf-dev libmatio-dev python3 python3-scipy python3-numpy python3-matplotlib python3-pyelftools
      g++-mingw-w64-i686 binutils-mingw-w64-i686 wine32:i386 wine
      clang-14 libclang-rt-14-dev
      libbenchmark-dev valgrind strace
      libxml2-dev libxml2-utils libzip-dev zip unzip pkgconf
      pybind11-dev python3-pybind11 python3-dev python3-pytest python3-pandas python3-distributed
      libcpp-httplib-dev nlohmann-json3-dev chromium)
# Node.js with npm builds the workspace page; a machine that has it from
# elsewhere keeps its own.
command -v npm >/dev/null 2>&1 || PKGS+=(nodejs npm)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
qemu_ok=0
if command -v qemu-ppc >/dev/null 2>&1; then
  v=$(qemu-ppc --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p' | head -1)
  [ "${v:-0}" -ge 8 ] && qemu_ok=1
fi

if [ ${#missing[@]} -eq 0 ] && [ $qemu_ok -eq 1 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
if [ "$codename" = "bookworm" ] && [ ! -f "$BACKPORTS" ]; then
  echo "deb http://deb.debian.org/debian bookworm-backports main" | $SUDO tee "$BACKPORTS" >/dev/null
fi
$SUDO apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ $qemu_ok -eq 0 ]; then
  if [ "$codename" = "bookworm" ]; then
    $SUDO apt-get install -y -q --no-install-recommends -t bookworm-backports qemu-user
  else
    $SUDO apt-get install -y -q --no-install-recommends qemu-user
  fi
fi
