#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that it forms a working system there: the
# programs find the installed library, and a C program builds against the installed header and
# pkg-config file and talks to the installed library.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libOrvyn_api_64.so' | head -n 1)")
plugin="$libdir/gstreamer-1.0/libgstorvyn.so"
for program in "$prefix/bin/OrvynMulticastMaster" "$prefix/bin/OrvynMulticastClient" "$prefix/bin/orvyn-tool" \
  "$plugin"; do
  resolved=$(ldd "$program" | awk '/libOrvyn_api_64/ {print $3}')
  if [ "$(readlink -f "$resolved")" != "$(readlink -f "$libdir/libOrvyn_api_64.so.0")" ]; then
    echo "$program resolves libOrvyn_api_64 to '$resolved', not the installed copy" >&2
    exit 1
  fi
done
test -x "$prefix/bin/orvyn-camera"
# GStreamer finds the installed element in the plugin folder under the prefix (a sanitized plugin
# cannot be loaded by the uninstrumented gst-inspect-1.0).
if ! grep -q -e libasan -e libtsan <<<"$(ldd "$plugin")"; then
  # Read whole before matching: grep -q stopping early would end gst-inspect-1.0 with SIGPIPE.
  inspected=$(GST_PLUGIN_PATH="$libdir/gstreamer-1.0" GST_REGISTRY_1_0="$prefix/gst-registry.bin" \
    gst-inspect-1.0 orvynsrc)
  grep -q "Filename *$plugin" <<<"$inspected"
fi
test -f "$prefix/share/applications/orvyn-multicast-master.desktop"
test -f "$prefix/share/icons/hicolor/48x48/apps/orvyn-multicast.png"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c11 -o "$prefix/probe" "$(dirname "$0")/probe.c" $(pkg-config --cflags --libs Orvyn_api_64) -Wl,-rpath,"$libdir"
ORVYN_GVCP_PORT=39417 "$prefix/probe"
echo "install ok"
