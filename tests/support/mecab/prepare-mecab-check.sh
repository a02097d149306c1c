#!/usr/bin/env bash
# Lays out the real MeCab data for the checks of JapaneseMecabOracleTest, in a scratch folder:
# Debian's mecab, libmecab2, mecab-utils, mecab-ipadic and open-jtalk-mecab-naist-jdic are
# downloaded and unpacked there (nothing is installed on the system, and nothing here is a
# dependency of the product). With DROVAN_MECAB_DEBS_READY=1 the packages are taken as they
# are in FOLDER/debs (scripts/deps/78-g2p-oracles.sh puts pinned ones there for CI). Prints
# the environment variables to export.
#   bash tests/support/mecab/prepare-mecab-check.sh [FOLDER]   (default /tmp/drovan-mecab)
set -euo pipefail
out=$(realpath -m "${1:-/tmp/drovan-mecab}")
root="$out/root"
mkdir -p "$out/debs" "$root"
if [ "${DROVAN_MECAB_DEBS_READY:-}" != 1 ]; then
  (cd "$out/debs" && apt-get download mecab libmecab2 mecab-utils mecab-ipadic \
    open-jtalk-mecab-naist-jdic 2>&1 | grep -v "unsandboxed as root" || true)
fi
for deb in "$out"/debs/*.deb; do dpkg -x "$deb" "$root"; done
ipadic_source="$root/usr/share/mecab/dic/ipadic"

cat > "$out/mecab" <<SCRIPT
#!/bin/sh
LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu" exec "$root/usr/bin/mecab" "\$@"
SCRIPT
chmod +x "$out/mecab"
echo "dicdir = $out/naist" > "$out/mecabrc"

# open-jtalk's compiled UTF-8 dictionary, with a dicrc as Debian's installation adds one.
mkdir -p "$out/naist"
cp "$root"/var/lib/mecab/dic/open-jtalk/naist-jdic/* "$out/naist/"
cp "$ipadic_source/dicrc" "$out/naist/"

# ipadic with features "part of speech,pronunciation,reading" (its columns 0, 8 and 7),
# compiled from EUC-JP to UTF-8.
source="$out/ipadic-source"
mkdir -p "$source" "$out/ipadic"
cp "$ipadic_source"/*.def "$ipadic_source/dicrc" "$source/"
/usr/bin/python3 - "$ipadic_source" "$source" <<'PY'
import csv, glob, os, sys
src, dst = sys.argv[1], sys.argv[2]
def rewrite(row):
    features = row[4:]
    column = lambda k: features[k] if len(features) > k else "*"
    return row[:4] + [column(0), column(8), column(7)]
for path in glob.glob(os.path.join(src, "*.csv")) + [os.path.join(src, "unk.def")]:
    with open(path, encoding="euc_jp", newline="") as f:
        rows = [rewrite(row) for row in csv.reader(f) if row]
    with open(os.path.join(dst, os.path.basename(path)), "w", encoding="euc_jp", newline="") as f:
        csv.writer(f, lineterminator="\n").writerows(rows)
PY
LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu" "$root/usr/lib/mecab/mecab-dict-index" -d "$source" -o "$out/ipadic" -f EUC-JP -t UTF-8 \
  > "$out/ipadic-index.log" 2>&1 \
  || { cat "$out/ipadic-index.log" >&2; exit 1; }
printf '東京都\n' > "$out/ipadic/ja_words.txt"

cat <<ENV
export DROVAN_MECAB_PROGRAM=$out/mecab
export DROVAN_MECAB_RC=$out/mecabrc
export DROVAN_MECAB_NAIST=$out/naist
export DROVAN_MECAB_IPADIC=$out/ipadic
ENV
