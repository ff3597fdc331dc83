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
# The copy lies at the same path every time, so a compiler cache finds the objects of an earlier build.
scratch=$out.build
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
tree="$scratch/orvyn-$version"
mkdir "$tree"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && printf '%s\0' "$f"
done | tar -c --null -T - | tar -x -C "$tree"

# A compiler cache, where there is one, makes a second build quick.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
# No -dbgsym packages: "apt install ./*.deb" in OUT_DIR installs just the packages themselves.
export DEB_BUILD_OPTIONS="noautodbgsym ${DEB_BUILD_OPTIONS:-}"
(cd "$tree" && dpkg-buildpackage --build=binary --no-sign -j"$(nproc)")

rm -rf "$out"
mkdir -p "$out"
mv "$scratch"/*.deb "$scratch"/*.changes "$scratch"/*.buildinfo "$out"/
# lintian fails the script on an error or a warning; its whole report (notes and overridden tags
# included) is kept beside the packages.
lintian --fail-on error,warning --info --display-info --pedantic --show-overrides "$out"/*.changes |
  tee "$out/lintian.txt"
echo "packages in $out:"
ls -1 "$out"/*.deb
