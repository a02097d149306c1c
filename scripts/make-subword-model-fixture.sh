#!/usr/bin/env bash
# Regenerates tests/fixtures/tts/tiny-unigram.model, a unigram SentencePiece model of a few
# KB, and tiny-unigram.ids.tsv, the ids the reference tokenizer gives for a few inputs (text,
# a tab, the ids; a tab inside the text is written \t). Needs Debian's sentencepiece and
# python3-sentencepiece; the tests only read the committed files.
#
# The model keeps spaces as they are (identity normalization, no collapsing of blanks),
# because the toolkit's tokenizer applies no normalization rules of its own.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT="$ROOT/tests/fixtures/tts"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$OUT"

cat > "$WORK/corpus.txt" <<'TEXT'
the quick brown fox jumps over the lazy dog
a tiny model for the speech synthesis tests
the fox and the dog speak to each other
speech is made of sounds and sounds make words
words become pieces and pieces become ids
the model reads text and writes ids
small models train quickly on small text
the dog sleeps while the fox reads
TEXT

spm_train --input="$WORK/corpus.txt" --model_prefix="$WORK/tiny" --model_type=unigram \
  --vocab_size=330 --hard_vocab_limit=false --character_coverage=1.0 --byte_fallback=true \
  --normalization_rule_name=identity --remove_extra_whitespaces=false \
  --minloglevel=2 > /dev/null 2>&1
cp "$WORK/tiny.model" "$OUT/tiny-unigram.model"

/usr/bin/python3 - "$OUT/tiny-unigram.model" > "$OUT/tiny-unigram.ids.tsv" <<'PY'
import sys
import sentencepiece as spm
sp = spm.SentencePieceProcessor(model_file=sys.argv[1])
inputs = [
    "the quick brown fox",
    "speech synthesis",
    "the  dog",
    " leading and trailing ",
    "unseen zebra xylophone",
    "caf\u00e9 na\u00efve \u00fcber",
    "tab\there",
    "emoji \U0001F600 and \u4e2d\u6587",
    "UPPER Case 123",
    "words",
]
for text in inputs:
    ids = sp.encode(text)
    print(text.replace("\t", "\\t") + "\t" + " ".join(str(i) for i in ids))
PY
echo "wrote $OUT/tiny-unigram.model ($(stat -c %s "$OUT/tiny-unigram.model") bytes)"
