#!/usr/bin/env bash
# Installs the Debian packages that a job needs, and only when one is missing.
# Usage: setup.sh demo|test|bench|target
set -euo pipefail
profile=${1:-test}
packages=(cmake ninja-build g++ googletest)
case $profile in
  demo) packages+=(libssl-dev zlib1g-dev) ;;
  test) packages+=(libssl-dev openssl zlib1g-dev g++-powerpc-linux-gnu qemu-user u-boot-tools libubootenv-tool lrzsz
                   clang libclang-rt-14-dev valgrind groff-base dpkg-dev) ;;
  bench) packages+=(libbenchmark-dev libssl-dev zlib1g-dev) ;;
  # The emulated switch: Debian's kernel, busybox and U-Boot sources (xxd makes U-Boot's built-in environment),
  # the cross compiler, QEMU, host tools for its media.
  target) packages+=(libssl-dev zlib1g-dev g++-powerpc-linux-gnu qemu-system-ppc linux-source-6.1 make gcc flex bison bc
                     libelf-dev cpio mtools dosfstools u-boot-tools lrzsz dpkg-dev patch bzip2 xz-utils python3 xxd) ;;
  *) echo "setup.sh: unknown profile '$profile' (demo, test, bench or target)" >&2; exit 2 ;;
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
# busybox for the emulated switch comes from Debian's source package: a deb-src entry for the archive in use.
if [ "$profile" = target ] && ! apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx Sources; then
  echo "setup: adding deb-src entries for the configured Debian archive"
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -n '/^Types:.*\bdeb\b/,/^$/p' /etc/apt/sources.list.d/debian.sources | sed 's/^Types:.*/Types: deb-src/' |
      $sudo tee /etc/apt/sources.list.d/bootmgr-deb-src.sources >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee /etc/apt/sources.list.d/bootmgr-deb-src.list >/dev/null
  fi
  $sudo apt-get update -qq
fi
