/*
 * Checks the byte-level BPE tokenizer against small vocabularies built inside the test, so every
 * expected id can be worked out by hand. BpeModel holds the vocabulary and the ranked merge list.
 * Its constructor lays down three special tokens and one symbol per byte from byte_symbol. merge
 * and build append merges in rank order, and tokenizer hands both lists to ByteBPETokenizer. Tests
 * compare tokenize or encode output with ids looked up through the same model, and provoke
 * construction failures by editing the lists directly.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "subword_fixtures.hpp"
#include "velmora/byte_bpe_tokenizer.hpp"

namespace velmora {
namespace {

using Ids = std::vector<std::int64_t>;
using test::u8;

// The GPT-2 byte alphabet, written out from its definition.
std::string byte_symbol(unsigned byte) {
  // Printable bytes 0x21..0x7E, 0xA1..0xAC and 0xAE..0xFF stand for the code point of the same
  // value.
  if ((byte >= 0x21 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xAC) || byte >= 0xAE) {
    return u8(byte);
  }
  // Every other byte maps to U+0100 plus the count of non-printable bytes below it: the space 0x20
  // has the 32 bytes 0x00..0x1F below it, giving U+0120, and 0x0A gives U+010A.
  unsigned index = 0;
  for (unsigned b = 0; b < byte; ++b) {
    index += !((b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE);
  }
  return u8(0x100 + index);
}

// A vocabulary of the special tokens and the 256 byte tokens, grown by merges.
struct BpeModel {
  // Ids 0, 1 and 2 are the special tokens, so the constructor places byte b at id 3 + b, and each
  // merged token comes after those 259.
  std::vector<std::string> vocabulary = {"<unk>", "<s>", "</s>"};
  std::vector<std::pair<std::string, std::string>> merges;

  BpeModel() {
    for (unsigned b = 0; b < 256; ++b) {
      vocabulary.push_back(byte_symbol(b));
    }
  }
  // Rank is the position in merges. A merge whose result is already present adds no second
  // vocabulary entry, but the merge itself is still appended.
  void merge(const std::string& left, const std::string& right) {
    merges.emplace_back(left, right);
    if (std::find(vocabulary.begin(), vocabulary.end(), left + right) == vocabulary.end()) {
      vocabulary.push_back(left + right);
    }
  }
  // Merges that build `token` from its symbols, left to right.
  void build(const std::vector<std::string>& symbols) {
    // For {"H", "e", "l", "l", "o"} this appends (H, e), (He, l), (Hel, l), (Hell, o), each
    // joining the prefix built so far with the next symbol.
    std::string built = symbols.at(0);
    for (std::size_t i = 1; i < symbols.size(); ++i) {
      merge(built, symbols[i]);
      built += symbols[i];
    }
  }
  std::int64_t id(const std::string& token) const {
    const auto found = std::find(vocabulary.begin(), vocabulary.end(), token);
    // A token the model lacks is recorded as a test failure rather than thrown, so the remaining
    // expectations still run.
    EXPECT_NE(found, vocabulary.end()) << token;
    return found - vocabulary.begin();
  }
  Ids ids(const std::vector<std::string>& tokens) const {
    Ids out;
    for (const std::string& token : tokens) {
      out.push_back(id(token));
    }
    return out;
  }
  ByteBPETokenizer tokenizer(bool add_prefix_space = false) const {
    return ByteBPETokenizer(vocabulary, merges, "<unk>", "<s>", "</s>", add_prefix_space);
  }
};

const std::string space = u8(0x120); // the byte 0x20

TEST(ByteBPE, PreTokensBoundMerges) {
  BpeModel model;
  // Merges across the expected pre-token boundaries, ranked first: they
  // apply only if a boundary is missed.
  model.merge("o", space);
  model.merge("d", "'");
  model.merge("s", space);
  model.merge("4", "!");
  model.merge("n", "'");
  model.merge("'", "S");
  model.merge(space, "b");
  model.merge("e", u8(0xCC)); // e + first byte of U+0301
  model.build({"H", "e", "l", "l", "o"});
  model.build({space, "w", "o", "r", "l", "d"});
  model.build({"'", "s"});
  model.build({space, "2", "0", "2", "4"});
  model.build({"!", "!"});
  model.build({"d", "o", "n"});
  model.build({"'", "t"});
  model.build({space, space});
  const ByteBPETokenizer tokenizer = model.tokenizer();
  // Each expected piece comes from its own build chain, and none of the cross-boundary merges
  // ranked above it appears.
  EXPECT_EQ(tokenizer.tokenize("Hello world's 2024!!"),
            model.ids({"Hello", space + "world", "'s", space + "2024", "!!"}));
  EXPECT_EQ(tokenizer.tokenize("don't"), model.ids({"don", "'t"}));
  // The merge (', S) exists but does not apply, so a quote before a capital S lands in separate
  // pre-tokens.
  EXPECT_EQ(tokenizer.tokenize("'S"), model.ids({"'", "S"}));
  // The two spaces join through the (space, space) chain, and the higher-ranked (space, b) merge
  // is never tried, so b stays apart from the run.
  EXPECT_EQ(tokenizer.tokenize("a  b"), model.ids({"a", space + space, "b"}));
  // A mark continues the letter run.
  EXPECT_EQ(tokenizer.tokenize("e" + u8(0x301)), model.ids({"e" + u8(0xCC), byte_symbol(0x81)}));
}

TEST(ByteBPE, MergesApplyByRankLeftmostFirst) {
  BpeModel model;
  model.merge("a", "a");
  model.merge("b", "c");
  model.merge("a", "bc");
  const ByteBPETokenizer tokenizer = model.tokenizer();
  // (a, a) has the best rank and the leftmost pair wins, so aaa becomes aa + a, not a + aa.
  EXPECT_EQ(tokenizer.tokenize("aaa"), model.ids({"aa", "a"}));
  // Once (a, a) forms aa, no lone a is left for the later (a, bc).
  EXPECT_EQ(tokenizer.tokenize("aabc"), model.ids({"aa", "bc"}));
  // (b, c) applies first, then (a, bc) joins the result into one token.
  EXPECT_EQ(tokenizer.tokenize("abc"), model.ids({"abc"}));
  EXPECT_EQ(tokenizer.tokenize("xyz"), model.ids({"x", "y", "z"}));
  EXPECT_EQ(tokenizer.vocabulary_size(), model.vocabulary.size());
  EXPECT_TRUE(ByteBPETokenizer::highway_enabled());
}

TEST(ByteBPE, PrefixSpaceOnlyBeforeNonWhitespace) {
  BpeModel model;
  const ByteBPETokenizer prefixed = model.tokenizer(true);
  EXPECT_EQ(prefixed.tokenize("hi"), model.ids({space, "h", "i"}));
  // A leading tab or U+3000 counts as whitespace, so no space token is prepended; the three bytes
  // of U+3000 stay unmerged.
  EXPECT_EQ(prefixed.tokenize("\thi"), model.ids({byte_symbol('\t'), "h", "i"}));
  EXPECT_EQ(prefixed.tokenize(u8(0x3000) + "x"),
            model.ids({byte_symbol(0xE3), byte_symbol(0x80), byte_symbol(0x80), "x"}));
  EXPECT_TRUE(prefixed.tokenize("").empty());
  EXPECT_EQ(model.tokenizer(false).tokenize("hi"), model.ids({"h", "i"}));
}

TEST(ByteBPE, EncodingLayout) {
  BpeModel model;
  const ByteBPETokenizer tokenizer = model.tokenizer();
  // With specials on, <s> (id 1) and </s> (id 2) wrap the pieces and carry word id -1. The empty
  // word 1 yields no piece, so index 1 never appears, and both pieces of bc carry 2.
  const WordPieceEncoding encoding = tokenizer.encode({"a", "", "bc"}, true);
  EXPECT_EQ(encoding.input_ids, (Ids{1, model.id("a"), model.id("b"), model.id("c"), 2}));
  EXPECT_EQ(encoding.word_ids, (Ids{-1, 0, 2, 2, -1}));
  EXPECT_EQ(encoding.attention_mask, (Ids{1, 1, 1, 1, 1}));
  EXPECT_EQ(tokenizer.encode({}, true).word_ids, (Ids{-1, -1}));
  EXPECT_TRUE(tokenizer.encode({}, false).input_ids.empty());
  // Special-token text inside a word is ordinary text.
  EXPECT_EQ(tokenizer.tokenize("<s>").size(), 3u);
}

TEST(ByteBPE, ConstructionFailures) {
  // Builds a tokenizer from the model and returns the SubwordError text, or "no error" when
  // construction succeeds.
  const auto message = [](const BpeModel& model) {
    try {
      model.tokenizer();
    } catch (const SubwordError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  BpeModel model;
  model.merges.emplace_back("a", "b");
  EXPECT_EQ(message(model), "byte-level BPE vocabulary is missing token: ab");
  model = BpeModel();
  // Id 3 + 0x0A holds the newline byte's symbol U+010A, so removing it shows that a missing byte
  // symbol is rejected.
  model.vocabulary.erase(model.vocabulary.begin() + 3 + 0x0A);
  EXPECT_EQ(message(model), "byte-level BPE vocabulary is missing token: " + u8(0x10A));
  model = BpeModel();
  model.vocabulary.erase(model.vocabulary.begin());
  EXPECT_EQ(message(model), "byte-level BPE vocabulary is missing token: <unk>");
  model = BpeModel();
  model.vocabulary.push_back("a");
  // a is already present as the symbol of byte 0x61, so pushing it again creates a duplicate.
  EXPECT_EQ(message(model), "byte-level BPE vocabulary contains a duplicate token");
  // merges is still empty from the reset above, so only the emptiness is reported.
  model.vocabulary.clear();
  EXPECT_EQ(message(model), "byte-level BPE vocabulary cannot be empty");
  // A repeated merge keeps its first rank: (a, b) stays ahead of (b, c).
  model = BpeModel();
  model.merge("a", "b");
  model.merge("b", "c");
  model.merge("a", "b");
  EXPECT_EQ(model.tokenizer().tokenize("abc"), model.ids({"ab", "c"}));
}

TEST(ByteBPE, MalformedUtf8ReportsTheOffsetInTheWord) {
  const ByteBPETokenizer tokenizer = BpeModel().tokenizer(true);
  try {
    // Offsets count bytes within the word: a and b fill offsets 0 and 1, so 0xFF sits at 2.
    tokenizer.tokenize("ab\xFF");
    FAIL() << "expected SubwordError";
  } catch (const SubwordError& error) {
    EXPECT_STREQ(error.what(), "invalid UTF-8 sequence at byte offset 2");
  }
  EXPECT_THROW(tokenizer.encode({"ok", "\xC0\x80"}, true), SubwordError);
  EXPECT_EQ(tokenizer.cache_size(), 1u);
}

} // namespace
} // namespace velmora
