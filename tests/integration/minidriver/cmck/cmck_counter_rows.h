// The certification host's derivation counter, as rows: the missing agreement indexes asked for before a
// derivation on agreement 1, and whether that derivation is then refused (in the certification host only).
// Each row starts from the counter the row before left, so they run in order.
#pragma once
#include <vector>

#include "kovra/cardmod.h"

namespace cmckrows {

struct Row {
  std::vector<BYTE> missing;
  bool refused;
};

inline const std::vector<Row>& counterRows() {
  static const std::vector<Row> rows = {
      {{}, false},
      {{3, 95}, true},
      {{}, true},           // the counter stays while nothing missing is asked for
      {{4}, false},         // any other missing index clears it
      {{95}, false},        // 95 without 3 first
      {{3, 3, 95}, false},  // a second 3 clears the first
      {{3, 7, 95}, false},
      {{3, 95, 3}, false},  // 3 while armed clears
      {{3, 95}, true},
  };
  return rows;
}

}  // namespace cmckrows
