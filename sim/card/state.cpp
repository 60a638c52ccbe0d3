/*
 * Keeps the applets' state blobs in one checksummed file that a single card may use at a time.
 * StateFile::open takes the lock first, then reads and decodes the file; save encodes the blobs
 * and replaces the file through a temporary one. save works only after a successful open, because
 * it relies on the path and the lock descriptor that open stores at its end. encodeState and
 * decodeState do no file access and mirror each other's layout.
 */
#include "state.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ksim {

namespace {
constexpr char kMagic[8] = {'K', 'V', 'S', 'I', 'M', 'S', 'T', 0};
constexpr uint32_t kVersion = 1;
constexpr size_t kDigest = 32;
// open refuses a larger file before it allocates the read buffer.
constexpr size_t kMaxFile = 1 << 20;

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
uint32_t getU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool sha256(const uint8_t* data, size_t length, uint8_t out[kDigest]) {
  unsigned int n = 0;
  return EVP_Digest(data, length, out, &n, EVP_sha256(), nullptr) == 1 && n == kDigest;
}

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }
}  // namespace

// The map is ordered by AID, so equal blobs give equal bytes. One entry with a 12-byte AID and a
// 100-byte blob takes 16 + 1 + 12 + 4 + 100 + 32 = 165 bytes. An empty result means the digest
// failed.
std::vector<uint8_t> encodeState(const StateBlobs& blobs) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  putU32(out, kVersion);
  putU32(out, uint32_t(blobs.size()));
  for (const auto& [aid, blob] : blobs) {
    out.push_back(uint8_t(aid.size()));
    out.insert(out.end(), aid.begin(), aid.end());
    putU32(out, uint32_t(blob.size()));
    out.insert(out.end(), blob.begin(), blob.end());
  }
  uint8_t digest[kDigest];
  if (!sha256(out.data(), out.size(), digest)) return {};
  out.insert(out.end(), digest, digest + kDigest);
  return out;
}

bool decodeState(const std::vector<uint8_t>& b, StateBlobs& out, std::string* error) {
  auto fail = [&](const char* text) {
    if (error) *error = text;
    return false;
  };
  out.clear();
  // The smallest file is 48 bytes: magic, version, a count of 0 and the digest. Checking this
  // first makes the fixed offsets below valid.
  if (b.size() < sizeof kMagic + 8 + kDigest || std::memcmp(b.data(), kMagic, sizeof kMagic) != 0)
    return fail("not a card state file");
  // Tested before the digest, so a file of another version gets its own message instead of a
  // checksum error.
  if (getU32(b.data() + 8) != kVersion) return fail("card state file of another version");
  size_t body = b.size() - kDigest;
  uint8_t digest[kDigest];
  if (!sha256(b.data(), body, digest) || std::memcmp(digest, b.data() + body, kDigest) != 0)
    return fail("card state file is corrupt (checksum)");
  uint32_t count = getU32(b.data() + 12);
  size_t pos = 16;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + 1 > body) return fail("card state file is corrupt (truncated)");
    size_t aidLength = b[pos++];
    if (aidLength < 5 || aidLength > 16 || pos + aidLength + 4 > body)
      return fail("card state file is corrupt (AID)");
    std::vector<uint8_t> aid(b.begin() + long(pos), b.begin() + long(pos + aidLength));
    pos += aidLength;
    size_t blobLength = getU32(b.data() + pos);
    pos += 4;
    // Compares with the bytes left instead of adding to pos, so a huge length cannot wrap around.
    // The AID check above already guarantees pos <= body.
    if (blobLength > body - pos) return fail("card state file is corrupt (blob)");
    if (out.count(aid)) return fail("card state file is corrupt (repeated AID)");
    // Entries go straight into out, so after a later failure it may hold some of them; use it only
    // when the result is true.
    out[aid].assign(b.begin() + long(pos), b.begin() + long(pos + blobLength));
    pos += blobLength;
  }
  if (pos != body) return fail("card state file is corrupt (trailing bytes)");
  return true;
}

StateFile::~StateFile() {
  // Closing the descriptor releases the OFD lock. The lock file itself stays on disk.
  if (lockFd_ >= 0) close(lockFd_);
}

bool StateFile::open(const std::string& path, StateBlobs& blobs, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  blobs.clear();
  std::string lockPath = path + ".lock";
  // The lock sits on a separate file because save replaces the state file by rename; a lock on the
  // state file would stay with the old inode.
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) return fail(sysError("cannot open the lock file " + lockPath));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(lockFd, F_OFD_SETLK, &lock) != 0) {
    // errno is saved because close may change it before the message is built.
    int e = errno;
    close(lockFd);
    if (e == EAGAIN || e == EACCES) return fail("card state file " + path + " is in use by another card");
    errno = e;
    return fail(sysError("cannot lock " + lockPath));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A missing file is accepted and leaves blobs empty, which is how a new card starts. On the
  // other failures the message is built before close can disturb errno.
  if (fd < 0 && errno != ENOENT) {
    std::string text = errno == ELOOP ? "card state file " + path + " is a symbolic link"
                                      : sysError("cannot open the card state file " + path);
    close(lockFd);
    return fail(text);
  }
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || size_t(st.st_size) > kMaxFile) {
      close(fd);
      close(lockFd);
      return fail("card state file " + path + " is not a regular file of a card state");
    }
    std::vector<uint8_t> bytes(size_t(st.st_size));
    size_t got = 0;
    // A read may return less than asked or be interrupted, so it is repeated; a file that ends
    // early leaves got short and is refused below.
    while (got < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    close(fd);
    std::string why;
    if (got != bytes.size() || !decodeState(bytes, blobs, &why)) {
      close(lockFd);
      return fail("refusing " + path + ": " + (why.empty() ? "short read" : why));
    }
  }
  // Stored last, so after a failed open lockFd_ keeps its earlier value and save on a new object
  // refuses to write.
  path_ = path;
  lockFd_ = lockFd;
  return true;
}

bool StateFile::save(const StateBlobs& blobs, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (lockFd_ < 0) return fail("card state file not open");
  std::vector<uint8_t> bytes = encodeState(blobs);
  if (bytes.empty()) return fail("cannot encode the card state");
  std::string tmp = path_ + ".tmp";
  // A file left by an interrupted save would make O_EXCL fail.
  unlink(tmp.c_str());  // ours: the lock is held
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("cannot create " + tmp));
  size_t put = 0;
  while (put < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the real name on an
  // incomplete file.
  bool ok = put == bytes.size() && fsync(fd) == 0;
  // close comes first in the expression so that it runs even when ok is already false.
  ok = close(fd) == 0 && ok;
  // Until rename succeeds the previous state file is untouched, so a failed save loses only the
  // new state.
  if (!ok || rename(tmp.c_str(), path_.c_str()) != 0) {
    std::string text = sysError("cannot write the card state file " + path_);
    unlink(tmp.c_str());
    return fail(text);
  }
  return true;
}

}  // namespace ksim
