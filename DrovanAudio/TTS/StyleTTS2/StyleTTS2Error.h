#pragma once

// The error is shared with Brennic's front end, so it lives with the synthesis area's shared
// types.
#include "TTS/Shared/StyleTTS2Error.h"
