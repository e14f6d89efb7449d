// The Win32 window's decoding of messages and font files, without a window: message
// numbers and parameters as Windows delivers them, and the embedded fonts' name tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/assets/embedded.h"
#include "launcher/status/window_messages.h"
#include "platform/win32/ui/font_names.h"
#include "platform/win32/ui/message_decoding.h"

namespace lum::platform::win32 {
namespace {

using Kind = WindowEvent::Kind;

// Builds an lParam with x in the low 16 bits and y in the next 16. The casts to uint16_t keep the
// two's complement of negative coordinates and stop the sign of x from spilling into y: packed(-5,
// -300) is 0xFED4FFFB. The upper 32 bits stay zero.
int64_t packed(int x, int y) {
  return static_cast<int64_t>((static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16) |
                              static_cast<uint16_t>(x));
}

TEST(Win32MessageDecoding, MessagesBecomeTheLaunchersEvents) {
  struct Case {
    const char* Name;
    uint32_t Message;
    uint64_t WParam;
    int64_t LParam;
    // Empty when the decoder must leave the message alone.
    std::optional<WindowEvent> Want;
  };
  // Fields not set here keep the defaults of WindowEvent, and the loop below compares them too, so
  // a decoder that fills in an extra field fails the case.
  auto event = [](Kind kind, int x = 0, int y = 0) {
    WindowEvent e{kind};
    e.X = x;
    e.Y = y;
    return e;
  };
  // A posted event carries the message number and one parameter on to the launcher instead of a
  // decoded meaning.
  auto posted = [](uint32_t message, uint64_t wParam) {
    WindowEvent e{Kind::Posted};
    e.Message = message;
    e.WParam = wParam;
    return e;
  };
  auto key = [](KeyCode k) {
    WindowEvent e{Kind::KeyDown};
    e.Key = k;
    return e;
  };
  // For a size message the same packing holds the width in the low half and the height in the high
  // half; the result belongs in Width and Height, with X and Y left at their defaults.
  WindowEvent resized{Kind::Resized};
  resized.Width = 1280;
  resized.Height = 720;
  // Some messages are told apart by a parameter and not by their number: a close with wParam 0 is
  // the user's request, while wParam 1 is passed on as posted. A timer counts only with one of the
  // two known ids. For the tray callback the posted WParam comes from the low 16 bits of lParam,
  // so 0x00010202 yields 0x0202, and the incoming wParam is dropped.
  const std::vector<Case> cases = {
      {"move", wm::MouseMove, 0, packed(640, 360), event(Kind::MouseMove, 640, 360)},
      {"a captured pointer left of and above the window", wm::MouseMove, 0, packed(-5, -300),
       event(Kind::MouseMove, -5, -300)},
      {"modifier keys held change nothing", wm::LeftButtonDown, 0x0009, packed(100, 547),
       event(Kind::ButtonDown, 100, 547)},
      {"up", wm::LeftButtonUp, 0, packed(100, 547), event(Kind::ButtonUp, 100, 547)},
      {"the second press of a double click", wm::LeftButtonDoubleClick, 1, packed(3, 4),
       event(Kind::DoubleClick, 3, 4)},
      {"the upper half of a 64-bit lParam is not a coordinate", wm::MouseMove, 0,
       static_cast<int64_t>(0x7FFF000000000000) | packed(10, 20), event(Kind::MouseMove, 10, 20)},
      {"tab", wm::KeyDown, 0x09, 0x000F0001, key(KeyCode::Tab)},
      {"enter", wm::KeyDown, 0x0D, 0, key(KeyCode::Enter)},
      {"space", wm::KeyDown, 0x20, 0, key(KeyCode::Space)},
      {"escape", wm::KeyDown, 0x1B, 0, key(KeyCode::Escape)},
      {"up arrow", wm::KeyDown, 0x26, 0, key(KeyCode::Up)},
      {"down arrow", wm::KeyDown, 0x28, 0, key(KeyCode::Down)},
      {"left arrow is no key of ours", wm::KeyDown, 0x25, 0, key(KeyCode::Other)},
      {"the letter A", wm::KeyDown, 'A', 0, key(KeyCode::Other)},
      {"size", wm::Size, 0, packed(1280, 720), resized},
      {"the user's close", wm::Close, 0, 0, event(Kind::CloseRequest)},
      {"the launcher's own close keeps its mark", wm::Close, 1, 0,
       posted(static_cast<uint32_t>(WindowMessage::Close), 1)},
      {"frame tick", wm::Timer, frameTimerId, 0, event(Kind::FrameTick)},
      {"activation retry", wm::Timer, activationTimerId, 0, event(Kind::ActivationTimer)},
      {"somebody else's timer", wm::Timer, 7, 0, std::nullopt},
      {"status changed", 0x8029, 0, 0, posted(0x8029, 0)},
      {"game ended", 0x802A, 0, 0, posted(0x802A, 0)},
      {"game started", 0x802B, 0, 0, posted(0x802B, 0)},
      {"finish the activation", 0x802D, 0, 0, posted(0x802D, 0)},
      {"tray click, version 4: event low, icon id high; wParam is the anchor point",
       trayCallbackMessage, static_cast<uint64_t>(packed(1800, 1050)), 0x00010202,
       posted(0x802C, 0x0202)},
      {"tray select, older version: the event is the whole lParam", trayCallbackMessage, 1,
       0x0400, posted(0x802C, 0x0400)},
      {"a registered message (such as TaskbarCreated) is not ours", 0xC0DE, 0, 0, std::nullopt},
      {"the DPI change needs its rectangle", wm::DpiChanged, 0x00900090, 0, std::nullopt},
      {"another launcher asks this one to the front", frontRequestMessage, 0, 0,
       event(Kind::FrontRequest)},
      {"paint is the platform's", 0x000F, 0, 0, std::nullopt},
      {"right button down", 0x0204, 0, packed(1, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::optional<WindowEvent> got = windowEventOf(c.Message, c.WParam, c.LParam);
    // Both sides must agree on whether there is an event before either is dereferenced; the check
    // after it skips the cases where both are empty. A failure here ends the whole test, so later
    // cases do not run.
    ASSERT_EQ(got.has_value(), c.Want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Type, c.Want->Type);
    EXPECT_EQ(got->X, c.Want->X);
    EXPECT_EQ(got->Y, c.Want->Y);
    EXPECT_EQ(got->Width, c.Want->Width);
    EXPECT_EQ(got->Height, c.Want->Height);
    EXPECT_EQ(got->Key, c.Want->Key);
    EXPECT_EQ(got->Message, c.Want->Message);
    EXPECT_EQ(got->WParam, c.Want->WParam);
  }
}

// The platform code and the launcher's logic each have their own constant for these messages, and
// nothing but this comparison in the test ties the numbers together. If one side changed alone,
// posted events would arrive under a number the other does not expect.
TEST(Win32MessageDecoding, TheTrayCallbackIsTheMessageTheLogicKnows) {
  EXPECT_EQ(trayCallbackMessage, static_cast<uint32_t>(WindowMessage::TrayNotify));
  EXPECT_EQ(wm::Close, static_cast<uint32_t>(WindowMessage::Close));
}

// Windows suggests the whole window rectangle for the new DPI; the frame is that
// rectangle, wherever on the virtual screen it lies.
TEST(Win32MessageDecoding, DpiChangeSuggestsTheFrame) {
  // The input is given as edges, the expected event as position and size: 1896 - 24 = 1872 wide
  // and 1056 - 24 = 1032 high. With a negative left edge the same subtraction holds: -624 -
  // (-1920) = 1296.
  struct Case {
    int Left, Top, Right, Bottom;
    int X, Y, Width, Height;
  };
  for (const Case& c : std::vector<Case>{
           {24, 24, 1896, 1056, 24, 24, 1872, 1032},
           {-1920, 100, -624, 859, -1920, 100, 1296, 759},  // a monitor left of the primary
           {0, 0, 1944, 1138, 0, 0, 1944, 1138}}) {
    const WindowEvent e = scaleChangedOf(c.Left, c.Top, c.Right, c.Bottom);
    EXPECT_EQ(e.Type, Kind::ScaleChanged);
    EXPECT_EQ((std::vector<int>{e.X, e.Y, e.Width, e.Height}),
              (std::vector<int>{c.X, c.Y, c.Width, c.Height}));
  }
}

// The address a second start reads from the installation lock: only our own form gives a
// window, so that nothing else in the lock file is taken for a handle.
TEST(Win32MessageDecoding, FrontAddresses) {
  // The handle is written in decimal after the prefix: 0x1A2B3C is 1715004.
  EXPECT_EQ(frontAddressOf(0x1A2B3C), "win32:1715004");
  // A value with the top bit set must survive the round trip, which a signed 64-bit parse would
  // refuse.
  EXPECT_EQ(windowOfFrontAddress(frontAddressOf(0xFFFFFFFFFFFFFFF0u)), 0xFFFFFFFFFFFFFFF0u);
  // Besides a wrong prefix, the parser must refuse zero, signs, trailing characters, a leading
  // blank and a number that does not fit in 64 bits.
  for (const char* bad : {"", "win32:", "win32:0", "win32:-5", "win32:+5", "win32:12a",
                          "win32:99999999999999999999999", "x11:123", "WIN32:5", " win32:5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(windowOfFrontAddress(bad), std::nullopt);
  }
}

std::vector<unsigned char> bytesOf(std::span<const unsigned char> s) { return {s.begin(), s.end()}; }

// Font files are big-endian, so the high byte goes first: 0x0409 becomes 04 09. The vector must
// already reach past `at` + 1, since the writes are not bounds-checked and never grow it.
void putU16(std::vector<unsigned char>& b, size_t at, uint16_t v) {
  b[at] = static_cast<unsigned char>(v >> 8);
  b[at + 1] = static_cast<unsigned char>(v);
}
void putU32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  putU16(b, at, static_cast<uint16_t>(v >> 16));
  putU16(b, at + 2, static_cast<uint16_t>(v));
}

// A font file with one name table holding `records`: platform, encoding, language,
// name id and the string's bytes.
struct NameRecord {
  // Text holds bytes already encoded for the record's platform, as utf16be or latin1 makes them;
  // fontWithNames copies them unchanged.
  uint16_t Platform, Encoding, Language, NameId;
  std::vector<unsigned char> Text;
};
// The layout is a 12-byte header, one 16-byte directory entry, then the name table at offset 28: 6
// bytes of table header, 12 bytes per record, then the strings. With one record the strings begin
// at 28 + 6 + 12 = 46, so the four-letter "Name" in UTF-16 makes a file of 54 bytes. Fields not
// written below, such as the checksum, stay zero.
std::vector<unsigned char> fontWithNames(const std::vector<NameRecord>& records) {
  const size_t tableAt = 12 + 16;
  const size_t stringsAt = 6 + records.size() * 12;
  std::vector<unsigned char> b(tableAt + stringsAt, 0);
  putU32(b, 0, 0x00010000);
  putU16(b, 4, 1);
  putU32(b, 12, 0x6E616D65);
  putU32(b, 12 + 8, static_cast<uint32_t>(tableAt));
  putU16(b, tableAt + 2, static_cast<uint16_t>(records.size()));
  putU16(b, tableAt + 4, static_cast<uint16_t>(stringsAt));
  // String offsets count from the start of the string area, not of the table or the file. A first
  // text of 8 bytes therefore puts the second at offset 8.
  size_t offset = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t r = tableAt + 6 + i * 12;
    putU16(b, r, records[i].Platform);
    putU16(b, r + 2, records[i].Encoding);
    putU16(b, r + 4, records[i].Language);
    putU16(b, r + 6, records[i].NameId);
    putU16(b, r + 8, static_cast<uint16_t>(records[i].Text.size()));
    putU16(b, r + 10, static_cast<uint16_t>(offset));
    offset += records[i].Text.size();
  }
  // The texts must be appended in record order, because the offsets above were summed in that
  // order.
  for (const NameRecord& r : records) b.insert(b.end(), r.Text.begin(), r.Text.end());
  // The table's length can be filled in only now, when the strings have been added; for the
  // 54-byte file it is 54 - 28 = 26.
  putU32(b, 12 + 12, static_cast<uint32_t>(b.size() - tableAt));
  return b;
}
// Works on single 16-bit units without checking pairs, so a test can also write a lone surrogate.
// U+1F600 arrives as the two units D83D DE00 and leaves as the bytes D8 3D DE 00.
std::vector<unsigned char> utf16be(const std::u16string& s) {
  std::vector<unsigned char> out;
  for (char16_t c : s) {
    out.push_back(static_cast<unsigned char>(c >> 8));
    out.push_back(static_cast<unsigned char>(c));
  }
  return out;
}
// Copies the bytes as they stand, which is Latin-1 only while the text is ASCII, as it is in the
// cases here.
std::vector<unsigned char> latin1(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Win32FontNames, TheFamilyGdiKnowsAFontBy) {
  struct Case {
    const char* Name;
    std::vector<unsigned char> File;
    std::optional<std::string> Want;
  };
  // Name id 1 is the family name and id 4 the full name, so a font with only id 4 has no answer.
  // The Macintosh record stands first in the mixed case, and the German one before the US English
  // one, so taking the first match would fail. A lone surrogate comes out as U+FFFD, EF BF BD in
  // UTF-8.
  const std::vector<Case> cases = {
      {"the built-in regular face", bytesOf(assets::embeddedFile("fonts/NotoSans-Regular.ttf")),
       "Noto Sans"},
      // Its typographic family is "Open Sans"; GDI lists the weight as a family of its own.
      {"the built-in semibold face",
       bytesOf(assets::embeddedFile("fonts/OpenSans-Semibold.ttf")), "Open Sans Semibold"},
      {"Windows in US English wins over the others",
       fontWithNames({{1, 0, 0, 1, latin1("Mac Name")},
                      {3, 1, 0x0407, 1, utf16be(u"Schrift")},
                      {3, 1, 0x0409, 1, utf16be(u"Grüße Sans")},
                      {3, 1, 0x0409, 4, utf16be(u"Full Name")}}),
       "Grüße Sans"},
      {"Macintosh Roman when there is nothing else", fontWithNames({{1, 0, 0, 1, latin1("Old")}}),
       "Old"},
      {"a surrogate pair", fontWithNames({{3, 1, 0x0409, 1, utf16be(u"A\U0001F600")}}),
       "A\xF0\x9F\x98\x80"},
      {"a lone surrogate is replaced", fontWithNames({{3, 1, 0x0409, 1, utf16be(u"A\xD800")}}),
       "A\xEF\xBF\xBD"},
      {"no family name", fontWithNames({{3, 1, 0x0409, 4, utf16be(u"Full Name")}}), std::nullopt},
      {"empty", {}, std::nullopt},
      {"not a font", latin1("this is a text file, not a font"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(fontFamilyName(c.File), c.Want);
  }
}

// Offsets that point past the end give no name and read nothing outside the file
// (AddressSanitizer watches the reads); a count of tables or records too large reads the
// ones there are.
TEST(Win32FontNames, OffsetsPastTheEndAreRefused) {
  const std::vector<unsigned char> good = fontWithNames({{3, 1, 0x0409, 1, utf16be(u"Name")}});
  // The unchanged font must be readable first, or the refusals below would prove nothing.
  ASSERT_EQ(fontFamilyName(good), "Name");
  struct Mutation {
    const char* Name;
    size_t At;
    // Selects the width of the overwritten field: four bytes when true, otherwise two.
    bool Wide;
    uint32_t Value;
    std::optional<std::string> Want;
  };
  // These repeat the layout of fontWithNames: the table at 12 + 16 = 28 and its first record at
  // 34. Within the record, the string's length is at + 8 and its offset at + 10, so both sides
  // must change together.
  const size_t table = 28, record = table + 6;
  // The two inflated counts still yield "Name", because the real entry comes first and can be read
  // before the data runs out. An offset or length that leads outside its bounds makes the name
  // itself unreachable, and the result is empty.
  for (const Mutation& m : std::vector<Mutation>{
           {"a table directory longer than the file", 4, false, 0xFFFF, "Name"},
           {"the name table's offset past the end", 12 + 8, true, 0xFFFFFFF0, std::nullopt},
           {"the name table's length past the end", 12 + 12, true, 0x7FFFFFFF, std::nullopt},
           {"more records than the table holds", table + 2, false, 0x7FFF, "Name"},
           {"the strings' offset past the table", table + 4, false, 0xFFF0, std::nullopt},
           {"a string longer than the table", record + 8, false, 0xFFFF, std::nullopt},
           {"a string offset past the table", record + 10, false, 0xFFF0, std::nullopt}}) {
    SCOPED_TRACE(m.Name);
    // Each mutation starts from a fresh copy, so only one field is wrong at a time.
    std::vector<unsigned char> bad = good;
    if (m.Wide) {
      putU32(bad, m.At, m.Value);
    } else {
      putU16(bad, m.At, static_cast<uint16_t>(m.Value));
    }
    EXPECT_EQ(fontFamilyName(bad), m.Want);
  }
  // Tries each shorter prefix, from the empty file to 53 of the 54 bytes. Even the longest must
  // give no name: the last string byte is missing, and half a character must not be returned as a
  // shortened name.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    // Copying the prefix gives it an allocation of its own that ends at n; a view into `good`
    // would let a read past the cut land in valid memory unnoticed.
    const std::vector<unsigned char> cut(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_EQ(fontFamilyName(cut), std::nullopt);
  }
}

}  // namespace
}  // namespace lum::platform::win32
