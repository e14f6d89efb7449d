// A security descriptor that admits the current user alone: owned by the user's own SID,
// with a protected access list whose only entry grants that user `access` (no entries
// inherited from a parent, none added later by a change to the parent's). The explicit
// user SID, because an owner-rights entry is not honoured everywhere. For the start
// blocks and for private files.
#pragma once

#include <windows.h>

#include <vector>

#include "errors/result.h"

namespace lum::platform::win32 {

class UserOnlySecurity {
 public:
  // Builds the descriptor; its parts live as long as this object does.
  Result<void> build(DWORD access);
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<char> user_;
  std::vector<char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace lum::platform::win32
