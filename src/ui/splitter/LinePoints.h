#pragma once
// The pixels of a straight line between two points, both ends included (Bresenham).
#include <cstdlib>

namespace splitter {

template <typename Plot>
void ForEachLinePoint(int x1, int y1, int x2, int y2, Plot plot) {
  int dx = std::abs(x2 - x1), sx = x1 < x2 ? 1 : -1;
  int dy = -std::abs(y2 - y1), sy = y1 < y2 ? 1 : -1;
  int err = dx + dy;
  for (;;) {
    plot(x1, y1);
    if (x1 == x2 && y1 == y2) break;
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x1 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y1 += sy;
    }
  }
}

}  // namespace splitter
