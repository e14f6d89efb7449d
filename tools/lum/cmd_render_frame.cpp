// lum render-frame: draws the window's background as the launcher would at time t and
// writes it as a PNG, so the art and the sky can be looked at and compared without a
// window. Text is not drawn.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/base/text.h"
#include "launcher/ui/art.h"
#include "launcher/ui/background_frame.h"
#include "launcher/ui/canvas.h"
#include "launcher/ui/png.h"
#include "launcher/ui/sky.h"
#include "tools/lum/commands.h"

namespace lum::cli {
namespace {

struct Options {
  double T = 0;
  std::string State = "ready";
  std::string Out;
  int Width = 1280, Height = 720;
};

std::optional<double> parseSeconds(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0) || value > 1e9) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::pair<int, int>> parseSize(const std::string& text) {
  size_t x = text.find('x');
  if (x == std::string::npos) return std::nullopt;
  auto w = parseDecimal(text.substr(0, x)), h = parseDecimal(text.substr(x + 1));
  if (!w || !h || *w < 1 || *h < 1 || *w > 8192 || *h > 8192) return std::nullopt;
  return std::pair<int, int>(static_cast<int>(*w), static_cast<int>(*h));
}

int usage(const std::string& problem) {
  fmt::print(stderr, "lum render-frame: {}\n", problem);
  fmt::print(stderr,
             "Aufruf: lum render-frame --t SEKUNDEN --state ready|update|progress|failed "
             "--out DATEI.png [--size BREITExHÖHE]\n");
  return 2;
}

}  // namespace

int runRenderFrame(const std::vector<std::string>& arguments) {
  Options o;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (i + 1 >= arguments.size()) return usage(fmt::format("{} ohne Wert", a));
    const std::string& value = arguments[++i];
    if (a == "--t") {
      auto t = parseSeconds(value);
      if (!t) return usage(fmt::format("ungültige Zeit {:?}", value));
      o.T = *t;
    } else if (a == "--state") {
      if (value != "ready" && value != "update" && value != "progress" && value != "failed") {
        return usage(fmt::format("unbekannter Zustand {:?}", value));
      }
      o.State = value;
    } else if (a == "--out") {
      o.Out = value;
    } else if (a == "--size") {
      auto size = parseSize(value);
      if (!size) return usage(fmt::format("ungültige Größe {:?}", value));
      o.Width = size->first;
      o.Height = size->second;
    } else {
      return usage(fmt::format("unbekannte Option {:?}", a));
    }
  }
  if (o.Out.empty()) return usage("--out fehlt");

  // The four looks of the launcher: ready to play, an update offered, a transfer under
  // way (cancel button and progress bar) and a failed check.
  ui::FrameInputs in;
  if (o.State == "update") {
    in.GameUpdate = true;
  } else if (o.State == "progress") {
    in.Running = true;
    in.Phase = 3;
    in.Percent = 42.5;
  } else if (o.State == "failed") {
    in.Failed = true;
  }

  // As the window paints: the cached frame, copied into the frame buffer with the sky of
  // this moment, stretched to the client size; then the birds and the sharp art on top.
  const ui::Image frame = ui::composeBackgroundFrame(in);
  ui::Canvas buffer(1280, 720);
  for (int y = 0; y < 720; ++y) {
    const uint8_t* s = frame.pixel(0, y);
    uint8_t* d = buffer.pixel(0, y);
    for (int x = 0; x < 1280; ++x, s += 4, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
  ui::paintLauncherFireworks(buffer, frame, o.T);
  ui::Canvas client(o.Width, o.Height);
  client.stretchFrom(buffer);
  ui::paintLauncherBirds(client, o.Width, o.Height, o.T);
  ui::paintNativeArt(client, o.Width, o.Height, "logo", ui::Rect{0, 0, 2172, 576}, 16, 35, 264,
                     101);
  if (o.State == "ready") {
    ui::paintNativeArt(client, o.Width, o.Height, "play", ui::alphaContent(ui::art("play")), 47,
                       533, 73, 561);
  } else if (o.State == "update") {
    ui::paintNativeArt(client, o.Width, o.Height, "update", ui::updateSymbolRect(), 47, 533, 73,
                       561);
  }

  auto png = ui::encodePNG(client);
  if (!png) {
    fmt::print(stderr, "lum render-frame: {}\n", png.error().text());
    return 1;
  }
  std::ofstream out(o.Out, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  if (!out.flush()) {
    fmt::print(stderr, "lum render-frame: {} kann nicht geschrieben werden\n", o.Out);
    return 1;
  }
  return 0;
}

}  // namespace lum::cli
