// The token-information file of the on-card format (6666/5000/000A): format check and small readers.
#include <cstring>

#include "format5/format5.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/token_log.h"
#include "tool/tool.h"

namespace {
// Reads the token-information file 6666/5000/000A for three small checks. format5CheckValidFormat
// tests the two head bytes, format5IsSecureFormat looks at byte 1 alone and format5GetColor at
// byte 2, each through readTokenInfo.
int32_t readTokenInfo(TokenContext* context, int32_t offset, uint8_t* out, int32_t length) {
  CardPath path;
  std::memset(&path, 0, sizeof path);
  cardPathSet(&path, 0x6666, 0x5000, 0x000A, 0);
  return cardfs_read(context, &path, offset, out, length);
}
}  // namespace

int32_t format5CheckValidFormat(TokenContext* context) {
  TokenCall call("format5CheckValidFormat", "Format5Token");
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  // A logged-in user or verified companion user settles the question, so the file is not read
  // again.
  if (context->userLoggedIn || context->mvkUserVerified) return call.leave(0);
  uint8_t head[2];
  if (readTokenInfo(context, 0, head, sizeof head) != 0 || head[0] != 5 || head[1] > 1)
    return call.leave(CKR_TOKEN_NOT_RECOGNIZED);
  return call.leave(0);
}

bool format5IsSecureFormat(TokenContext* context) {
  uint8_t value = 0;
  // A failed read counts as not secure.
  return readTokenInfo(context, 1, &value, 1) == 0 && value != 0;
}

int32_t format5GetColor(TokenContext* context) {
  TokenCall call("format5GetColor", "Format5Token");
  call.execute();
  uint8_t value = 0;
  // Values 0 to 8 are returned as they are; 9 or a failed read gives -1.
  if (readTokenInfo(context, 2, &value, 1) != 0 || value > 8) return call.leave(-1);
  return call.leave(value);
}
