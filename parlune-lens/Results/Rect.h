/*
 * Holds a rectangle as origin and size, all zero by default.
 */
#pragma once

namespace parlune::lens {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

}  // namespace parlune::lens
