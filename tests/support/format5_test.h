// Small helpers of tests of the on-card format: an attribute template built in place, and the handles a
// search of the Format5 dispatch gives, in listing order.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format5/format5.h"
#include "pkcs11/attr.h"
#include "tool/tool.h"

namespace f5test {

struct Template {
  AttrTemplate t;
  Template() { tmplInit(&t); }
  ~Template() { tmplFree(&t); }
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;
  Template& ulong(uint32_t type, uint32_t v) {
    tmplAddUlong(&t, type, v, nullptr);
    return *this;
  }
  Template& bytes(uint32_t type, const std::vector<uint8_t>& b) {
    AttrNode* node = nullptr;
    tmplAddBuffer(&t, type, static_cast<int32_t>(b.size()), &node);
    if (!b.empty()) std::memcpy(node->value, b.data(), b.size());
    return *this;
  }
  Template& text(uint32_t type, const std::string& s) { return bytes(type, std::vector<uint8_t>(s.begin(), s.end())); }
};

// format5FindObjects with the template (none: every object); `rc` receives its result.
inline std::vector<uint32_t> findObjects(TokenContext* context, const AttrTemplate* find = nullptr, uint32_t* rc = nullptr) {
  AttrTemplate none;
  tmplInit(&none);
  ToolListNode list;
  listInit(&list);
  const uint32_t result = format5FindObjects(context, find ? find : &none, &list);
  if (rc) *rc = result;
  std::vector<uint32_t> out;
  for (ToolListNode* n = list.next; n != &list; n = n->next)
    out.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<ToolValueNode*>(n)->value)));
  listFreeAll(&list);
  tmplFree(&none);
  return out;
}

}  // namespace f5test
