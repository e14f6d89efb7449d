// The shared rules of the manifest: logical resource paths, server file names, the safe
// relative names of the archive set, hash texts and server URLs. Pure functions of their
// arguments; any thread.
#pragma once

#include <string>
#include <string_view>

#include "launcher/base/digest.h"
#include "errors/result.h"

namespace lum {

// A logical resource path: non-empty segments joined by single "/", none "." or "..",
// not absolute, no NUL, backslash or ":".
Result<void> validateLogicalPath(std::string_view path);

// A server file name, relative to the base URL: like a logical path, but "~" and ":"
// (not followed by "//") are allowed.
Result<void> validateRemotePath(std::string_view name);

// A safe relative name of the archive set (folders, physical names, catalog entries).
bool rfSafe(std::string_view name);

// Exactly 64 hex digits without upper-case letters.
bool rfSHA(std::string_view text);

// The canonical lower-case 64-digit form of a SHA-256 text (blanks around it and any
// letter case accepted).
Result<std::string> normalizeHash(std::string_view text);

// normalizeHash without building the canonical text: the same errors, for checks that
// keep nothing.
Result<void> checkHash(std::string_view text);

// normalizeHash followed by hex decoding; its errors are exactly those of normalizeHash.
Result<Digest32> decodeHash32(std::string_view text);

// True when the two SHA-256 texts name the same digest: the one comparison of hash texts
// everywhere (installed files against a manifest, a catalog or a plan). Letter case and
// blanks around a text do not matter, as for normalizeHash: this program writes lower
// case, a publisher may write upper case, and both name the same bytes. A text that
// normalizeHash refuses names nothing, not even when both texts are the same.
bool sameSHA256(std::string_view a, std::string_view b);

// The absolute URL of server file `name` below `baseURL` (which ends in "/"): the name is
// checked with validateRemotePath and appended as path text, every character a URL path
// cannot carry percent-encoded, so the result never has a query or fragment.
Result<std::string> resolveServerURL(std::string_view baseURL, std::string_view name);

// The lexically cleaned form of a "/"-separated path: runs of "/" collapsed, "." removed,
// "x/.." removed, no trailing "/"; "." when nothing is left.
std::string cleanPath(std::string_view path);

}  // namespace lum
