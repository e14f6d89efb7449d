// Text over GDI: a face asked for by name ("Segoe UI", "Segoe UI Semibold") where the
// system has it, otherwise the built-in font file registered for this process alone with
// AddFontMemResourceEx and asked for by its own family name. Lines are drawn white on
// black into a 32-bit DIB section with grey-scale anti-aliasing; the green channel is the
// coverage, which the caller tints and blends, as on every platform.
#include <windows.h>

#include <cstring>
#include <map>
#include <vector>

#include "errors/error.h"
#include "platform/win32/ui/font_names.h"
#include "platform/win32/ui/wide.h"
#include "platform/win32/ui/win32_ui.h"

namespace lum::platform {

namespace {

using win32::wide;

int CALLBACK faceFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;  // one is enough
}

// GDI substitutes a missing face without a word, so ask whether it exists first.
bool hasFace(HDC dc, const std::wstring& face) {
  if (face.empty() || face.size() >= LF_FACESIZE) return false;
  LOGFONTW query{};
  query.lfCharSet = DEFAULT_CHARSET;
  std::memcpy(query.lfFaceName, face.c_str(), (face.size() + 1) * sizeof(wchar_t));
  bool found = false;
  EnumFontFamiliesExW(dc, &query, faceFound, reinterpret_cast<LPARAM>(&found), 0);
  return found;
}

class GdiFont final : public Font {
 public:
  GdiFont(HDC dc, HFONT font) : dc_(dc), font_(font) {
    HGDIOBJ old = SelectObject(dc_, font_);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc_, &metrics);
    lineHeight_ = metrics.tmHeight;
    SelectObject(dc_, old);
  }
  ~GdiFont() override { DeleteObject(font_); }

  int lineHeight() const override { return lineHeight_; }

  int measure(std::string_view utf8) const override {
    const std::wstring text = wide(utf8);
    if (text.empty()) return 0;
    HGDIOBJ old = SelectObject(dc_, font_);
    SIZE size{};
    const BOOL ok = GetTextExtentPoint32W(dc_, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc_, old);
    return ok != FALSE ? size.cx : 0;
  }

  TextMask render(std::string_view utf8) const override {
    TextMask mask;
    const std::wstring text = wide(utf8);
    const int width = measure(utf8);
    if (text.empty() || width <= 0 || lineHeight_ <= 0) return mask;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -lineHeight_;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr || bits == nullptr) return mask;
    const size_t pixels = static_cast<size_t>(width) * lineHeight_;
    std::memset(bits, 0, pixels * 4);
    HGDIOBJ oldBitmap = SelectObject(dc_, bitmap);
    HGDIOBJ oldFont = SelectObject(dc_, font_);
    SetBkMode(dc_, TRANSPARENT);
    SetTextColor(dc_, RGB(255, 255, 255));
    SetTextAlign(dc_, TA_TOP | TA_LEFT | TA_NOUPDATECP);
    TextOutW(dc_, 0, 0, text.c_str(), static_cast<int>(text.size()));
    GdiFlush();
    mask.Width = width;
    mask.Height = lineHeight_;
    mask.Coverage.resize(pixels);
    const auto* from = static_cast<const uint8_t*>(bits);
    for (size_t i = 0; i < pixels; ++i) mask.Coverage[i] = from[i * 4 + 1];
    SelectObject(dc_, oldFont);
    SelectObject(dc_, oldBitmap);
    DeleteObject(bitmap);
    return mask;
  }

 private:
  HDC dc_;
  HFONT font_;
  int lineHeight_ = 0;
};

class GdiFontSource final : public FontSource {
 public:
  ~GdiFontSource() override {
    for (auto& [file, registered] : registered_) {
      if (registered.Handle != nullptr) RemoveFontMemResourceEx(registered.Handle);
    }
    if (dc_ != nullptr) DeleteDC(dc_);
  }

  Result<std::unique_ptr<Font>> openFont(std::span<const unsigned char> file,
                                         int pixelHeight) override {
    LUM_TRY(start());
    LUM_ASSIGN_OR_RETURN(std::wstring family, registerFile(file));
    return create(family, pixelHeight);
  }

  Result<std::unique_ptr<Font>> openFace(std::string_view face, std::span<const unsigned char> file,
                                         int pixelHeight) override {
    LUM_TRY(start());
    const std::wstring name = wide(face);
    if (hasFace(dc_, name)) return create(name, pixelHeight);
    return openFont(file, pixelHeight);
  }

 private:
  struct Registered {
    HANDLE Handle = nullptr;
    std::wstring Family;
  };

  Result<void> start() {
    if (dc_ != nullptr) return {};
    dc_ = CreateCompatibleDC(nullptr);
    if (dc_ == nullptr) return std::unexpected(errorf("CreateCompatibleDC: Fehler {}", GetLastError()));
    return {};
  }

  // Registers a font file once (private to this process) and gives its family name.
  Result<std::wstring> registerFile(std::span<const unsigned char> file) {
    auto known = registered_.find(file.data());
    if (known != registered_.end()) return known->second.Family;
    std::optional<std::string> family = win32::fontFamilyName(file);
    if (!family) return std::unexpected(Error("Schriftdatei ohne Familiennamen"));
    DWORD fonts = 0;
    HANDLE handle = AddFontMemResourceEx(const_cast<unsigned char*>(file.data()),
                                         static_cast<DWORD>(file.size()), nullptr, &fonts);
    if (handle == nullptr || fonts == 0) {
      return std::unexpected(errorf("AddFontMemResourceEx: Fehler {}", GetLastError()));
    }
    Registered r{handle, wide(*family)};
    registered_.emplace(file.data(), r);
    return r.Family;
  }

  // The em height is the pixel height (a negative height asks for the character height).
  Result<std::unique_ptr<Font>> create(const std::wstring& family, int pixelHeight) {
    if (family.empty() || family.size() >= LF_FACESIZE) {
      return std::unexpected(Error("Schriftname zu lang"));
    }
    LOGFONTW request{};
    request.lfHeight = -std::max(1, pixelHeight);
    request.lfWeight = FW_DONTCARE;
    request.lfCharSet = DEFAULT_CHARSET;
    request.lfOutPrecision = OUT_TT_ONLY_PRECIS;
    request.lfQuality = ANTIALIASED_QUALITY;
    std::memcpy(request.lfFaceName, family.c_str(), (family.size() + 1) * sizeof(wchar_t));
    HFONT font = CreateFontIndirectW(&request);
    if (font == nullptr) return std::unexpected(errorf("CreateFontIndirect: Fehler {}", GetLastError()));
    return std::unique_ptr<Font>(std::make_unique<GdiFont>(dc_, font));
  }

  HDC dc_ = nullptr;
  std::map<const unsigned char*, Registered> registered_;
};

}  // namespace

FontSource& win32FontSource() {
  static GdiFontSource source;
  return source;
}

}  // namespace lum::platform
