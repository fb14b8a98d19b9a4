/*
 * Finds where the keys at a position last occurred by looking them up in the built trees and
 * replacing each stored lastseen address with the new one. Every hit changes the index, so answers
 * are right only when positions are swept in rising order, once each; a repeated position would
 * find itself.
 */
#include "keyindex/key_index_sweep.h"

#include "keyindex/key_hash.h"

namespace tarvolisk {

RunStatus sweep_key(KeyIndex& index, int k, const uint8_t* key, const uint8_t** previous, bool* present) {
  *previous = nullptr;
  if (present != nullptr) *present = false;
  if (index.roots.entries == nullptr) return run_ok();  // no index built
  const int n = index.keysizes[k];
  const NodeRef root = root_entry(index, k, key_hash_bits(key, n, index.roots.hashsize));
  if (root == 0) return run_ok();
  KeyNode node;
  // The descent pushes onto this shared path, so an earlier key's steps must go first.
  index.sweep_path.clear();
  const DescentResult found = descend(index, root, n, key, node, index.sweep_path);
  TARVOLISK_TRY(found.status);
  if (!found.found) return run_ok();
  *previous = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(node.lastseen(n, found.which)));
  node.set_lastseen(n, found.which, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)));
  TARVOLISK_TRY(write_node(index, found.node, n, node));
  if (present != nullptr) *present = true;
  return run_ok();
}

RunStatus sweep_position(KeyIndex& index, const uint8_t* position, const uint8_t* end,
                         const uint8_t* previous[kKeySizeCount]) {
  // Clamped to 0, as a negative distance would wrap to a huge length.
  const uint64_t left = end > position ? static_cast<uint64_t>(end - position) : 0;
  // Cleared up front so that a failure midway leaves no stale pointers.
  for (int k = 0; k < kKeySizeCount; ++k) previous[k] = nullptr;
  for (int k = 0; k < kKeySizeCount; ++k) {
    if (static_cast<uint64_t>(index.keysizes[k]) > left) continue;
    TARVOLISK_TRY(sweep_key(index, k, position, &previous[k]));
  }
  return run_ok();
}

RunStatus sweep_through(KeyIndex& index, const uint8_t* first, const uint8_t* last, const uint8_t* end,
                        const uint8_t* previous[kKeySizeCount]) {
  for (int k = 0; k < kKeySizeCount; ++k) previous[k] = nullptr;
  if (first == nullptr || last < first) return run_ok();
  for (const uint8_t* position = first;; ++position) {
    TARVOLISK_TRY(sweep_position(index, position, end, previous));
    if (position == last) return run_ok();
  }
}

void KeyIndexSweep::sweep(uint64_t p, uint64_t answers[]) {
  const uint8_t* previous[kKeySizeCount] = {};
  if (status_.ok()) status_ = sweep_position(index_, source_ + p, source_ + size_, previous);
  // Answers are offsets plus one, keeping 0 for none: a previous occurrence at offset 4 gives 5,
  // at offset 0 gives 1.
  for (int k = 0; k < kKeySizeCount; ++k)
    answers[k] = status_.ok() && previous[k] != nullptr ? static_cast<uint64_t>(previous[k] - source_) + 1 : 0;
}

}  // namespace tarvolisk
