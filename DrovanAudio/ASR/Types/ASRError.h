#pragma once

// The recognizers' error lives in Shared/ so that the voice-activity detectors and the
// diarizers, which report with it too, need nothing of this library; recognizers keep
// including it from here.
#include "Shared/ASR/ASRError.h"
