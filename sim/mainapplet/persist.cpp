// Persistent part of the main applet as one blob: applet key, volatile data, serial, profile switches and
// the file tree with its objects. Loading checks every length against the blob.
#include <cstring>
#include <functional>

#include "main_applet.h"
#include "sim_tlv.h"

namespace kovrasim {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'V', 'M', 'A'};
constexpr uint8_t kVersion = 1;
// The root is read at depth 0 and depth 16 still passes, so a tree may have 17 levels. The bound
// keeps a damaged blob from driving readFile into unbounded recursion.
constexpr int kMaxDepth = 16;
constexpr size_t kMaxCount = 4096;

struct Writer {
  Bytes out;
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) { putU16(out, v); }
  void u32(uint32_t v) { putU32(out, v); }
  // The 32-bit length goes first because the reader can't know it. arr writes no length, so both
  // sides must use arrays of the same N.
  void blob(const Bytes& b) {
    u32((uint32_t)b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  template <size_t N>
  void arr(const std::array<uint8_t, N>& a) {
    out.insert(out.end(), a.begin(), a.end());
  }
};

// A failed read latches ok to false and later reads then yield zeros or empty blobs. Callers can
// therefore read a run of fields and test ok once, before they act on the values.
struct Reader {
  const uint8_t* p;
  size_t left;
  bool ok = true;
  bool take(void* dst, size_t n) {
    if (!ok || left < n) return ok = false;
    if (n) std::memcpy(dst, p, n);
    p += n;
    left -= n;
    return true;
  }
  uint8_t u8() {
    uint8_t v = 0;
    take(&v, 1);
    return v;
  }
  uint16_t u16() {
    uint8_t b[2] = {};
    take(b, 2);
    return (uint16_t)(b[0] << 8 | b[1]);
  }
  uint32_t u32() {
    // The high half is read in its own statement because C++ doesn't fix which operand of | is
    // evaluated first.
    uint32_t hi = u16();
    return hi << 16 | u16();
  }
  Bytes blob() {
    uint32_t n = u32();
    // The length is compared with the bytes left before the vector is built, so a corrupt length
    // can't cause a huge allocation.
    if (!ok || n > left) {
      ok = false;
      return {};
    }
    Bytes b(p, p + n);
    p += n;
    left -= n;
    return b;
  }
  template <size_t N>
  void arr(std::array<uint8_t, N>& a) {
    take(a.data(), N);
  }
};

// The field order here is the format: readObject must consume the same fields in the same order
// and widths, and a change on either side makes older blobs unreadable unless kVersion changes
// too.
void writeObject(Writer& w, const SimObject& o) {
  w.u8(o.id);
  w.u8(o.cls);
  w.arr(o.desc);
  w.u8(o.retry);
  w.u8(o.tries);
  w.arr(o.ac);
  w.arr(o.sm);
  w.blob(o.value);
  w.u16(o.ara);
  w.u8(o.hasUsage);
  w.u16(o.usage);
  w.u8(o.usageOn);
  for (const Bytes* b : {&o.rsa.n, &o.rsa.e, &o.rsa.d, &o.rsa.p, &o.rsa.q, &o.rsa.dp, &o.rsa.dq, &o.rsa.qinv})
    w.blob(*b);
  w.u16((uint16_t)o.curvePath.size());
  for (uint16_t id : o.curvePath) w.u16(id);
  w.blob(o.ecQ);
}

bool readObject(Reader& r, SimObject& o) {
  o.id = r.u8();
  o.cls = r.u8();
  r.arr(o.desc);
  o.retry = r.u8();
  o.tries = r.u8();
  r.arr(o.ac);
  r.arr(o.sm);
  o.value = r.blob();
  o.ara = r.u16();
  o.hasUsage = r.u8() != 0;
  o.usage = r.u16();
  o.usageOn = r.u8() != 0;
  for (Bytes* b : {&o.rsa.n, &o.rsa.e, &o.rsa.d, &o.rsa.p, &o.rsa.q, &o.rsa.dp, &o.rsa.dq, &o.rsa.qinv})
    *b = r.blob();
  uint16_t n = r.u16();
  // The count is refused before the loop, and the loop also stops at the first short read.
  if (n > 16) return false;
  for (uint16_t i = 0; i < n && r.ok; ++i) o.curvePath.push_back(r.u16());
  o.ecQ = r.blob();
  return r.ok;
}

void writeFile(Writer& w, const SimFile& f) {
  w.u8(f.type);
  w.u16(f.id);
  w.blob(f.content);
  w.arr(f.ac);
  w.arr(f.sm);
  w.u16((uint16_t)f.objects.size());
  for (const auto& o : f.objects) writeObject(w, *o);
  w.u16((uint16_t)f.children.size());
  for (const auto& c : f.children) writeFile(w, *c);
}

bool readFile(Reader& r, SimFile& f, int depth) {
  if (depth > kMaxDepth) return false;
  f.type = r.u8();
  f.id = r.u16();
  f.content = r.blob();
  r.arr(f.ac);
  r.arr(f.sm);
  // A range test, so it relies on FILE_DF and FILE_CURVE bounding the accepted types. It must
  // precede the isDf() calls below, which decide whether objects and children are allowed.
  if (f.type < FILE_DF || f.type > FILE_CURVE) return false;
  size_t objects = r.u16();
  if (!r.ok || objects > kMaxCount || (objects && !f.isDf())) return false;
  for (size_t i = 0; i < objects; ++i) {
    auto o = std::make_unique<SimObject>();
    if (!readObject(r, *o)) return false;
    f.objects.push_back(std::move(o));
  }
  size_t children = r.u16();
  if (!r.ok || children > kMaxCount || (children && !f.isDf())) return false;
  for (size_t i = 0; i < children; ++i) {
    auto c = std::make_unique<SimFile>();
    // The parent pointer stays valid because files live on the heap: moving a unique_ptr into
    // children, or the root into mf_, doesn't move the file itself.
    c->parent = &f;
    if (!readFile(r, *c, depth + 1)) return false;
    f.children.push_back(std::move(c));
  }
  return r.ok;
}

}  // namespace

