#pragma once

// Everything of the vector layer in one include.
#include "accelerate/Blas.h"
#include "accelerate/DFT.h"
#include "accelerate/FFT.h"
#include "accelerate/Half.h"
#include "accelerate/Types.h"
#include "accelerate/VForce.h"
#include "accelerate/VectorOps.h"
