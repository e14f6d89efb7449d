#include "launcher/ui/background_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// An opaque fill, so that nothing below shows through what is drawn over it.
void fillOpaque(Image& frame, Rect r, const uint8_t colour[3]) {
  const Rect clip = intersect(r, frame.bounds());
  for (int y = clip.Y0; y < clip.Y1; ++y) {
    uint8_t* d = frame.pixel(clip.X0, y);
    for (int x = clip.X0; x < clip.X1; ++x, d += 4) {
      d[0] = colour[0];
      d[1] = colour[1];
      d[2] = colour[2];
      d[3] = 255;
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

namespace {

// The part of "panel" that tints the sidebar and the footer.
constexpr Rect kPanelMiddle{200, 200, 1000, 1000};

// The scene under the translucent sidebar is the same in every frame: composed once, after
// which the scene's own image (6 MB) is let go.
const Image& sceneLayer() {
  static const Image layer = [] {
    Image l(Rect{0, 0, 1280, 720});
    const Image& scene = art("village-seated");
    artBlit(l, scene, scene.bounds(), 255, l.bounds());
    artBlit(l, art("panel"), kPanelMiddle, 180, sidebarRect);
    forgetArt("village-seated");
    return l;
  }();
  return layer;
}

}  // namespace

Image composeBackgroundFrame(const FrameInputs& in) {
  Image frame(Rect{0, 0, 1280, 720});
  const Image& layer = sceneLayer();
  for (int y = 0; y < 720; ++y) std::memcpy(frame.pixel(0, y), layer.pixel(0, y), 1280 * 4);
  const Image& panelArt = art("panel");

  panelRect(frame, versionRect, false);
  if (in.KeyboardMode && in.FocusIndex == 1) panelRect(frame, versionRect, true);
  icon(frame, 2, chevronBox);

  if (transferring(in.Running, in.Phase)) {
    actionButton(frame, actionRect, in.ButtonState, true);
  } else if (in.GameUpdate || in.LauncherUpdate) {
    buttonSprite(frame, actionRect, in.ButtonState);
  } else {
    actionButton(frame, actionRect, in.ButtonState, false);
  }

  panelRect(frame, menuButtonRect, false);
  if (in.KeyboardMode && in.FocusIndex == 2) panelRect(frame, menuButtonRect, true);
  icon(frame, 1, menuSymbolBox);

  artBlit(frame, panelArt, kPanelMiddle, 180, footerRect);

  static const uint8_t line[4] = {150, 120, 75, 105};
  hairline(frame, Rect{279, 0, 280, 690}, line);
  hairline(frame, Rect{0, 690, 1280, 691}, line);

  if (failurePanelShown(in.Failed, in.Running, in.MenuOpen)) {
    panelRect(frame, progressPanelRect, false);
  }
  if (in.VersionListOpen) {
    // The open list covers the action button and the gear: on an opaque ground, or the
    // bars below would shine through the translucent panel.
    static const uint8_t ground[3] = {16, 18, 29};
    const Rect list = versionListBox(in.VersionEntries);
    fillOpaque(frame, list, ground);
    for (int k = 0; k < 3; ++k) panelRect(frame, list, false);
  }
  if (progressShown(in.Running, in.Phase, in.MenuOpen)) {
    panelRect(frame, progressPanelRect, false);
    panelRect(frame, progressTrackRect, false);
    const Rect fill = progressFillRect(in.Percent);
    if (!fill.empty()) buttonSprite(frame, fill, 0);
  }
  // The menu takes the panel's place (neither the progress nor a failure is drawn below).
  if (in.MenuOpen) {
    panelRect(frame, Rect{menuPanelRect.X0, in.MenuTop, menuPanelRect.X1, menuPanelRect.Y1}, false);
  }
  return frame;
}

}  // namespace lum::ui
