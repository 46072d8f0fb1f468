// Fuzzes the reader of the byte form: any bytes give a tree or a failure
// status, never a fault; an accepted tree serialises to the canonical form,
// which reads back to an equal tree and serialises to the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "MsgNode.h"
#include "MsgWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KoraMsg::NodeRef tree;
  const KORA_STATUS status = KoraMsg::Deserialize(data, size, tree);
  if (!IS_KORA_SUCCESS(status)) {
    if (tree || (status != KORA_MSG_E_MALFORMED && status != KORA_MSG_E_LIMIT)) __builtin_trap();
    return 0;
  }
  std::vector<uint8_t> canonical;
  if (KoraMsg::Serialize(*tree, canonical) != KORA_MSG_S_SUCCESS) __builtin_trap();
  KoraMsg::NodeRef again;
  if (KoraMsg::Deserialize(canonical.data(), canonical.size(), again) != KORA_MSG_S_SUCCESS) __builtin_trap();
  if (!KoraMsg::DeepEqual(*tree, *again)) __builtin_trap();
  std::vector<uint8_t> second;
  if (KoraMsg::Serialize(*again, second) != KORA_MSG_S_SUCCESS || second != canonical) __builtin_trap();
  return 0;
}
