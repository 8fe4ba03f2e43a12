/*
 * Buffers text and, on Flush, splits it into lines and tab-ended cells, measures the columns, and
 * writes the cells out with blanks. Measuring must see the whole text first, because a later line
 * can widen a column that began above it.
 */
#include "tabw/writer.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kelbo::tabw {
namespace {

// The views point into the split text, which must stay unchanged while a Line is in use.
struct Line {
  // Tab-ended cells; the text after the last tab is `tail`.
  std::vector<std::string_view> cells;
  std::string_view tail;
  bool newline = false;  // the line ended with a line feed
};

std::vector<Line> Split(std::string_view text) {
  std::vector<Line> lines;
  Line cur;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\t') {
      cur.cells.push_back(text.substr(start, i - start));
      start = i + 1;
    } else if (text[i] == '\n') {
      cur.tail = text.substr(start, i - start);
      cur.newline = true;
      lines.push_back(std::move(cur));
      cur = Line();
      start = i + 1;
    }
  }
  // Keeps a last line without line feed, even an empty tail after a tab; text ending in a line
  // feed adds no empty line.
  if (start < text.size() || !cur.cells.empty()) {
    cur.tail = text.substr(start);
    lines.push_back(std::move(cur));
  }
  return lines;
}

// Sets widths[i][col] for every line from `from` to `to` that has a cell
// in column col, block by block, and then the next columns inside each
// block.
void Measure(const std::vector<Line>& lines, size_t from, size_t to, size_t col,
             std::vector<std::vector<int>>& widths) {
  // For cell counts 2, 2, 1, 2, column 0 is one block of four lines, while column 1 has two
  // blocks: the first two lines, and the last alone.
  size_t i = from;
  while (i < to) {
    if (lines[i].cells.size() <= col) {
      ++i;
      continue;
    }
    size_t end = i;
    int width = 0;
    for (; end < to && lines[end].cells.size() > col; ++end) {
      width = std::max(width, Width(lines[end].cells[col]) + kPadding);
    }
    for (size_t j = i; j < end; ++j) widths[j][col] = width;
    // Lines outside i..end lack this column and so all later ones, hence deeper blocks cannot
    // cross this one's borders. The recursion ends once no line has a cell in col.
    Measure(lines, i, end, col + 1, widths);
    i = end;
  }
}

}  // namespace

int Width(std::string_view text) {
  int n = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the rune's length; 0 marks a byte that cannot start one.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    // After a bad sequence only one byte is skipped, so "\xe2\x82" counts as two.
    i += ok ? len : 1;
    ++n;
  }
  return n;
}

void Writer::Flush() {
  const std::vector<Line> lines = Split(buf_);
  std::vector<std::vector<int>> widths(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) widths[i].assign(lines[i].cells.size(), 0);
  Measure(lines, 0, lines.size(), 0, widths);
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    for (size_t c = 0; c < l.cells.size(); ++c) {
      out_->append(l.cells[c]);
      out_->append(static_cast<size_t>(std::max(0, widths[i][c] - Width(l.cells[c]))), ' ');
    }
    out_->append(l.tail);
    if (l.newline) out_->push_back('\n');
  }
  // Cleared last, since lines holds views into buf_.
  buf_.clear();
}

std::string Align(std::string_view text) {
  std::string out;
  Writer w(&out);
  w.Write(text);
  w.Flush();
  return out;
}

}  // namespace kelbo::tabw
