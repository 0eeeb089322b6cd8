/*
 * Turns the generator's fixture files into test inputs. read_lines loads a file and splits it at
 * newlines, from_hex decodes each hex field to raw bytes, and parse_ids reads a cell of ids.
 * read_reference_table combines these into a ReferenceTable. The trained_* functions build
 * tokenizers from the fixtures. Vocabularies and the unigram model sit in function-local statics,
 * which are read on the first call and shared afterwards, while the merges and the charsmap are
 * read again on every call.
 */
#pragma once

// Readers for the subword fixtures written by tools/fixtures/gen_subword.py:
// hex-encoded strings, one per line, and tables of reference encodings.

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "velmora/byte_bpe_tokenizer.hpp"
#include "velmora/text.hpp"
#include "velmora/bert_tokenizer.hpp"
#include "velmora/xlmr_tokenizer.hpp"

namespace velmora::test {

// Turns each pair of hex digits into one byte, so 6162 gives ab. A trailing odd digit is skipped,
// and a pair that starts with no hex digit makes std::stoi throw.
inline std::string from_hex(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Keeps every field, including empty ones: a\t\tb gives {a, "", b} and an empty line gives one
// empty field, so column positions stay fixed.
inline std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = line.find(separator, start);
    fields.push_back(line.substr(start, end - start));
    if (end == std::string::npos) {
      return fields;
    }
    start = end + 1;
  }
}

// A final newline makes split return an empty last field, which is dropped here: x\ny\n gives two
// lines, and an empty file gives none.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) {
    throw std::runtime_error("missing fixture: " + path.string());
  }
  std::vector<std::string> lines = split(read_file(path), '\n');
  if (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  return lines;
}

inline std::vector<std::string> read_hex_lines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const std::string& line : read_lines(path)) {
    out.push_back(from_hex(line));
  }
  return out;
}

// Reads whitespace-separated integers until the first one that fails to parse; an empty cell gives
// an empty list.
inline std::vector<std::int64_t> parse_ids(const std::string& cell) {
  std::vector<std::int64_t> ids;
  std::istringstream in(cell);
  std::int64_t id;
  while (in >> id) {
    ids.push_back(id);
  }
  return ids;
}

// Words and, per word, one reference id list per column.
struct ReferenceTable {
  // Header names after the first header field, which heads the word column.
  std::vector<std::string> columns;
  std::vector<std::string> words;
  // Indexed as ids[word][column], parallel to words.
  std::vector<std::vector<std::vector<std::int64_t>>> ids;
};

inline ReferenceTable read_reference_table(const std::filesystem::path& path) {
  const std::vector<std::string> lines = read_lines(path);
  ReferenceTable table;
  // lines.at(0) throws std::out_of_range for a file without a header line. Each row keeps however
  // many id cells it has.
  std::vector<std::string> header = split(lines.at(0), '\t');
  table.columns.assign(header.begin() + 1, header.end());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> fields = split(lines[i], '\t');
    table.words.push_back(from_hex(fields.at(0)));
    std::vector<std::vector<std::int64_t>> row;
    for (std::size_t c = 1; c < fields.size(); ++c) {
      row.push_back(parse_ids(fields[c]));
    }
    table.ids.push_back(std::move(row));
  }
  return table;
}

inline std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  return {text.begin(), text.end()};
}

// Bytes of a code point, for building test words.
inline std::string u8(char32_t codepoint) {
  std::string out;
  detail::append_utf8(static_cast<std::uint32_t>(codepoint), out);
  return out;
}

// U+2581, the mark that XLM-R pieces carry in place of the space before a
// word.
inline const std::string kBoundaryMark = "\xE2\x96\x81";

// The vocabularies and models that the generator trained with independent
// implementations, loaded once.

inline const std::vector<std::string>& trained_wordpiece_vocabulary() {
  // Initialised once on the first call, even when calls run concurrently; every later call returns
  // the same vector.
  static const std::vector<std::string> tokens =
      read_hex_lines(fixture("subword/wordpiece/vocab.txt"));
  return tokens;
}

// Passes the cached vocabulary with the caller's case and accent flags, the [UNK], [CLS] and [SEP]
// names and the ## continuation prefix.
inline WordPieceTokenizer trained_wordpiece(bool lowercase, bool strip_accents) {
  return WordPieceTokenizer(trained_wordpiece_vocabulary(), lowercase, strip_accents, "[UNK]",
                            "[CLS]", "[SEP]", "##", 100);
}

inline const std::vector<std::string>& trained_bpe_vocabulary() {
  static const std::vector<std::string> tokens = read_hex_lines(fixture("subword/bpe/vocab.txt"));
  return tokens;
}

inline ByteBPETokenizer trained_byte_bpe(bool add_prefix_space) {
  std::vector<std::pair<std::string, std::string>> merges;
  // Each line holds the two sides of a merge in hex, separated by one space. Line order becomes
  // the rank order handed to the tokenizer.
  for (const std::string& line : read_lines(fixture("subword/bpe/merges.txt"))) {
    const auto fields = split(line, ' ');
    merges.emplace_back(from_hex(fields.at(0)), from_hex(fields.at(1)));
  }
  return ByteBPETokenizer(trained_bpe_vocabulary(), std::move(merges), "<unk>", "<s>", "</s>",
                          add_prefix_space);
}

struct UnigramModel {
  // pieces[i] is scored by scores[i].
  std::vector<std::string> pieces;
  std::vector<float> scores;
  long long unknown_id = 0;
};

inline const UnigramModel& trained_unigram_model() {
  static const UnigramModel model = [] {
    UnigramModel m;
    for (const std::string& line : read_lines(fixture("subword/xlmr/pieces.tsv"))) {
      const auto fields = split(line, '\t');
      m.pieces.push_back(from_hex(fields.at(0)));
      m.scores.push_back(std::stof(fields.at(1)));
    }
    // The unknown piece's id is the second space-separated field on the first line of meta.txt.
    m.unknown_id = std::stoll(split(read_lines(fixture("subword/xlmr/meta.txt")).at(0), ' ').at(1));
    return m;
  }();
  return model;
}

inline XLMRobertaTokenizer trained_xlmr() {
  const UnigramModel& model = trained_unigram_model();
  // charsmap.bin is passed on as raw bytes, without decoding.
  return XLMRobertaTokenizer(model.pieces, model.scores,
                             read_bytes(fixture("subword/xlmr/charsmap.bin")), model.unknown_id,
                             "<s>", "</s>");
}

} // namespace velmora::test
