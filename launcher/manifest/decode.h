// Reading "manifest.json": the JSON document into the manifest records, then the
// validation of validate.h. Pure functions of their input; any thread. Failures come back
// as the error value, nothing is logged.
//
// The reader follows the rules the update server's publishing tools rely on:
// - member names match without regard to letter case (ASCII letters, plus the long s
//   U+017F for "s" and the Kelvin sign U+212A for "k", which simple case folding pairs
//   with ASCII letters); members with other names are ignored at every level;
// - a member that occurs twice is applied in order: the later value wins, a later object
//   is merged member by member into the earlier one, and a later array is decoded
//   element by element into the elements the earlier one left;
// - null leaves a field unchanged, except that it empties "launcher", "archives" and
//   "resources";
// - a value of the wrong type, a number with a fraction or an exponent in an integer
//   field, a number outside the field's range, invalid JSON anywhere (also inside ignored
//   members) and anything but white space after the top-level value make the document
//   invalid;
// - invalid UTF-8 inside strings becomes U+FFFD (each invalid byte), and so does a
//   \u escape of an unpaired surrogate.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"
#include "launcher/manifest/manifest.h"

namespace lum {

// Decodes and validates one document. A decoding failure reads
// "manifest.json ist ungültig: " followed by the reader's text (the reader's error is
// kept as the cause); a validation failure is validateManifest's error unchanged.
Result<Manifest> parseManifest(std::string_view data);

// Only the decoding step of parseManifest, with the same error texts; no validation.
Result<Manifest> decodeManifest(std::string_view data);

// A member at the top level of a document, as readTopLevelMembers hands it out.
struct TopLevelMember {
  enum class Type { Text, Integer, Other };
  std::string_view Name;  // one of the names asked for
  Type Kind = Type::Other;
  std::string Text;       // Text: the string, invalid UTF-8 replaced as above
  int64_t Integer = 0;    // Integer: a number written as an integer within int64
};

// The members at the top level of the document whose names are exactly one of `names` (no
// case folding), every occurrence in document order, read with the rules above: a document
// that decodes here is read here, one refused as JSON gives decodeManifest's error. A
// top-level value other than an object gives "manifest.json ist kein JSON-Objekt". For the
// members of a signed manifest that the records do not hold.
Result<std::vector<TopLevelMember>> readTopLevelMembers(std::string_view data,
                                                        std::span<const std::string_view> names);

}  // namespace lum
