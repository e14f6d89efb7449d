// Fuzz target: the readers of a signed release's own texts, the signature file
// (parseSignatureFile) and the channel and freshness members with their UTC time (readFreshness,
// parseUtcTime), on arbitrary bytes. Beyond "no crash": the signature file has one
// spelling, so whatever it accepts must be written back byte for byte and keep its bounds;
// an accepted time must read back from its own text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/trust/channel.h"
#include "launcher/trust/freshness.h"
#include "launcher/trust/signature_file.h"
#include "tests/fuzz/oracle.h"

using lum::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = lum::fuzz::asText(data, size);

  lum::Result<std::vector<lum::ManifestSignature>> signatures = lum::parseSignatureFile(text);
  if (signatures) {
    require(!signatures->empty() && signatures->size() <= lum::kMaxSignatures);
    require(static_cast<int64_t>(text.size()) <= lum::kSignatureFileLimit);
    require(lum::signatureFileText(*signatures) == text);
  }

  lum::Result<lum::Freshness> freshness = lum::readFreshness(text);
  if (freshness) {
    require(freshness->Sequence >= 1 && freshness->Sequence <= uint64_t{INT64_MAX});
    require(static_cast<bool>(lum::validateChannelName(freshness->Channel)));
    lum::Result<lum::UtcTime> again = lum::parseUtcTime(lum::utcTimeText(freshness->Expires));
    require(again && *again == freshness->Expires);
  }

  lum::Result<lum::UtcTime> time = lum::parseUtcTime(text);
  if (time) require(lum::utcTimeText(*time) == text);
  return 0;
}
