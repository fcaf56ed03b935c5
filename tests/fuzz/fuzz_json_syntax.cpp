// Our JSON tokenizer and nlohmann-json must agree on which texts are JSON.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tools/json_differential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string difference = qm::testing::disagreement(text);
  if (!difference.empty()) {
    std::fprintf(stderr, "JSON readers disagree: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
