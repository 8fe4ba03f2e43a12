/*
 * Builds messages at run time from a template and a list of typed arguments, and exposes the text
 * table as one span. Format walks the template once: literal stretches are copied, and each verb
 * takes the next argument, renders it through the helpers, pads it and appends it.
 */
#include "msg/msg.h"

#include <array>

#include "quote/quote.h"

namespace kelbo::msg {
namespace {

std::string Decimal(const Arg& a) {
  std::string s = std::to_string(a.magnitude());
  return a.negative() ? "-" + s : s;
}

std::string Hex(const Arg& a) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  if (a.is_int()) {
    // Digits come out lowest first, so each goes in front. The loop body runs before the test, so
    // 0 gives "0" rather than nothing.
    std::uint64_t v = a.magnitude();
    do {
      out.insert(out.begin(), kDigits[v & 15]);
      v >>= 4;
    } while (v != 0);
    if (a.negative()) out.insert(out.begin(), '-');
    return out;
  }
  // Reading bytes as unsigned keeps the shift within 0 to 15: 0xff gives "ff", not a negative
  // index.
  for (unsigned char c : a.text()) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool IsFlag(char c) { return c == '-' || c == '+' || c == '#' || c == ' ' || c == '0'; }

}  // namespace

std::string Format(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const Arg* next = args.begin();
  for (size_t i = 0; i < format.size();) {
    const char c = format[i];
    if (c != '%') {
      const size_t p = format.find('%', i);
      const size_t end = p == std::string_view::npos ? format.size() : p;
      out.append(format.substr(i, end - i));
      i = end;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    size_t j = i + 1;
    bool left = false, zero = false;
    // A leading 0 is consumed here as a flag, so "%05d" sets zero and leaves 5 as the width.
    while (j < format.size() && IsFlag(format[j])) {
      left = left || format[j] == '-';
      zero = zero || format[j] == '0';
      ++j;
    }
    size_t width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') width = width * 10 + size_t(format[j++] - '0');
    // A precision is skipped without effect: "%.2s" still prints the whole text.
    if (j < format.size() && format[j] == '.') {
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
    }
    if (j >= format.size()) {  // a lone "%" at the end stays as written
      out.append(format.substr(i));
      break;
    }
    const char verb = format[j];
    i = j + 1;
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = *next++;
    std::string piece;
    switch (verb) {
      case 'q':
        piece = quote::Quote(a.is_int() ? Decimal(a) : std::string(a.text()));
        break;
      case 'x':
        piece = Hex(a);
        break;
      default:  // s, d, v and anything else: the plain form
        piece = a.is_int() ? Decimal(a) : std::string(a.text());
        break;
    }
    if (piece.size() < width) {
      const size_t pad = width - piece.size();
      if (left) {
        piece.append(pad, ' ');
      } else if (zero && a.is_int()) {
        // Zeros go after the sign: -7 at width 5 is "-7" with pad 3, giving "-0007". Texts are
        // padded with spaces even under "0".
        piece.insert(a.negative() ? 1 : 0, pad, '0');
      } else {
        piece.insert(0, pad, ' ');
      }
    }
    out += piece;
  }
  return out;
}

std::span<const std::string_view> All() {
  // Static storage keeps the returned span valid after the call.
  static constexpr std::string_view kAll[] = {
#define KELBO_TEXT(name, sr, en) name,
#include "msg/texts.def"
  };
  return kAll;
}

}  // namespace kelbo::msg
