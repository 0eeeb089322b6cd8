/*
 * Converts between a token's spacing, meaning the text before and after it, and the SpaceAfter,
 * SpacesAfter and SpacesBefore pieces of a '|'-separated misc value. Spacing strings are written
 * with backslash escapes taken from one table, plus a separate escape for the no-break space, and
 * are read back with the same table. compose_misc adds pieces for non-default spacing to the
 * stored pieces. extract_spacing pulls such pieces out of a token's misc into its spacing fields
 * and keeps the rest.
 */
#include "document/misc_spacing.hpp"

#include <algorithm>
#include <vector>

namespace velmora::detail {
namespace {

// It is matched as a two-byte sequence before the table is consulted, so escape_spacing skips its
// second byte after writing the escape.
constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
constexpr std::string_view kNoBreakSpaceEscape = "\\u00A0";

// Pairs the letter that follows a backslash with the character it stands for; one table serves
// both directions.
struct Escape {
  char letter;
  char character;
};

// In the order in which unescaping tries them.
constexpr Escape kEscapes[] = {{'s', ' '},  {'t', '\t'}, {'r', '\r'},
                               {'n', '\n'}, {'p', '|'},  {'\\', '\\'}};

// Pieces of a misc value; empty pieces between separators are dropped.
std::vector<std::string> split_misc(std::string_view misc) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The `<=` lets a last piece with no '|' after it be taken; e.g. "a||b|" gives "a" and "b".
  while (start <= misc.size()) {
    std::size_t end = misc.find('|', start);
    if (end == std::string_view::npos) {
      end = misc.size();
    }
    if (end > start) {
      pieces.emplace_back(misc.substr(start, end - start));
    }
    start = end + 1;
  }
  return pieces;
}

std::string join_misc(const std::vector<std::string>& pieces) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) {
      joined += '|';
    }
    joined += pieces[i];
  }
  return joined;
}

// Takes everything after the first '='. With no '=', npos + 1 wraps to 0 and the whole piece is
// unescaped.
std::string unescaped_value(std::string_view piece) {
  return unescape_spacing(piece.substr(piece.find('=') + 1));
}

} // namespace

std::string escape_spacing(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (value.substr(i, kNoBreakSpace.size()) == kNoBreakSpace) {
      out += kNoBreakSpaceEscape;
      ++i;
      continue;
    }
    const auto* escape = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                      [c](const Escape& e) { return e.character == c; });
    if (escape == std::end(kEscapes)) {
      out += c;
    } else {
      out += '\\';
      out += escape->letter;
    }
  }
  return out;
}

std::string unescape_spacing(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    // A trailing lone backslash, or one before a letter that is neither in the table nor the start
    // of the no-break escape, is copied as it stands.
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char letter = value[i + 1];
      const auto* escape = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                        [letter](const Escape& e) { return e.letter == letter; });
      if (escape != std::end(kEscapes)) {
        out += escape->character;
        i += 2;
        continue;
      }
      if (value.substr(i, kNoBreakSpaceEscape.size()) == kNoBreakSpaceEscape) {
        out += kNoBreakSpace;
        i += kNoBreakSpaceEscape.size();
        continue;
      }
    }
    out += value[i];
    ++i;
  }
  return out;
}

std::optional<std::string> compose_misc(const std::optional<std::string>& misc,
                                        std::string_view spaces_before,
                                        std::string_view spaces_after) {
  std::vector<std::string> pieces;
  if (misc) {
    pieces = split_misc(*misc);
  }
  const bool had_pieces = !pieces.empty();
  // `stored` counts the pieces taken from misc, so that the sort runs only when spacing pieces
  // were added.
  const std::size_t stored = pieces.size();

  // The default spacing, one plain space after and nothing before, adds no piece; e.g. an empty
  // spaces_after gives SpaceAfter=No, and "\n" gives SpacesAfter=\n.
  if (spaces_after.empty()) {
    pieces.emplace_back("SpaceAfter=No");
  } else if (spaces_after != " ") {
    pieces.push_back("SpacesAfter=" + escape_spacing(spaces_after));
  }
  if (!spaces_before.empty()) {
    pieces.push_back("SpacesBefore=" + escape_spacing(spaces_before));
  }
  // Sorting only when spacing joins stored pieces keeps a stored value as it
  // was whenever the spacing is the default.
  if (had_pieces && pieces.size() != stored) {
    std::sort(pieces.begin(), pieces.end());
  }
  // With no stored misc and default spacing, the result is nullopt rather than an empty string.
  if (pieces.empty()) {
    return std::nullopt;
  }
  return join_misc(pieces);
}

void extract_spacing(TokenInput& token) {
  if (!token.misc) {
    return;
  }
  std::vector<std::string> kept;
  for (std::string& piece : split_misc(*token.misc)) {
    // SpaceAfter=No~ is read like SpaceAfter=No. When several spacing pieces occur, a later one
    // overwrites an earlier one.
    if (piece == "SpaceAfter=No" || piece == "SpaceAfter=No~") {
      token.spaces_after.clear();
    } else if (piece == "SpaceAfter=Yes") {
      token.spaces_after = " ";
    } else if (piece.starts_with("SpaceAfter=") || piece.starts_with("SpacesAfter=")) {
      token.spaces_after = unescaped_value(piece);
    } else if (piece.starts_with("SpacesBefore=")) {
      token.spaces_before = unescaped_value(piece);
    } else {
      kept.push_back(std::move(piece));
    }
  }
  // Spacing pieces are removed from misc, which becomes nullopt when it held nothing else.
  token.misc = kept.empty() ? std::nullopt : std::optional<std::string>(join_misc(kept));
}

} // namespace velmora::detail
