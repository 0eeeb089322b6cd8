// The paths of this build tree that the tests read. They are compiled into
// this file alone, so that the other test sources do not differ from one
// checkout or build folder to another and the compiler cache serves them to
// every clone.
#include "test_support.hpp"

namespace velmora::test {

std::filesystem::path fixture_dir() {
  return VELMORA_FIXTURE_DIR;
}

std::filesystem::path shared_data_dir() {
  return VELMORA_SHARED_DATA_DIR;
}

std::string test_python() {
  return VELMORA_TEST_PYTHON;
}

} // namespace velmora::test
