/*
 * Stores one number per channel in a small text file. Reading turns the whole file into a
 * SequenceTable and refuses it at the first fault; writing renders the whole table and swaps the
 * file in one move. Raising a channel's number is thus a read, a change in memory and a complete
 * rewrite, which is how the other channels' lines survive.
 */
#include "launcher/trust/sequence_record.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "launcher/base/path.h"
#include "launcher/trust/channel.h"

namespace lum {

namespace {

// False for empty text, so a file holding just a line feed is not taken for the old form.
bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A line's number: decimal digits only, at most kMaxSequence.
Result<uint64_t> sequenceOf(std::string_view digits, size_t line) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // On overflow from_chars still moves past all the digits, so the end check holds and the case
  // goes on to the range error below instead of being called malformed.
  if (!allDigits(digits) || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected(errorf("Zeile {} ist nicht \"KANAL SEQUENZ\"", line));
  }
  // Two ways to be too large: 9223372036854775808 fits the variable but exceeds kMaxSequence by
  // one, while 99999999999999999999 does not fit 64 bits at all.
  if (ec == std::errc::result_out_of_range || value > kMaxSequence) {
    // No release can carry it, so every release would be refused for ever.
    return std::unexpected(errorf(
        "Zeile {}: die Sequenz liegt über der größten, die ein Release tragen kann ({})", line,
        kMaxSequence));
  }
  return value;
}

}  // namespace

uint64_t SequenceTable::of(std::string_view channel) const {
  // The old number answers for whatever channel is asked: after reading "5", both "stable" and
  // "beta" give 5.
  if (Unnamed) return *Unnamed;
  const auto it = ByChannel.find(channel);
  return it == ByChannel.end() ? 0 : it->second;
}

void SequenceTable::set(std::string_view channel, uint64_t sequence) {
  // Needed because a remaining old number would take precedence over the map, both in of() and in
  // the written text.
  Unnamed.reset();
  ByChannel.insert_or_assign(std::string(channel), sequence);
}

Result<SequenceTable> parseSequenceTable(std::string_view text) {
  SequenceTable table;
  if (text.size() > kSequenceFileLimit) {
    return std::unexpected(errorf("größer als {} Bytes", kSequenceFileLimit));
  }
  // The old form: one number and a line feed.
  if (text.ends_with('\n') && allDigits(text.substr(0, text.size() - 1))) {
    LUM_ASSIGN_OR_RETURN(table.Unnamed, sequenceOf(text.substr(0, text.size() - 1), 1));
    return table;
  }
  // The loop would not run for empty text and would yield an empty table, with 0 for every
  // channel. An existing but empty file therefore counts as damaged, unlike a missing one.
  if (text.empty()) return std::unexpected(Error("Zeile 1 ist nicht \"KANAL SEQUENZ\""));
  for (size_t line = 1; !text.empty(); ++line) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return std::unexpected(errorf("Zeile {} endet nicht mit einem Zeilenende", line));
    }
    const std::string_view entry = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Only the first space separates, so "beta  50" with two spaces leaves " 50" and is refused,
    // as is a line ending in a carriage return. Without a space the channel is the whole line, and
    // the test below rejects it.
    const size_t space = entry.find(' ');
    const std::string_view channel = entry.substr(0, space);
    if (space == std::string_view::npos || !validateChannelName(channel)) {
      return std::unexpected(errorf("Zeile {} ist nicht \"KANAL SEQUENZ\"", line));
    }
    LUM_ASSIGN_OR_RETURN(const uint64_t sequence, sequenceOf(entry.substr(space + 1), line));
    // A repeated channel is refused rather than letting one of its two numbers win. The order of
    // lines is not checked; the map sorts them for the next write.
    if (!table.ByChannel.emplace(std::string(channel), sequence).second) {
      return std::unexpected(errorf("Kanal {:?} steht zweimal", channel));
    }
  }
  return table;
}

// An empty table gives empty text, which parseSequenceTable refuses, so a table needs an entry
// before it is written.
std::string sequenceTableText(const SequenceTable& table) {
  if (table.Unnamed) return fmt::format("{}\n", *table.Unnamed);
  std::string out;
  for (const auto& [channel, sequence] : table.ByChannel) {
    out += fmt::format("{} {}\n", channel, sequence);
  }
  return out;
}

Result<SequenceTable> readSequenceFile(platform::FileSystem& fs, const std::string& path,
                                       std::string_view displayName) {
  // One byte more than a file may hold, so that a longer one is told apart.
  Result<std::string> content = platform::readFile(fs, path, kSequenceFileLimit + 1);
  // Only a missing file counts as nothing accepted yet. Any other read error is passed on, since
  // taking it for 0 would let older releases through.
  if (!content && isNotFound(content.error())) return SequenceTable{};
  LUM_ASSIGN_OR_RETURN(const std::string text, std::move(content), "{} nicht lesbar: {}",
                       displayName);
  LUM_ASSIGN_OR_RETURN(SequenceTable table, parseSequenceTable(text), "{} ist beschädigt: {}",
                       displayName);
  return table;
}

Result<void> writeSequenceFile(platform::FileSystem& fs, const std::string& path,
                               std::string_view displayName, const SequenceTable& table) {
  const std::string text = sequenceTableText(table);
  // The same limit as for reading: a larger file would be written but refused at the next read.
  Result<void> written =
      text.size() > kSequenceFileLimit
          ? std::unexpected(errorf("mehr Kanäle, als {} Bytes fassen", kSequenceFileLimit))
          : replaceSmallFile(fs, path, text);
  if (!written) return std::unexpected(wrap("{} nicht schreibbar: {}", displayName, written.error()));
  return ok();
}

Result<void> replaceSmallFile(platform::FileSystem& fs, const std::string& path,
                              std::string_view text) {
  const std::string partial = path + ".new";
  // A lambda, so that an early return from any step still reaches the removal of the temporary
  // file below.
  auto write = [&]() -> Result<void> {
    LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                         fs.open(partial, platform::OpenMode::CreateTruncate, 0644));
    LUM_TRY(file->writeAt(0, std::as_bytes(std::span(text))));
    // Closed with its result checked before the move, so an error reported only on closing keeps
    // the old file in place.
    LUM_TRY(file->close());
    return fs.moveReplace(partial, path);  // flushes the file first, then the folder
  };
  Result<void> written = write();
  if (!written) (void)fs.removeFile(partial);  // the old content stays in force
  return written;
}

Result<uint64_t> readAcceptedSequence(platform::FileSystem& fs, const std::string& folder,
                                      std::string_view channel) {
  LUM_ASSIGN_OR_RETURN(const SequenceTable table,
                       readSequenceFile(fs, joinPath(folder, kSequenceFileName), kSequenceFileName));
  return table.of(channel);
}

// Stores the number as given, without comparing: the caller must make sure it is higher, as
// acceptManifest does. A damaged file ends the call with an error and is not overwritten.
Result<void> recordAcceptedSequence(platform::FileSystem& fs, const std::string& folder,
                                    std::string_view channel, uint64_t sequence) {
  const std::string path = joinPath(folder, kSequenceFileName);
  LUM_ASSIGN_OR_RETURN(SequenceTable table, readSequenceFile(fs, path, kSequenceFileName));
  table.set(channel, sequence);
  return writeSequenceFile(fs, path, kSequenceFileName, table);
}

}  // namespace lum
