#!/usr/bin/env bash
# Makes the Debian packages from this source tree with dpkg-buildpackage (the debian/ folder) and checks
# them with lintian. The packages, the .changes file and lintian's report go into build/deb, or the
# folder given as the one argument.
#   bash scripts/package.sh [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/deb}")

bash scripts/install-deps.sh packaging

# The package is built from a copy of the tracked and new (not ignored) files, so no build folder of
# the working tree and no earlier package build leaks into it.
version=$(dpkg-parsechangelog -S Version)
# The build happens in a copy beside OUT_DIR, removed at the end.
scratch=$out.build
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
tree="$scratch/orvyn-$version"
mkdir "$tree"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && printf '%s\0' "$f"
done | tar -c --null -T - | tar -x -C "$tree"

# No -dbgsym packages: "apt install ./*.deb" in OUT_DIR installs just the packages themselves.
export DEB_BUILD_OPTIONS="noautodbgsym ${DEB_BUILD_OPTIONS:-}"
(cd "$tree" && dpkg-buildpackage --build=binary --no-sign -j"$(nproc)")

# Only the files of an earlier run are replaced; anything else in OUT_DIR stays.
mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo "$out/lintian.txt"
mv "$scratch"/*.deb "$scratch"/*.changes "$scratch"/*.buildinfo "$out"/
# lintian fails the script on an error or a warning; its whole report (notes and overridden tags
# included) is kept beside the packages.
lintian --fail-on error,warning --info --display-info --pedantic --show-overrides "$out"/*.changes |
  tee "$out/lintian.txt"
echo "packages in $out:"
ls -1 "$out"/*.deb
