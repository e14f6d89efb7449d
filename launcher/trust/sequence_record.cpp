#include "launcher/trust/sequence_record.h"

#include <string>
#include <charconv>
#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "launcher/base/path.h"

namespace lum {

namespace {

// Far longer than any number the file can hold, so that a longer file is told apart.
constexpr size_t kReadLimit = 64;

}  // namespace

Result<uint64_t> readAcceptedSequence(platform::FileSystem& fs, const std::string& folder) {
  const std::string path = joinPath(folder, kSequenceFileName);
  Result<std::string> content = platform::readFile(fs, path, kReadLimit);
  if (!content && isNotFound(content.error())) return uint64_t{0};
  LUM_ASSIGN_OR_RETURN(const std::string text, std::move(content), "LUM.sequence nicht lesbar: {}");
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || text.empty() || text.front() == '+' ||
      std::string_view(end, text.data() + text.size()) != "\n") {
    return std::unexpected(Error("LUM.sequence ist beschädigt: erwartet wird eine Zahl"));
  }
  return value;
}

Result<void> recordAcceptedSequence(platform::FileSystem& fs, const std::string& folder,
                                    uint64_t sequence) {
  const std::string path = joinPath(folder, kSequenceFileName);
  const std::string partial = path + ".new";
  const std::string text = fmt::format("{}\n", sequence);
  auto write = [&]() -> Result<void> {
    LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                         fs.open(partial, platform::OpenMode::CreateTruncate, 0644));
    LUM_TRY(file->writeAt(0, std::as_bytes(std::span(text))));
    LUM_TRY(file->close());
    return fs.moveReplace(partial, path);  // flushes the file first, then the folder
  };
  if (Result<void> written = write(); !written) {
    (void)fs.removeFile(partial);  // the old number stays in force
    return std::unexpected(wrap("LUM.sequence nicht schreibbar: {}", written.error()));
  }
  return ok();
}

}  // namespace lum
