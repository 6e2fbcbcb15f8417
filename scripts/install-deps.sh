#!/usr/bin/env bash
# Installs what the build needs and is missing; does nothing on a machine that
# has everything. Debian packages come from the system's own apt sources.
# libsecp256k1 comes from Debian's unstable suite (the bookworm package lacks
# the ElligatorSwift and MuSig2 modules); it is fetched under a private apt
# configuration below the build tree, so the system's sources never change,
# and unpacked into a project-local prefix.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
prefix="$root/deps/secp256k1"
aptdir="$root/build/apt"

# `make run` and `make check` started side by side both come here: one run
# installs at a time, the other waits and then finds everything in place.
mkdir -p "$root/deps"
exec 9>"$root/deps/.install-deps.lock"
if ! flock -n 9; then
  echo "install-deps: waiting for another run of install-deps to finish"
  flock 9
fi

# One line per library group, added as the layers that need them arrive.
packages=(
  build-essential cmake ninja-build ccache pkgconf python3
  libssl-dev                             # OpenSSL: benchmark reference rows only
  libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libleveldb-dev                         # block tree, coins and index databases
  libsqlite3-dev                         # wallet databases
  libevent-dev                           # HTTP server and Tor control client (libevent, libevent_pthreads)
  curl                                   # the HTTP server tests run it as a client
  tor                                    # the Tor control test runs it offline
  clang-16 libclang-rt-16-dev            # libFuzzer targets under fuzz/ (make fuzz)
  lld                                    # CI links with it (LINKER=lld)
  iproute2                               # network namespace tests of the interface queries
  db5.3-util                             # db_load packs the legacy wallet test fixtures; never linked
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins    # veltrix-qt (platform plugins: installs without recommends)
  qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools   # Qt Test, lrelease/lupdate
  qt6-translations-l10n                  # Qt's own catalogues, for the translator test
  fonts-dejavu-core                      # the GUI's fixed-pitch font (DejaVu Sans Mono)
  libqrencode-dev                        # QR codes of payment requests in veltrix-qt
  zbar-tools                             # zbarimg reads the GUI's QR images back in its tests; never linked
  xvfb x11-apps xdotool trayer           # GUI process tests: display, screenshots, keys, system tray
  xclip                                  # puts text on the GUI tests' clipboard
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# Another apt (an unattended upgrade, a user's install) may hold the package
# locks: installing waits for dpkg's lock, and the list update, which does not
# wait by itself, is tried again while its lock is held, for up to 10 minutes.
apt_wait=(-o DPkg::Lock::Timeout=600)
apt_update() {
  local tries=0 out
  until out=$("${sudo_cmd[@]}" apt-get "${apt_wait[@]}" update -qq 2>&1); do
    if ! grep -q "Could not get lock" <<<"$out" || [ $((tries += 1)) -ge 120 ]; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    [ $tries -gt 1 ] || echo "install-deps: waiting for apt's package lists lock"
    sleep 5
  done
  [ -z "$out" ] || printf '%s\n' "$out"
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_update
  "${sudo_cmd[@]}" apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

secp_ok() {
  [ -f "$prefix/usr/include/secp256k1_ellswift.h" ] &&
  [ -f "$prefix/usr/include/secp256k1_musig.h" ] &&
  ls "$prefix"/usr/lib/*/libsecp256k1.a >/dev/null 2>&1
}

if ! secp_ok; then
  echo "install-deps: fetching libsecp256k1 from Debian unstable"
  mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial" "$aptdir/etc/preferences.d" "$aptdir/dl"
  cat > "$aptdir/etc/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian unstable main
SRC
  : > "$aptdir/etc/status"
  apt_opts=(
    -o Dir::Etc::SourceList="$aptdir/etc/sources.list"
    -o Dir::Etc::SourceParts=/dev/null
    -o Dir::Etc::Preferences="$aptdir/etc/preferences"
    -o Dir::Etc::PreferencesParts="$aptdir/etc/preferences.d"
    -o Dir::State::Lists="$aptdir/lists"
    -o Dir::State::Status="$aptdir/etc/status"
    -o Dir::Cache="$aptdir/cache"
    -o Debug::NoLocking=1
    -o APT::Sandbox::User=root
  )
  apt-get "${apt_opts[@]}" update -qq
  rm -f "$aptdir/dl"/*.deb
  (cd "$aptdir/dl" && apt-get "${apt_opts[@]}" download libsecp256k1-dev libsecp256k1-6)
  rm -rf "$prefix"
  mkdir -p "$prefix"
  for deb in "$aptdir/dl"/*.deb; do dpkg-deb -x "$deb" "$prefix"; done
  if ! secp_ok; then
    echo "install-deps: the fetched libsecp256k1 lacks secp256k1_ellswift.h or secp256k1_musig.h" >&2
    exit 1
  fi
  for deb in "$aptdir/dl"/*.deb; do dpkg-deb --showformat='${Package} ${Version}\n' -W "$deb"; done > "$prefix/VERSION"
  echo "install-deps: libsecp256k1 $(head -1 "$prefix/VERSION")"
fi
