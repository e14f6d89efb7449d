/*
 * Turns the launcher's hooks and status snapshot into the rows of the small menu, and answers
 * clicks and keyboard steps on them. menuFacts condenses the inputs, menuEntries lays out the rows
 * from those facts, and the remaining lookups work on that list. Selections are item numbers
 * rather than positions, so they survive rows coming and going. Lookups return pointers or
 * references into the caller's vector, which must outlive them.
 */
#include "launcher/ui/menu.h"

#include "launcher/ui/background_frame.h"
#include "launcher/ui/input.h"
#include "launcher/ui/paint.h"

namespace lum::ui {

namespace {

// Each entry above the music entry is this much higher than the one below it.
constexpr int kEntryPitch = 47;

MenuEntry above(int item, int bottom, std::string label) {
  const int top = bottom - kEntryPitch;
  return MenuEntry{item, Rect{16, top, 264, bottom}, Rect{36, top + 10, 244, top + 45},
                   Rect{26, top + 8, 254, bottom}, std::move(label)};
}

}  // namespace

MenuFacts menuFacts(const WindowHooks& hooks, const UIState& s) {
  MenuFacts f;
  if (hooks.RateLimit && hooks.SwitchRateLimit) f.RateLimit = hooks.RateLimit();
  // While data comes in or is checked between files; not while files are activated,
  // where nothing is left to hold.
  const bool downloading = s.Phase == phase::Transferring || s.Phase == phase::Verifying;
  // A paused run keeps its entry in whatever phase, or it could not be resumed here.
  f.PauseOffered = hooks.PauseDownloads && s.Running && (downloading || s.Paused);
  f.Paused = s.Paused;
  return f;
}

std::string rateLimitLabel(uint64_t limit) {
  if (limit == 0) return "Tempo: unbegrenzt";
  return "Tempo: max. " + formatBytes(static_cast<int64_t>(limit)) + "/s";
}

std::vector<MenuEntry> menuEntries(const MenuFacts& facts, bool musicEnabled) {
  std::vector<MenuEntry> entries;
  int bottom = menuMusicItemRect.Y0;
  // Tests whether a limit is offered, not its value: 0 still gets a row, labelled as unlimited.
  if (facts.RateLimit) {
    entries.push_back(above(menuRateLimitItem, bottom, rateLimitLabel(*facts.RateLimit)));
    bottom -= kEntryPitch;
  }
  if (facts.PauseOffered) {
    // Goes in front to keep the list top to bottom, which menuTop relies on.
    entries.insert(entries.begin(),
                   above(menuPauseItem, bottom,
                         facts.Paused ? "Download fortsetzen" : "Download pausieren"));
  }
  entries.push_back(MenuEntry{menuMusicItem, menuMusicItemRect, Rect{36, 280, 244, 315},
                              Rect{26, 278, 254, 317},
                              musicEnabled ? "Musik ausschalten" : "Musik einschalten"});
  entries.push_back(MenuEntry{menuCheckItem, menuCheckItemRect, Rect{36, 320, 244, 355},
                              Rect{26, 318, 254, 357}, "Auf Updates prüfen"});
  return entries;
}

int menuTop(const MenuFacts& facts) {
  // The music flag changes only a label, so either value gives the same edge.
  return menuEntries(facts, true).front().Area.Y0;
}

const MenuEntry* menuEntryAt(const std::vector<MenuEntry>& entries, int x, int y) {
  for (const MenuEntry& e : entries) {
    if (contains(e.Area, x, y)) return &e;
  }
  return nullptr;
}

const MenuEntry& selectedMenuEntry(const std::vector<MenuEntry>& entries, int selection) {
  for (const MenuEntry& e : entries) {
    if (e.Item == selection) return e;
  }
  for (const MenuEntry& e : entries) {
    if (e.Item == menuMusicItem) return e;
  }
  return entries.front();
}

int stepMenuSelection(const std::vector<MenuEntry>& entries, int selection, int step) {
  const MenuEntry* at = &selectedMenuEntry(entries, selection);
  const int n = static_cast<int>(entries.size());
  const int index = static_cast<int>(at - entries.data());
  // Adding n keeps a step up from the first row non-negative: with 4 rows, -1 % 4 is -1, then 3.
  return entries[static_cast<size_t>(((index + step) % n + n) % n)].Item;
}

}  // namespace lum::ui
