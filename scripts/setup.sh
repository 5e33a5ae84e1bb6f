#!/usr/bin/env bash
# Installs the Debian packages that a job needs, and only when one is missing.
# Usage: setup.sh demo|test|bench
set -euo pipefail
profile=${1:-test}
packages=(cmake ninja-build g++ googletest)
case $profile in
  demo) packages+=(libssl-dev zlib1g-dev) ;;
  test) packages+=(libssl-dev openssl zlib1g-dev g++-powerpc-linux-gnu qemu-user u-boot-tools libubootenv-tool lrzsz
                   clang libclang-rt-14-dev valgrind groff-base) ;;
  bench) packages+=(libbenchmark-dev libssl-dev zlib1g-dev) ;;
  *) echo "setup.sh: unknown profile '$profile' (demo, test or bench)" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
