// The entries of the window's small menu, as they are offered now: the music switch and the
// update check always; the speed limit where the launcher offers one; the pause of the
// running download while data is transferred. The music and check entries keep their
// places; the download's entries stand above them, the panel growing upwards.
//
// Main thread only (it reads hooks and a snapshot).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher/status/ui_state.h"
#include "launcher/ui/image.h"
#include "launcher/ui/window_hooks.h"

namespace lum::ui {

// The menu's entries by what they do (InputState::MenuSelection holds one of these).
inline constexpr int menuMusicItem = 0;
inline constexpr int menuCheckItem = 1;
inline constexpr int menuRateLimitItem = 2;
inline constexpr int menuPauseItem = 3;

// What the menu depends on beyond the music switch.
struct MenuFacts {
  std::optional<uint64_t> RateLimit;  // the limit in force, where the menu offers one
  bool PauseOffered = false;          // a download runs (or is paused) and may be paused
  bool Paused = false;
  bool operator==(const MenuFacts&) const = default;
};
MenuFacts menuFacts(const WindowHooks& hooks, const UIState& state);

struct MenuEntry {
  int Item = menuMusicItem;
  Rect Area;     // where a click runs it (design units)
  Rect TextBox;  // where its label stands
  Rect Band;     // the highlight behind it while selected
  std::string Label;
};

// Top to bottom.
std::vector<MenuEntry> menuEntries(const MenuFacts& facts, bool musicEnabled);
// The top edge of the menu's panel (its bottom stays at menuPanelRect's).
int menuTop(const MenuFacts& facts);
// "Tempo: unbegrenzt", "Tempo: max. 5.0 MB/s".
std::string rateLimitLabel(uint64_t limit);

// The entry of `entries` under (x, y), or none.
const MenuEntry* menuEntryAt(const std::vector<MenuEntry>& entries, int x, int y);
// The entry that `selection` names; the music entry where it names none of them (an entry
// that went away while selected).
const MenuEntry& selectedMenuEntry(const std::vector<MenuEntry>& entries, int selection);
// The selection one entry down (`step` 1) or up (-1), round the ends.
int stepMenuSelection(const std::vector<MenuEntry>& entries, int selection, int step);

}  // namespace lum::ui
