#!/usr/bin/env bash
# native-webauth: node-addon-api from npm, exactly as pinned (version and integrity) in
# native-webauth/package-lock.json, into native-webauth/node_modules/.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
DIR="$ROOT/native-webauth"
if ! command -v npm > /dev/null; then
  # Debian's nodejs packs npm separately; the NodeSource build carries it.
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends npm > /dev/null
fi
want=$(node -p "require('$DIR/package-lock.json').packages['node_modules/node-addon-api'].version")
have=$(node -p "try { require('$DIR/node_modules/node-addon-api/package.json').version } catch { '' }")
if [ "$want" = "$have" ]; then
  exit 0
fi
cd "$DIR"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
