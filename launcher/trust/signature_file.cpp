/*
 * Turns a release's manifest signatures into a small strict text file and back. signatureFileName
 * derives the storage path from the manifest bytes, signatureFileText writes the header and one
 * line per signature, and parseSignatureFile reads that form again, handing each line after the
 * header to signatureLine and its two fields to lowerHex. Reader and writer share the two
 * constants below, so both sides change together. Only the form is checked here; no signature is
 * verified against a key.
 */
#include "launcher/trust/signature_file.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "launcher/base/digest.h"
#include "launcher/base/hash.h"

namespace lum {

namespace {

constexpr std::string_view kHeader = "lum-signature 1";
// The trailing space belongs to the prefix: the reader strips it with the name, and the writer
// adds no separator of its own.
constexpr std::string_view kAlgorithm = "ed25519 ";

// Lower-case hex only: one text per value, so that a file has one spelling.
template <size_t N>
std::optional<std::array<uint8_t, N>> lowerHex(std::string_view text) {
  // The exact length matters for the copy below: 2 * N digits decode to the N bytes that out
  // holds.
  if (text.size() != 2 * N ||
      !std::all_of(text.begin(), text.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  std::optional<std::string> bytes = hexDecode(text);
  if (!bytes) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<ManifestSignature> signatureLine(std::string_view line) {
  if (!line.starts_with(kAlgorithm)) return std::nullopt;
  line.remove_prefix(kAlgorithm.size());
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<PublicKey> key = lowerHex<32>(line.substr(0, space));
  // Everything after the first space counts as the signature, so a second space, a trailing blank
  // or a CR fails the length or digit test in lowerHex.
  std::optional<SignatureBytes> signature = lowerHex<64>(line.substr(space + 1));
  if (!key || !signature) return std::nullopt;
  return ManifestSignature{*key, *signature};
}

}  // namespace

std::string signatureFileName(std::string_view manifestBytes) {
  return "signatures/" + hexLower(sha256Of(std::as_bytes(std::span(manifestBytes)))) + ".sig";
}

Result<std::vector<ManifestSignature>> parseSignatureFile(std::string_view text) {
  if (static_cast<int64_t>(text.size()) > kSignatureFileLimit) {
    return std::unexpected(errorf("größer als {} Bytes", kSignatureFileLimit));
  }
  // The loop below relies on this: with a final LF each find succeeds. Otherwise npos + 1 would
  // wrap to 0 and remove_prefix would not advance.
  if (text.empty() || text.back() != '\n') {
    return std::unexpected(Error("endet nicht mit einem Zeilenende"));
  }
  std::vector<ManifestSignature> signatures;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (number == 1) {
      if (line != kHeader) return std::unexpected(Error("erste Zeile ist nicht \"lum-signature 1\""));
      continue;
    }
    // Tested before the line is parsed, so a seventeenth signature line reports the count even if
    // it is malformed too.
    if (signatures.size() == kMaxSignatures) {
      return std::unexpected(errorf("mehr als {} Signaturen", kMaxSignatures));
    }
    std::optional<ManifestSignature> signature = signatureLine(line);
    if (!signature) {
      return std::unexpected(errorf(
          "Zeile {} ist nicht \"ed25519 <Schlüssel> <Signatur>\" in kleinen Hex-Zeichen", number));
    }
    signatures.push_back(*signature);
  }
  if (signatures.empty()) return std::unexpected(Error("enthält keine Signatur"));
  return signatures;
}

// Writes the list in its given order without checking its size; the parser accepts the result only
// for 1 to kMaxSignatures entries. A line takes 202 bytes with its LF, so sixteen and the 16-byte
// header make 3248, below kSignatureFileLimit.
std::string signatureFileText(const std::vector<ManifestSignature>& signatures) {
  std::string out = std::string(kHeader) + "\n";
  for (const ManifestSignature& s : signatures) {
    out += fmt::format("{}{} {}\n", kAlgorithm, hexLower(s.Key), hexLower(s.Signature));
  }
  return out;
}

}  // namespace lum
