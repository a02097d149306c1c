#pragma once

// The Kokoro synthesizer's public value types, for the front ends and synthesizers that share
// them: variants, constants, errors, vocabulary, voice packs, compute units, stages, results,
// pauses, the lexicon reader and the English phonemizer.
#include "TTS/Kokoro/KokoroAneComputeUnits.h"
#include "TTS/Kokoro/KokoroAneConstants.h"
#include "TTS/Kokoro/KokoroAneEnglishPhonemizer.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneLexicon.h"
#include "TTS/Kokoro/KokoroAnePauses.h"
#include "TTS/Kokoro/KokoroAneStage.h"
#include "TTS/Kokoro/KokoroAneStageTimings.h"
#include "TTS/Kokoro/KokoroAneSynthesisResult.h"
#include "TTS/Kokoro/KokoroAneVariant.h"
#include "TTS/Kokoro/KokoroAneVersion.h"
#include "TTS/Kokoro/KokoroAneVocab.h"
#include "TTS/Kokoro/KokoroAneVoicePack.h"
