#!/usr/bin/env bash
# Installs the Debian packages that scripts/package.sh made into a throw-away root (a copy-on-write
# overlay of this system, so its own package database checks every dependency), uses them there as
# a user would, removes them again and checks that nothing of them is left. Needs root (mount, chroot).
#   bash packaging/check_deb.sh [DEB_DIR]        (default build/deb)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
debs=$(realpath "${1:-$here/../build/deb}")
shopt -s nullglob
packages=("$debs"/*.deb)
[ ${#packages[@]} -gt 0 ] || { echo "no packages in $debs: make them with scripts/package.sh" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "check_deb.sh needs root (it mounts an overlay and chroots into it)" >&2; exit 1; }

work=$(mktemp -d)
root=$work/root
mkdir "$root" "$work/upper" "$work/overlay-work"
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" || umount -l "${mounted[i]}"; done
  rm -rf "$work"
}
trap cleanup EXIT
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mounted+=("$root")
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --bind /dev "$root/dev" && mounted+=("$root/dev")
mount -t tmpfs tmpfs "$root/tmp" && mounted+=("$root/tmp")

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp LANG=C.UTF-8 "$@"; }
fail() { echo "check_deb: $*" >&2; exit 1; }

names=()
for p in "${packages[@]}"; do names+=("$(dpkg-deb -f "$p" Package)"); done
for n in "${names[@]}"; do
  ! in_root dpkg-query -W "$n" >/dev/null 2>&1 || fail "$n is installed on this system already; remove it first"
done

mkdir "$root/tmp/debs"
cp "${packages[@]}" "$root/tmp/debs/"
# dpkg refuses a package whose dependencies the system does not have.
in_root sh -c 'dpkg --install /tmp/debs/*.deb' >/dev/null

out=$(in_root orvyn-tool --help)
grep -q '^Usage: orvyn-tool' <<<"$out" || fail "orvyn-tool --help printed: $out"
[ "$(in_root orvyn-camera --version)" = "$(dpkg-deb -f "$debs"/orvyn_*.deb Version | sed 's/^/orvyn-camera /')" ] ||
  fail "orvyn-camera --version does not print the package's version"
# The element comes from the system's plugin folder, with the packaged library beside it.
inspected=$(in_root gst-inspect-1.0 orvynsrc)
grep -q -E 'Filename +(/usr)?/lib/[^/]+/gstreamer-1.0/libgstorvyn.so' <<<"$inspected" ||
  fail "gst-inspect-1.0 orvynsrc printed: $inspected"
in_root pkg-config --cflags Orvyn_api_64 >/dev/null
[ "$(in_root pkg-config --libs Orvyn_api_64 | xargs)" = "-lOrvyn_api_64" ] || fail "pkg-config --libs Orvyn_api_64"
# shellcheck disable=SC2016 # expanded by the shell in the root
[ "$(in_root sh -c 'realpath "$(pkg-config --variable=includedir Orvyn_api_64)"')" = /usr/include ] ||
  fail "the pkg-config file's includedir is not /usr/include"
for program in OrvynMulticastMaster OrvynMulticastClient orvyn-camera orvyn-tool; do
  in_root test -s "/usr/share/man/man1/$program.1.gz" || fail "no manual page for $program"
  ! readelf -d "$root/usr/bin/$program" | grep -q -e RPATH -e RUNPATH || fail "$program carries a run path"
done
for sub in list info features get set multicast passive virtual virtual-list virtual-add virtual-remove watch snapshot; do
  in_root test -s "/usr/share/man/man1/orvyn-tool-$sub.1.gz" || fail "no manual page for orvyn-tool $sub"
done
in_root test -s /usr/share/bash-completion/completions/orvyn-tool || fail "no bash completion for orvyn-tool"

# A C program built against the installed header and library, with no flags but pkg-config's.
cp "$here/probe.c" "$root/tmp/probe.c"
# shellcheck disable=SC2016
in_root sh -c 'cc -std=c11 -o /tmp/probe /tmp/probe.c $(pkg-config --cflags --libs Orvyn_api_64)'
in_root ldd /tmp/probe | grep -q -E 'libOrvyn_api_64.so.0 => (/usr)?/lib/' || fail "the program does not load the packaged library"
in_root env ORVYN_GVCP_PORT=39418 /tmp/probe >/dev/null || fail "the program built against the package failed"
rm "$root/tmp/probe" "$root/tmp/probe.c"

# Removed with their configuration, the packages leave none of their files behind.
in_root dpkg --purge "${names[@]}" >/dev/null
for p in "${packages[@]}"; do
  while read -r path; do
    path=${path#.}
    if [ -e "$root$path" ] || [ -L "$root$path" ]; then fail "$path is left after removing the packages"; fi
  done < <(dpkg-deb --fsys-tarfile "$p" | tar -t | grep -v '/$')
done
# Nor anything else: what changed in the root is only the package database and its log, and the
# caches that removal triggers rebuild.
left=$(cd "$work/upper" && find . -mindepth 1 \( -type f -o -type l \) \
  ! -path './var/lib/dpkg/*' ! -path './var/log/*' ! -path './var/cache/ldconfig/*' ! -path './etc/ld.so.cache' \
  ! -path './usr/share/icons/hicolor/icon-theme.cache' ! -path './var/cache/man/*' \
  ! -path './usr/share/applications/mimeinfo.cache' | sort)
[ -z "$left" ] || fail "left after removing the packages: $left"
echo "packages installed, used and removed cleanly: ${names[*]}"
