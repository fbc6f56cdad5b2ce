#pragma once
// The text forms the system prints: float display and debug forms, string debug form,
// system error texts, echoed names and durations. Every subsystem uses these; none re-does them.
// Thread safety: all functions are pure.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace brivak {

// Shortest round-trip digits laid out without an exponent:
// 1.0 -> "1", 1e21 -> "1000000000000000000000", 2^63 -> "9223372036854776000",
// -0.0 -> "-0", 0.5 -> "0.5", 1e-7 -> "0.0000001", NaN -> "NaN", inf -> "inf", -inf -> "-inf".
std::string format_float_display(double v);
std::string format_float_display(float v);  // shortest digits of the 32-bit value

// Debug form: always shows a fraction or exponent ("1.0", "-0.0", "0.5"); exponent form
// ("1e16", "1.5e-5", "-2.5e300") when |x| >= 1e16 or 0 < |x| < 1e-4, no "+" and no zero
// padding in the exponent; "NaN", "inf", "-inf".
std::string format_float_debug(double v);
std::string format_float_debug(float v);

// JSON number form of a 64-bit float: the shortest digits that read back to `v`;
// positional for 1e-5 <= |x| < 1e16 with ".0" on integral values ("1.0",
// "0.4000000059604645"), 0 as "0.0"; otherwise exponent form without "+" and without zero
// padding ("1e-7", "1e16", "1.5e-300"); "null" when `v` is not finite.
std::string format_float_json(double v);

// Debug form of a string: in double quotes; escapes \" \\ \t \r \n \0; other control and
// non-printable characters and Grapheme_Extend marks as \u{hex}; ' and printable
// non-ASCII kept. Invalid UTF-8 bytes are shown as \x{hh}.
std::string format_string_debug(std::string_view s);

// "<strerror text> (os error N)", e.g. "No such file or directory (os error 2)".
std::string format_os_error(int errnum);

// Client input (a name, a bad document, a reader's message quoting it) as an error text
// quotes it: always valid UTF-8, each maximal invalid subpart replaced by U+FFFD (as
// utf8_lossy does), and at most `max_bytes` long, else cut before the first character that
// would pass the limit, with "..." appended. So a huge or broken input can make neither a
// huge text nor one a client cannot decode. Reads at most about `max_bytes` of `text`.
std::string echoed_text(std::string_view text, size_t max_bytes);

// A name a client gave, as it is echoed in an error text: echoed_text with a limit of
// kEchoedNameMaxBytes (1 KiB).
inline constexpr size_t kEchoedNameMaxBytes = 1024;
std::string echoed_name(std::string_view name);

// Durations as "1.5s", "12.345ms", "850µs", "40ns": the largest unit whose whole part is at
// least 1 (s, ms, µs, ns), with the exact fraction and no trailing zeros.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace brivak
