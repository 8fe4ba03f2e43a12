/*
 * Turns a run of calls into JSON text in one string, with a stack that holds one level per open
 * object or array. A value call first passes through BeforeValue, which looks at the top level to
 * place the comma and line break or to check for a waiting key, and then appends its own bytes. In
 * objects the separators come from Key instead, and the value that follows clears the mark Key
 * left. Misuse goes to Fail and is patched in the text, so callers check ok() at the end.
 * WriteValue drives the same calls over a parsed tree.
 */
#include "jsonw/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <type_traits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "quote/utf8.h"

namespace kelbo::jsonw {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Fixed notation in the range people read as plain numbers, exponent
// notation outside it, with the exponent's leading zero dropped ("1e-7",
// never "1e-07"); positive exponents keep their sign ("1e+21").
template <typename F>
void AppendFloat(std::string& out, F v) {
  const F abs = std::fabs(v);
  // Zero is kept out of the exponent branch, where it would come out as "0e+00". The bounds are
  // cast to F so that a float is compared with the float nearest 1e-6, not with the double.
  const bool exponent = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  // "1e-07" has 'e', '-', '0' at n-4 to n-2, so the 7 moves left and n drops from 5 to 4. "1e-10"
  // has no zero there and "1e-100" no 'e', so both stay as they are.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <typename I>
void AppendInt(std::string& out, I v) {
  // The longest 64-bit texts, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so the conversion cannot run out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void Writer::Fail(std::string_view message) {
  // The first error is kept, because later ones are often just its consequences.
  if (!error_) error_ = Error(fmt::format("json: {}", message));
}

void Writer::NewLine(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void Writer::BeforeValue() {
  if (stack_.empty()) {
    if (values_++ > 0) Fail("više od jedne vrednosti na najvišem nivou");
    return;
  }
  Level& top = stack_.back();
  if (top.object) {
    if (!top.after_key) {
      Fail("vrednost u objektu bez ključa");
      // Keep the text parseable-shaped: a member needs a key.
      Key("");
    }
    // Clears the mark whether the caller's Key or the empty one above set it. Key has already
    // written the comma and line break for this member.
    stack_.back().after_key = false;
    return;
  }
  if (top.count++ > 0) out_ += ',';
  // The open array counts as a level itself, so elements of a top-level array are indented by two
  // spaces.
  if (options_.indent) NewLine(stack_.size());
}

void Writer::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object) {
    Fail("ključ van objekta");
    return;
  }
  Level& top = stack_.back();
  if (top.after_key) {
    Fail("ključ bez vrednosti");
    // Closes the earlier member, so Key("a"), Key("b") gives "a":null,"b": and the new key then
    // waits in its place.
    out_ += "null";
  }
  top.after_key = true;
  if (top.count++ > 0) out_ += ',';
  if (options_.indent) NewLine(stack_.size());
  AppendString(key);
  out_ += options_.indent ? ": " : ":";
}

void Writer::Begin(bool object, char open) {
  // Must come before the push: the container is a value of the level around it, and that level
  // supplies the comma or the waiting key.
  BeforeValue();
  out_ += open;
  stack_.push_back(Level{object});
}

void Writer::End(bool object, char close) {
  if (stack_.empty() || stack_.back().object != object) {
    Fail(object ? "kraj objekta bez početka" : "kraj niza bez početka");
    // Nothing is written or popped, so BeginObject followed by EndArray leaves the object open and
    // complete() false.
    return;
  }
  if (stack_.back().after_key) {
    Fail("ključ bez vrednosti");
    out_ += "null";
  }
  // Read before the pop, which discards the count. After the pop the stack size is the depth of
  // the enclosing level, which lines the closing bracket up with the line that opened it.
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (options_.indent && !empty) NewLine(stack_.size());
  out_ += close;
}

void Writer::BeginObject() { Begin(true, '{'); }
void Writer::EndObject() { End(true, '}'); }
void Writer::BeginArray() { Begin(false, '['); }
void Writer::EndArray() { End(false, ']'); }

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendString(text);
}

void Writer::Int(std::int64_t v) {
  BeforeValue();
  AppendInt(out_, v);
}

void Writer::Uint(std::uint64_t v) {
  BeforeValue();
  AppendInt(out_, v);
}

void Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    Fail("vrednost nije konačan broj");
    // BeforeValue has already written the comma or used up the key, so something must stand in
    // this place.
    out_ += "null";
    return;
  }
  AppendFloat(out_, v);
}

void Writer::Float(float v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    Fail("vrednost nije konačan broj");
    out_ += "null";
    return;
  }
  // Stays a float here; widened to double, 0.1f would print as 0.10000000149011612.
  AppendFloat(out_, v);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

void AppendQuoted(std::string& out, std::string_view text, bool escape_html) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  // Plain bytes just advance i and are copied in runs. For a<b the escape first flushes "a", start
  // then moves to 2, and the last flush copies "b".
  const auto flush = [&] { out.append(text.data() + start, i - start); };
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escape_html)) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const quote::Rune r = quote::DecodeRune(text.substr(i));
    if (r.value == quote::kRuneError && r.width == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Valid JSON as they are, but line ends to JavaScript.
    if (r.value == 0x2028 || r.value == 0x2029) {
      flush();
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += r.width;
      continue;
    }
    i += r.width;
  }
  flush();
  out += '"';
}

void Writer::AppendString(std::string_view text) { AppendQuoted(out_, text, options_.escape_html); }

void AppendNumber(std::string& out, double v) { AppendFloat(out, v); }

void WriteValue(Writer& w, const boost::json::object& v) {
  // Pointers are sorted, so the members are not copied and the object keeps its own order. They
  // stay valid because v is not changed here.
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(v.size());
  for (const auto& m : v) members.push_back(&m);
  // string_view compares bytes as unsigned, which is the order wanted.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  w.BeginObject();
  for (const auto* m : members) {
    w.Key(m->key());
    WriteValue(w, m->value());
  }
  w.EndObject();
}

void WriteValue(Writer& w, const boost::json::array& v) {
  w.BeginArray();
  for (const auto& e : v) WriteValue(w, e);
  w.EndArray();
}

void WriteValue(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.Null(); return;
    case boost::json::kind::bool_: w.Bool(v.get_bool()); return;
    case boost::json::kind::int64: w.Int(v.get_int64()); return;
    case boost::json::kind::uint64: w.Uint(v.get_uint64()); return;
    case boost::json::kind::double_: w.Double(v.get_double()); return;
    case boost::json::kind::string: w.String(v.get_string()); return;
    case boost::json::kind::array: WriteValue(w, v.get_array()); return;
    case boost::json::kind::object: WriteValue(w, v.get_object()); return;
  }
}

}  // namespace kelbo::jsonw
