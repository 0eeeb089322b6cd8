// The vocabulary ids behind the parser's input rows. The probe bundles' word,
// lemma, pretrained and tag embeddings are one-hot columns scaled by the id,
// so each input row spells out the ids it was looked up with: columns
// [pretrained, word, lemma, upos, xpos components..., (the tag slot again),
// character].

#include <gtest/gtest.h>

#include <velmora/json.hpp>

#include "depparse_test_support.hpp"

namespace velmora {
namespace {

using test::depparse_fixture;

// The ids read back from one input row: xpos holds one id per tag component after the UPOS column;
// the defaulted == lets EXPECT_EQ compare whole rows.
struct RowIds {
  std::int64_t pretrain, word, lemma, upos;
  std::vector<std::int64_t> xpos;
  bool operator==(const RowIds&) const = default;
};

// Lets gtest print a RowIds when a comparison fails.
std::ostream& operator<<(std::ostream& out, const RowIds& ids) {
  out << "{" << ids.pretrain << " " << ids.word << " " << ids.lemma << " " << ids.upos << " |";
  for (const std::int64_t id : ids.xpos) {
    out << " " << id;
  }
  return out << "}";
}

// Loads a probe bundle together with its unit lists from probes.json under the same name; an
// expected id is a unit's position in its list.
class Probe {
public:
  explicit Probe(const std::string& name)
      : impl_(depparse_fixture("probes/" + name), false),
        units_(detail::load_json(depparse_fixture("probes.json")).at(name)) {}

  // The ids spelled out by the input rows of `words`, the root's first.
  std::vector<RowIds> ids(const std::vector<DepparseWord>& words) const {
    c10::InferenceMode guard;
    // Rows come back as one batch of words.size() + 1 rows, the root first.
    const at::Tensor rows = impl_.encode_inputs(words, nullptr, nullptr);
    EXPECT_EQ(rows.size(0), 1);
    EXPECT_EQ(rows.size(1), static_cast<std::int64_t>(words.size()) + 1);
    const std::int64_t tags = impl_.tag_emb_dim;
    // Worked case for tag_emb_dim 2: 3 + 4 + 1 = 8 columns, pretrained, word and lemma at 0-2,
    // UPOS at 3, one component at 4, the tag slot again at 5-6, the character column at 7.
    EXPECT_EQ(rows.size(2), 3 + 2 * tags + 1);
    std::vector<RowIds> result;
    for (std::int64_t i = 0; i < rows.size(1); ++i) {
      const auto value = [&](std::int64_t column) {
        // Each column holds its id as a scaled float; lround turns it back into the integer id.
        return static_cast<std::int64_t>(std::lround(rows[0][i][column].item<double>()));
      };
      RowIds& ids = result.emplace_back(RowIds{value(0), value(1), value(2), value(3), {}});
      // k starts at 1 because column 3 is UPOS; only the component columns are gathered here and
      // checked against their copies in the repeated slot.
      for (std::int64_t k = 1; k < tags; ++k) {
        ids.xpos.push_back(value(3 + k));
        EXPECT_EQ(value(3 + tags + k), ids.xpos.back()) << "the feature slot repeats the tags";
      }
    }
    return result;
  }

  // The id of `unit` in the probe's list `kind` (components: "components.k").
  std::int64_t id(const std::string& kind, const std::string& unit) const {
    // "components.k" picks list k of the components array; the first 11 characters are
    // "components.".
    const detail::JsonValue& list =
        kind.starts_with("components.")
            ? units_.at("components").as_array().at(std::stoul(kind.substr(11)))
            : units_.at(kind);
    const auto& units = list.as_array();
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (units[i].as_string() == unit) {
        return static_cast<std::int64_t>(i);
      }
    }
    // A missing unit fails the test and returns -1, which no row can hold, so the row comparison
    // fails too.
    ADD_FAILURE() << "no unit '" << unit << "' in " << kind;
    return -1;
  }

