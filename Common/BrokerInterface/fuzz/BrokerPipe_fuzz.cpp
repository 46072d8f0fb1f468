// Fuzzes the broker pipe's readers: any bytes are refused or read without a
// fault, and what is read writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "BrokerInterface/BrokerPipe.h"

using namespace BrokerPipe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Request request;
  if (ParseRequest(data, size, &request) == ParseError::kNone) {
    std::vector<uint8_t> again;
    if (!EncodeRequest(request, &again)) __builtin_trap();
    if (again != std::vector<uint8_t>(data, data + size)) __builtin_trap();
  }
  Reply reply;
  if (ParseReply(data, size, &reply) == ParseError::kNone) {
    std::vector<uint8_t> again;
    if (!EncodeReply(reply, &again)) __builtin_trap();
    if (again != std::vector<uint8_t>(data, data + size)) __builtin_trap();
  }
  MarshalData marshal;
  if (ParseMarshalData(data, size, &marshal) == ParseError::kNone) {
    if (EncodeMarshalData(marshal) != std::vector<uint8_t>(data, data + size)) __builtin_trap();
  }
  return 0;
}
