#!/usr/bin/env bash
# Builds the three VST3 bundles and the talkback registry service in Release and installs them:
# bundles into ~/.vst3, the service into ~/.local/bin with its systemd user unit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${SONVIA_BUILD_DIR:-$root/build/release}"

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVIA_BUILD_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX="$HOME/.local" -DSONVIA_VST3_INSTALL_DIR="$HOME/.vst3"
cmake --build "$build" -j"$(nproc)"
cmake --install "$build"

service_installer="$root/plug-in/sonvia-talkback-xpc/install-user-service.sh"
if [ -x "$service_installer" ]; then
    "$service_installer" "$HOME/.local"
fi
echo "Installed the VST3 bundles into $HOME/.vst3"
