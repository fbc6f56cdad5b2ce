#pragma once
// The word tokenizer of BM25 search over agent memory.
// Thread safety: pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace brivak::vector {

// Splits `text` at every White_Space character and every one of the 32 ASCII punctuation
// marks (U+0021..U+002F, U+003A..U+0040, U+005B..U+0060, U+007B..U+007E, the underscore
// included), lower-cases each piece with the full mapping of text (final sigma), and keeps
// the pieces whose lower-cased form is longer than one byte: single ASCII characters and
// empty pieces go, a single non-ASCII letter stays. Pieces in text order, duplicates kept.
// Invalid UTF-8 is lower-cased as U+FFFD.
std::vector<std::string> tokenize_minimal(std::string_view text);

// The full lower-case mapping of a term, with a fast path for ASCII text (equal to
// brivak::to_lower).
std::string lower_term(std::string_view term);

}  // namespace brivak::vector
