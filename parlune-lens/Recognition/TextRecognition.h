#pragma once

#include <string>

#include "Results/OcrResult.h"
#include "vision/ImageLoader.h"
#include "vision/TextRecognizer.h"

namespace parlune::lens {

// The lines of text in an image file, each with its box and confidence.
OcrResult recognizeText(const std::string& imagePath, vision::ImageLoader& loader,
                        vision::TextRecognizer& recognizer);

}  // namespace parlune::lens
