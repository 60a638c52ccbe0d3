// Persistent card state in a file: magic "KVSIMST\0", a 32-bit big-endian version (1), the number of
// entries, then per applet its AID (1-byte length) and blob (32-bit big-endian length), and a SHA-256 of
// all that. Written atomically (temporary file, fsync, rename); mode 0600, never through a symbolic link;
// an exclusive OFD lock on "<file>.lock" is held while the card lives.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ksim {

using StateBlobs = std::map<std::vector<uint8_t>, std::vector<uint8_t>>;

std::vector<uint8_t> encodeState(const StateBlobs& blobs);
// False for a foreign, corrupt or newer file.
bool decodeState(const std::vector<uint8_t>& bytes, StateBlobs& out, std::string* error);

class StateFile {
 public:
  StateFile() = default;
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;
  ~StateFile();
  // Locks and reads the file (a missing file gives no blobs). False with a message otherwise.
  bool open(const std::string& path, StateBlobs& blobs, std::string* error);
  bool save(const StateBlobs& blobs, std::string* error);

 private:
  std::string path_;
  int lockFd_ = -1;
};

}  // namespace ksim
