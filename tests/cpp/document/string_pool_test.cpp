/*
 * Pins the StringPool contract. ID 0 is the empty string from the start, each new string gets the
 * next dense ID when first interned, and lookup compares exact bytes. kAbsent stands for a missing
 * optional without entering the pool, and IDs never issued are refused with std::out_of_range.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/string_pool.hpp"

namespace velmora {
namespace {

TEST(StringPool, FreshPoolHoldsTheEmptyString) {
  StringPool pool;
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.get(0), "");
  // Interning the empty string returns its reserved ID instead of adding a second entry.
  EXPECT_EQ(pool.intern(""), 0u);
  EXPECT_EQ(pool.size(), 1u);
}

TEST(StringPool, IdsAreDenseInOrderOfFirstInterning) {
  StringPool pool;
  EXPECT_EQ(pool.intern("NOUN"), 1u);
  EXPECT_EQ(pool.intern("VERB"), 2u);
  // A std::string and a literal with the same bytes intern to the same ID.
  EXPECT_EQ(pool.intern(std::string("NOUN")), 1u);
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.get(2), "VERB");
  // Comparison is by bytes: case and normalisation form both matter.
  EXPECT_EQ(pool.intern("noun"), 3u);
  EXPECT_EQ(pool.intern("\xC3\xA9"), 4u);
  EXPECT_EQ(pool.intern("e\xCC\x81"), 5u);
  // Embedded NUL bytes are part of the key.
  EXPECT_EQ(pool.intern(std::string_view("a\0b", 3)), 6u);
  EXPECT_EQ(pool.intern(std::string_view("a\0c", 3)), 7u);
  EXPECT_EQ(pool.get(6), std::string("a\0b", 3));
}

TEST(StringPool, OptionalStringsKeepEmptyAndAbsentApart) {
  StringPool pool;
  // kAbsent is returned without adding anything, so the size stays 1.
  EXPECT_EQ(pool.intern_optional(std::nullopt), StringPool::kAbsent);
  EXPECT_EQ(pool.size(), 1u);
  // An empty optional string maps to ID 0, which is distinct from kAbsent.
  EXPECT_EQ(pool.intern_optional(std::string()), 0u);
  EXPECT_EQ(pool.intern_optional(std::string("Gender=Fem")), 1u);
  EXPECT_EQ(pool.optional(StringPool::kAbsent), std::nullopt);
  EXPECT_EQ(pool.optional(0), std::optional<std::string>(""));
  EXPECT_EQ(pool.optional(1), std::optional<std::string>("Gender=Fem"));
}

TEST(StringPool, UnissuedIdsAreRefused) {
  StringPool pool;
  pool.intern("x");
  const std::string message = "invalid string pool identifier";
  // get refuses kAbsent even though optional accepts it.
  EXPECT_EQ(test::message_of<std::out_of_range>([&] { pool.get(StringPool::kAbsent); }), message);
  EXPECT_EQ(test::message_of<std::out_of_range>([&] { pool.get(2); }), message);
  EXPECT_EQ(test::message_of<std::out_of_range>([&] { pool.optional(2); }), message);
}

TEST(StringPool, ManyStringsKeepTheirIds) {
  StringPool pool;
  // 20000 distinct strings check that IDs stay stable as the pool grows; the second pass must find
  // each one again under the same ID.
  for (std::uint32_t i = 1; i <= 20000; ++i) {
    ASSERT_EQ(pool.intern("tag" + std::to_string(i)), i);
  }
  for (std::uint32_t i = 1; i <= 20000; ++i) {
    ASSERT_EQ(pool.intern("tag" + std::to_string(i)), i);
    ASSERT_EQ(pool.get(i), "tag" + std::to_string(i));
  }
}

} // namespace
} // namespace velmora
