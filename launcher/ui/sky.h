// The living sky above the village: four gliding birds all the time and, every 36
// seconds, a fireworks show of nine rockets rising behind the skyline. Everything is a
// pure function of t, the time since program start in seconds, so the motion looks the
// same at any frame rate. Coordinates are design units (1280 x 720), y downwards.
//
// Main thread in the window; the functions keep no state and may be called from any
// thread on buffers that thread owns.
#pragma once

#include <array>
#include <cstdint>

#include "launcher/ui/canvas.h"
#include "launcher/ui/image.h"

namespace lum::ui {

// The only area the fireworks may touch.
inline constexpr Rect skyRect{520, 4, 978, 232};

// The outline of the roofs and hills below the sky, left to right.
inline constexpr std::array<Point, 12> skyline{{{520, 96}, {550, 112}, {615, 132},
                                                {650, 114}, {675, 139}, {700, 175},
                                                {730, 212}, {760, 232}, {900, 232},
                                                {930, 175}, {950, 145}, {978, 87}}};

inline constexpr Colour birdColour = colorRef(0x00464139);

// The PCG hash of n (all arithmetic modulo 2^32).
uint32_t pcgHash(uint32_t n);

// True when the design pixel (x, y) is sky inside skyRect: above the skyline.
bool launcherFireworkSky(int x, int y);

// Adds one glowing spark centred at (cx, cy) to the 1280 x 720 frame buffer (B, G, R, X),
// on sky pixels only: a bright core that covers the old colour and a wide glow that adds
// light. Nothing when intensity <= 0. Returns a rectangle holding every pixel it may have
// changed (empty when none).
Rect fireworkSpark(Canvas& buffer, double cx, double cy, double radius, double intensity,
                   Colour colour);

struct DesignPoint {
  double X = 0, Y = 0;
};

// Where a rocket bound for the burst point (x, y) is at τ seconds after its launch;
// s in [0, 1] varies its start and wobble.
DesignPoint fireworkRocketPoint(double tau, double x, double y, double s);

// True when paintLauncherFireworks of time t only restores the sky: no show runs then
// (before t = 2 and after the first 11 seconds of every 36-second cycle).
bool launcherFireworksQuiet(double t);

// Restores skyRect of `buffer` (1280 x 720, B, G, R, X) from `frame` (the current
// background frame, RGBA at the origin) and draws the fireworks of time t over it. Where
// only the part `dirty` of the sky differs from the frame (what the last call returned),
// only that part is restored. Returns the part of the sky the sparks were drawn into.
Rect paintLauncherFireworks(Canvas& buffer, const Image& frame, double t, Rect dirty = skyRect);

// The outline of bird i (0..3) at time t: 12 points in design units.
std::array<Point, 12> launcherBirdPoints(int i, double t);

// Draws the four birds at time t as filled polygons, scaled from the design space to the
// client size of `canvas` (clientWidth x clientHeight).
void paintLauncherBirds(Canvas& canvas, int clientWidth, int clientHeight, double t);

}  // namespace lum::ui
