#!/usr/bin/env bash
# Sets everything up, builds, and starts the desktop client.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
bash scripts/build.sh build
if [ ! -x build/app/velto_vpn ]; then
  echo "velto_vpn is not part of this build yet" >&2
  exit 1
fi
if [ ! -x build/app/sing-box ]; then
  echo "note: the proxy core is looked for at build/app/sing-box (beside velto_vpn); without it connecting fails" >&2
fi
exec build/app/velto_vpn "$@"
