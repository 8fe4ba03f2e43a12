// Column writer for the command line's tables.
//
// Text is cut into cells: a cell is text ended by a tab. Within a block of
// consecutive lines that each have a cell in a given column, that column is
// padded with blanks to its widest cell plus two, cells left-aligned. The
// text after a line's last tab is written as it is, and a line with fewer
// cells (an empty line, say) ends the blocks of the columns it lacks, so
// each table separated by an empty line is aligned on its own. Widths count
// characters (UTF-8 runes; a byte that is no valid UTF-8 counts as one), not
// bytes, so Serbian letters line up.
//
// A Writer is a plain value used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace kelbo::tabw {

// Blanks added after the widest cell of a column.
inline constexpr int kPadding = 2;

class Writer {
 public:
  // Aligned text is appended to *out, which must outlive the writer.
  explicit Writer(std::string* out) : out_(out) {}

  // Takes more text; pieces may split lines, cells and runes anywhere.
  // Nothing reaches *out before Flush.
  void Write(std::string_view text) { buf_.append(text); }

  // Aligns everything written so far (a last line without line feed
  // included) and appends it to *out. The writer may be used again after.
  void Flush();

 private:
  std::string* out_;
  std::string buf_;
};

// The text aligned in one go.
std::string Align(std::string_view text);

// Characters in text: UTF-8 runes, each invalid byte counted as one.
int Width(std::string_view text);

}  // namespace kelbo::tabw
