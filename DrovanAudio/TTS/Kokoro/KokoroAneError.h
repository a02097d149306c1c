#pragma once

// The error lives with the synthesis area's shared types, so that the language front ends can
// throw it without including Kokoro; Kokoro's callers keep finding it here, with the variant
// its voiceNotFound case names.
#include "TTS/Kokoro/KokoroAneVariant.h"
#include "TTS/Shared/KokoroAneError.h"
