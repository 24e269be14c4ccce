#!/usr/bin/env bash
# Installs the talkback registry service as a systemd user service of the
# calling user and starts it. Run it as the user who runs the DAW (not through
# sudo), after `cmake --install`:
#
#   plug-in/sonvia-talkback-xpc/install-user-service.sh [PREFIX]
#
# PREFIX is the install prefix used by `cmake --install` (default /usr/local).
# Without a running systemd user manager it prints how to start the service
# by hand instead.
set -euo pipefail

prefix=${1:-/usr/local}
name=sonvia-talkback-xpc
bin="$prefix/bin/$name"
unit_src="$prefix/share/systemd/user/$name.service"

if [ ! -x "$bin" ] || [ ! -f "$unit_src" ]; then
    echo "$name: $bin or $unit_src is missing; run cmake --install with prefix $prefix first" >&2
    exit 1
fi

unit_dir="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user"
mkdir -p "$unit_dir"
# The unit must start the binary of this prefix, whatever prefix it was built for.
sed "s|^ExecStart=.*|ExecStart=$bin|" "$unit_src" > "$unit_dir/$name.service.tmp"
chmod 0644 "$unit_dir/$name.service.tmp"
mv -f "$unit_dir/$name.service.tmp" "$unit_dir/$name.service"
echo "$name: installed $unit_dir/$name.service"

if systemctl --user show-environment >/dev/null 2>&1; then
    systemctl --user daemon-reload
    systemctl --user enable "$name.service"
    # restart, not start: an update must replace a running older binary
    systemctl --user restart "$name.service"
    echo "$name: enabled and started (systemctl --user status $name)"
else
    echo "$name: no systemd user manager is running for $(id -un); start the service by hand:"
    echo "    $bin &"
    echo "  (it listens on \$XDG_RUNTIME_DIR/com.kestrova.sonvia-talkback-xpc, or under /tmp/sonvia-talkback-\$(id -u)/)"
fi
