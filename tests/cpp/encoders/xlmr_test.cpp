/*
 * Unit tests for XLMRobertaTokenizer built from small hand-made vocabularies. XlmrModel keeps
 * parallel piece and score lists whose first four entries are the unknown, start, end and
 * boundary-mark pieces, so added pieces get ids from 4 up. Its tokenizer() builds with unknown id
 * 0 and, by default, an empty charsmap. The tests cover whitespace splitting, Viterbi
 * segmentation, unknown pieces, normalisation through a charsmap fixture, random charsmap bytes,
 * constructor errors, and an encode that fails on bad UTF-8 after earlier words were cached.
 */
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subword_fixtures.hpp"
#include "velmora/xlmr_tokenizer.hpp"

namespace velmora {
namespace {

using Ids = std::vector<std::int64_t>;
using test::kBoundaryMark;
using test::u8;

// A charsmap whose four-byte header declares zero trie bytes, so nothing follows it; with it the
// tests expect words to be split as written.
const std::vector<unsigned char> empty_trie = {0, 0, 0, 0};

// Ids are indexes into both lists, so each add must push to both to keep them the same length.
struct XlmrModel {
  std::vector<std::string> pieces = {"<unk>", "<s>", "</s>", kBoundaryMark};
  std::vector<float> scores = {0.0f, 0.0f, 0.0f, -1.0f};

