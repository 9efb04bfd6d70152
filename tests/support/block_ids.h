// Block ids written as a list of numbers in a test's expectations.
#pragma once

#include <initializer_list>
#include <vector>

#include "common/block_id.h"

namespace kttest {

inline std::vector<BlockId> Ids(std::initializer_list<int> values) {
  std::vector<BlockId> ids;
  for (int value : values) ids.push_back(BlockId(value));
  return ids;
}

}  // namespace kttest
