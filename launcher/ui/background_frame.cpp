/*
 * Paints the frame back to front into a fresh image: scene, sidebar, controls, footer, dividing
 * lines, and last the panels that open over them. Nothing of the frame is kept between calls, so
 * the result depends only on the inputs and the art.
 */
#include "launcher/ui/background_frame.h"

#include <algorithm>
#include <cmath>

#include "launcher/ui/art.h"

namespace lum::ui {
namespace {

// A thin line in one premultiplied colour, composited source-over.
void hairline(Image& frame, Rect r, const uint8_t colour[4]) {
  const Rect clip = intersect(r, frame.bounds());
  for (int y = clip.Y0; y < clip.Y1; ++y) {
    uint8_t* d = frame.pixel(clip.X0, y);
    for (int x = clip.X0; x < clip.X1; ++x, d += 4) {
      const uint32_t inverse = 255u - colour[3];
      for (int c = 0; c < 4; ++c) {
        d[c] = static_cast<uint8_t>(colour[c] + d[c] * inverse / 255);
      }
    }
  }
}

void panelRect(Image& frame, const Rect& r, bool hollow) {
  panel(frame, r.X0, r.Y0, r.X1, r.Y1, 255, hollow);
}

}  // namespace

Rect progressFillRect(double percent) {
  const double f = std::clamp(percent / 100, 0.0, 1.0);
  if (!(f > 0)) return Rect{};
  // 50 % gives 106 + 34 = 140. At 0.4 % the 0.848 truncates to 0, and the check below returns
  // empty.
  const int right = static_cast<int>(std::trunc(212 * f)) + 34;
  if (right <= 34) return Rect{};
  return Rect{34, 347, right, 359};
}

Image composeBackgroundFrame(const FrameInputs& in) {
  Image frame(Rect{0, 0, 1280, 720});
  const Image& scene = art("village-seated");
  const Image& panelArt = art("panel");
  const Rect panelMiddle{200, 200, 1000, 1000};

  artBlit(frame, scene, scene.bounds(), 255, frame.bounds());
  artBlit(frame, panelArt, panelMiddle, 180, sidebarRect);

  panelRect(frame, versionRect, false);
  if (in.KeyboardMode && in.FocusIndex == 1) panelRect(frame, versionRect, true);
  icon(frame, 2, Rect{217, 472, 233, 488});

  // Cancel takes precedence over a waiting update while work runs past phase 2; the progress panel
  // below already appears at phase 2.
  if (in.Running && in.Phase > 2) {
    actionButton(frame, actionRect, in.ButtonState, true);
  } else if (in.GameUpdate || in.LauncherUpdate) {
    buttonSprite(frame, actionRect, in.ButtonState);
  } else {
    actionButton(frame, actionRect, in.ButtonState, false);
  }

  panelRect(frame, menuButtonRect, false);
  if (in.KeyboardMode && in.FocusIndex == 2) panelRect(frame, menuButtonRect, true);
  icon(frame, 1, Rect{214, 537, 234, 557});

  artBlit(frame, panelArt, panelMiddle, 180, footerRect);

  static const uint8_t line[4] = {150, 120, 75, 105};
  hairline(frame, Rect{279, 0, 280, 690}, line);
  hairline(frame, Rect{0, 690, 1280, 691}, line);

  if (in.VersionListOpen) {
    // Each pass hides more of what lies beneath: where the art is half transparent, three passes
    // cover about 7/8.
    for (int k = 0; k < 3; ++k) panelRect(frame, versionListRect, false);
  }
  if (in.MenuOpen) panelRect(frame, menuPanelRect, false);
  if (in.Running && in.Phase > 1) {
    panelRect(frame, progressPanelRect, false);
    // The track leaves 2 pixels around the fill, which reaches x 246 at 100 %.
    panel(frame, 32, 345, 248, 361, 255, false);
    const Rect fill = progressFillRect(in.Percent);
    if (!fill.empty()) buttonSprite(frame, fill, 0);
  }
  return frame;
}

}  // namespace lum::ui
