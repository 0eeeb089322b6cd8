#pragma once

// Shared helpers of the word-form tests.

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace velmora::test {

// The bundle that gen_wordform.py wrote for the word-form model `name`.
inline std::filesystem::path wordform_bundle(const std::string& name) {
  return fixture("wordform/" + name + "/bundle");
}

} // namespace velmora::test
