#pragma once

// The phonemizer is shared with Orvessa, so it lives with the shared text types.
#include "TTS/Text/KokoroAneEnglishPhonemizer.h"
