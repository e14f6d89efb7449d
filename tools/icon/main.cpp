// lum_icon: joins PNG images into one Windows icon file, run by the Windows build to
// make the program's icon resource from the application icon at every size.
//   lum_icon OUT.ico IN.png...
// Each image goes in as it is (icon files hold PNG images since Windows Vista); its size
// comes from the PNG header. Exit code 1 with a message on stderr on any failure.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace {

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
uint32_t big32(const std::string& s, size_t at) {
  return uint32_t{static_cast<uint8_t>(s[at])} << 24 | uint32_t{static_cast<uint8_t>(s[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(s[at + 2])} << 8 | uint32_t{static_cast<uint8_t>(s[at + 3])};
}

bool fail(const std::string& message) {
  std::fprintf(stderr, "lum_icon: %s\n", message.c_str());
  return false;
}

bool run(int argc, char** argv) {
  if (argc < 3) return fail("usage: lum_icon OUT.ico IN.png...");
  std::vector<std::string> images;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) return fail(std::string("cannot read ") + argv[i]);
    std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The signature, then the IHDR chunk: its width and height.
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) {
      return fail(std::string("not a PNG image: ") + argv[i]);
    }
    const uint32_t width = big32(png, 16), height = big32(png, 20);
    if (width < 1 || width > 256 || height < 1 || height > 256) {
      return fail(std::string("an icon image is 1 to 256 pixels wide and high: ") + argv[i]);
    }
    images.push_back(std::move(png));
  }
  std::string out;
  put16(out, 0);  // reserved
  put16(out, 1);  // an icon, not a cursor
  put16(out, static_cast<uint32_t>(images.size()));
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
  for (const std::string& png : images) {
    const uint32_t width = big32(png, 16), height = big32(png, 20);
    out += static_cast<char>(width == 256 ? 0 : width);  // 0 stands for 256
    out += static_cast<char>(height == 256 ? 0 : height);
    out += '\0';  // no palette
    out += '\0';
    put16(out, 1);   // colour planes
    put16(out, 32);  // bits per pixel
    put32(out, static_cast<uint32_t>(png.size()));
    put32(out, offset);
    offset += static_cast<uint32_t>(png.size());
  }
  for (const std::string& png : images) out += png;

  // Written beside the target and moved over it: a failed run leaves no half icon.
  const std::string temp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!file.flush()) return fail("cannot write " + temp);
  }
  std::error_code moved;
  std::filesystem::rename(temp, argv[1], moved);
  if (moved) return fail("cannot write " + std::string(argv[1]) + ": " + moved.message());
  return true;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv) ? 0 : 1; }
