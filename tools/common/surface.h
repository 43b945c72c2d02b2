// What a network computes: its output over the whole unit square of its two
// inputs, from the network unit itself on a copy of the record, and the
// picture of it (one panel per pass, a diverging colour scale centred on
// 0.5, the 0.5 contour, the four corners with their targets and errors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "net/net.h"

namespace xt {

// Grid points a side, from input 0 to input 1 in steps of 1/64, so that
// the corners are points of the grid.
inline constexpr std::size_t SurfaceSteps = 64;
inline constexpr std::size_t SurfacePoints = SurfaceSteps + 1;
// Panels side by side in one picture at most.
inline constexpr std::size_t MaxSurfacePanels = 8;

// The corners in the order of the survey's columns: inputs and target.
inline constexpr std::uint8_t SurfaceCorners[4][3] = {{0, 0, 0}, {0, 1, 1}, {1, 0, 1}, {1, 1, 0}};

struct SurfacePanel {
  std::uint64_t pass = 0;
  // outputs[j * SurfacePoints + i]: input 1 = i / 64, input 2 = j / 64.
  std::vector<Real48> outputs;
  Extended errors[4] = {};  // |output - target| at SurfaceCorners, as a report line forms it
};

// The output of net at every grid point: SetInput with the point as a
// stored real, then GetOutput, on a copy of the record.
SurfacePanel SurfaceOf(const Net& net, std::uint64_t pass);

// Where the picture puts things, for its readers: panel k's square spans
// x from SurfaceLeft(k) to SurfaceLeft(k) + SurfaceSide and y from
// SurfaceTop (input 2 = 1) to SurfaceTop + SurfaceSide (input 2 = 0).
inline constexpr double SurfaceSide = 320, SurfaceTop = 124, SurfacePanelGap = 110, SurfaceMarginLeft = 70;
inline constexpr double SurfaceLeft(std::size_t k) {
  return SurfaceMarginLeft + static_cast<double>(k) * (SurfaceSide + SurfacePanelGap);
}

// The picture of the panels in their order, under title; false when
// writing failed.
bool WriteSurfaceSvg(std::FILE* out, std::span<const SurfacePanel> panels, const char* title);

}  // namespace xt
