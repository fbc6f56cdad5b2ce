/*
 * Cuts text into a sorted set of three-character windows and files text ids under each of them.
 * insert computes the windows and passes them to insert_sorted, which creates a posting list the
 * first time a window is seen. find looks a list up without creating one.
 */
#include "query/src/text/trigram_index.h"

#include <algorithm>
#include <string>

#include "core/src/unicode.h"

namespace brivak::query {

std::vector<Trigram> trigrams_of(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      chars.push_back(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
      ++pos;
      continue;
    }
    const Utf8Decoded d = decode_utf8(text, pos);
    const std::string lower = to_lower_char(d.code_point);
    for (size_t i = 0; i < lower.size();) {
      const Utf8Decoded l = decode_utf8(lower, i);
      chars.push_back(l.code_point);
      i += l.length;
    }
    // Steps by the source character's length, as its lower-case form can differ: İ takes two
    // bytes, its lower form three.
    pos += d.length;
  }
  std::vector<Trigram> out;
  if (chars.size() < 3) return out;
  out.reserve(chars.size() - 2);
  for (size_t i = 0; i + 2 < chars.size(); ++i) out.push_back(Trigram{{chars[i], chars[i + 1], chars[i + 2]}});
  // unique drops only neighbours, so equal windows must first be sorted together: aaaa gives aaa
  // twice and keeps one.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void TrigramIndex::insert(uint64_t id, std::string_view text) { insert_sorted(id, trigrams_of(text)); }

void TrigramIndex::insert_sorted(uint64_t id, const std::vector<Trigram>& trigrams) {
  for (const Trigram& t : trigrams) {
    PostingList& list = trigram_postings_[t];
    // Ids grow, so the place is normally the end.
    if (list.empty() || list.back() < id) {
      list.push_back(id);
      continue;
    }
    // With {2, 5, 9} listed, 7 goes in before 9, while a second 5 finds itself and adds nothing.
    auto pos = std::lower_bound(list.begin(), list.end(), id);
    if (pos == list.end() || *pos != id) list.insert(pos, id);
  }
}

const TrigramIndex::PostingList* TrigramIndex::find(const Trigram& t) const {
  auto it = trigram_postings_.find(t);
  return it == trigram_postings_.end() ? nullptr : &it->second;
}

}  // namespace brivak::query
