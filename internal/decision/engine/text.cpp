#include "engine/text.h"

#include <atomic>
#include <unordered_set>

#include "jsonr/decode.h"
#include "jsonw/encode.h"
#include "sync/mutex.h"

namespace kelbo::engine {

struct Text::Rep {
  explicit Rep(std::string_view s) : text(s) {}
  // Changed without the table's lock except where it may reach zero (see
  // Unref), so that a copy costs no lock.
  std::atomic<size_t> refs{1};
  const std::string text;
};

namespace {

std::string_view Key(std::string_view s) { return s; }
std::string_view Key(const Text::Rep* r) { return r->text; }

struct RepHash {
  using is_transparent = void;
  template <typename K>
  size_t operator()(const K& k) const noexcept {
    return std::hash<std::string_view>()(Key(k));
  }
};
struct RepEq {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return Key(a) == Key(b);
  }
};

struct Table {
  sync::Mutex mu;
  std::unordered_set<Text::Rep*, RepHash, RepEq> reps KELBO_GUARDED_BY(mu);
};

// Never destroyed: Texts of static objects may outlive every other static.
Table& Reps() {
  static Table* t = new Table;
  return *t;
}

}  // namespace

const std::string& Text::str() const {
  static const std::string& empty = *new std::string;
  return rep_ == nullptr ? empty : rep_->text;
}

Text::Rep* Text::Intern(std::string_view s) {
  if (s.empty()) return nullptr;
  Table& t = Reps();
  sync::MutexLock lock(t.mu);
  if (auto it = t.reps.find(s); it != t.reps.end()) {
    (*it)->refs.fetch_add(1, std::memory_order_relaxed);
    return *it;
  }
  Rep* r = new Rep(s);
  t.reps.insert(r);
  return r;
}

void Text::Ref(Rep* r) noexcept {
  if (r != nullptr) r->refs.fetch_add(1, std::memory_order_relaxed);
}

void Text::Unref(Rep* r) noexcept {
  if (r == nullptr) return;
  // Above one, this reference is not the last: drop it without the lock.
  size_t n = r->refs.load(std::memory_order_relaxed);
  while (n > 1) {
    if (r->refs.compare_exchange_weak(n, n - 1, std::memory_order_release, std::memory_order_relaxed)) return;
  }
  // The last one as far as this thread sees; under the lock no lookup can
  // hand out the record meanwhile, and only its holders could copy it.
  Table& t = Reps();
  sync::MutexLock lock(t.mu);
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  t.reps.erase(r);
  delete r;
}

size_t Text::Held() {
  Table& t = Reps();
  sync::MutexLock lock(t.mu);
  return t.reps.size();
}

void ToJson(jsonw::Writer& w, const Text& t) { w.String(t.view()); }

Result<void> DecodeJson(const jsonr::Value& v, const jsonr::Path& path, Text& out) {
  if (v.is_null()) {
    out = Text();
    return Ok();
  }
  if (!v.is_string()) {
    return Fail(jsonr::decode_detail::Problem(jsonr::kRecord, v, path,
                                              jsonr::decode_detail::Word(jsonr::kRecord, jsonr::decode_detail::Want::kString)));
  }
  std::string buffer;
  out = Text(v.Text(buffer));
  return Ok();
}

}  // namespace kelbo::engine
