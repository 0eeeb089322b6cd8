/*
 * Checks the CoNLL-U text that Document and Sentence build from SentenceInput data. It covers the
 * sent_id and text comment lines, ten tab-separated columns with "_" for empty fields, range lines
 * for multi-word tokens, where empty words go, MISC pieces derived from token spacing and
 * morphemes, and how tabs and line breaks in stored strings are written. Each test builds inputs
 * with the shared helpers and wraps them in a Document, sometimes editing words, tokens or the
 * storage afterwards. It then compares the whole to_conll() output, or the ID and MISC columns
 * pulled from it by the local helpers.
 */
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace velmora {
namespace {

using test::make_empty_word;
using test::make_word;

// Single-word tokens numbered from 1, each followed by one space: the
// spacing that no MISC piece stands for.
SentenceInput spaced_sentence(const std::vector<std::string>& forms) {
  SentenceInput sentence = test::make_sentence(forms);
  for (TokenInput& token : sentence.tokens) {
    token.spaces_after = " ";
  }
  return sentence;
}

TEST(Conllu, PlainSentence) {
  // Stored sent_id and text become the two comment lines, and every empty column is written as
  // "_"; the last body line has no trailing newline.
  SentenceInput sentence = spaced_sentence({"Hi", "there"});
  sentence.sent_id = "s1";
  sentence.text = "Hi there";
  Document doc("Hi there", {sentence});
  EXPECT_EQ(doc.to_conll(), "# sent_id = s1\n"
                            "# text = Hi there\n"
                            "1\tHi\t_\t_\t_\t_\t_\t_\t_\t_\n"
                            "2\tthere\t_\t_\t_\t_\t_\t_\t_\t_");
  // A one-sentence document serialises exactly as its only sentence does.
  EXPECT_EQ(doc.sentences().at(0).to_conll(), doc.to_conll());
}

TEST(Conllu, SentenceSeparatorsAndCommentRules) {
  SentenceInput stored = spaced_sentence({"a"});
  // Stored comments that already carry sent_id and text take the place of the generated ones, so
  // neither line is written twice.
  stored.comments = {"# sent_id = mine", "# text = my text"};
  SentenceInput newdoc = spaced_sentence({"b"});
  // Other stored comments are kept, and the generated sent_id and text lines follow them.
  newdoc.comments = {"# newdoc id = d1"};
  newdoc.text = "b";
  // With no tokens and an empty text, this sentence gets only its sent_id line and no text line.
  SentenceInput bare;
  bare.text = "";
  Document doc("", {stored, newdoc, bare});
  // Sentences without a stored sent_id are numbered by their position from 0, so the second and
  // third get 1 and 2; sentences are separated by one empty line.
  EXPECT_EQ(doc.to_conll(), "# sent_id = mine\n# text = my text\n1\ta\t_\t_\t_\t_\t_\t_\t_\t_\n\n"
                            "# newdoc id = d1\n# sent_id = 1\n# text = b\n"
                            "1\tb\t_\t_\t_\t_\t_\t_\t_\t_\n\n"
                            "# sent_id = 2\n");
  // An empty stored sent_id is still written as the sentence's id.
  SentenceInput unnamed = spaced_sentence({"c"});
  unnamed.sent_id = "";
  EXPECT_EQ(Document("", {unnamed}).to_conll(),
            "# sent_id = \n# text = c\n1\tc\t_\t_\t_\t_\t_\t_\t_\t_");
}

TEST(Conllu, MultiWordTokensAndAnnotations) {
  // A range token 1-2 whose surface form goes on the "1-2" line, with each of its words on its own
  // numbered line below.
  TokenInput mwt;
  mwt.first_id = 1;
  mwt.last_id = 2;
  mwt.text = "del";
  mwt.spaces_after = " ";
  mwt.words = {make_word(1, "de"), make_word(2, "el")};
  TokenInput single = test::make_token(3, "x");
  single.spaces_after = " ";
  // The expected output has no TokenOnly piece, so a single-word token's line carries its word's
  // MISC and morphemes, not the token's own MISC.
  single.misc = "TokenOnly=Yes";
  single.words[0].misc = "SpaceAfter=No";
  single.words[0].morphemes = {"un", "do"};
  // Head 0 is written as "0", while the empty lemma is written as "_".
  single.words[0].head = 0;
  single.words[0].lemma = "";
  single.words[0].upos = "X";
  single.words[0].deps = "0:root";
  SentenceInput sentence;
  sentence.sent_id = "m";
  sentence.tokens = {mwt, single};
  Document doc("", {sentence});
  // Edits through the WordSequence view after construction show up in the output: word 2's
  // morphemes become a Morphemes piece.
  WordSequence words = doc.words();
  words.at(1).set_morphemes({"e", "l"});
  words.at(0).set_misc("");
  // With no stored text, the text line is built from token texts and their spacing with the final
  // space dropped: "del" + " " + "x" + " " gives "del x".
  EXPECT_EQ(doc.to_conll(), "# sent_id = m\n"
                            "# text = del x\n"
                            "1-2\tdel\t_\t_\t_\t_\t_\t_\t_\t_\n"
                            "1\tde\t_\t_\t_\t_\t_\t_\t_\t_\n"
                            "2\tel\t_\t_\t_\t_\t_\t_\t_\tMorphemes=e,l\n"
                            "3\tx\t_\tX\t_\t_\t0\t_\t0:root\tSpaceAfter=No|Morphemes=un,do");
  // MISC set on the multi-word token after construction goes on its range line, and a negative
  // head is written unchanged.
  doc.tokens().at(0).set_misc("SpaceAfter=No");
  words.at(2).set_head(-3);
  const std::string text = doc.to_conll();
  EXPECT_NE(text.find("1-2\tdel\t_\t_\t_\t_\t_\t_\t_\tSpaceAfter=No\n"), std::string::npos);
  EXPECT_NE(text.find("\t-3\t"), std::string::npos);
}

TEST(Conllu, EmptyWordsGoBeforeTheFirstLaterToken) {
  Document doc("", {spaced_sentence({"a", "b", "c", "d"})});
  // Empty words added through the storage after construction stay in the order they were added.
  DocumentStorage& storage = *doc.storage();
  storage.add_empty_word(0, make_empty_word(3, 1, "e3"));
  storage.add_empty_word(0, make_empty_word(1, 1, "e1"));
  storage.add_empty_word(0, make_empty_word(4, 1, "e4"));
  storage.add_empty_word(0, make_empty_word(0, 1, "e0"));
  // The text made of the tokens ends in the last one's space; its line does not.
  EXPECT_EQ(doc.sentences().at(0).text(), "a b c d ");
  // Empty words are not sorted; each waits for the first later token. e3 is written just before
  // token 4 and e1, stored behind it, follows. e4 cannot precede token 4, so it and e0 are written
  // after the last token.
  EXPECT_EQ(doc.to_conll(), "# sent_id = 0\n"
                            "# text = a b c d\n"
                            "1\ta\t_\t_\t_\t_\t_\t_\t_\t_\n"
                            "2\tb\t_\t_\t_\t_\t_\t_\t_\t_\n"
                            "3\tc\t_\t_\t_\t_\t_\t_\t_\t_\n"
                            "3.1\te3\t_\t_\t_\t_\t_\t_\t_\t_\n"
                            "1.1\te1\t_\t_\t_\t_\t_\t_\t_\t_\n"
                            "4\td\t_\t_\t_\t_\t_\t_\t_\t_\n"
                            "4.1\te4\t_\t_\t_\t_\t_\t_\t_\t_\n"
                            "0.1\te0\t_\t_\t_\t_\t_\t_\t_\t_");

  // Inside a multi-word token an empty word follows its own word; one after
  // the word before the token still precedes the range line.
  TokenInput mwt;
  mwt.first_id = 2;
  mwt.last_id = 4;
  mwt.text = "xyz";
  mwt.words = {make_word(2, "x"), make_word(3, "y"), make_word(4, "z")};
  SentenceInput split;
  split.sent_id = "s";
  // Empty word 2.1 falls inside the range 2-4, while 1.1 belongs to token 1 and is written before
  // the range line.
  split.tokens = {test::make_token(1, "a"), mwt, test::make_token(5, "b")};
  split.empty_words = {make_empty_word(1, 1, "e1"), make_empty_word(2, 1, "e2"),
                       make_empty_word(3, 1, "e3"), make_empty_word(4, 1, "e4")};
  // Collects the ID column of every non-comment line, each followed by a space, so the whole order
  // is checked as one string.
  std::string ids;
  std::istringstream lines(Document("", {split}).to_conll());
  for (std::string line; std::getline(lines, line);) {
    ids += line[0] == '#' ? "" : line.substr(0, line.find('\t')) + " ";
  }
  EXPECT_EQ(ids, "1 1.1 2-4 2 2.1 3 3.1 4 4.1 5 ");

  SentenceInput only_empty;
  // A sentence made only of an empty word still writes that word; there is no text line because no
  // token contributes text.
  only_empty.empty_words = {make_empty_word(0, 1, "e")};
  only_empty.comments = {"# sent_id = x"};
  EXPECT_EQ(Document("", {only_empty}).to_conll(), "# sent_id = x\n0.1\te\t_\t_\t_\t_\t_\t_\t_\t_");
}

// A multi-word token of the words `forms`, numbered from `first`.
TokenInput make_mwt(int first, std::string text, const std::vector<std::string>& forms) {
  TokenInput token;
  token.first_id = first;
  // The last ID counts on from first, e.g. first 2 with forms {b, c} gives the range 2-3, and the
  // words take consecutive IDs from first.
  token.last_id = first + static_cast<int>(forms.size()) - 1;
  token.text = std::move(text);
  for (const std::string& form : forms) {
    token.words.push_back(make_word(first + static_cast<int>(token.words.size()), form));
  }
  return token;
}

// The MISC column of each body line, by ID.
std::map<std::string, std::string> misc_columns(const std::string& conll) {
  std::map<std::string, std::string> columns;
  std::istringstream lines(conll);
  for (std::string line; std::getline(lines, line);) {
    if (line[0] != '#') {
      // The key is everything before the first tab and the value everything after the last tab; a
      // repeated ID would overwrite the earlier entry.
      columns[line.substr(0, line.find('\t'))] = line.substr(line.rfind('\t') + 1);
    }
  }
  return columns;
}

TEST(Conllu, TokenSpacingGoesOnTheLineOfTheWholeToken) {
  // Spacing after a token maps to MISC as follows: none gives SpaceAfter=No and one space gives no
  // piece. Any other run is escaped into SpacesAfter, with \s for a space and \t for a tab.
  const std::pair<std::string, std::string> cases[] = {
      {"", "SpaceAfter=No"}, {" ", "_"}, {"  ", "SpacesAfter=\\s\\s"}, {"\t", "SpacesAfter=\\t"}};
  for (const auto& [after, misc] : cases) {
    TokenInput single = test::make_token(1, "a");
    TokenInput mwt = make_mwt(2, "bc", {"b", "c"});
    single.spaces_after = mwt.spaces_after = after;
    SentenceInput sentence;
    sentence.tokens = {single, mwt};
    sentence.empty_words = {make_empty_word(1, 1, "e")};
    const auto columns = misc_columns(Document("", {sentence}).to_conll());
    // The spacing piece appears on token 1's line and on the 2-3 range line only, never on the
    // words inside the range or on empty word 1.1.
    EXPECT_EQ(columns, (std::map<std::string, std::string>{
                           {"1", misc}, {"1.1", "_"}, {"2-3", misc}, {"2", "_"}, {"3", "_"}}))
        << "spaces after: \"" << after << '"';
  }

  // Spacing joins stored pieces in byte order, before the morphemes; the
  // words of a multi-word token and empty words keep their MISC as stored.
  TokenInput first = test::make_token(1, "a");
  first.spaces_before = "\n ";
  // The SpaceAfter=No expected for ID 1 is not stored here, so it comes from this token's spacing
  // after it.
  first.words[0].misc = "Z=1|Gloss=x";
  first.words[0].morphemes = {"m", "n"};
  TokenInput mwt = make_mwt(2, "bc", {"b", "c"});
  mwt.misc = "Typo=Yes";
  mwt.spaces_after = "\r\n";
  mwt.words[0].misc = "SpaceAfter=No";
  SentenceInput sentence;
  sentence.tokens = {first, mwt};
  sentence.empty_words = {make_empty_word(3, 1, "e")};
  sentence.empty_words[0].misc = "Q=1";
  Document doc("", {sentence});
  // Stored pieces and spacing pieces are sorted together, with Gloss before SpaceAfter,
  // SpacesBefore and Z. The range line puts SpacesAfter=\r\n ahead of Typo=Yes.
  EXPECT_EQ(misc_columns(doc.to_conll()),
            (std::map<std::string, std::string>{
                {"1", "Gloss=x|SpaceAfter=No|SpacesBefore=\\n\\s|Z=1|Morphemes=m,n"},
                {"2-3", "SpacesAfter=\\r\\n|Typo=Yes"},
                {"2", "SpaceAfter=No"},
                {"3", "_"},
                {"3.1", "Q=1"}}));
  // The text ends in the last token's line break; its line does not, nor in
  // any other whitespace.
  EXPECT_EQ(doc.sentences().at(0).text(), "abc\r\n");
  EXPECT_NE(doc.to_conll().find("\n# text = abc\n"), std::string::npos);
  SentenceInput spaced = spaced_sentence({"x"});
  // A trailing run of these characters is trimmed from the text line as whitespace.
  spaced.text = "x\u3000\x1f\u00a0\t";
  EXPECT_NE(Document("", {spaced}).to_conll().find("\n# text = x\n"), std::string::npos);
  // A stored text made only of such characters trims to nothing, and then no text line is written
  // at all.
  spaced.text = " \t";
  EXPECT_EQ(Document("", {spaced}).to_conll(), "# sent_id = 0\n1\tx\t_\t_\t_\t_\t_\t_\t_\t_");
}

TEST(Conllu, LineBreaksAndTabsInStoredStringsBecomeSpaces) {
  TokenInput mwt;
  mwt.first_id = 1;
  mwt.last_id = 2;
  mwt.text = "a\tb";
  mwt.misc = "x\r\ny";
  mwt.spaces_after = " ";
  mwt.words = {make_word(1, "a\nb"), make_word(2, "c")};
  mwt.words[0].lemma = "l\tm";
  mwt.words[0].morphemes = {"p\tq"};
  mwt.words[1].misc = "Gloss=\r";
  SentenceInput sentence;
  sentence.sent_id = "s\r\n1\n";
  sentence.text = "Dr. Smith said the report\nwasn't\r\r\nready.\tok";
  sentence.tokens = {mwt};
  Document doc("", {sentence});
  // In comment lines and columns, "\r\n" becomes one space and each lone "\r" or "\n" becomes one
  // space, so "\r\r\n" gives two. Tabs become spaces in the columns but stay as they are in the
  // text comment line.
  EXPECT_EQ(doc.to_conll(), "# sent_id = s 1 \n"
                            "# text = Dr. Smith said the report wasn't  ready.\tok\n"
                            "1-2\ta b\t_\t_\t_\t_\t_\t_\t_\tx y\n"
                            "1\ta b\tl m\t_\t_\t_\t_\t_\t_\tMorphemes=p q\n"
                            "2\tc\t_\t_\t_\t_\t_\t_\t_\tGloss= ");
  // The stored strings themselves keep their characters.
  EXPECT_EQ(doc.sentences().at(0).text(), *sentence.text);
  EXPECT_EQ(doc.words().at(0).text(), "a\nb");
}

} // namespace
} // namespace velmora
