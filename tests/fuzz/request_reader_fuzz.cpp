// libFuzzer target: the service's reading of a request line and the client's reading of a reply
// line. Bytes arrive in uneven chunks; whatever parses must survive an encode and a second parse
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  rvpn::LineAssembler assembler(1u << 20);
  std::size_t step = size ? (data[0] % 17) + 1 : 1;
  for (std::size_t at = 0; at < input.size() && !assembler.done() && !assembler.too_long(); at += step)
    assembler.feed(input.substr(at, step));
  assembler.finish();
  if (assembler.too_long() || !rvpn::line_is_utf8(assembler.line())) return 0;
  const std::string line = assembler.take();

  rvpn::Result<rvpn::Request> request = rvpn::parse_request(line);
  if (request.ok()) {
    rvpn::Result<rvpn::Request> again = rvpn::parse_request(rvpn::encode_request(*request));
    if (!again.ok() || !(*again == *request)) std::abort();
  } else if (request.error().empty()) {
    std::abort();  // a refusal always says why
  }
  rvpn::Result<rvpn::Response> response = rvpn::parse_response(line);
  if (response.ok()) {
    rvpn::Result<rvpn::Response> again = rvpn::parse_response(rvpn::encode_response(*response));
    if (!again.ok() || !(*again == *response)) std::abort();
  }
  return 0;
}
