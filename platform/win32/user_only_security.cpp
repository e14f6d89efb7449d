/*
 * Builds a descriptor around the user's SID, read from the process token. It points into user_ and
 * acl_, and attributes_ points at it, so the object must stay in place while attributes() is in
 * use. build must succeed first.
 */
#include "platform/win32/user_only_security.h"

#include "platform/errors.h"
#include "platform/win32/scoped_handle.h"

namespace lum::platform::win32 {

Result<void> UserOnlySecurity::build(DWORD access) {
  auto failed = [](const char* step) {
    return std::unexpected(systemError(step, "", static_cast<int>(GetLastError())));
  };
  HANDLE opened = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) {
    return failed("OpenProcessToken");
  }
  ScopedHandle token(opened);
  DWORD size = 0;
  // Fails by design, leaving the needed byte count in size; the second call reports a real error.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  user_.resize(size);
  if (!GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) {
    return failed("GetTokenInformation");
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
  // The ACE's size already counts four bytes of the SID: a 28-byte SID gets 48 bytes where 44
  // suffice.
  DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  acl_.resize(aclSize);
  auto* acl = reinterpret_cast<PACL>(acl_.data());
  // The chain stops at the first failure, so GetLastError still belongs to that step.
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, access, sid) ||
      !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return failed("security descriptor");
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
  return ok();
}

}  // namespace lum::platform::win32
