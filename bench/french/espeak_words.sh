#!/usr/bin/env bash
# Word readings for french_readings --words (see espeak_words.py, which does the work).
set -euo pipefail
exec python3 "$(dirname "$0")/espeak_words.py"