  // The new piece's id is the old list size: the first add gets 4, the next 5. Returning *this
  // lets calls chain.
  XlmrModel& add(const std::string& piece, float score) {
    pieces.push_back(piece);
    scores.push_back(score);
    return *this;
  }
  // Builds a fresh tokenizer from the current lists each call, so pieces added after an earlier
  // call are seen only by later tokenizers.
  XLMRobertaTokenizer tokenizer(std::vector<unsigned char> charsmap = empty_trie) const {
    return XLMRobertaTokenizer(pieces, scores, std::move(charsmap), 0, "<s>", "</s>");
  }
  // The pieces of the ids, concatenated.
  std::string text(const Ids& ids) const {
    std::string out;
    for (const std::int64_t id : ids) {
      out += pieces.at(static_cast<std::size_t>(id));
    }
    return out;
  }
};

TEST(XLMRoberta, WhitespaceRunsBecomePiecesWithBoundaryMarks) {
  XlmrModel model;
  model.add(kBoundaryMark + "Hello", -1.0f).add("w", -1).add("o", -1).add("r", -1).add("l", -1);
  model.add("d", -1);
  const XLMRobertaTokenizer tokenizer = model.tokenizer();
  EXPECT_EQ(tokenizer.tokenize("Hello"), (Ids{4}));
  // There is no boundary-marked "world" piece, so the mark becomes piece 3 on its own and the
  // letters become ids 5 to 9.
  EXPECT_EQ(tokenizer.tokenize(" Hello  world\t"), (Ids{4, 3, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(tokenizer.tokenize("").empty());
  EXPECT_TRUE(tokenizer.tokenize("  \t").empty());
  // The whitespace-only middle word yields no pieces, so word ids jump from 0 to 2; the first and
  // last ids are the start and end pieces.
  const WordPieceEncoding encoding = tokenizer.encode({"Hello", " ", "Hello"}, true);
  EXPECT_EQ(encoding.input_ids, (Ids{1, 4, 4, 2}));
  EXPECT_EQ(encoding.word_ids, (Ids{-1, 0, 2, -1}));
  EXPECT_EQ(encoding.attention_mask, (Ids{1, 1, 1, 1}));
  EXPECT_EQ(tokenizer.vocabulary_size(), model.pieces.size());
  EXPECT_TRUE(XLMRobertaTokenizer::highway_enabled());
}

TEST(XLMRoberta, ViterbiTiesUnknownsAndScores) {
  XlmrModel model;
  model.add("a", -1).add("b", -1).add("ab", -2).add(kBoundaryMark + "a", -2);
  model.add("cd", -1).add("e", -1).add(kBoundaryMark + "z", -5);
  const XLMRobertaTokenizer tokenizer = model.tokenizer();
  // Three segmentations total -3; the longest last piece wins.
  EXPECT_EQ(model.text(tokenizer.tokenize("ab")), kBoundaryMark + "ab");
  // No unknown step where a longer piece starts, even without a
  // one-character piece there.
  EXPECT_EQ(model.text(tokenizer.tokenize("cd")), kBoundaryMark + "cd");
  // There is no piece for "c", so it becomes unknown id 0, between the boundary mark 3 and "e" (id
  // 9).
  EXPECT_EQ(tokenizer.tokenize("ce"), (Ids{3, 0, 9}));
  // Unknowns are scored with the unknown piece's own score (0 here) and
  // never fused.
  EXPECT_EQ(tokenizer.tokenize("zz"), (Ids{3, 0, 0}));
  // With unknown score 0, the boundary mark plus two unknowns totals -1, against -5 for the marked
  // "z" plus an unknown. At -10, the first option totals -21 and the second -15, so the marked "z"
  // (id 10) wins.
  model.scores[0] = -10.0f;
  EXPECT_EQ(model.tokenizer().tokenize("zz"), (Ids{10, 0}));
  // A repeated piece keeps its first id (and that id's score).
  model.add("a", -0.5f);
  // If the duplicate had taken id 11 with score -0.5, "a" would come out as 11; seeing 4 shows the
  // first entry stands.
  EXPECT_EQ(model.tokenizer().tokenize("ba"), (Ids{3, 5, 4}));
}

// A charsmap compiled by sentencepiece from the rules in
// tools/fixtures/gen_subword.py.
TEST(XLMRoberta, CharsmapNormalisesGraphemes) {
  XlmrModel model;
  for (const char* piece : {"x", "y", "E", "O", "U", "u", "^", "~", "_", "-", "|", "m", "w", "d"}) {
    model.add(piece, -1.0f);
  }
  // The expected pieces follow from the rules compiled into the fixture blob, not from anything in
  // this file.
  const XLMRobertaTokenizer tokenizer =
      model.tokenizer(test::read_bytes(test::fixture("subword/xlmr/rules.bin")));
  const auto normalized = [&](const std::string& word) {
    return model.text(tokenizer.tokenize(word));
  };
  EXPECT_EQ(normalized("a"), kBoundaryMark + "x");
  // The shortest matching key stands for the whole grapheme.
  EXPECT_EQ(normalized("a" + u8(0x301)), kBoundaryMark + "x");
  EXPECT_EQ(normalized("e" + u8(0x301)), kBoundaryMark + "E");
  EXPECT_EQ(normalized("o" + u8(0x302) + u8(0x303)), kBoundaryMark + "O"); // 5 bytes: whole
  EXPECT_EQ(normalized("u" + u8(0x302) + u8(0x303) + u8(0x304)), kBoundaryMark + "u^~_");
  EXPECT_EQ(normalized("\r\n"), kBoundaryMark + "|");
  EXPECT_EQ(normalized("\r" + u8(0x301)), kBoundaryMark + "-"); // CR takes no mark
  // The joiner binds the code point after it, not the one before.
  EXPECT_EQ(normalized(u8(0x1F468) + u8(0x200D) + "z"), kBoundaryMark + "mw");
  EXPECT_EQ(normalized("abc"), kBoundaryMark + "xdd");
  // Normalising "b" leaves no text, so not even a boundary mark is emitted.
  EXPECT_TRUE(tokenizer.tokenize("b").empty());
}

TEST(XLMRoberta, MalformedCharsmapUnitsOnlyFailToMatch) {
  XlmrModel model;
  model.add("x", -1);
  std::mt19937 random(7);
  // The fixed seed makes the 50 blobs the same on every run. Each header declares 64 trie bytes,
  // and 80 random bytes follow.
  for (int round = 0; round < 50; ++round) {
    std::vector<unsigned char> charsmap = {64, 0, 0, 0};
    for (int i = 0; i < 64 + 16; ++i) {
      charsmap.push_back(static_cast<unsigned char>(random()));
    }
    const XLMRobertaTokenizer tokenizer = model.tokenizer(charsmap);
    const std::vector<std::string> words = {"x", "ab", u8(0xE9) + u8(0x301), u8(0x1F600), "\r\n"};
    for (const std::string& word : words) {
      // Any exception other than SubwordError escapes and fails the test.
      try {
        tokenizer.tokenize(word);
      } catch (const SubwordError&) {
        // A blob that is not UTF-8 may be refused, but nothing else.
      }
    }
  }
}

TEST(XLMRoberta, ConstructionFailures) {
  // Takes the model by value, so each call can pass a changed copy. It returns the error text, or
  // "no error" when construction succeeds.
  const auto message = [](XlmrModel model, std::vector<unsigned char> charsmap,
                          long long unknown_id = 0) {
    try {
      XLMRobertaTokenizer(model.pieces, model.scores, charsmap, unknown_id, "<s>", "</s>");
    } catch (const SubwordError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  const std::string unequal = "XLM-R vocabulary and score arrays must be nonempty and equal";
  XlmrModel shorter;
  shorter.scores.pop_back();
  EXPECT_EQ(message(shorter, empty_trie), unequal);
  EXPECT_EQ(message(XlmrModel{{}, {}}, empty_trie), unequal);
  // With four pieces, valid unknown ids are 0 to 3, so both 4 and -1 are refused.
  EXPECT_EQ(message(XlmrModel(), empty_trie, 4), "XLM-R unknown id is out of range");
  EXPECT_EQ(message(XlmrModel(), empty_trie, -1), "XLM-R unknown id is out of range");
  XlmrModel without_cls;
  without_cls.pieces[1] = "<cls>";
  EXPECT_EQ(message(without_cls, empty_trie), "XLM-R vocabulary is missing token: <s>");
  // Three bytes cannot hold the four-byte header.
  EXPECT_EQ(message(XlmrModel(), {1, 2, 3}), "XLM-R precompiled charsmap is truncated");
  // A declared size of 6, or of 8 with only four bytes after the header, is refused; a size of 4
  // with four bytes present is accepted.
  EXPECT_EQ(message(XlmrModel(), {6, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}),
            "XLM-R precompiled charsmap has invalid trie");
  EXPECT_EQ(message(XlmrModel(), {8, 0, 0, 0, 1, 2, 3, 4}),
            "XLM-R precompiled charsmap has invalid trie");
  EXPECT_EQ(message(XlmrModel(), {4, 0, 0, 0, 1, 2, 3, 4}), "no error");
}

TEST(XLMRoberta, MalformedUtf8FailsWithoutCaching) {
  const XLMRobertaTokenizer tokenizer = XlmrModel().tokenizer();
  try {
    // ED A0 80 encodes a UTF-16 surrogate, which UTF-8 forbids. The reported offset 3 is where
    // that sequence starts within the word.
    tokenizer.encode({"ok", "abc\xED\xA0\x80"}, false);
    FAIL() << "expected SubwordError";
  } catch (const SubwordError& error) {
    EXPECT_STREQ(error.what(), "invalid UTF-8 sequence at byte offset 3");
  }
  // "ok" was encoded and cached before the bad word failed; the failing word adds no entry.
  EXPECT_EQ(tokenizer.cache_size(), 1u);
}

} // namespace
} // namespace velmora