Bytes MainApplet::save() const {
  Writer w;
  w.out.insert(w.out.end(), kMagic, kMagic + 4);
  w.u8(kVersion);
  w.arr(key_);
  w.blob(volatile_);
  w.u32(serial_);
  w.u8(profile_.companion);
  w.u8(profile_.deviceKeys);
  w.u8(profile_.eraseFirst);
  w.u32(profile_.totalMemory);
  w.u8((uint8_t)profile_.directoryPageSize);
  writeFile(w, *mf_);
  return std::move(w.out);
}

// Everything is parsed into locals and assigned to members only after the last check, so a refused
// blob leaves the applet as it was.
bool MainApplet::load(const uint8_t* data, size_t length) {
  if (!data) return false;
  Reader r{data, length};
  uint8_t magic[4] = {};
  r.take(magic, 4);
  if (!r.ok || std::memcmp(magic, kMagic, 4) != 0 || r.u8() != kVersion) return false;
  std::array<uint8_t, 48> key{};
  r.arr(key);
  Bytes vol = r.blob();
  uint32_t serial = r.u32();
  // Starting from the current profile keeps the settings that the blob doesn't carry.
  MainAppletProfile profile = profile_;
  profile.companion = r.u8() != 0;
  profile.deviceKeys = r.u8() != 0;
  profile.eraseFirst = r.u8() != 0;
  profile.totalMemory = r.u32();
  profile.directoryPageSize = r.u8();
  auto mf = std::make_unique<SimFile>();
  // The order matters: r.left is meaningful only after readFile has consumed the tree, and must
  // then be zero, so trailing bytes are refused.
  if (!r.ok || vol.size() != 16 || profile.directoryPageSize < 1 || profile.directoryPageSize > 120 ||
      !readFile(r, *mf, 0) || r.left != 0 || !mf->isDf())
    return false;
  key_ = key;
  volatile_ = vol;
  serial_ = serial;
  profile_ = profile;
  mf_ = std::move(mf);
  transientReset();
  return true;
}

}  // namespace kovrasim
