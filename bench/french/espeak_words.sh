#!/usr/bin/env bash
# Word readings for french_readings --words: each word of standard input (one a line) with
# espeak-ng's French reading, stress and word marks removed, as "word<TAB>phonemes".
set -euo pipefail
words=$(mktemp)
trap 'rm -f "$words"' EXIT
cat > "$words"
espeak-ng -v fr -q --ipa < "$words" | sed '/^$/d; s/([a-z]*)//g; s/[ˈˌ‿ -]//g' | paste "$words" -
