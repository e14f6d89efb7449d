// The highest release sequence accepted per channel, so that a server can never bring an
// installation back to an older signed release of the channel it follows. Kept in the
// file "LUM.sequence" of the installation folder, one line per channel, sorted by name:
//   beta 50
//   stable 5
// The form from before channels, one number alone ("5"), is still read: the installation
// followed one feed then, so the number counts for the channel being checked until the
// file is next written (in the form above). The same form serves a release folder's record
// of what was published into it (tools/publish).
//
// Written through a flushed temporary file and a durable replacing move: after a crash or
// a power loss the file holds the old or the new content, never a mix. Called on the
// check's worker thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "errors/result.h"
#include "launcher/base/installation_files.h"
#include "launcher/trust/freshness.h"
#include "platform/files.h"

namespace lum {

// The most a file of sequences may hold.
inline constexpr size_t kSequenceFileLimit = 4096;

struct SequenceTable {
  std::map<std::string, uint64_t, std::less<>> ByChannel;
  // A file in the form from before channels: its one number.
  std::optional<uint64_t> Unnamed;

  // The sequence recorded for `channel`; 0 when none.
  uint64_t of(std::string_view channel) const;
  // Records `sequence` for `channel`; the number of the old form is dropped with it.
  void set(std::string_view channel, uint64_t sequence);
};

// The table of a file's text; an error that names the first fault (without the file's name).
Result<SequenceTable> parseSequenceTable(std::string_view text);
std::string sequenceTableText(const SequenceTable& table);

// The file at `path`: an empty table when there is none. Errors are prefixed with
// `displayName` ("LUM.sequence ist beschädigt: ...", "... nicht lesbar: ...").
Result<SequenceTable> readSequenceFile(platform::FileSystem& fs, const std::string& path,
                                       std::string_view displayName);
// Replaces the file at `path` with `table` ("... nicht schreibbar: ..." on failure, and
// then the old content stays in force).
Result<void> writeSequenceFile(platform::FileSystem& fs, const std::string& path,
                               std::string_view displayName, const SequenceTable& table);

// Replaces the file at `path` with `text` through the flushed temporary file `path`.new and
// a durable move: afterwards it holds the old content or `text`, after a crash or a power
// loss too. The installation's small records (this one, the chosen channel) go this way.
Result<void> replaceSmallFile(platform::FileSystem& fs, const std::string& path,
                              std::string_view text);

// 0 when the installation has accepted no signed release of `channel` yet.
Result<uint64_t> readAcceptedSequence(platform::FileSystem& fs, const std::string& folder,
                                      std::string_view channel);

// Keeps `sequence` as the highest accepted one of `channel`; the other channels' stay.
Result<void> recordAcceptedSequence(platform::FileSystem& fs, const std::string& folder,
                                    std::string_view channel, uint64_t sequence);

}  // namespace lum