  const DepparsePlan::Impl& impl() const { return impl_; }

private:
  DepparsePlan::Impl impl_;
  detail::JsonValue units_;
};

DepparseWord word(std::string text, std::optional<std::string> lemma,
                  std::optional<std::string> upos, std::optional<std::string> xpos) {
  return {std::move(text), std::move(lemma), std::move(upos), std::move(xpos), std::nullopt};
}

// The root row every input starts with reads 3 in each column it spells out.
const RowIds kRootRow{3, 3, 3, 3, {3}};

TEST(DepparseInputs, PlainTagsWithIgnoreListAndLowerCasedWords) {
  const Probe probe("plain_ignore");
  const auto id = [&](const char* kind, const char* unit) { return probe.id(kind, unit); };
  const std::vector<RowIds> got = probe.ids({
      word("New York", "The", std::nullopt, "_"),
      word("\uFF1F\uFF1F", std::nullopt, "VERB", "VB"),
      word("?!", "new york", "NOUN", "NN"),
      word("!?!", "the", "NOUN", std::nullopt),
      word("C\u00E9cile", "\u00E9", "NOUN", "XX"),
      word("a b", "_", "_", "NN"),
      word("?a", "the", "NOUN", "NN"),
      word("\u203C", "the", "NOUN", "NN"),
  });
  const std::int64_t nn = id("xpos", "NN");
  const std::vector<RowIds> want = {
      kRootRow,
      // Lower-cased word key; the lemma keeps its case; "_" tags: UPOS looks
      // "_" up, XPOS takes id 2 under the ignore list.
      {id("pretrain", "new\u00A0york"),
       id("words", "new york"),
       id("lemmas", "The"),
       id("upos", "_"),
       {2}},
      // Repeated marks read as one; an absent lemma reads "_".
      {id("pretrain", "?"),
       id("words", "?"),
       id("lemmas", "_"),
       id("upos", "VERB"),
       {id("xpos", "VB")}},
      {id("pretrain", "?"), id("words", "?"), id("lemmas", "new york"), id("upos", "NOUN"), {nn}},
      {id("pretrain", "!"), id("words", "!"), id("lemmas", "the"), id("upos", "NOUN"), {2}},
      {id("pretrain", "c\u00E9cile"),
       id("words", "c\u00E9cile"),
       id("lemmas", "\u00E9"),
       id("upos", "NOUN"),
       {1}},
      {id("pretrain", "a\u00A0b"), id("words", "a b"), id("lemmas", "_"), id("upos", "_"), {nn}},
      {id("pretrain", "?a"), id("words", "?a"), id("lemmas", "the"), id("upos", "NOUN"), {nn}},
      {1, 1, id("lemmas", "the"), id("upos", "NOUN"), {nn}},
  };
  EXPECT_EQ(got, want);
}

TEST(DepparseInputs, PlainTagsWithoutIgnoreListAndLowerCasedLemmas) {
  const Probe probe("plain");
  const auto id = [&](const char* kind, const char* unit) { return probe.id(kind, unit); };
  // The word vocabulary keeps its case and sees the space; the pretrained key
  // is lower-cased all the same.
  EXPECT_EQ(probe.ids({word("New York", "The", "NOUN", "_")}),
            (std::vector<RowIds>{kRootRow,
                                 {id("pretrain", "new\u00A0york"),
                                  id("words", "New York"),
                                  id("lemmas", "the"),
                                  id("upos", "NOUN"),
                                  {id("xpos", "_")}}}));
  // parse() itself makes no part-of-speech check.
  EXPECT_EQ(probe.ids({word("the", std::nullopt, std::nullopt, std::nullopt)})[1],
            (RowIds{id("pretrain", "the"),
                    id("words", "the"),
                    id("lemmas", "_"),
                    id("upos", "_"),
                    {id("xpos", "_")}}));
}

TEST(DepparseInputs, CompositeTagsSplitAtTheSeparator) {
  const Probe probe("composite_plus");
  const auto c = [&](int k, const char* unit) {
    return probe.id("components." + std::to_string(k), unit);
  };
  const std::vector<std::string> tags = {"_", "NN+Sing", "VB++3", "NN+Sing+3+extra", "NN+", "QQ"};
  std::vector<DepparseWord> words;
  for (const std::string& tag : tags) {
    words.push_back(word("the", "the", "NOUN", tag));
  }
  const std::vector<RowIds> got = probe.ids(words);
  // Per row: the root; "_" reads 2 in every component; "VB++3" keeps its empty middle part; parts
  // past the third are dropped; "NN+" has an empty second part and no third; "QQ" reads 1 in the
  // first component and 2 in the others.
  const std::vector<std::vector<std::int64_t>> want = {
      {3, 3, 3},
      {2, 2, 2},
      {c(0, "NN"), c(1, "Sing"), 2},
      {c(0, "VB"), c(1, ""), c(2, "3")},
      {c(0, "NN"), c(1, "Sing"), c(2, "3")},
      {c(0, "NN"), c(1, ""), 2},
      {1, 2, 2},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].xpos, want[i]) << "position " << i;
  }

  // Without a separator every code point is one part.
  const Probe empty("composite_empty");
  const auto e = [&](int k, const char* unit) {
    return empty.id("components." + std::to_string(k), unit);
  };
  const std::vector<RowIds> split = empty.ids(
      {word("a", "a", "NOUN", "NNS"), word("b", "b", "NOUN", "VB"), word("c", "c", "NOUN", "NB+")});
  // With no separator "NNS" splits into its three code points, one per component.
  EXPECT_EQ(split[1].xpos, (std::vector<std::int64_t>{e(0, "N"), e(1, "N"), e(2, "S")}));
  // "VB" has only two code points, so the third component reads 2.
  EXPECT_EQ(split[2].xpos, (std::vector<std::int64_t>{e(0, "V"), e(1, "B"), 2}));
  EXPECT_EQ(split[3].xpos, (std::vector<std::int64_t>{e(0, "N"), e(1, "B"), e(2, "+")}));
}

TEST(DepparseInputs, CharacterModelRefusesAnEmptyWord) {
  const Probe probe("plain");
  c10::InferenceMode guard;
  // An empty word among good ones is refused with DepparseModelError and this exact message rather
  // than being encoded.
  try {
    probe.impl().encode_inputs({word("the", "the", "NOUN", "NN"), word("", "", "NOUN", "NN")},
                               nullptr, nullptr);
    FAIL() << "encoded";
  } catch (const DepparseModelError& error) {
    EXPECT_STREQ(error.what(), "depparse cannot encode an empty word");
  }
  // A word that is not valid UTF-8 is refused with std::invalid_argument instead.
  EXPECT_THROW(probe.impl().encode_inputs({word("\xFF", "a", "NOUN", "NN")}, nullptr, nullptr),
               std::invalid_argument);
}

} // namespace
} // namespace velmora
