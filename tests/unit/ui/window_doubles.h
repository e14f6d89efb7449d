// Test doubles of the platform window, text and sound: a window that records what the
// logic asks of it, a monospaced font that renders every character as a solid box (so a
// test can tell where text went), and a sound output that counts what it was told.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/text.h"
#include "platform/window_system.h"

namespace lum::test {

// Answers every query from plain fields that a test sets beforehand and reads afterwards. Calls
// keeps the order of the methods that push their name. Cursor, capture, timers, repaints and
// presented pixels leave only a last value or a count, so their place in that order cannot be
// checked.
class FakeWindow final : public platform::MainWindow {
 public:
  FakeWindow(int width = 1280, int height = 720) : width_(width), height_(height) {}

  bool visible() const override { return Visible; }
  bool minimised() const override { return Minimised; }
  // Clears Maximised too: maximise(), minimise(), restore() ends as a normal window, not a
  // maximised one.
  void restore() override {
    Visible = true;
    Minimised = false;
    Maximised = false;
    Calls.push_back("restore");
  }
  void raise() override { Calls.push_back("raise"); }
  // Derived, not stored: hide() or minimise() takes the focus away, restore() or maximise() brings
  // it back, and raise() changes nothing but Calls.
  bool hasFocus() const override { return Visible && !Minimised; }
  int clientWidth() const override { return width_; }
  int clientHeight() const override { return height_; }
  bool maximised() const override { return Maximised; }
  void minimise() override {
    Minimised = true;
    Calls.push_back("minimise");
  }
  void hide() override {
    Visible = false;
    Calls.push_back("hide");
  }
  // The call and the tip are recorded even when the answer is false, so a test can tell a refused
  // icon from one that was not asked for.
  bool addTrayIcon(const std::string& tip) override {
    Calls.push_back("addTrayIcon");
    TrayTip = tip;
    return TrayAvailable;
  }
  void removeTrayIcon() override { Calls.push_back("removeTrayIcon"); }
  void maximise() override {
    Visible = true;
    Minimised = false;
    Maximised = true;
    Calls.push_back("maximise");
  }
  // Only records the request. clientWidth() and clientHeight() keep their old values until the
  // test calls resize().
  void setFrame(int x, int y, int width, int height) override {
    Frame = {x, y, width, height};
    Calls.push_back("setFrame");
  }
  void setCursor(platform::CursorShape shape) override { Cursor = shape; }
  void setCapture(bool captured) override { Captured = captured; }
  void requestRepaint() override { ++Repaints; }
  // Copies the pixels, because a span does not own them and the caller may reuse its buffer.
  // Presented holds all of bgrx, not just the area, and each call replaces the one before.
  void present(std::span<const uint8_t> bgrx, int width, int height, int x0, int y0, int x1,
               int y1) override {
    Presented.assign(bgrx.begin(), bgrx.end());
    PresentedArea = {x0, y0, x1, y1};
    PresentedWidth = width;
    PresentedHeight = height;
  }
  void startFrameTimer(std::chrono::milliseconds) override { FrameTimer = true; }
  void stopFrameTimer() override { FrameTimer = false; }
  // Starting again while the timer runs still counts, so ActivationStarts shows a re-arm that the
  // flag alone would hide. Stopping keeps the count and the last delay.
  void startActivationTimer(std::chrono::milliseconds delay) override {
    ActivationTimer = true;
    ActivationDelay = delay;
    ++ActivationStarts;
  }
  void stopActivationTimer() override { ActivationTimer = false; }
  void destroy() override {
    Destroyed = true;
    Calls.push_back("destroy");
  }

  void resize(int width, int height) {
    width_ = width;
    height_ = height;
  }

  bool Visible = true, Minimised = false, Maximised = false;
  bool TrayAvailable = false;  // the notification area takes the icon
  std::string TrayTip;
  bool Captured = false, FrameTimer = false, ActivationTimer = false, Destroyed = false;
  std::chrono::milliseconds ActivationDelay{0};
  int ActivationStarts = 0;
  int Repaints = 0;
  platform::CursorShape Cursor = platform::CursorShape::Arrow;
  std::vector<int> Frame;
  std::vector<std::string> Calls;
  std::vector<uint8_t> Presented;
  std::vector<int> PresentedArea;
  int PresentedWidth = 0, PresentedHeight = 0;

 private:
  int width_, height_;
};

// Every byte of text is Advance pixels wide (Advance = height / 2, at least 1); the line is
// the pixel height plus 2 high; rendering fills each character's cell completely.
class BoxFont final : public platform::Font {
 public:
  explicit BoxFont(int pixelHeight) : height_(pixelHeight) {}
  int pixelHeight() const { return height_; }
  // Height 15 gives 7; height 1 would give 0 and is raised to 1, so text never measures as empty
  // unless it is.
  int advance() const { return std::max(1, height_ / 2); }
  int lineHeight() const override { return height_ + 2; }
  // Counts bytes, not characters: at height 16 a two-byte UTF-8 letter measures 2 * 8 = 16 pixels.
  int measure(std::string_view utf8) const override {
    return static_cast<int>(utf8.size()) * advance();
  }
  platform::TextMask render(std::string_view utf8) const override {
    platform::TextMask m;
    m.Width = measure(utf8);
    m.Height = lineHeight();
    // At height 16, "ab" gives 16 * 18 = 288 bytes of 255. Empty text gives width 0 and no
    // coverage.
    m.Coverage.assign(static_cast<size_t>(m.Width) * m.Height, 255);
    return m;
  }

 private:
  int height_;
};

class BoxFontSource final : public platform::FontSource {
 public:
  // Succeeds whatever the bytes are, since the file is not parsed.
  Result<std::unique_ptr<platform::Font>> openFont(std::span<const unsigned char> file,
                                                   int pixelHeight) override {
    Opened.push_back(pixelHeight);
    Files.push_back(file.data());
    return std::unique_ptr<platform::Font>(std::make_unique<BoxFont>(pixelHeight));
  }
  std::vector<int> Opened;
  // Start addresses only, good for telling which buffer was passed; the bytes stay the caller's.
  std::vector<const unsigned char*> Files;
};

class FakeAudio final : public platform::AudioOutput {
 public:
  Result<void> playLoop(std::span<const unsigned char> wav) override {
    ++Plays;
    Playing = true;
    Last = wav.data();
    return {};
  }
  // Counts even when nothing plays, so a surplus stop shows in Stops.
  void stop() override {
    ++Stops;
    Playing = false;
  }
  int Plays = 0, Stops = 0;
  bool Playing = false;
  const unsigned char* Last = nullptr;
};

}  // namespace lum::test
