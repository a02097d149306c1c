#!/usr/bin/env bash
# LuxTTS's English lexicon source: CMUdict from npm's cmu-pronouncing-dictionary, exactly as
# pinned in DrovanAudio/TTS/LuxTTS/G2pResources/package-lock.json, into that folder's
# node_modules/. The build converts it into DrovanAudio_LuxTtsG2pResources.bundle; it installs
# nothing itself, so run this again (or scripts/setup.sh) after the pin changes.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
DIR="$ROOT/DrovanAudio/TTS/LuxTTS/G2pResources"
if ! command -v npm > /dev/null; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends npm > /dev/null
fi
want=$(node -p "require('$DIR/package-lock.json').packages['node_modules/cmu-pronouncing-dictionary'].version")
have=$(node -p "try { require('$DIR/node_modules/cmu-pronouncing-dictionary/package.json').version } catch { '' }")
if [ "$want" = "$have" ]; then
  exit 0
fi
cd "$DIR"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
