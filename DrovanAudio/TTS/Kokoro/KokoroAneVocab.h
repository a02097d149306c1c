#pragma once

// The vocabulary is shared with Orvessa, so it lives with the shared text types.
#include "TTS/Text/KokoroAneVocab.h"
