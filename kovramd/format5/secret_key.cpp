// Secret-key objects that other software leaves in the object directory (kind 7): a DF holding the
// applet's secret-key object and the record (0001). Nothing here creates them; the collector reclaims
// the broken ones.
#include "applet/kvj.h"
#include "format5/format5.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/token_context.h"
#include "token/token_log.h"
#include "tool/tool.h"

namespace {
constexpr const char* kModule = "Format5SecretKey";
}  // namespace

int32_t format5GarbageCollection_SecKeySensitive(TokenContext* context, uint16_t id, int32_t reclaim,
                                                 int32_t* bytes) {
  TokenCall call("format5GarbageCollection_SecKeySensitive", kModule);
  logNumberHex(call.log, "handle", id);
  logNumber(call.log, "reclaim", static_cast<uint32_t>(reclaim));
  call.execute();
  if (bytes) *bytes = 0;
  // Missing only when the card says so; any other failure ends the collection before anything goes.
  CardPath recordPath{};
  format5RecordPath(&recordPath, id);
  CardFileInfo recordInfo{};
  int32_t rc = cardfs_getInfo(context, &recordPath, &recordInfo);
  if (rc != RC_OK && rc != RC_NOT_FOUND) return call.leave(rc);
  const bool hasRecord = rc == RC_OK;
  CardPath df{};
  format5ObjectPath(&df, id);
  rc = cardfs_ensureSelected(context, &df);
  if (rc != RC_OK) return call.leave(rc);
  int32_t algorithm = 0, size = 0;
  rc = kvj_GET_SECRET_KEY_INFO(context, &algorithm, &size);
  if (rc != RC_OK && rc != RC_NOT_FOUND) return call.leave(rc);
  const int32_t sum = rc == RC_OK ? size + 64 : 0;
  if (!hasRecord || sum == 0) {
    if (bytes) *bytes = (hasRecord ? recordInfo.size : 0) + sum;
    logString(call.log, "sc_getPathStr(&path)", df.text);
    logOutput(call.log, "Grabage detected");
    if (reclaim) {
      if (hasRecord) {
        rc = format5DelRegular(context, id);
        if (rc != RC_OK && rc != RC_NOT_FOUND) return call.leave(rc);
      }
      rc = cardfs_remove(context, &df);
      format5ForgetObjectCache(context, id);
      if (rc != RC_OK && rc != RC_NOT_FOUND) return call.leave(rc);
    }
  }
  if (bytes) logNumber(call.log, "*size", static_cast<uint32_t>(*bytes));
  return call.leave(CKR_OK);
}
