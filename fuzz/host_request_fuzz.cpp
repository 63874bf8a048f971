// Arbitrary bytes as a request line of a program connected to the host: a line taken as a
// request holds a positive integer id and a text method, and the request relayed under another
// id reads back as a request with that id.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orlix_host/relay.hpp"

namespace json = orlix_base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = orlix_host::read_request(line);
  if (!request) return 0;
  const json::Value* method = request->message.find("method");
  if (!request->id.is_integer() || !method || !method->is_string()) __builtin_trap();
  const auto relayed = orlix_host::read_request(
      orlix_host::with_id(request->message, json::Value::unsigned_integer(7)));
  if (!relayed || relayed->id.dump() != "7") __builtin_trap();
  return 0;
}
